// The property-list readers of the device categories and identifiers on
// lists as phones and desktops write them, and on lists of the wrong shape:
// a wrong type or a missing key skips the entry or leaves the field empty,
// bytes that do not parse give the error result.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <map>
#include <string>
#include <vector>

#include "analyzers/InstalledAppAnalyzer.h"
#include "analyzers/WiFiNetworkAnalyzer.h"
#include "backup/DeviceIdentifiers.h"

namespace {

// A list written by libplist from a small description: (key, node) pairs
// of the root dictionary.
std::string Bytes(plist_t root, bool xml = false) {
  char* data = nullptr;
  uint32_t size = 0;
  if (xml) {
    plist_to_xml(root, &data, &size);
  } else {
    plist_to_bin(root, &data, &size);
  }
  std::string out(data ? data : "", size);
  free(data);
  plist_free(root);
  return out;
}

plist_t Dict(std::initializer_list<std::pair<const char*, plist_t>> items) {
  plist_t dict = plist_new_dict();
  for (const auto& item : items) plist_dict_set_item(dict, item.first, item.second);
  return dict;
}

plist_t Array(std::initializer_list<plist_t> items) {
  plist_t array = plist_new_array();
  for (plist_t item : items) plist_array_append_item(array, item);
  return array;
}

plist_t Str(const char* text) { return plist_new_string(text); }
plist_t Data(const std::string& bytes) { return plist_new_data(bytes.data(), bytes.size()); }
// Seconds since 2001.
plist_t Date(int32_t seconds) { return plist_new_date(seconds, 0); }

TEST(InstalledApps, InfoPlistAppsAndTheirStoreMetadata) {
  const std::string metadata = Bytes(Dict({{"itemName", Str("Weather Now")},
                                           {"bundleShortVersionString", Str("3.2.1")},
                                           {"artistName", Str("Example Apps Ltd")},
                                           {"genre", Str("Weather")},
                                           {"com.apple.iTunesStore.downloadInfo",
                                            Dict({{"purchaseDate", Str("2020-11-02T10:20:30Z")}})}}));
  const std::string info = Bytes(Dict({
      {"Installed Applications", Array({Str("com.example.weather"), plist_new_uint(7), Str("com.example.maps")})},
      {"Applications", Dict({{"com.example.weather", Dict({{"iTunesMetadata", Data(metadata)}})},
                             {"com.example.notes", Dict({{"iTunesMetadata", Data("not a list")}})},
                             {"com.example.broken", Str("not a dictionary")}})},
  }));
  std::map<std::string, InstalledAppRecord> apps;
  ASSERT_EQ(InstalledAppAnalyzer::ParseInfoPlist(info.data(), info.size(), &apps), kInfoPlistOk);
  ASSERT_EQ(apps.size(), 3u);  // weather, maps (listed only), notes (metadata unreadable)
  const InstalledAppRecord& weather = apps["com.example.weather"];
  EXPECT_TRUE(weather.listedInstalled);
  EXPECT_EQ(weather.name, "Weather Now");
  EXPECT_EQ(weather.version, "3.2.1");
  EXPECT_EQ(weather.seller, "Example Apps Ltd");
  EXPECT_EQ(weather.genre, "Weather");
  EXPECT_EQ(weather.purchaseDate, "11-02-2020 10:20:30");
  EXPECT_TRUE(apps["com.example.maps"].listedInstalled);
  EXPECT_FALSE(apps["com.example.notes"].listedInstalled);
  EXPECT_TRUE(apps["com.example.notes"].name.empty());
}

TEST(InstalledApps, ManifestAppsGiveVersionsWhereTheMetadataHasNone) {
  const std::string manifest = Bytes(Dict({{"Applications",
                                            Dict({{"com.example.weather", Dict({{"CFBundleVersion", Str("320")}})},
                                                  {"com.example.maps", Dict({{"CFBundleVersion", Str("7.1")}})},
                                                  {"com.example.odd", Str("not a dictionary")}})}}));
  std::map<std::string, InstalledAppRecord> apps;
  apps["com.example.weather"].bundleId = "com.example.weather";
  apps["com.example.weather"].version = "3.2.1";  // from its store metadata
  ASSERT_EQ(InstalledAppAnalyzer::ParseManifestPlist(manifest.data(), manifest.size(), &apps), kInfoPlistOk);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps["com.example.weather"].version, "3.2.1");
  EXPECT_EQ(apps["com.example.maps"].version, "7.1");
  EXPECT_EQ(apps["com.example.maps"].bundleId, "com.example.maps");
}

TEST(InstalledApps, DomainsGoToTheAppTheyExtend) {
  std::map<std::string, InstalledAppRecord> apps;
  struct Case {
    const char* domain;
    const char* owner;  // null: left out
  } cases[] = {
      {"AppDomain-com.example.mail", "com.example.mail"},
      {"AppDomain-com.example.mailer", "com.example.mailer"},
      {"AppDomainGroup-group.com.example.mail.shared", "com.example.mail"},
      {"AppDomainPlugin-com.example.mailer.widget", "com.example.mailer"},
      {"AppDomainPlugin-com.example.mailbox", nullptr},  // extends no bundle id at a dot
      {"AppDomainGroup-group.org.other", nullptr},
      {"AppDomain-", nullptr},
      {"HomeDomain", nullptr},
  };
  for (const Case& c : cases) InstalledAppAnalyzer::AddDomain(c.domain, 2, 100, &apps);
  ASSERT_EQ(apps.size(), 2u);
  for (const Case& c : cases) {
    int owners = 0;
    for (const auto& app : apps) owners += int(app.second.domains.count(c.domain));
    EXPECT_EQ(owners, c.owner ? 1 : 0) << c.domain;
    if (c.owner) {
      EXPECT_EQ(apps[c.owner].domains.count(c.domain), 1u) << c.domain;
    }
  }
  EXPECT_EQ(apps["com.example.mail"].fileCount, 4);
  EXPECT_EQ(apps["com.example.mail"].size, 200);
  EXPECT_EQ(apps["com.example.mail"].domains.find("AppDomain-com.example.mail")->second, "2 files, 100 bytes");
}

TEST(WiFiNetworks, BothListsAndEntriesOfTheWrongShape) {
  const std::string known = Bytes(Dict({
      {"wifi.network.ssid.Home", Dict({{"SSID", Data("Home")},
                                        {"SupportedSecurityTypes", plist_new_uint(4)},
                                        {"AddedAt", Date(600000000)},
                                        {"JoinedByUserAt", Date(600000100)},
                                        {"JoinedBySystemAt", Date(650000000)},
                                        {"BSSList", Array({Dict({{"BSSID", Str("a4:2b:b0:11:22:33")}}),
                                                           Str("not a dictionary")})}})},
      {"wifi.network.ssid.NoName", Dict({{"AddedAt", Date(600000000)}})},
      {"wifi.network.ssid.Bad", Str("not a dictionary")},
      {"wifi.network.ssid.Odd", Dict({{"SSID", Data("Odd")}, {"AddedAt", Str("yesterday")}, {"BSSList", Str("x")}})},
  }));
  std::vector<WiFiNetworkRecord> networks;
  ASSERT_EQ(WiFiNetworkAnalyzer::ParseKnownNetworks(known.data(), known.size(), &networks), kWiFiListOk);
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks[0].ssid, "Home");
  EXPECT_EQ(networks[0].bssids, std::vector<std::string>{"a4:2b:b0:11:22:33"});
  EXPECT_EQ(networks[0].security, "SupportedSecurityTypes 4");
  EXPECT_EQ(networks[0].addedDate, "01-06-2020 10:40:00");
  EXPECT_EQ(networks[0].joinedByUser, "01-06-2020 10:41:40");
  EXPECT_EQ(networks[0].lastJoined, "08-07-2021 03:33:20");
  EXPECT_EQ(networks[1].ssid, "Odd");
  EXPECT_TRUE(networks[1].addedDate.empty() && networks[1].bssids.empty());

  const std::string legacy = Bytes(Dict({{"List of known networks",
                                          Array({Dict({{"SSID_STR", Str("Cafe")},
                                                       {"BSSID", Str("f0:9f:c2:44:55:66")},
                                                       {"SecurityMode", Str("Open")},
                                                       {"lastJoined", Date(500000000)},
                                                       {"lastAutoJoined", Date(400000000)}}),
                                                 Str("not a dictionary"), Dict({{"BSSID", Str("no name")}})})}}),
                                   true);
  networks.clear();
  ASSERT_EQ(WiFiNetworkAnalyzer::ParseLegacyList(legacy.data(), legacy.size(), &networks), kWiFiListOk);
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks[0].ssid, "Cafe");
  EXPECT_EQ(networks[0].security, "Open");
  EXPECT_EQ(networks[0].lastJoined, networks[0].joinedByUser);  // the user's join is the later one
}

TEST(DeviceLists, BytesThatAreNoDictionaryAreRefused) {
  const std::string array = Bytes(Array({Str("a")}));
  const std::string cases[] = {std::string(), "bplist00", "<plist><dict><key>a</key>", array,
                               std::string("\x00\x01\x02", 3)};
  for (const std::string& bytes : cases) {
    std::map<std::string, InstalledAppRecord> apps;
    std::vector<WiFiNetworkRecord> networks;
    DeviceIdentifiers ids;
    EXPECT_EQ(InstalledAppAnalyzer::ParseInfoPlist(bytes.data(), bytes.size(), &apps), kInfoPlistUnreadable);
    EXPECT_EQ(WiFiNetworkAnalyzer::ParseKnownNetworks(bytes.data(), bytes.size(), &networks), kWiFiListUnreadable);
    EXPECT_EQ(WiFiNetworkAnalyzer::ParseLegacyList(bytes.data(), bytes.size(), &networks), kWiFiListUnreadable);
    EXPECT_FALSE(ReadInfoIdentifiers(bytes.data(), bytes.size(), &ids));
    EXPECT_FALSE(ReadStatusIdentifiers(bytes.data(), bytes.size(), &ids));
    EXPECT_TRUE(apps.empty() && networks.empty() && ids.Shown().empty());
  }
}

// libplist aborts on reading a dictionary key that holds a NUL: such lists
// are refused before their dictionaries are walked.
TEST(DeviceLists, KeysHoldingANulAreRefused) {
  const std::string lists[] = {
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Applications</key><dict>"
      "<key>com.example&#0;.app</key><dict/></dict></dict></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>wifi.network&#x0000;</key><dict/></dict></plist>",
  };
  for (const std::string& bytes : lists) {
    std::map<std::string, InstalledAppRecord> apps;
    std::vector<WiFiNetworkRecord> networks;
    EXPECT_EQ(InstalledAppAnalyzer::ParseInfoPlist(bytes.data(), bytes.size(), &apps), kInfoPlistUnreadable);
    EXPECT_EQ(WiFiNetworkAnalyzer::ParseKnownNetworks(bytes.data(), bytes.size(), &networks), kWiFiListUnreadable);
  }
  // A reference to another character is text.
  const std::string fine = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Applications</key><dict>"
                           "<key>com.example&#46;app</key><dict/></dict></dict></plist>";
  std::map<std::string, InstalledAppRecord> apps;
  EXPECT_EQ(InstalledAppAnalyzer::ParseInfoPlist(fine.data(), fine.size(), &apps), kInfoPlistOk);
}

TEST(DeviceIdentifierLists, InfoAndStatusFieldsAndWrongTypes) {
  const std::string info = Bytes(Dict({{"IMEI", Str("356789104523617")},
                                       {"ICCID", Str("8944200011223344556")},
                                       {"Phone Number", Str("+44 7700 900123")},
                                       {"MEID", plist_new_uint(35678910452361)},  // not a text: left empty
                                       {"Build Version", Str("18D52")},
                                       {"Product Type", Str("iPhone12,1")},
                                       {"iTunes Version", Str("12.11.0.26")}}));
  const std::string status = Bytes(Dict({{"BackupState", Str("new")},
                                         {"SnapshotState", Str("finished")},
                                         {"IsFullBackup", plist_new_bool(1)},
                                         {"Date", Date(633873600)}}));
  DeviceIdentifiers ids;
  ASSERT_TRUE(ReadInfoIdentifiers(info.data(), info.size(), &ids));
  ASSERT_TRUE(ReadStatusIdentifiers(status.data(), status.size(), &ids));
  EXPECT_EQ(ids.imei, "356789104523617");
  EXPECT_EQ(ids.iccid, "8944200011223344556");
  EXPECT_EQ(ids.phoneNumber, "+44 7700 900123");
  EXPECT_TRUE(ids.meid.empty());
  EXPECT_EQ(ids.buildVersion, "18D52");
  EXPECT_EQ(ids.productType, "iPhone12,1");
  EXPECT_EQ(ids.desktopAppVersion, "12.11.0.26");
  EXPECT_EQ(ids.backupState, "new");
  EXPECT_EQ(ids.snapshotState, "finished");
  EXPECT_EQ(ids.isFullBackup, "yes");
  EXPECT_EQ(ids.statusDate, 633873600.0);
  // A text where a boolean belongs says nothing.
  const std::string odd = Bytes(Dict({{"IsFullBackup", Str("yes please")}}));
  DeviceIdentifiers other;
  ASSERT_TRUE(ReadStatusIdentifiers(odd.data(), odd.size(), &other));
  EXPECT_TRUE(other.isFullBackup.empty());
}

}  // namespace
