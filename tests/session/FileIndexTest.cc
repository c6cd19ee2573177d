// Lookups in a backup's file index and its backup folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "analyzers/ReminderAnalyzer.h"
#include "analyzers/VoiceMemoAnalyzer.h"
#include "backup/FileId.h"
#include "session/iTunesBackupImpl.h"
#include "support/TempDir.h"

namespace {

iTunesBackupFile Entry(const std::string& id, const std::string& domain, const std::string& path, int64_t size) {
  iTunesBackupFile f;
  f.fileId = id;
  f.domain = domain;
  f.relativePath = path;
  f.size = size;
  f.localPath = "/index/" + id;
  return f;
}

std::string Id(char c) { return std::string(40, c); }

class FileIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files = &impl.GetiTunesBackup()->files;
    impl.GetiTunesBackup()->folderPath = dir.path();
  }
  void Add(const iTunesBackupFile& f) { (*files)[f.fileId] = f; }
  TempDir dir;
  iTunesBackupImpl impl;
  std::map<std::string, iTunesBackupFile>* files = nullptr;
};

TEST_F(FileIndexTest, FileIdLookups) {
  Add(Entry(Id('1'), "HomeDomain", "Library/a", 3));  // indexed: no file on disk needed
  ASSERT_TRUE(WriteFile(dir / Id('2'), std::string(300, 'x')));
  ASSERT_TRUE(WriteFile(dir / Id('3'), std::string(100, 'x')));
  ASSERT_EQ(mkdir((dir / "44").c_str(), 0777), 0);
  ASSERT_TRUE(WriteFile(dir / ("44/" + Id('4')), std::string(256, 'x')));
  ASSERT_EQ(mkdir((dir / Id('5')).c_str(), 0777), 0);  // a folder, not a file
  ASSERT_TRUE(WriteFile(dir / "escape", std::string(300, 'x')));

  EXPECT_EQ(impl.GetFilePathWithSHA1(Id('1').c_str()), "/index/" + Id('1'));
  EXPECT_EQ(impl.GetFilePathWithSHA1(Id('2').c_str()), dir / Id('2'));
  EXPECT_EQ(impl.GetFilePathWithSHA1(Id('3').c_str()), "");
  EXPECT_EQ(impl.GetFilePathWithSHA1(Id('4').c_str()), dir / ("44/" + Id('4')));
  EXPECT_EQ(impl.GetFilePathWithSHA1(Id('5').c_str()), "");
  EXPECT_EQ(impl.GetFilePathWithSHA1(Id('6').c_str()), "");
  EXPECT_EQ(impl.GetFilePathWithSHA1("escape"), "");  // not an id: never a path
  EXPECT_EQ(impl.GetFilePathWithSHA1(nullptr), "");
}

TEST_F(FileIndexTest, RelativePathSearchTakesTheFirstIdThatContainsTheText) {
  Add(Entry(Id('c'), "HomeDomain", "Library/SMS/sms.db", 1));
  Add(Entry(Id('a'), "HomeDomain", "Library/SMS/sms.db-wal", 1));
  Add(Entry(Id('b'), "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", 1));
  iTunesBackupFile* found = impl.GetFileWithRelativePath("sms.db");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->fileId, Id('a'));  // "aaa..." sorts first; a longer name contains it
  EXPECT_EQ(found, &files->at(Id('a')));
  EXPECT_EQ(impl.GetLocalFilePathWithRelativePath("AddressBook/"), "/index/" + Id('b'));
  EXPECT_EQ(impl.GetFileWithRelativePath("CallHistory.storedata"), nullptr);
  EXPECT_EQ(impl.GetLocalFilePathWithRelativePath("CallHistory.storedata"), "");
  EXPECT_EQ(impl.GetFileWithRelativePath(nullptr), nullptr);
}

TEST_F(FileIndexTest, NotesAttachmentIsTheLargestMatchInTheNotesDomain) {
  const std::string notes = "AppDomainGroup-group.com.apple.notes";
  Add(Entry(Id('1'), notes, "Accounts/x/Media/ABC/IMG.jpg", 10));
  Add(Entry(Id('2'), notes, "Accounts/x/Previews/ABC/IMG.jpg", 20));
  Add(Entry(Id('3'), notes, "Accounts/x/Media/ABC/IMG2.jpg", 20));  // same size, later in id order
  Add(Entry(Id('4'), "AppDomain-com.example", "ABC/IMG.jpg", 99));  // another domain
  const std::string* path = impl.GetNotesAttachmentWithName("ABC/IMG");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(*path, "/index/" + Id('2'));
  EXPECT_EQ(path, &files->at(Id('2')).localPath);
  EXPECT_EQ(impl.GetNotesAttachmentWithName("nothing"), nullptr);
  EXPECT_EQ(impl.GetNotesAttachmentWithName(nullptr), nullptr);
}

TEST_F(FileIndexTest, FolderLookupTakesTheNamesDirectlyInTheFolder) {
  const std::string home = "HomeDomain", folder = "Library/Reminders/Container_v1/Stores/";
  Add(Entry(Id('4'), home, folder + "Data-local.sqlite", 1));
  Add(Entry(Id('2'), home, folder + "Data-9C3FDBA9.sqlite", 1));
  Add(Entry(Id('3'), home, folder + "Data-local.sqlite-wal", 1));       // another suffix
  Add(Entry(Id('5'), home, folder + "Old/Data-x.sqlite", 1));           // a subfolder
  Add(Entry(Id('6'), home, folder + "Index.sqlite", 1));                // another prefix
  Add(Entry(Id('7'), "AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores/Data-y.sqlite", 1));
  Add(Entry(Id('8'), home, "Backup/" + folder + "Data-z.sqlite", 1));  // the folder deeper down
  Add(Entry(Id('9'), home, folder + "Data-.sqlite", 1));               // the shortest name that fits
  std::vector<std::string> ids;
  for (iTunesBackupFile* f : impl.GetFilesInFolder(home.c_str(), folder.c_str(), "Data-", ".sqlite")) {
    EXPECT_EQ(f, &files->at(f->fileId));
    ids.push_back(f->fileId);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{Id('2'), Id('4'), Id('9')}));
  EXPECT_TRUE(impl.GetFilesInFolder("MediaDomain", folder.c_str(), "Data-", ".sqlite").empty());
  EXPECT_TRUE(impl.GetFilesInFolder(nullptr, folder.c_str(), "", "").empty());
}

// Rows (file id, domain, relative path) of the file list of a real iOS 14.3
// backup around its reminder stores and recordings databases: the three
// stores, the files beside them in other folders, and files whose names
// come close.  The stores must be found by folder and name, the recordings
// databases under the ids the analyzers use.
TEST_F(FileIndexTest, RealManifestRowsListTheReminderStores) {
  const struct {
    const char* id;
    const char* domain;
    const char* path;
  } kRows[] = {
      {"cd0f54a864abf424e47de7b8910e9bdf44dfc6ea", "HomeDomain",
       "Library/Reminders/Container_v1/Stores/Data-local.sqlite"},
      {"cebf9387ad63eba92e51b9f8b979af10da509c20", "HomeDomain",
       "Library/Reminders/Container_v1/Stores/Data-9C3FDBA9-DDC2-420C-B37F-3283F5D18C94.sqlite"},
      {"e568c64d18aed623a7d897662f5cffedffaf759b", "HomeDomain",
       "Library/Reminders/Container_v1/Stores/Data-09A21391-B907-4915-92E7-E320392C0DA5.sqlite"},
      {"440805088a5c9621857f0c16ab065b5402477c5c", "HomeDomain", "Library/Reminders/DataAccess/AccountInformation.plist"},
      {"1a300d26e5c2e033afdee82564c980fd161c17e8", "MediaDomain", "Media/Recordings/AssetManifest.plist"},
      {"d772584b01fa324f5e88f2775869130f56a46e02", "MediaDomain", "Media/Recordings/CloudRecordings.db"},
      {"303e04f2a5b473c5ca2127d65365db4c3e055c05", "MediaDomain", "Media/Recordings/Recordings.db"},
      {"2041457d5fe04d39d0ab481178355df6781e6858", "HomeDomain", "Library/Calendar/Calendar.sqlitedb"},
  };
  for (const auto& row : kRows) {
    // The ids are the SHA-1 of "domain-path", as every backup names its files.
    ASSERT_EQ(MakeFileId(row.domain, row.path), row.id) << row.path;
    Add(Entry(row.id, row.domain, row.path, 1));
  }
  std::set<std::string> stores;
  for (const ReminderStoreFolder& place : kReminderStoreFolders)
    for (iTunesBackupFile* f : impl.GetFilesInFolder(place.domain, place.folder, "Data-", ".sqlite"))
      stores.insert(f->relativePath.substr(f->relativePath.rfind('/') + 1));
  EXPECT_EQ(stores, (std::set<std::string>{"Data-local.sqlite", "Data-9C3FDBA9-DDC2-420C-B37F-3283F5D18C94.sqlite",
                                           "Data-09A21391-B907-4915-92E7-E320392C0DA5.sqlite"}));
  EXPECT_EQ(files->at(kCloudRecordingsDbFileId).relativePath, "Media/Recordings/CloudRecordings.db");
  EXPECT_EQ(files->at(kRecordingsDbFileId).relativePath, "Media/Recordings/Recordings.db");
}

}  // namespace
