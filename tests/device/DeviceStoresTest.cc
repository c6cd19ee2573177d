// The device and app categories on builder backups whose stores hold live
// rows and rows deleted the way phones delete them: every live row is
// reported, every deleted row is recovered, nothing else is, and precision
// and recall are printed.  A host that selects only the classic categories
// hears what it always heard.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "DeviceStores.h"
#include "analyzers/RecordProvenance.h"
#include "backup/FileId.h"
#include "RealisticPhone.h"
#include "categories/CategoryFixture.h"

namespace {

using mkbackup::AccountEntry;
using mkbackup::DataUsageEntry;
using mkbackup::DeviceStoresSpec;
using mkbackup::InteractionEntry;
using mkbackup::PermissionEntry;
using mkbackup::VoicemailEntry;

constexpr int64_t kDay = 86400;

const char* NameOf(RECORD_TYPE type) {
  switch (type) {
    case Account: return "accounts";
    case Permission: return "permissions";
    case DataUsage: return "datausage";
    case Interaction: return "interactions";
    case Voicemail: return "voicemail";
    default: return "?";
  }
}
constexpr int64_t kStart = 1577836800;  // 2020-01-01T00:00:00Z

// Stores of some size, every few rows deleted, with rows of one app that
// differ in few columns (as permissions and usage rows of one app do).
DeviceStoresSpec Stores(bool legacy) {
  DeviceStoresSpec s;
  const char* apps[] = {"net.whatsapp.WhatsApp", "com.example.weather", "com.example.scanner", "com.example.maps",
                        "com.example.bank", "com.example.camera"};
  const char* services[] = {"kTCCServiceCamera", "kTCCServiceMicrophone", "kTCCServicePhotos",
                            "kTCCServiceAddressBook"};
  int n = 0;
  for (const char* app : apps) {
    for (const char* service : services) {
      PermissionEntry p{service, app, n % 3 == 1 ? 0 : 2, kStart + n * kDay};
      if (legacy) p.authValue = n % 3 == 1 ? 0 : 1;
      p.deleted = n % 5 == 2;
      s.permissions.push_back(p);
      ++n;
    }
  }
  s.legacyPermissions = legacy;
  for (int i = 0; i < 8; ++i) {
    AccountEntry a{i % 2 ? "com.apple.account.IMAP" : "com.apple.account.Google", i % 2 ? "IMAP" : "Gmail",
                   "user" + std::to_string(i) + "@mail.example.net", "Mail " + std::to_string(i), kStart + i * kDay,
                   "com.apple.mobilemail"};
    a.deleted = i % 3 == 1;
    s.accounts.push_back(a);
  }
  for (int i = 0; i < 18; ++i) {
    DataUsageEntry u{"Process" + std::to_string(i), i % 4 ? apps[i % 6] : "", kStart + i * kDay,
                     kStart + (i + 30) * kDay, 1000000 + i, 2000 + i, 30000 + i, 400 + i};
    u.deleted = i % 4 == 3;
    s.usage.push_back(u);
  }
  const mkbackup::InteractionContact me{"Owner", "+447700900100"};
  for (int i = 0; i < 24; ++i) {
    InteractionEntry in{i % 3 ? "com.apple.MobileSMS" : "net.whatsapp.WhatsApp", i % 2,
                        kStart + i * kDay + 3600, kStart + i * kDay + 3660,
                        i % 2 ? me : mkbackup::InteractionContact{"Friend " + std::to_string(i % 5),
                                                                  "+4477009002" + std::to_string(10 + i % 5)},
                        {i % 2 ? mkbackup::InteractionContact{"Friend " + std::to_string(i % 5),
                                                              "+4477009002" + std::to_string(10 + i % 5)}
                               : me},
                        "", i % 5 == 4};
    s.interactions.push_back(in);
  }
  for (int i = 0; i < 8; ++i) {
    VoicemailEntry v{"+4477009003" + std::to_string(10 + i), i % 2 ? "" : "+4477009003" + std::to_string(10 + i),
                     kStart + i * kDay, 1 + i % 3, kStart + (i + 30) * kDay, i % 4 == 1 ? kStart + (i + 1) * kDay : 0};
    v.deleted = i % 4 == 2;
    v.withRecording = !v.deleted;
    s.voicemails.push_back(v);
  }
  return s;
}

struct Expected {
  std::set<std::string> live, deleted;
};

// The key of a record of the categories with SQLite stores.
std::string KeyOf(RECORD_TYPE type, const iRecordNode* node) {
  switch (type) {
    case Account: return static_cast<const AccountRecord*>(node)->username;
    case Permission: {
      auto* r = static_cast<const PermissionRecord*>(node);
      return r->service + "|" + r->app;
    }
    case DataUsage: return static_cast<const DataUsageRecord*>(node)->process;
    case Interaction: {
      auto* r = static_cast<const InteractionRecord*>(node);
      return r->bundleId + "|" + r->startDate;
    }
    case Voicemail: {
      auto* r = static_cast<const VoicemailRecord*>(node);
      return r->sender + "|" + r->dateText;
    }
    default: return std::string();
  }
}

std::map<RECORD_TYPE, Expected> ExpectedOf(const DeviceStoresSpec& s) {
  std::map<RECORD_TYPE, Expected> e;
  for (const auto& a : s.accounts) (a.deleted ? e[Account].deleted : e[Account].live).insert(a.username);
  for (const auto& p : s.permissions)
    (p.deleted ? e[Permission].deleted : e[Permission].live).insert(p.service + "|" + p.client);
  for (const auto& u : s.usage) (u.deleted ? e[DataUsage].deleted : e[DataUsage].live).insert(u.process);
  for (const auto& in : s.interactions)
    (in.deleted ? e[Interaction].deleted : e[Interaction].live).insert(in.bundle + "|" + TimeText(in.start));
  // A voicemail in the trash is a live row marked deleted.
  for (const auto& v : s.voicemails)
    (v.deleted || v.trashed ? e[Voicemail].deleted : e[Voicemail].live).insert(v.sender + "|" + TimeText(v.date));
  return e;
}

constexpr int kDeviceMask = 1 << InstalledApp | 1 << WiFiNetwork | 1 << Account | 1 << Voicemail |
                            1 << Interaction | 1 << DataUsage | 1 << Permission;

class DeviceStores : public ::testing::TestWithParam<bool> {};

TEST_P(DeviceStores, EveryLiveRowAndEveryDeletedRowAndNothingElse) {
  const bool legacy = GetParam();
  mkbackup::BackupSpec spec;
  spec.device.productVersion = legacy ? "13.7" : "14.4";
  const DeviceStoresSpec stores = Stores(legacy);
  std::string error;
  ASSERT_TRUE(mkbackup::AddDeviceStores(stores, &spec, &error)) << error;
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(spec, kDeviceMask);
  ASSERT_TRUE(result.finished);
  for (const auto& entry : ExpectedOf(stores)) {
    const RECORD_TYPE type = entry.first;
    const Expected& expected = entry.second;
    std::set<std::string> live, deleted;
    for (const iRecordNode* r : result.records[type]) (r->bDeleted ? deleted : live).insert(KeyOf(type, r));
    size_t found = 0;
    for (const std::string& key : deleted) found += expected.deleted.count(key);
    const double precision = deleted.empty() ? 1.0 : double(found) / double(deleted.size());
    const double recall = expected.deleted.empty() ? 1.0 : double(found) / double(expected.deleted.size());
    std::printf("%s%-12s live %zu/%zu  deleted: precision %.3f (%zu/%zu) recall %.3f (%zu/%zu)\n",
                legacy ? "older " : "", NameOf(type), live.size(), expected.live.size(), precision, found,
                deleted.size(), recall, found, expected.deleted.size());
    EXPECT_EQ(live, expected.live) << type;
    EXPECT_EQ(deleted, expected.deleted) << type;
    EXPECT_EQ(result.heard[type].size(), result.records[type].size()) << type;
  }
  // Every record names its store and row; a carved one's page and offset
  // lead to its cell in the copy of the store the analysis read.
  int carved = 0;
  for (RECORD_TYPE type : {Account, Permission, DataUsage, Interaction, Voicemail}) {
    for (const iRecordNode* node : result.records[type]) {
      const RecordSource& s = *provenance::RecordSourceOf(type, *node);
      EXPECT_FALSE(s.file.empty() || s.table.empty() || s.how.empty()) << NameOf(type);
      if (!node->bDeleted || s.page <= 0 || s.frame > 0 || s.how == "live") continue;
      const size_t slash = s.file.find('/');
      ASSERT_NE(slash, std::string::npos) << s.file;
      const std::string copy =
          ReadFile(result.outFolder + "/databases/" + MakeFileId(s.file.substr(0, slash), s.file.substr(slash + 1)));
      ASSERT_GT(copy.size(), 100u) << s.file;
      uint32_t pageSize = uint32_t(uint8_t(copy[16])) << 8 | uint8_t(copy[17]);
      if (pageSize == 1) pageSize = 65536;
      ASSERT_FALSE(s.cellBytes.empty()) << s.file;
      EXPECT_EQ(copy.substr(size_t(s.page - 1) * pageSize + size_t(s.offset), s.cellBytes.size()), s.cellBytes)
          << s.file << " page " << s.page << " offset " << s.offset;
      ++carved;
    }
  }
  EXPECT_GT(carved, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DeviceStores, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Older" : "Recent"; });

TEST(DeviceStoresFields, RecordsCarryTheirStoresValues) {
  mkbackup::BackupSpec spec;
  std::string error;
  ASSERT_TRUE(mkbackup::AddDeviceStores(mkbackup::SampleDeviceStores(), &spec, &error)) << error;
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(spec, kDeviceMask);
  ASSERT_TRUE(result.finished);

  const AccountRecord* imap = nullptr;
  for (auto* r : result.records[Account])
    if (static_cast<AccountRecord*>(r)->username == "anna@mail.example.net") imap = static_cast<AccountRecord*>(r);
  ASSERT_NE(imap, nullptr);
  EXPECT_EQ(imap->accountTypeId, "com.apple.account.IMAP");
  EXPECT_EQ(imap->accountTypeDescription, "IMAP");
  EXPECT_EQ(imap->description, "Work mail");
  EXPECT_EQ(imap->owningBundle, "com.apple.mobilemail");
  EXPECT_EQ(imap->creationDate, TimeText(1609459200 - 40 * kDay));

  std::map<std::string, std::string> states;
  for (auto* r : result.records[Permission]) {
    auto* p = static_cast<PermissionRecord*>(r);
    states[p->service + " " + p->app] = p->state;
  }
  EXPECT_EQ(states["kTCCServicePhotos com.example.weather"], "denied");
  EXPECT_EQ(states["kTCCServicePhotos net.whatsapp.WhatsApp"], "limited");
  EXPECT_EQ(states["kTCCServiceCamera net.whatsapp.WhatsApp"], "granted");

  bool sawIncoming = false;
  for (auto* r : result.records[Interaction]) {
    auto* in = static_cast<InteractionRecord*>(r);
    if (in->direction != "incoming") continue;
    sawIncoming = true;
    EXPECT_EQ(in->sender, "Lena Fischer <+447700900456>");
    EXPECT_EQ(in->recipients, std::vector<std::string>{"Anna Becker <+447700900123>"});
    EXPECT_EQ(in->bundleId, "com.apple.MobileSMS");
  }
  EXPECT_TRUE(sawIncoming);

  for (auto* r : result.records[DataUsage]) {
    auto* u = static_cast<DataUsageRecord*>(r);
    if (u->process != "WhatsApp") continue;
    EXPECT_EQ(u->bundleId, "net.whatsapp.WhatsApp");
    EXPECT_EQ(u->wifiIn, 52428800);
    EXPECT_EQ(u->cellOut, 1048576);
    EXPECT_EQ(u->firstUse, TimeText(1609459200 - 100 * kDay));
  }

  // The trashed voicemail and the kept one have their recordings.
  int withRecording = 0;
  for (auto* r : result.records[Voicemail]) {
    auto* v = static_cast<VoicemailRecord*>(r);
    if (v->localPath.empty()) continue;
    ++withRecording;
    EXPECT_EQ(v->relativePath, "Library/Voicemail/" + std::to_string(v->rowId) + ".amr");
    EXPECT_GT(v->size, 6);
  }
  EXPECT_EQ(withRecording, 2);

  std::map<std::string, const InstalledAppRecord*> apps;
  for (auto* r : result.records[InstalledApp]) apps[static_cast<InstalledAppRecord*>(r)->bundleId] =
      static_cast<InstalledAppRecord*>(r);
  ASSERT_TRUE(apps.count("com.example.scanner"));
  const InstalledAppRecord* scanner = apps["com.example.scanner"];
  EXPECT_EQ(scanner->name, "Doc Scanner");
  EXPECT_EQ(scanner->version, "1.0");
  EXPECT_EQ(scanner->seller, "Example Apps Ltd");
  EXPECT_EQ(scanner->purchaseDate, TimeText(1609459200 - 50 * kDay));
  EXPECT_TRUE(scanner->listedInstalled);
  // Its own domain and its plug-in's, with their files.
  EXPECT_EQ(scanner->domains.size(), 2u);
  EXPECT_EQ(scanner->fileCount, 2);
  EXPECT_EQ(scanner->domains.count("AppDomainPlugin-com.example.scanner.share"), 1u);

  std::map<std::string, const WiFiNetworkRecord*> networks;
  for (auto* r : result.records[WiFiNetwork])
    networks[static_cast<WiFiNetworkRecord*>(r)->ssid] = static_cast<WiFiNetworkRecord*>(r);
  ASSERT_EQ(networks.size(), 3u);
  const WiFiNetworkRecord* home = networks["HomeNet-5G"];
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->bssids, (std::vector<std::string>{"a4:2b:b0:11:22:33", "a4:2b:b0:11:22:34"}));
  EXPECT_EQ(home->joinedByUser, TimeText(1609459200 - 300 * kDay));
  EXPECT_EQ(home->lastJoined, TimeText(1609459200 + 30 * kDay));
}

// A host written for the eleven classic categories passes their bits, or
// -1: it hears no record of a type it does not know, and the progress it
// hears steps as before.
TEST(DeviceStoresHost, ClassicMasksHearOnlyClassicTypes) {
  mkbackup::BackupSpec spec;
  std::string error;
  ASSERT_TRUE(mkbackup::AddRealisticCategories(&spec, &error)) << error;
  ASSERT_TRUE(mkbackup::AddDeviceStores(mkbackup::SampleDeviceStores(), &spec, &error)) << error;
  CategoryAnalysis analysis;
  const int classic = (1 << kRecordTypeCount) - 1;
  AnalysisResult first = analysis.Run(spec, classic);
  ASSERT_TRUE(first.finished);
  std::vector<long long> classicProgress = analysis.sink().Progress();
  AnalysisResult all = analysis.Analyse(spec.device.uniqueId, -1);
  ASSERT_TRUE(all.finished);
  EXPECT_EQ(analysis.sink().Progress(), classicProgress);
  for (int type = 0; type < kAllRecordTypeCount; ++type) {
    if (type < kRecordTypeCount) {
      EXPECT_EQ(all.records[type].size(), first.records[type].size()) << type;
      EXPECT_EQ(all.heard[type].size(), first.heard[type].size()) << type;
    } else {
      EXPECT_TRUE(first.heard[type].empty() && all.heard[type].empty()) << type;
      EXPECT_TRUE(first.records[type].empty() && all.records[type].empty()) << type;
    }
  }
  // The same backup with the device bits set does have those records.
  AnalysisResult device = analysis.Analyse(spec.device.uniqueId, classic | kDeviceMask);
  ASSERT_TRUE(device.finished);
  for (RECORD_TYPE type : {InstalledApp, WiFiNetwork, Account, Voicemail, Interaction, DataUsage, Permission})
    EXPECT_FALSE(device.records[type].empty()) << type;
  for (int type = 0; type < kRecordTypeCount; ++type)
    EXPECT_EQ(device.records[type].size(), first.records[type].size()) << type;
  // Progress stays below 100 until the end, also with every category.
  const std::vector<long long> progress = analysis.sink().Progress();
  ASSERT_FALSE(progress.empty());
  for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_LT(progress[i], 100);
  EXPECT_EQ(progress.back(), 100);
}

}  // namespace

namespace {

// Every store of the device categories replaced by bytes that are no store
// of its kind: the analysis ends, the SQLite stores that are no database
// are named as unreadable with their category, a database whose pages after
// the first are scrambled is read for what survives, and the lists give
// nothing.
TEST(DeviceStoresHostile, BrokenStoresEndTheAnalysisAndAreNamed) {
  struct Case {
    const char* path;  // relative path of the store
    RECORD_TYPE type;
    bool scrambled;    // every byte after the first page changed, instead of bytes that are no database
    bool named;        // listed as unreadable
  } cases[] = {
      {"Library/Accounts/Accounts3.sqlite", Account, false, true},
      {"Library/TCC/TCC.db", Permission, true, false},
      {"Library/Databases/DataUsage.sqlite", DataUsage, false, true},
      {"Library/CoreDuet/People/interactionC.db", Interaction, true, false},
      {"Library/Voicemail/voicemail.db", Voicemail, false, true},
      {"SystemConfiguration/com.apple.wifi.known-networks.plist", WiFiNetwork, false, false},
  };
  mkbackup::BackupSpec spec;
  std::string error;
  ASSERT_TRUE(mkbackup::AddDeviceStores(mkbackup::SampleDeviceStores(), &spec, &error)) << error;
  spec.infoPlist = mkbackup::PlistFile();
  spec.infoPlist.Set("Applications", mkbackup::PlistValue::String("not a dictionary"));
  for (mkbackup::FileEntry& file : spec.files) {
    for (const Case& c : cases) {
      if (file.relativePath != c.path) continue;
      if (!c.scrambled) {
        file.content = std::string("SQLite format 2\0 garbage", 24);
        continue;
      }
      for (size_t i = 4096; i < file.content.size(); ++i) file.content[i] = char(file.content[i] ^ (0x5A + i % 7));
    }
  }
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(spec, kDeviceMask);
  ASSERT_TRUE(result.finished);
  // Earlier tests of this process may have listed backups of their own.
  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  const std::string folder = analysis.root().path() + "/backups/" + spec.device.uniqueId;
  iTunesBackup* backup = nullptr;
  for (int i = 0; i < enumerator->GetiTunesBackupCount(); ++i) {
    iTunesBackup* item = enumerator->GetiTunesBackupItem(i);
    if (item && item->folderPath == folder) backup = item;
  }
  ASSERT_NE(backup, nullptr);
  int namedMask = 0;
  for (int i = 0; i < GetUnreadableFileCount(backup); ++i) {
    const char* path = nullptr;
    int mask = 0;
    ASSERT_EQ(GetUnreadableFile(backup, i, &path, nullptr, &mask), 0);
    namedMask |= mask;
  }
  for (const Case& c : cases) {
    EXPECT_EQ((namedMask & (1 << c.type)) != 0, c.named) << c.path;
    if (!c.scrambled) {
      EXPECT_TRUE(result.records[c.type].empty()) << c.path;
    }
  }
  // The apps still come from their domains.
  EXPECT_FALSE(result.records[InstalledApp].empty());
}

}  // namespace

namespace {

// The stores that phones put only into encrypted backups (Wi-Fi networks,
// accounts, permissions) are read from the decrypted copies, and the apps
// from the Info.plist of the backup folder itself.
TEST(DeviceStoresEncrypted, ReadFromTheDecryptedCopies) {
  mkbackup::BackupSpec spec;
  spec.device.uniqueId = "d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0";
  std::string error;
  ASSERT_TRUE(mkbackup::AddDeviceStores(mkbackup::SampleDeviceStores(), &spec, &error)) << error;
  mkbackup::EncryptionOptions options;
  options.password = "device stores 1";
  options.iterations = 3;
  options.doubleProtectionIterations = 3;
  spec.encryption.isEncrypted = true;
  spec.encryption.options = options;
  TempDir root;
  const std::string folder = root.path() + "/backups/" + spec.device.uniqueId;
  ASSERT_TRUE(mkbackup::WriteBackup(spec, folder, &error)) << error;

  RecordingSink sink;
  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  enumerator->SetiTunesBackupCallbackSink(&sink);
  iTunesBackup* backup = nullptr;
  for (int i = 0, n = enumerator->SetiTunesFolderPath((root / "backups").c_str()); i < n; ++i) {
    iTunesBackup* item = enumerator->GetiTunesBackupItem(i);
    if (item && item->folderPath == folder) backup = item;
  }
  ASSERT_NE(backup, nullptr);
  ASSERT_EQ(backup->encrypted, 1);
  std::string password = options.password;
  ASSERT_EQ(backup->TryDecryptKey(&password[0], nullptr), 0);
  ASSERT_EQ(backup->StartAnalyze(kDeviceMask, (root / "out").c_str()), 0);
  ASSERT_TRUE(sink.WaitForEnds(1, 60));
  const struct {
    RECORD_TYPE type;
    int live, deleted;
  } expected[] = {{InstalledApp, 3, 0}, {WiFiNetwork, 3, 0}, {Account, 3, 1},     {Voicemail, 1, 2},
                  {Interaction, 4, 1},  {DataUsage, 3, 1},   {Permission, 5, 1}};
  for (const auto& e : expected) {
    int live = 0, deleted = 0;
    for (int i = 0; i < backup->GetRecordCount(e.type); ++i) {
      (backup->GetRecordNode(e.type, i)->bDeleted ? deleted : live)++;
    }
    EXPECT_EQ(live, e.live) << e.type;
    EXPECT_EQ(deleted, e.deleted) << e.type;
  }
  // The apps' names come from the store metadata in the folder's Info.plist.
  bool named = false;
  for (int i = 0; i < backup->GetRecordCount(InstalledApp); ++i)
    named |= static_cast<InstalledAppRecord*>(backup->GetRecordNode(InstalledApp, i))->name == "Doc Scanner";
  EXPECT_TRUE(named);
  backup->ClearMemory();
  enumerator->SetiTunesBackupCallbackSink(nullptr);
}

}  // namespace
