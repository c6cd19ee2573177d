// The property lists of the device categories: any bytes as Info.plist
// (installed apps and their store metadata, device identifiers), as
// Manifest.plist (its apps), as Status.plist and as either list of known Wi-Fi networks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "analyzers/InstalledAppAnalyzer.h"
#include "analyzers/WiFiNetworkAnalyzer.h"
#include "backup/DeviceIdentifiers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::map<std::string, InstalledAppRecord> apps;
  InstalledAppAnalyzer::ParseInfoPlist(data, size, &apps);
  InstalledAppAnalyzer::ParseManifestPlist(data, size, &apps);
  for (const auto& app : apps) {
    if (app.first != app.second.bundleId && !app.second.bundleId.empty()) __builtin_trap();
    InstalledAppAnalyzer::AddDomain("AppDomainGroup-group." + app.first + ".shared", 1, 1, &apps);
  }
  std::vector<WiFiNetworkRecord> networks;
  WiFiNetworkAnalyzer::ParseKnownNetworks(data, size, &networks);
  WiFiNetworkAnalyzer::ParseLegacyList(data, size, &networks);
  for (const WiFiNetworkRecord& network : networks) {
    if (network.ssid.empty()) __builtin_trap();
  }
  DeviceIdentifiers ids;
  ReadInfoIdentifiers(data, size, &ids);
  ReadStatusIdentifiers(data, size, &ids);
  ids.Shown();
  return 0;
}
