// The iOS 10+ walker over Manifest.db: archived file records, bad rows, and
// a manifest with the rows of a real iOS 14.3 backup.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "../session/RecordingSink.h"
#include "ManifestFixtures.h"
#include "backup/DecryptIOS10.h"
#include "backup/FileId.h"
#include "backup/UnlockPassword.h"
#include "platform/Plist.h"
#include "runtime/StdAfx.h"
#include "session/DetourUISink.h"
#include "support/TempDir.h"

namespace {

const char kSmsId[] = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";

int ReadRecord(const std::string& bytes, iTunesBackupFile& entry) {
  return DecryptIOS10::AnalyzeFileBPList(bytes.data(), int(bytes.size()), entry);
}

TEST(FileRecordTest, ReadsTheFileDictionary) {
  iTunesBackupFile entry;
  ASSERT_EQ(ReadRecord(FileRecordOfSize(278528, 45856, 1566918489), entry), kRecordRead);
  EXPECT_EQ(entry.inode, 45856u);
  EXPECT_EQ(entry.userId, 501u);
  EXPECT_EQ(entry.birth, 1566918489u);
  EXPECT_EQ(entry.lastModified, 1566918490u);
  EXPECT_EQ(entry.lastStatusChange, 1566918491u);
  EXPECT_EQ(entry.size, 278528);
}

TEST(FileRecordTest, MissingOrWronglyTypedKeysReadAsZero) {
  iTunesBackupFile entry;
  entry.inode = 9;
  std::string record = ArchivedRecord([](plist_t file) {
    plist_dict_set_item(file, "InodeNumber", plist_new_string("45856"));
    plist_dict_set_item(file, "Size", plist_new_data("\x01\x02", 2));
    plist_dict_set_item(file, "Birth", plist_new_bool(1));
    plist_dict_set_item(file, "LastModified", plist_new_uint(uint64_t(1) << 40));  // wider than 32 bits
  });
  ASSERT_EQ(ReadRecord(record, entry), kRecordRead);
  EXPECT_EQ(entry.inode, 0u);
  EXPECT_EQ(entry.size, 0);
  EXPECT_EQ(entry.userId, 0u);
  EXPECT_EQ(entry.birth, 1u);
  EXPECT_EQ(entry.lastModified, 0u);  // the low 32 bits
}

TEST(FileRecordTest, EveryFormOfARecordReadsToTheSameFields) {
  // Binary records are read without parsing the whole archive; the other
  // forms are parsed whole.  All give the fields of the file dictionary.
  const std::string binary = FileRecordOfSize(278528, 45856, 1566918489);
  plist_t parsed = nullptr;
  plist_from_bin(binary.data(), uint32_t(binary.size()), &parsed);
  ASSERT_NE(parsed, nullptr);
  char* xmlBytes = nullptr;
  uint32_t xmlLength = 0;
  plist_to_xml(parsed, &xmlBytes, &xmlLength);
  const std::string xml(xmlBytes, xmlLength);
  free(xmlBytes);
  plist_free(parsed);
  const std::string unicodeKey = ArchivedRecord([](plist_t file) {
    plist_dict_set_item(file, "Gr\xC3\xB6\xC3\x9F" "e", plist_new_uint(1));  // UTF-16 in a binary list
    plist_dict_set_item(file, "InodeNumber", plist_new_uint(45856));
    plist_dict_set_item(file, "UserID", plist_new_uint(501));
    plist_dict_set_item(file, "Birth", plist_new_uint(1566918489));
    plist_dict_set_item(file, "LastModified", plist_new_uint(1566918490));
    plist_dict_set_item(file, "LastStatusChange", plist_new_uint(1566918491));
    plist_dict_set_item(file, "Size", plist_new_uint(278528));
  });
  // The relative path text ("$objects" element 2) with a length that does
  // not parse: the file dictionary does not hold it, so it is not read.
  std::string damagedPath = binary;
  const size_t path = damagedPath.find("\x5CLibrary/file");
  ASSERT_NE(path, std::string::npos);
  damagedPath[path] = '\x5F';
  WCF::Plist whole;
  ASSERT_NE(whole.CreateWithData(damagedPath.data(), int(damagedPath.size())), WCF::kPlistOk);
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {Case{"binary", binary}, Case{"xml", xml}, Case{"non-ASCII key", unicodeKey},
                        Case{"damaged object outside the file dictionary", damagedPath}}) {
    iTunesBackupFile entry;
    ASSERT_EQ(ReadRecord(c.bytes, entry), kRecordRead) << c.name;
    EXPECT_EQ(entry.inode, 45856u) << c.name;
    EXPECT_EQ(entry.userId, 501u) << c.name;
    EXPECT_EQ(entry.birth, 1566918489u) << c.name;
    EXPECT_EQ(entry.lastModified, 1566918490u) << c.name;
    EXPECT_EQ(entry.lastStatusChange, 1566918491u) << c.name;
    EXPECT_EQ(entry.size, 278528) << c.name;
  }
}

TEST(FileRecordTest, MalformedRecords) {
  auto withObjects = [](int count, bool fileIsDict) {
    plist_t root = plist_new_dict();
    plist_t objects = plist_new_array();
    for (int i = 0; i < count; ++i) {
      plist_array_append_item(objects, i == 1 && fileIsDict ? plist_new_dict() : plist_new_string("x"));
    }
    plist_dict_set_item(root, "$objects", objects);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    std::string out(bytes, length);
    free(bytes);
    plist_free(root);
    return out;
  };
  std::string noObjects = ArchivedRecord([](plist_t) {});
  noObjects.replace(noObjects.find("$objects"), 8, "$objectz");
  // A kept value that does not parse: an integer of 128 bytes.
  std::string badSize = ArchivedRecord([](plist_t file) {
    plist_dict_set_item(file, "Size", plist_new_uint(0x0102030405060708));
  });
  const size_t size = badSize.find("\x13\x01\x02\x03\x04\x05\x06\x07\x08");
  ASSERT_NE(size, std::string::npos);
  badSize[size] = '\x17';
  struct Case {
    const char* name;
    std::string bytes;
    int expected;
  };
  const Case cases[] = {
      {"random bytes", "\x13\x37 not a list at all", kRecordNotPlist},
      {"empty", "", kRecordNotPlist},
      {"truncated binary list", FileRecordOfSize(5).substr(0, 40), kRecordNotPlist},
      {"no $objects", noObjects, kRecordNoObjects},
      {"size that does not parse", badSize, kRecordNotPlist},
      {"three objects", withObjects(3, true), kRecordTooFewObjects},
      {"element 1 not a dictionary", withObjects(4, false), kRecordFileObjectNotDict},
      {"four objects", withObjects(4, true), kRecordRead},
  };
  for (const Case& c : cases) {
    iTunesBackupFile entry;
    EXPECT_EQ(ReadRecord(c.bytes, entry), c.expected) << c.name;
    EXPECT_EQ(entry.size, 0) << c.name;
  }
  iTunesBackupFile entry;
  EXPECT_EQ(DecryptIOS10::AnalyzeFileBPList(nullptr, 100, entry), kRecordNotPlist);
}

// Runs the walker on a thread that is the current analysis, as the session
// does.
struct Walk {
  int result = 99;
  int skippedIds = 0;
};
// The output goes to out, by default a folder of the scratch backup.
Walk RunWalker(iTunesBackup& backup, const std::string& folder, RecordingSink& host, std::string out = "") {
  if (out.empty()) out = folder + "/out";
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(&host);
  Walk walk;
  RunAsAnalysisThread([&] {
    UnlockPassword unlock;
    DecryptIOS10 walker(&backup, &unlock);
    walk.result = walker.DecryptToPath(folder, out);
    walk.skippedIds = walker.SkippedUnsafeIds();
  });
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(nullptr);
  return walk;
}

TEST(DecryptIOS10Test, IndexesWhatItCanOfBadRows) {
  TempDir dir;
  const std::string good = MakeFileId("HomeDomain", "Library/good");
  const std::string sized = MakeFileId("HomeDomain", "Library/negative");
  std::vector<ManifestRow> rows = {
      {good, "HomeDomain", "Library/good", 1, FileRecordOfSize(33)},
      {MakeFileId("D", "null"), "D", "null", 1, std::nullopt},
      {MakeFileId("D", "random"), "D", "random", 1, std::string("\xde\xad\xbe\xef garbage", 13)},
      {MakeFileId("D", "huge"), "D", "huge", 1, std::string(3 << 20, '\0')},
      {MakeFileId("D", "dir"), "D", "dir", 2, FileRecordOfSize(0)},
      {MakeFileId("D", ""), "D", "", 2, FileRecordOfSize(10)},  // the domain's root: not selected
      {sized, "HomeDomain", "Library/negative", 1, FileRecordOfSize(-5)},
      // Ids that would make paths of their own are skipped and counted.
      {std::string("../../../../../../../../../../../etc/pwd"), "D", "climb", 1, FileRecordOfSize(9)},
      {std::string("3D0D7E5FB2CE288813306E4D4636395E047A3D28"), "D", "upper", 1, FileRecordOfSize(9)},
      {std::string("abc"), "D", "short", 1, FileRecordOfSize(9)},
      {std::nullopt, "D", "nullid", 1, FileRecordOfSize(9)},
  };
  ASSERT_TRUE(WriteManifestDb(dir / "Manifest.db", rows));
  // The negative size is replaced by the size of the file on disk.
  ASSERT_EQ(mkdir((dir / sized.substr(0, 2)).c_str(), 0777), 0);
  ASSERT_TRUE(WriteFile(dir / (sized.substr(0, 2) + "/" + sized), std::string(1234, 'x')));

  iTunesBackup backup;
  backup.folderPath = dir.path();
  RecordingSink host;
  Walk walk = RunWalker(backup, dir.path(), host);
  EXPECT_EQ(walk.result, kWalkDone);
  EXPECT_EQ(walk.skippedIds, 4);
  ASSERT_EQ(backup.files.size(), 2u);
  const iTunesBackupFile& entry = backup.files.at(good);
  EXPECT_EQ(entry.localPath, dir.path() + "/" + good.substr(0, 2) + "/" + good);
  EXPECT_EQ(entry.domain, "HomeDomain");
  EXPECT_EQ(entry.relativePath, "Library/good");
  EXPECT_EQ(entry.fileId, good);
  EXPECT_EQ(entry.size, 33);
  EXPECT_EQ(entry.inode, 12u);
  EXPECT_EQ(entry.pBackup, &backup);
  EXPECT_EQ(backup.files.at(sized).size, 1234);
  ASSERT_EQ(host.files.size(), 2u);
  // Nothing was written but the copy of the manifest that was read: no
  // decrypted copies.
  EXPECT_EQ(ListFiles(dir / "out"), std::vector<std::string>{"databases/Manifest.db"});
}

TEST(DecryptIOS10Test, ANegativeSinkAnswerStopsTheWalk) {
  // Enough rows for several batches, whose records are read on helper
  // threads: the host still hears them one by one in manifest order, and the
  // walk stops at the refused one.
  TempDir dir;
  std::vector<ManifestRow> rows;
  for (int i = 0; i < 9000; ++i) {
    std::string path = "f" + std::to_string(i);
    rows.push_back({MakeFileId("D", path), "D", path, 1, FileRecordOfSize(10 + i)});
  }
  ASSERT_TRUE(WriteManifestDb(dir / "Manifest.db", rows));
  struct Case {
    int refused;
    size_t indexed;
  };
  for (const Case& c : {Case{3, 3}, Case{8200, 8200}, Case{0, 9000}}) {
    iTunesBackup backup;
    RecordingSink host;
    host.fileAnswer = [&](int index, iTunesBackupFile*) { return index == c.refused ? -1 : 0; };
    Walk walk = RunWalker(backup, dir.path(), host);
    EXPECT_EQ(walk.result, c.refused ? kWalkStopped : kWalkDone);
    ASSERT_EQ(host.files.size(), c.indexed);
    EXPECT_EQ(backup.files.size(), c.indexed);
    for (size_t i = 0; i < host.files.size(); i += 997) {
      EXPECT_EQ(host.files[i].relativePath, "f" + std::to_string(i));
      EXPECT_EQ(host.files[i].size, int64_t(10 + i));
      EXPECT_EQ(backup.files.at(host.files[i].fileId).size, int64_t(10 + i));
    }
  }
}

TEST(DecryptIOS10Test, TheIndexEndsAsStoringTheRowsOneByOneWouldLeaveIt) {
  // Ids out of order that share long prefixes, an id listed twice (a
  // manifest without its primary key), and an index that holds entries from
  // before: the last row of an id wins, entries of other ids stay.
  TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "Manifest.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE Files (fileID TEXT, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO Files VALUES (?, 'D', ?, 1, ?)", -1, &insert, nullptr), SQLITE_OK);
  std::map<std::string, std::pair<std::string, int64_t>> expected;  // id -> relative path, size
  auto add = [&](const std::string& id, const std::string& path, int64_t size) {
    const std::string record = FileRecordOfSize(size);
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 3, record.data(), int(record.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    expected[id] = {path, size};
  };
  auto idOf = [](int group, int n) {
    char tail[33];
    snprintf(tail, sizeof tail, "%032x", n);
    return std::string(group == 0 ? 8 : 20, char('a' + group)) + (tail + (group == 0 ? 0 : 12));
  };
  const std::string twice = idOf(1, 77);
  const std::string old = idOf(2, 2 * 7919 % 1000);  // the row "f2"
  const std::string untouched = idOf(0, 999999);
  for (int i = 300; i-- > 0;) add(idOf(i % 3, i * 7919 % 1000), "f" + std::to_string(i), 100 + i);
  add(twice, "first", 1);
  add(idOf(0, 1), "g", 2);
  add(twice, "second", 3);
  sqlite3_finalize(insert);
  sqlite3_close(db);

  iTunesBackup backup;
  backup.files[old].relativePath = "before";
  backup.files[untouched].relativePath = "kept";
  expected[untouched] = {"kept", 0};
  RecordingSink host;
  EXPECT_EQ(RunWalker(backup, dir.path(), host).result, kWalkDone);
  EXPECT_EQ(host.files.size(), 303u);
  ASSERT_EQ(backup.files.size(), expected.size());
  auto want = expected.begin();
  for (const auto& [id, entry] : backup.files) {
    EXPECT_EQ(id, want->first);
    EXPECT_EQ(entry.relativePath, want->second.first) << id;
    EXPECT_EQ(entry.size, want->second.second) << id;
    if (entry.relativePath != "kept") {
      EXPECT_EQ(entry.fileId, id);
    }
    ++want;
  }
  EXPECT_EQ(backup.files.at(twice).relativePath, "second");
  EXPECT_EQ(backup.files.at(old).relativePath, "f" + std::to_string(2));
}

TEST(DecryptIOS10Test, ManifestsThatDoNotOpenOrQuery) {
  TempDir dir;
  iTunesBackup backup;
  RecordingSink host;
  EXPECT_EQ(RunWalker(backup, dir.path(), host).result, kWalkNoManifest);
  // A file that is not a database and an empty one are refused when the
  // manifest is copied; one without "Files": the query fails, the walk is
  // done with nothing indexed.
  for (const std::string& bytes : {std::string(4096, '\x5a'), std::string()}) {
    ASSERT_TRUE(WriteFile(dir / "Manifest.db", bytes));
    EXPECT_EQ(RunWalker(backup, dir.path(), host).result, kWalkNoManifest);
  }
  unlink((dir / "Manifest.db").c_str());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "Manifest.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE Files (fileID TEXT, relativePath TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(RunWalker(backup, dir.path(), host).result, kWalkDone);
  EXPECT_TRUE(backup.files.empty());
  EXPECT_TRUE(host.files.empty());
}

TEST(DecryptIOS10Test, ReadsPendingWalPagesWithoutWritingBesideTheManifest) {
  // A manifest whose last rows are still in its -wal file, as a copy taken
  // while the writer had it open leaves it.
  TempDir writer, dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((writer / "Manifest.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, "
                         "flags INTEGER, file BLOB);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::string record = FileRecordOfSize(77);
  const std::string id = MakeFileId("D", "pending");
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO Files VALUES (?, 'D', 'pending', 1, ?)", -1, &insert, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert, 2, record.data(), int(record.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);
  ASSERT_TRUE(WriteFile(dir / "Manifest.db", ReadFile(writer / "Manifest.db")));
  ASSERT_TRUE(WriteFile(dir / "Manifest.db-wal", ReadFile(writer / "Manifest.db-wal")));
  sqlite3_close(db);
  ASSERT_GT(ReadFile(dir / "Manifest.db-wal").size(), 0u);
  const std::vector<std::string> before = ListFiles(dir.path());
  const std::string manifestBytes = ReadFile(dir / "Manifest.db");
  const std::string walBytes = ReadFile(dir / "Manifest.db-wal");

  iTunesBackup backup;
  RecordingSink host;
  EXPECT_EQ(RunWalker(backup, dir.path(), host).result, kWalkDone);
  ASSERT_EQ(backup.files.count(id), 1u);
  EXPECT_EQ(backup.files.at(id).size, 77);
  // The read went through a copy in the output folder; the source is as it was.
  EXPECT_TRUE(FileExists(dir / "out/databases/Manifest.db"));
  std::vector<std::string> after = ListFiles(dir.path());
  after.erase(std::remove_if(after.begin(), after.end(), [](const std::string& f) { return f.rfind("out/", 0) == 0; }),
              after.end());
  EXPECT_EQ(after, before);
  EXPECT_EQ(ReadFile(dir / "Manifest.db"), manifestBytes);
  EXPECT_EQ(ReadFile(dir / "Manifest.db-wal"), walBytes);
}

TEST(DecryptIOS10Test, DecryptionProgressStepsAtMostEveryTwoSecondsUpToThirtyOne) {
  RecordingSink host;
  host.progressAnswer = [](long long current) { return current == 2 ? -1 : 0; };
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(&host);
  std::vector<int> answers;
  RunAsAnalysisThread([&] {
    auto now = [] { return uint32_t(GetTickCount()); };
    DecryptIOS10::g_lastUpdatePercent = 0;
    DecryptIOS10::g_lastUpdateTs = now() - 2500;
    answers.push_back(DecryptIOS10::ReportDecryptProgress());  // due: 1
    answers.push_back(DecryptIOS10::ReportDecryptProgress());  // within 2 s: none
    DecryptIOS10::g_lastUpdateTs = now() - 2500;
    answers.push_back(DecryptIOS10::ReportDecryptProgress());  // due: 2, refused
    DecryptIOS10::g_lastUpdatePercent = 31;
    DecryptIOS10::g_lastUpdateTs = now() - 2500;
    answers.push_back(DecryptIOS10::ReportDecryptProgress());  // past 30: none
  });
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(nullptr);
  EXPECT_EQ(answers, (std::vector<int>{0, 0, -1, 0}));
  // The reports, then the 100 of the thread's end.
  EXPECT_EQ(host.Progress(), (std::vector<long long>{1, 2, 100}));
  DecryptIOS10::g_lastUpdatePercent = 0;
}

// A manifest with the rows of a real iOS 14.3 backup: 3,721 rows, of which
// 562 domain roots (no relative path), 2,056 folders, 14 links, 24 empty
// files and 1,065 files with a size; its messages database with the fields
// of its real record.  Only the files with a size are indexed, each under
// the SHA-1 of its domain and path in the subfolder of its first two digits.
TEST(DecryptIOS10Test, IndexesAManifestWithTheRowsOfARealBackup) {
  TempDir backupFolder;
  std::vector<ManifestRow> rows;
  auto add = [&](const std::string& domain, const std::string& path, int64_t flags, std::string record) {
    rows.push_back({MakeFileId(domain, path), domain, path, flags, std::move(record)});
  };
  for (int i = 0; i < 562; ++i) add("AppDomain-com.example.app" + std::to_string(i), "", 2, FileRecordOfSize(0));
  for (int i = 0; i < 2056; ++i) add("HomeDomain", "Library/Folder" + std::to_string(i), 2, FileRecordOfSize(0));
  for (int i = 0; i < 14; ++i) add("HomeDomain", "Library/Preferences/link" + std::to_string(i), 4, FileRecordOfSize(0));
  for (int i = 0; i < 24; ++i) add("HomeDomain", "Library/Caches/empty" + std::to_string(i), 1, FileRecordOfSize(0));
  for (int i = 0; i < 1064; ++i)
    add("MediaDomain", "Media/file" + std::to_string(i), 1, FileRecordOfSize(100 + i, uint64_t(50000 + i)));
  add("HomeDomain", "Library/SMS/sms.db", 1, ArchivedRecord([](plist_t file) {
        plist_dict_set_item(file, "InodeNumber", plist_new_uint(45856));
        plist_dict_set_item(file, "UserID", plist_new_uint(501));
        plist_dict_set_item(file, "GroupID", plist_new_uint(501));
        plist_dict_set_item(file, "Birth", plist_new_uint(1566918489));
        plist_dict_set_item(file, "LastModified", plist_new_uint(1638501497));
        plist_dict_set_item(file, "LastStatusChange", plist_new_uint(1638559914));
        plist_dict_set_item(file, "Size", plist_new_uint(278528));
        plist_dict_set_item(file, "Mode", plist_new_uint(0100644));
        plist_dict_set_item(file, "ProtectionClass", plist_new_uint(3));
      }));
  ASSERT_EQ(rows.size(), 3721u);
  ASSERT_TRUE(WriteManifestDb(backupFolder / "Manifest.db", rows));

  iTunesBackup backup;
  RecordingSink host;
  TempDir out;
  Walk walk = RunWalker(backup, backupFolder.path(), host, out.path());
  EXPECT_EQ(walk.result, kWalkDone);
  EXPECT_EQ(walk.skippedIds, 0);
  EXPECT_EQ(backup.files.size(), 1065u);
  EXPECT_EQ(host.files.size(), 1065u);
  for (const auto& item : backup.files) {
    const iTunesBackupFile& f = item.second;
    ASSERT_EQ(MakeFileId(f.domain, f.relativePath), f.fileId) << f.relativePath;
    ASSERT_EQ(f.localPath, backupFolder / (f.fileId.substr(0, 2) + "/" + f.fileId));
    ASSERT_GT(f.size, 0);
  }
  const iTunesBackupFile& sms = backup.files.at(kSmsId);
  EXPECT_EQ(sms.domain, "HomeDomain");
  EXPECT_EQ(sms.relativePath, "Library/SMS/sms.db");
  EXPECT_EQ(sms.size, 278528);
  EXPECT_EQ(sms.inode, 45856u);
  EXPECT_EQ(sms.userId, 501u);
  EXPECT_EQ(sms.birth, 1566918489u);
  EXPECT_EQ(sms.lastModified, 1638501497u);
  EXPECT_EQ(sms.lastStatusChange, 1638559914u);
}

}  // namespace
