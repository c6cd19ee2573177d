// The device's own stores, as phones keep them:
//   HomeDomain Library/Accounts/Accounts3.sqlite      Core Data: ZACCOUNT, ZACCOUNTTYPE
//   HomeDomain Library/TCC/TCC.db                      access (auth_value since iOS 14, allowed before)
//   WirelessDomain Library/Databases/DataUsage.sqlite  Core Data: ZPROCESS, ZLIVEUSAGE
//   HomeDomain Library/CoreDuet/People/interactionC.db Core Data: ZINTERACTIONS, ZCONTACTS,
//                                                      Z_2INTERACTIONRECIPIENT
//   HomeDomain Library/Voicemail/voicemail.db          voicemail, and <ROWID>.amr recordings
//   SystemPreferencesDomain SystemConfiguration/com.apple.wifi.known-networks.plist (iOS 14+)
//   SystemPreferencesDomain SystemConfiguration/com.apple.wifi.plist (older)
//   Info.plist "Applications" (store metadata) and the apps' AppDomain- files
// Every row is written first and the rows marked deleted are deleted
// afterwards, so their bytes stay in the free space of the file, as on a
// phone.  Times are unix seconds; the writers convert them to each store's
// epoch.
#ifndef VELMORIA_TOOLS_MKBACKUP_CATEGORIES_DEVICESTORES_H
#define VELMORIA_TOOLS_MKBACKUP_CATEGORIES_DEVICESTORES_H

#include <cstdint>
#include <string>
#include <vector>

#include "CategoryDb.h"

namespace mkbackup {

struct AccountEntry {
  std::string typeId;           // "com.apple.account.IMAP"
  std::string typeDescription;  // "IMAP"
  std::string username;
  std::string description;
  int64_t created = 0;
  std::string owningBundle;
  bool deleted = false;
};

struct PermissionEntry {
  std::string service;  // "kTCCServiceCamera"
  std::string client;   // bundle id
  int authValue = 2;    // 0 denied, 2 granted, 3 limited (allowed 0/1 in the older layout)
  int64_t lastModified = 0;
  bool deleted = false;
};

struct DataUsageEntry {
  std::string process;  // "WhatsApp"
  std::string bundle;   // "net.whatsapp.WhatsApp"
  int64_t firstUse = 0;
  int64_t lastUse = 0;  // the end of the usage period
  int64_t wifiIn = 0, wifiOut = 0, cellIn = 0, cellOut = 0;
  bool deleted = false;  // the usage row
};

struct InteractionContact {
  std::string name;
  std::string identifier;  // "+447700900456", "mailto:..."
};

struct InteractionEntry {
  std::string bundle;
  int direction = 1;  // 0 incoming, 1 outgoing
  int64_t start = 0;
  int64_t end = 0;
  InteractionContact sender;
  std::vector<InteractionContact> recipients;
  std::string account;
  bool deleted = false;
};

struct VoicemailEntry {
  std::string sender;
  std::string callbackNumber;
  int64_t date = 0;
  int duration = 0;  // seconds; the recording is made this long
  int64_t expiration = 0;
  int64_t trashed = 0;  // 0: not in the trash
  int flags = 3;
  bool deleted = false;
  bool withRecording = true;  // <ROWID>.amr beside the store (never for a deleted one)
};

struct WiFiEntry {
  std::string ssid;
  std::vector<std::string> bssids;
  std::string securityMode = "WPA2 Personal";  // older list
  int supportedSecurityTypes = 4;              // newer list
  int64_t added = 0;
  int64_t joinedByUser = 0;
  int64_t joinedBySystem = 0;
};

struct AppEntry {
  std::string bundleId;
  std::string name, version, seller, genre;
  int64_t purchased = 0;
  bool listedInstalled = true;
  std::vector<FileEntry> files;  // in its domains
};

struct DeviceStoresSpec {
  std::vector<AccountEntry> accounts;
  std::vector<PermissionEntry> permissions;
  bool legacyPermissions = false;  // the allowed column instead of auth_value
  std::vector<DataUsageEntry> usage;
  std::vector<InteractionEntry> interactions;
  std::vector<VoicemailEntry> voicemails;
  std::vector<WiFiEntry> networks;
  bool legacyWiFi = false;  // com.apple.wifi.plist instead of the known-networks list
  std::vector<AppEntry> apps;
};

// An AMR-NB recording ("#!AMR\n", 12.2 kbit/s frames of 20 ms) of the given
// length, its frames derived from seed.
std::string MakeAmr(int seconds, uint32_t seed);

// Adds every store of spec (the ones with entries) to *spec.
bool AddDeviceStores(const DeviceStoresSpec& stores, BackupSpec* spec, std::string* error);

// The stores of the sample phone.
DeviceStoresSpec SampleDeviceStores();

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_CATEGORIES_DEVICESTORES_H
