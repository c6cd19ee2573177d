// The Wi-Fi networks the device knows, from SystemPreferencesDomain:
//   "SystemConfiguration/com.apple.wifi.plist" (before iOS 14): "List of
//     known networks", an array of dictionaries with SSID_STR (or SSID as
//     data), BSSID, SecurityMode, lastJoined (joined by the user),
//     lastAutoJoined, addedAt;
//   "SystemConfiguration/com.apple.wifi.known-networks.plist" (iOS 14 and
//     later): a dictionary of one entry per network ("wifi.network.ssid.
//     <name>") with SSID (data), SupportedSecurityTypes, AddedAt,
//     JoinedByUserAt, JoinedBySystemAt and BSSList (dictionaries with
//     BSSID).
// Both are read when both are there; a network in both is reported once,
// from the newer list.
#ifndef VELMORIA_ANALYZERS_WIFINETWORKANALYZER_H
#define VELMORIA_ANALYZERS_WIFINETWORKANALYZER_H

#include <cstddef>
#include <string>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"

constexpr char kWiFiDomain[] = "SystemPreferencesDomain";
constexpr char kWiFiLegacyPath[] = "SystemConfiguration/com.apple.wifi.plist";
constexpr char kWiFiKnownNetworksPath[] = "SystemConfiguration/com.apple.wifi.known-networks.plist";

// Results of the parsers.
constexpr int kWiFiListOk = 0;
constexpr int kWiFiListUnreadable = -1;  // does not parse, or its root is not a dictionary

class WiFiNetworkAnalyzer : public IRecordAnalyzer {
 public:
  WiFiNetworkAnalyzer(AnalysisSession* impl, iTunesBackup* backup);
  int PreAnalyze() override;
  int StartAnalyze() override;
  int StopAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;

  // The networks of the older list / the newer one (bytes of a binary or
  // XML list), appended to *out.  Entries without a name are skipped.
  static int ParseLegacyList(const void* data, size_t size, std::vector<WiFiNetworkRecord>* out);
  static int ParseKnownNetworks(const void* data, size_t size, std::vector<WiFiNetworkRecord>* out);

 private:
  void ReadList(const char* relativePath, bool knownNetworks);
};

IRecordAnalyzer* MakeWiFiNetworkAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                         IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_WIFINETWORKANALYZER_H
