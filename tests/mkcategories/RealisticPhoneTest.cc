#include <gtest/gtest.h>

#include <map>

#include "BackupBuilder.h"
#include "CategoryTestSupport.h"
#include "FileId.h"
#include "RealisticPhone.h"
#include "SampleRoot.h"

namespace {

using namespace mkbackup;

// The category databases by file id, and how many rows each holds of its
// main table, live; each of them also lost rows to deletion.
struct Expected {
  const char* fileId;
  const char* what;
  const char* liveCount;
};

const Expected kModern[] = {
    {"3d0d7e5fb2ce288813306e4d4636395e047a3d28", "sms.db", "SELECT count(*) FROM message"},
    {"31bb7ba8914766d4ba40d6dfb6113c8b614be442", "AddressBook", "SELECT count(*) FROM ABPersonFullTextSearch_content"},
    {"cd6702cea29fe89cf280a76794405adb17f9a0ee", "AddressBookImages", "SELECT count(*) FROM ABFullSizeImage"},
    {"5a4935c78a5255723f707230a451d79c540d2741", "CallHistory", "SELECT count(*) FROM ZCALLRECORD"},
    {"2041457d5fe04d39d0ab481178355df6781e6858", "Calendar", "SELECT count(*) FROM CalendarItem"},
    {"d1f062e2da26192a6625d968274bfda8d07821e4", "Bookmarks", "SELECT count(*) FROM bookmarks WHERE url IS NOT NULL"},
    // HomeDomain Library/Safari/History.db, where iOS 13 and later keep it.
    {"1a0e7afc19d307da602ccdcece51af33afe92c53", "History", "SELECT count(*) FROM history_items"},
    {"3a47b0981ed7c10f3e2800aa66bac96a3b5db28e", "BrowserState", "SELECT count(*) FROM tabs"},
    {"4f98687d8ab0d6d1a371110e6b7300f6e465bef2", "NoteStore", "SELECT count(*) FROM ZICCLOUDSYNCINGOBJECT WHERE Z_ENT = 11"},
    {"7c7fba66680ef796b916b067077cc246adacf01d", "ChatStorage", "SELECT count(*) FROM ZWAMESSAGE"},
};

TEST(CategoryRealisticPhone, FirstSampleBackupHoldsEveryCategory) {
  std::vector<SampleBackup> samples = SampleBackups();
  ASSERT_FALSE(samples.empty());
  const BackupSpec& spec = samples[0].spec;
  std::map<std::string, const FileEntry*> byId;
  for (const FileEntry& f : spec.files) byId[FileId(f.domain, f.relativePath)] = &f;
  TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteBackup(spec, dir.path(), &error)) << error;
  for (const Expected& e : kModern) {
    ASSERT_TRUE(byId.count(e.fileId)) << e.what;
    // What the backup folder stores under the id is the database.
    std::string stored = ReadFile(dir / StoredFilePath(spec.layout, e.fileId));
    ASSERT_EQ(stored, byId[e.fileId]->content) << e.what;
    OpenedDb db(stored);
    ASSERT_TRUE(db.ok()) << e.what;
    EXPECT_GT(db.Integer(e.liveCount), 0) << e.what;
    EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok") << e.what;
  }
  // Attachments of messages, notes and chats are backed up too.
  size_t media = 0, notes = 0, chats = 0;
  for (const FileEntry& f : spec.files) {
    media += f.domain == "MediaDomain" && f.relativePath.rfind("Library/SMS/Attachments/", 0) == 0;
    notes += f.domain == "AppDomainGroup-group.com.apple.notes" && f.relativePath.rfind("Accounts/", 0) == 0;
    chats += f.domain == "AppDomain-net.whatsapp.WhatsApp" && f.relativePath.rfind("Library/Media/", 0) == 0;
  }
  EXPECT_EQ(media, 4u);  // two PNG pictures and a card, and the HEIC picture the sample adds
  EXPECT_EQ(notes, 2u);
  EXPECT_EQ(chats, 1u);
}

TEST(CategoryRealisticPhone, DeletedRowsOfEveryCategorySurvive) {
  BackupSpec spec;
  std::string error;
  ASSERT_TRUE(AddRealisticCategories(&spec, &error)) << error;
  std::map<std::string, std::string> content;
  for (const FileEntry& f : spec.files) content[f.relativePath] = f.content;
  const std::pair<const char*, const char*> deleted[] = {
      {"Library/SMS/sms.db", "the door code is 4417"},
      {"Library/AddressBook/AddressBook.sqlitedb", "Vasquez"},
      {"Library/AddressBook/AddressBook.sqlitedb", "+44 113 496 0999"},
      {"Library/CallHistoryDB/CallHistory.storedata", "Jersey"},  // the number stays in a live handle row
      {"Library/Calendar/Calendar.sqlitedb", "Interview at Fenwick & Co"},
      {"Library/Calendar/Calendar.sqlitedb", "Call the bank about the card"},
      {"Library/Safari/Bookmarks.db", "Job offers at Fenwick"},
      {"Library/Safari/History.db", "Senior architect - Fenwick & Co"},
      {"NoteStore.sqlite", "Surprise party for Omar"},
      {"ChatStorage.sqlite", "forget what I said about Priya"},
  };
  for (const auto& [path, text] : deleted) {
    ASSERT_TRUE(content.count(path)) << path;
    EXPECT_GE(CountOccurrences(content[path], text), 1u) << path << ": " << text;
  }
  // The rows written after the deletions took the cells that the deleted
  // chats' messages left, the last ones freed.  (The recent messages layout
  // writes rows too large for the freed cell: there the older layout shows it.)
  BackupSpec legacy;
  ASSERT_TRUE(AddRealisticCategories(&legacy, &error, PhoneEra::kLegacy)) << error;
  std::string legacySms;
  for (const FileEntry& f : legacy.files)
    if (f.relativePath == "Library/SMS/sms.db") legacySms = f.content;
  EXPECT_EQ(CountOccurrences(legacySms, "Your parcel is held at the depot"), 0u);
  EXPECT_GE(CountOccurrences(legacySms, "Running 5 min late"), 1u);
  EXPECT_GE(CountOccurrences(content["Library/SMS/sms.db"], "Running 5 min late"), 1u);
  EXPECT_EQ(CountOccurrences(content["ChatStorage.sqlite"], "Bike still for sale"), 0u);
  // The locked note's text is nowhere in clear.
  EXPECT_EQ(CountOccurrences(content["NoteStore.sqlite"], "31926819"), 0u);
}

TEST(CategoryRealisticPhone, SameSpecsGiveTheSameBytes) {
  BackupSpec first, second;
  std::string error;
  ASSERT_TRUE(AddRealisticCategories(&first, &error)) << error;
  ASSERT_TRUE(AddRealisticCategories(&second, &error)) << error;
  ASSERT_EQ(first.files.size(), second.files.size());
  for (size_t i = 0; i < first.files.size(); ++i) {
    EXPECT_EQ(first.files[i].relativePath, second.files[i].relativePath);
    EXPECT_TRUE(first.files[i].content == second.files[i].content) << first.files[i].relativePath;
  }
}

TEST(CategoryRealisticPhone, LegacyEraUsesTheOlderStores) {
  BackupSpec spec;
  std::string error;
  ASSERT_TRUE(AddRealisticCategories(&spec, &error, PhoneEra::kLegacy)) << error;
  std::map<std::string, const FileEntry*> byId;
  for (const FileEntry& f : spec.files) byId[FileId(f.domain, f.relativePath)] = &f;
  EXPECT_TRUE(byId.count("2b2b0084a1bc3a5ac8c27afdf14afb42c61a19ca"));   // call_history.db
  EXPECT_FALSE(byId.count("5a4935c78a5255723f707230a451d79c540d2741"));  // no CallHistory.storedata
  EXPECT_TRUE(byId.count("ca3bc056d4da0bbf88b5fb3be254f3b7147e639c"));   // notes.sqlite
  EXPECT_TRUE(byId.count("1b6b187a1b60b9ae8b720c79e2c67f472bab09c0"));   // the messenger's Documents store
  OpenedDb sms(byId["3d0d7e5fb2ce288813306e4d4636395e047a3d28"]->content);
  EXPECT_LT(sms.Integer("SELECT max(date) FROM message"), 1000000000);  // whole seconds since 2001
}

}  // namespace
