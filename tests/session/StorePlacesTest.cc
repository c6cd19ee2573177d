// Where each category's stores are looked for: every place iOS releases keep
// them, by domain and relative path or path pattern, through the file index.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "analyzers/StorePlaces.h"
#include "backup/FileId.h"
#include "session/iTunesBackupImpl.h"
#include "support/TempDir.h"

namespace {

class StorePlacesTest : public ::testing::Test {
 protected:
  void SetUp() override { impl.GetiTunesBackup()->folderPath = dir.path(); }
  // An index entry at domain and path; its local path names it.
  std::string Add(const std::string& domain, const std::string& path) {
    iTunesBackupFile f;
    f.domain = domain;
    f.relativePath = path;
    f.fileId = MakeFileId(domain, path);
    f.localPath = "/index/" + domain + "/" + path;
    f.size = 4096;
    impl.GetiTunesBackup()->files[f.fileId] = f;
    return f.localPath;
  }
  std::vector<std::string> Paths(Store store) { return FindStorePaths(&impl, store); }

  TempDir dir;
  iTunesBackupImpl impl;
};

TEST(StorePathMatches, StarsStayWithinOnePathComponent) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case kCases[] = {
      {"Library/Reminders/Container_v1/Stores/Data-*.sqlite",
       "Library/Reminders/Container_v1/Stores/Data-9C3FDBA9-DDC2-420C-B37F-3283F5D18C94.sqlite", true},
      {"Library/Reminders/Container_v1/Stores/Data-*.sqlite", "Library/Reminders/Container_v1/Stores/Data-.sqlite",
       true},
      {"Library/Reminders/Container_v1/Stores/Data-*.sqlite",
       "Library/Reminders/Container_v1/Stores/Data-local.sqlite-wal", false},
      {"Library/Reminders/Container_v1/Stores/Data-*.sqlite", "Library/Reminders/Container_v1/Stores/x/Data-a.sqlite",
       false},
      {"Library/Reminders/Container_v1/Stores/Data-*.sqlite",
       "Library/Reminders/Container_v1/Stores/Data-a/b.sqlite", false},
      {"Library/Safari/Profiles/*/History.db", "Library/Safari/Profiles/5D5E2E5C-3E1B-4AB4-9C8A-1F2A3B4C5D6E/History.db",
       true},
      {"Library/Safari/Profiles/*/History.db", "Library/Safari/Profiles/A/B/History.db", false},
      {"Library/Safari/Profiles/*/History.db", "Library/Safari/Profiles/A/History.db-wal", false},
      {"Media/Recordings/*", "Media/Recordings/20210204 101500.m4a", true},
      {"Media/Recordings/*", "Media/Recordings/.cache/a.m4a", false},
      {"Library/SMS/sms.db", "Library/SMS/sms.db", true},
      {"Library/SMS/sms.db", "Library/SMS/sms.db-wal", false},
      {"Library/SMS/sms.db", "Library/SMS/sms.d", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(StorePathMatches(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
}

// One case per place: the store is found there, and only there.
TEST_F(StorePlacesTest, EveryPlaceOfTheTableIsFound) {
  struct Case {
    Store store;
    const char* domain;
    const char* path;
  };
  const Case kPlaces[] = {
      {Store::kContacts, "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"},
      {Store::kContactImages, "HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb"},
      {Store::kMessages, "HomeDomain", "Library/SMS/sms.db"},
      {Store::kCalls, "HomeDomain", "Library/CallHistoryDB/CallHistory.storedata"},
      {Store::kCalls, "WirelessDomain", "Library/CallHistory/call_history.db"},
      {Store::kCalendar, "HomeDomain", "Library/Calendar/Calendar.sqlitedb"},
      {Store::kReminders, "HomeDomain", "Library/Calendar/Calendar.sqlitedb"},
      {Store::kReminders, "HomeDomain", "Library/Reminders/Container_v1/Stores/Data-local.sqlite"},
      {Store::kReminders, "AppDomainGroup-group.com.apple.reminders",
       "Container_v1/Stores/Data-09A21391-B907-4915-92E7-E320392C0DA5.sqlite"},
      {Store::kNotes, "HomeDomain", "Library/Notes/notes.sqlite"},
      {Store::kNoteStore, "AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite"},
      {Store::kSafariBookmarks, "HomeDomain", "Library/Safari/Bookmarks.db"},
      {Store::kSafariHistory, "AppDomain-com.apple.mobilesafari", "Library/Safari/History.db"},
      {Store::kSafariHistory, "HomeDomain", "Library/Safari/History.db"},
      {Store::kSafariHistory, "HomeDomain", "Library/Safari/Profiles/5D5E2E5C-3E1B-4AB4-9C8A-1F2A3B4C5D6E/History.db"},
      {Store::kSafariTabs, "HomeDomain", "Library/Safari/BrowserState.db"},
      {Store::kSafariTabs, "AppDomain-com.apple.mobilesafari", "Library/Safari/BrowserState.db"},
      {Store::kWhatsApp, "AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite"},
      {Store::kWhatsApp, "AppDomain-net.whatsapp.WhatsApp", "Documents/ChatStorage.sqlite"},
      {Store::kPhotoLibrary, "CameraRollDomain", "Media/PhotoData/Photos.sqlite"},
      {Store::kVoiceMemoLabels, "MediaDomain", "Media/Recordings/Recordings.db"},
      {Store::kVoiceMemoCloudLabels, "MediaDomain", "Media/Recordings/CloudRecordings.db"},
      {Store::kVoiceMemoCloudLabels, "AppDomainGroup-group.com.apple.VoiceMemos.shared",
       "Recordings/CloudRecordings.db"},
      {Store::kVoiceMemoAudio, "MediaDomain", "Media/Recordings/20210204 101500.m4a"},
      {Store::kVoiceMemoAudio, "AppDomainGroup-group.com.apple.VoiceMemos.shared", "Recordings/20231120 081500.m4a"},
      {Store::kWiFi, "SystemPreferencesDomain", "SystemConfiguration/com.apple.wifi.known-networks.plist"},
      {Store::kWiFi, "SystemPreferencesDomain", "SystemConfiguration/com.apple.wifi.plist"},
      {Store::kAccounts, "HomeDomain", "Library/Accounts/Accounts3.sqlite"},
      {Store::kVoicemail, "HomeDomain", "Library/Voicemail/voicemail.db"},
      {Store::kInteractions, "HomeDomain", "Library/CoreDuet/People/interactionC.db"},
      {Store::kDataUsage, "WirelessDomain", "Library/Databases/DataUsage.sqlite"},
      {Store::kPermissions, "HomeDomain", "Library/TCC/TCC.db"},
  };
  for (const Case& c : kPlaces) {
    SCOPED_TRACE(std::string(c.domain) + " " + c.path);
    impl.GetiTunesBackup()->files.clear();
    // The same path in a domain of another app, the same name one folder
    // further down, and (but for a folder of recordings, where every file
    // counts) a neighbour that only shares a prefix: never the store.
    const std::string path = c.path;
    const size_t slash = path.rfind('/');
    Add("AppDomain-com.example.reader", path);
    Add(c.domain, slash == std::string::npos ? "old/" + path : path.substr(0, slash) + "/old" + path.substr(slash));
    if (c.store != Store::kVoiceMemoAudio) Add(c.domain, path + "-journal");
    EXPECT_TRUE(Paths(c.store).empty());
    const std::string local = Add(c.domain, c.path);
    EXPECT_EQ(Paths(c.store), std::vector<std::string>{local});
    EXPECT_TRUE(AtStorePlace(impl.GetiTunesBackup()->files[MakeFileId(c.domain, c.path)], c.store));
  }
  // A row added to the table needs a case here.
  for (size_t i = 0; i < kStorePlaceCount; ++i) {
    const StorePlace& row = kStorePlaces[i];
    bool covered = false;
    for (const Case& c : kPlaces)
      covered |= c.store == row.store && row.domain == std::string(c.domain) && StorePathMatches(row.path, c.path);
    EXPECT_TRUE(covered) << "no case for " << row.domain << " " << row.path;
  }
}

TEST_F(StorePlacesTest, EveryStoreOfAKindInTableOrderAndAnUnindexedFileByItsId) {
  const std::string old = Add("AppDomain-com.apple.mobilesafari", "Library/Safari/History.db");
  const std::string current = Add("HomeDomain", "Library/Safari/History.db");
  const std::string profileA = Add("HomeDomain", "Library/Safari/Profiles/A1/History.db");
  const std::string profileB = Add("HomeDomain", "Library/Safari/Profiles/B2/History.db");
  EXPECT_EQ(Paths(Store::kSafariHistory), (std::vector<std::string>{old, current, profileA, profileB}));

  // A manifest that lost the row of a file the folder still stores under its
  // id: a place without a pattern is still found.
  const std::string id = MakeFileId("HomeDomain", "Library/SMS/sms.db");
  ASSERT_EQ(mkdir((dir / id.substr(0, 2)).c_str(), 0755), 0);
  const std::string stored = dir / (id.substr(0, 2) + "/" + id);
  FILE* f = fopen(stored.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(std::string(4096, 'x').data(), 1, 4096, f);
  fclose(f);
  EXPECT_EQ(Paths(Store::kMessages), std::vector<std::string>{stored});
}

// The databases of a real iOS 14.3 backup, by domain and relative path, as
// its Manifest.db lists them, with the file ids it stores them under.
TEST_F(StorePlacesTest, EachCategoryFindsItsStoreInARealIos14Backup) {
  struct Fact {
    const char* fileId;
    const char* domain;
    const char* path;
  };
  const Fact kIos14[] = {
      {"12b144c0bd44f2b3dffd9186d3f9c05b917cee25", "CameraRollDomain", "Media/PhotoData/Photos.sqlite"},
      {"3a47b0981ed7c10f3e2800aa66bac96a3b5db28e", "HomeDomain", "Library/Safari/BrowserState.db"},
      {"cd0f54a864abf424e47de7b8910e9bdf44dfc6ea", "HomeDomain", "Library/Reminders/Container_v1/Stores/Data-local.sqlite"},
      {"3d0d7e5fb2ce288813306e4d4636395e047a3d28", "HomeDomain", "Library/SMS/sms.db"},
      {"d1f062e2da26192a6625d968274bfda8d07821e4", "HomeDomain", "Library/Safari/Bookmarks.db"},
      {"cebf9387ad63eba92e51b9f8b979af10da509c20", "HomeDomain",
       "Library/Reminders/Container_v1/Stores/Data-9C3FDBA9-DDC2-420C-B37F-3283F5D18C94.sqlite"},
      {"e568c64d18aed623a7d897662f5cffedffaf759b", "HomeDomain",
       "Library/Reminders/Container_v1/Stores/Data-09A21391-B907-4915-92E7-E320392C0DA5.sqlite"},
      {"1a0e7afc19d307da602ccdcece51af33afe92c53", "HomeDomain", "Library/Safari/History.db"},
      {"81b7fe4b60b1d80e04b158a642b68803d982987d", "HomeDomain", "Library/CallHistoryDB/CallHistoryTemp.storedata"},
      {"31bb7ba8914766d4ba40d6dfb6113c8b614be442", "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"},
      {"d772584b01fa324f5e88f2775869130f56a46e02", "MediaDomain", "Media/Recordings/CloudRecordings.db"},
      {"cd6702cea29fe89cf280a76794405adb17f9a0ee", "HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb"},
      {"2041457d5fe04d39d0ab481178355df6781e6858", "HomeDomain", "Library/Calendar/Calendar.sqlitedb"},
      {"5a4935c78a5255723f707230a451d79c540d2741", "HomeDomain", "Library/CallHistoryDB/CallHistory.storedata"},
      {"ca3bc056d4da0bbf88b5fb3be254f3b7147e639c", "HomeDomain", "Library/Notes/notes.sqlite"},
      {"4f98687d8ab0d6d1a371110e6b7300f6e465bef2", "AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite"},
      {"303e04f2a5b473c5ca2127d65365db4c3e055c05", "MediaDomain", "Media/Recordings/Recordings.db"},
      {"7c7fba66680ef796b916b067077cc246adacf01d", "AppDomainGroup-group.net.whatsapp.WhatsApp.shared",
       "ChatStorage.sqlite"},
      // Other stores of the same apps, which no category reads.
      {"93e4487feee263241c542b5adf0894ca1cc56ab7", "AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "Ranking.sqlite"},
      {"1b432994e958845fffe8e2f190f26d1511534088", "AppDomainGroup-group.net.whatsapp.WhatsApp.shared",
       "CallHistory.sqlite"},
      {"38a04b865d94a43964b036b140342169e5b027e1", "AppDomain-com.apple.mobilesafari", "Library/Safari/PerSitePreferences.db"},
      {"22b5fb3c3890cfc5cee685c923922e8ebe8ee9fd", "HomeDomain", "Library/Calendar/Extras.db"},
  };
  for (const Fact& fact : kIos14) {
    EXPECT_EQ(MakeFileId(fact.domain, fact.path), fact.fileId) << fact.path;
    Add(fact.domain, fact.path);
  }
  auto at = [](const char* domain, const char* path) { return "/index/" + std::string(domain) + "/" + path; };
  struct Expect {
    Store store;
    std::vector<std::string> paths;
  };
  const Expect kFound[] = {
      {Store::kContacts, {at("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb")}},
      {Store::kContactImages, {at("HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb")}},
      {Store::kMessages, {at("HomeDomain", "Library/SMS/sms.db")}},
      // CallHistoryTemp.storedata is the framework's scratch store.
      {Store::kCalls, {at("HomeDomain", "Library/CallHistoryDB/CallHistory.storedata")}},
      {Store::kCalendar, {at("HomeDomain", "Library/Calendar/Calendar.sqlitedb")}},
      // In file id order within a pattern.
      {Store::kReminders,
       {at("HomeDomain", "Library/Calendar/Calendar.sqlitedb"),
        at("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-local.sqlite"),
        at("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-9C3FDBA9-DDC2-420C-B37F-3283F5D18C94.sqlite"),
        at("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-09A21391-B907-4915-92E7-E320392C0DA5.sqlite")}},
      {Store::kNotes, {at("HomeDomain", "Library/Notes/notes.sqlite")}},
      {Store::kNoteStore, {at("AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite")}},
      {Store::kSafariBookmarks, {at("HomeDomain", "Library/Safari/Bookmarks.db")}},
      {Store::kSafariHistory, {at("HomeDomain", "Library/Safari/History.db")}},
      {Store::kSafariTabs, {at("HomeDomain", "Library/Safari/BrowserState.db")}},
      {Store::kWhatsApp, {at("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite")}},
      {Store::kPhotoLibrary, {at("CameraRollDomain", "Media/PhotoData/Photos.sqlite")}},
      {Store::kVoiceMemoLabels, {at("MediaDomain", "Media/Recordings/Recordings.db")}},
      {Store::kVoiceMemoCloudLabels, {at("MediaDomain", "Media/Recordings/CloudRecordings.db")}},
  };
  for (const Expect& e : kFound) {
    SCOPED_TRACE(int(e.store));
    EXPECT_EQ(Paths(e.store), e.paths);
  }
}

TEST_F(StorePlacesTest, StoresLeftOutOfUnencryptedBackupsAreNamed) {
  auto names = [&](bool encrypted = false) {
    std::set<std::string> out;
    for (const WithheldStore& w : WithheldStores(*impl.GetiTunesBackup(), encrypted)) out.insert(w.what);
    return out;
  };
  Add("HomeDomain", "Library/SMS/sms.db");
  EXPECT_EQ(names(), (std::set<std::string>{"call history", "Safari history", "Safari open tabs", "Wi-Fi networks"}));
  Add("HomeDomain", "Library/Safari/Profiles/A1/History.db");
  Add("WirelessDomain", "Library/CallHistory/call_history.db");
  Add("SystemPreferencesDomain", "SystemConfiguration/com.apple.wifi.plist");
  EXPECT_EQ(names(), std::set<std::string>{"Safari open tabs"});
  for (const WithheldStore& w : WithheldStores(*impl.GetiTunesBackup(), false)) EXPECT_EQ(w.category, Bookmark);
  EXPECT_TRUE(names(true).empty()) << "an encrypted backup holds them all";
}

}  // namespace
