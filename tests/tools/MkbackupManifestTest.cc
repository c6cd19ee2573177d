// The builder's manifests: Manifest.db against a real device-made manifest,
// Manifest.mbdb byte for byte, and where the file contents are stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "BackupBuilder.h"
#include "Description.h"
#include "FileId.h"
#include "ManifestDbWriter.h"
#include "MbdbWriter.h"
#include "PlistReading.h"
#include "support/TempDir.h"

using namespace mkbackup;
using readback::Get;

namespace {

const std::string kReferenceManifest =
    std::string(VELMORIA_REFERENCE_DIR) + "/ios-samples/mvt-ios14-backup/Manifest.db";

// Opens read-only without touching the folder (the reference may sit on a
// read-only mount and is in WAL mode).
class Db {
 public:
  explicit Db(const std::string& path) {
    std::string uri = "file:" + path + "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~Db() { sqlite3_close(db_); }
  bool ok() const { return db_ != nullptr; }

  // Every row of the query, columns joined by '|'; blobs as their bytes.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const void* bytes = sqlite3_column_blob(stmt, i);
        int size = sqlite3_column_bytes(stmt, i);
        row.push_back(sqlite3_column_type(stmt, i) == SQLITE_NULL ? "NULL"
                                                                  : std::string(static_cast<const char*>(bytes), size));
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

FileEntry Entry(const char* domain, const char* path, FileType type = FileType::kRegular) {
  FileEntry f;
  f.domain = domain;
  f.relativePath = path;
  f.type = type;
  return f;
}

// A backup with one entry of each kind and a few odd ones.
BackupSpec MixedSpec(Layout layout) {
  BackupSpec spec;
  spec.layout = layout;
  FileEntry photo = Entry("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG");
  photo.content = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\xFF\xD9", 13);
  photo.inode = 55569;
  photo.userId = 501;
  photo.groupId = 0;
  photo.birth = 1610659520;
  photo.lastModified = 1610659523;
  photo.lastStatusChange = 1610659525;
  photo.protectionClass = 4;
  photo.extendedAttributes["com.apple.assetsd.UUID"] = "1C2B3A49";
  FileEntry sms = Entry("HomeDomain", "Library/SMS/sms.db");
  sms.content = "SQLite format 3";
  sms.mode = 0100600;
  FileEntry folder = Entry("HomeDomain", "Library/SMS", FileType::kDirectory);
  FileEntry link = Entry("DatabaseDomain", "timezone/localtime", FileType::kSymlink);
  link.linkTarget = "/var/db/timezone/zoneinfo/Europe/London";
  FileEntry negative = Entry("HomeDomain", "Library/odd-size");
  negative.content = "abc";
  negative.recordSize = -1;
  FileEntry escape = Entry("HomeDomain", "Library/escape");
  escape.content = "must not be written";
  escape.fileId = "../../escape";
  FileEntry unstored = Entry("HomeDomain", "Library/absent");
  unstored.content = "listed only";
  unstored.stored = false;
  spec.files = {photo, sms, folder, link, negative, escape, unstored};
  return spec;
}

}  // namespace

TEST(mkbackupManifestDb, SchemaAndHeaderMatchARealManifest) {
  Db real(kReferenceManifest);
  if (!real.ok()) GTEST_SKIP() << "reference Manifest.db not present";
  TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteBackup(MixedSpec(Layout::kManifestDb), dir.path(), &error)) << error;
  Db ours(dir / "Manifest.db");
  ASSERT_TRUE(ours.ok());

  for (const char* sql : {"SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name",
                          "PRAGMA table_info(Files)", "PRAGMA table_info(Properties)"}) {
    SCOPED_TRACE(sql);
    auto expected = real.Rows(sql);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(expected, ours.Rows(sql));
  }
  // Database header: page size, WAL read/write versions, reserved bytes and
  // payload fractions (16..23); text encoding, user version, incremental
  // vacuum (56..67).
  std::string realHeader = ReadFile(kReferenceManifest).substr(0, 100);
  std::string ourHeader = ReadFile(dir / "Manifest.db").substr(0, 100);
  ASSERT_EQ(100u, ourHeader.size());
  EXPECT_EQ(realHeader.substr(16, 8), ourHeader.substr(16, 8));
  EXPECT_EQ(realHeader.substr(56, 12), ourHeader.substr(56, 12));
  EXPECT_FALSE(FileExists(dir / "Manifest.db-wal"));
}

// Each record of the real manifest, read into a FileRecord and archived
// again, gives the same tree: same "$archiver", "$version", "$top", the same
// objects in the same order, the same keys and class descriptions.
TEST(mkbackupManifestDb, RecordsHaveTheLayoutOfRealRecords) {
  Db real(kReferenceManifest);
  if (!real.ok()) GTEST_SKIP() << "reference Manifest.db not present";
  auto rows = real.Rows("SELECT fileID, domain, relativePath, flags, file FROM Files");
  ASSERT_GT(rows.size(), 1000u);
  std::set<int64_t> flagsSeen;
  size_t mismatches = 0;
  for (const auto& row : rows) {
    mkbackup::PlistPtr archive = readback::Parse(row[4]);
    ASSERT_TRUE(archive) << row[0];
    plist_t objects = Get(archive.get(), "$objects");
    plist_t file = plist_array_get_item(objects, 1);
    auto object = [&](const char* key) { return plist_array_get_item(objects, uint32_t(readback::Uid(Get(file, key)))); };

    FileRecord r;
    r.fileId = row[0];
    r.domain = row[1];
    r.relativePath = readback::String(object("RelativePath"));
    r.flags = std::stoll(row[3]);
    r.fileFlags = uint32_t(readback::Integer(Get(file, "Flags")));
    r.lastModified = readback::Integer(Get(file, "LastModified"));
    r.lastStatusChange = readback::Integer(Get(file, "LastStatusChange"));
    r.birth = readback::Integer(Get(file, "Birth"));
    r.size = readback::Integer(Get(file, "Size"));
    r.inode = uint64_t(readback::Integer(Get(file, "InodeNumber")));
    r.mode = uint32_t(readback::Integer(Get(file, "Mode")));
    r.userId = uint32_t(readback::Integer(Get(file, "UserID")));
    r.groupId = uint32_t(readback::Integer(Get(file, "GroupID")));
    r.protectionClass = int(readback::Integer(Get(file, "ProtectionClass")));
    if (Get(file, "Target")) r.linkTarget = readback::String(object("Target"));
    if (Get(file, "Digest")) r.digest = readback::Data(object("Digest"));
    if (Get(file, "EncryptionKey")) r.wrappedKey = readback::Data(Get(object("EncryptionKey"), "NS.data"));
    if (Get(file, "ExtendedAttributes")) {
      mkbackup::PlistPtr attributes = readback::Parse(readback::Data(object("ExtendedAttributes")));
      for (const std::string& name : readback::Keys(attributes.get()))
        r.extendedAttributes[name] = readback::Data(Get(attributes.get(), name.c_str()));
    }
    flagsSeen.insert(r.flags);

    mkbackup::PlistPtr rebuilt = readback::Parse(EncodeFileRecord(r));
    std::string expected = readback::Describe(archive.get()), actual = readback::Describe(rebuilt.get());
    if (expected != actual && mismatches++ < 3)
      ADD_FAILURE() << row[1] << "-" << row[2] << "\nreal:  " << expected << "\nbuilt: " << actual;
  }
  EXPECT_EQ(0u, mismatches) << "of " << rows.size();
  EXPECT_EQ((std::set<int64_t>{kFlagsFile, kFlagsDirectory, kFlagsSymlink}), flagsSeen);
}

TEST(mkbackupManifestDb, RowsCarryTheSpecAndFilesSitInSubfolders) {
  // A file id every reader knows: the messages database.
  EXPECT_EQ("3d0d7e5fb2ce288813306e4d4636395e047a3d28", FileId("HomeDomain", "Library/SMS/sms.db"));

  BackupSpec spec = MixedSpec(Layout::kManifestDb);
  TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteBackup(spec, dir / "backup", &error)) << error;
  Db db(dir / "backup/Manifest.db");
  ASSERT_TRUE(db.ok());
  auto rows = db.Rows("SELECT fileID, domain, relativePath, flags, file FROM Files ORDER BY rowid");
  ASSERT_EQ(spec.files.size(), rows.size());

  std::set<std::string> expectedFiles = {"backup/Info.plist", "backup/Manifest.db", "backup/Manifest.plist",
                                         "backup/Status.plist"};
  for (size_t i = 0; i < rows.size(); ++i) {
    const FileEntry& f = spec.files[i];
    const auto& row = rows[i];
    SCOPED_TRACE(f.relativePath);
    EXPECT_EQ(f.fileId.value_or(FileId(f.domain, f.relativePath)), row[0]);
    EXPECT_EQ(f.domain, row[1]);
    EXPECT_EQ(f.relativePath, row[2]);
    const bool regular = f.type == FileType::kRegular;
    EXPECT_EQ(std::to_string(regular ? 1 : f.type == FileType::kDirectory ? 2 : 4), row[3]);

    mkbackup::PlistPtr archive = readback::Parse(row[4]);
    plist_t objects = Get(archive.get(), "$objects");
    plist_t file = plist_array_get_item(objects, 1);
    EXPECT_EQ(f.relativePath,
              readback::String(plist_array_get_item(objects, uint32_t(readback::Uid(Get(file, "RelativePath"))))));
    EXPECT_EQ(f.recordSize.value_or(regular ? int64_t(f.content.size()) : 0), readback::Integer(Get(file, "Size")));
    uint32_t defaultMode = regular ? 0100644 : f.type == FileType::kDirectory ? 040755 : 0120755;
    EXPECT_EQ(f.mode.value_or(defaultMode), readback::Integer(Get(file, "Mode")));
    EXPECT_EQ(int64_t(f.inode.value_or(spec.firstInode + i)), readback::Integer(Get(file, "InodeNumber")));
    EXPECT_EQ(f.userId, readback::Integer(Get(file, "UserID")));
    EXPECT_EQ(f.groupId, readback::Integer(Get(file, "GroupID")));
    EXPECT_EQ(f.birth.value_or(spec.device.lastBackupDate), readback::Integer(Get(file, "Birth")));
    EXPECT_EQ(f.lastModified.value_or(spec.device.lastBackupDate), readback::Integer(Get(file, "LastModified")));
    EXPECT_EQ(f.lastStatusChange.value_or(spec.device.lastBackupDate),
              readback::Integer(Get(file, "LastStatusChange")));
    EXPECT_EQ(f.protectionClass.value_or(regular ? 3 : 0), readback::Integer(Get(file, "ProtectionClass")));
    EXPECT_EQ(nullptr, Get(file, "EncryptionKey"));  // unencrypted
    if (f.type == FileType::kSymlink) {
      EXPECT_EQ(f.linkTarget,
                readback::String(plist_array_get_item(objects, uint32_t(readback::Uid(Get(file, "Target"))))));
    }

    if (regular && f.stored && !f.fileId) {
      std::string stored = "backup/" + row[0].substr(0, 2) + "/" + row[0];
      expectedFiles.insert(stored);
      EXPECT_EQ(f.content, ReadFile(dir / stored));
    }
  }
  // Directories, symlinks, unstored files and the unsafe id leave no file;
  // nothing lands outside the backup folder.
  std::vector<std::string> files = ListFiles(dir.path());
  EXPECT_EQ(expectedFiles, std::set<std::string>(files.begin(), files.end()));
}

TEST(mkbackupBuilder, ExtraFilesStayInsideTheFolder) {
  for (const char* path : {"../outside", "/tmp/outside", "Media/../../outside", "Media//x", "Media/./x", ""}) {
    SCOPED_TRACE(path);
    BackupSpec spec;
    spec.extraFiles = {{path, "x"}};
    TempDir dir;
    std::string error;
    EXPECT_FALSE(WriteBackup(spec, dir / "backup", &error));
    EXPECT_NE(std::string::npos, error.find("extra file path")) << error;
    EXPECT_TRUE(ListFiles(dir.path()).empty());
  }
  BackupSpec spec;
  spec.extraFiles = {{"Media/DCIM/stray.JPG", "\xFF\xD8"}, {"ab", "short-named"}};
  TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteBackup(spec, dir.path(), &error)) << error;
  EXPECT_EQ("\xFF\xD8", ReadFile(dir / "Media/DCIM/stray.JPG"));
  EXPECT_EQ("short-named", ReadFile(dir / "ab"));
}

TEST(mkbackupManifestDb, ImplicitDirectoriesPrecedeTheirFiles) {
  BackupSpec spec;
  spec.implicitDirectories = true;
  spec.files = {Entry("CameraRollDomain", "Media/DCIM/IMG_1.JPG"), Entry("CameraRollDomain", "Media/PhotoData"),
                Entry("CameraRollDomain", "Media/DCIM/IMG_2.JPG")};
  spec.files[1].type = FileType::kDirectory;
  std::vector<std::string> order;
  for (const FileRecord& r : ResolveFiles(spec))
    order.push_back(r.relativePath + ((r.mode & kModeTypeMask) == kModeDirectory ? "/" : ""));
  EXPECT_EQ((std::vector<std::string>{"/", "Media/", "Media/DCIM/", "Media/DCIM/IMG_1.JPG", "Media/PhotoData/",
                                      "Media/DCIM/IMG_2.JPG"}),
            order);
}

TEST(mkbackupMbdb, RecordBytesFollowTheLayout) {
  FileRecord r;
  r.domain = "HomeDomain";
  r.relativePath = "a.txt";
  r.digest = "\xAA\xBB";
  r.mode = 0100644;
  r.inode = 0x0102030405060708;
  r.userId = 501;
  r.groupId = 20;
  r.lastStatusChange = 0x11111111;
  r.lastModified = 0x22222222;
  r.birth = 0x33333333;
  r.size = 5;
  r.protectionClass = 3;
  r.extendedAttributes["k"] = "v";
  const std::string expected = std::string(
      "mbdb\x05\x00"
      "\x00\x0a" "HomeDomain"
      "\x00\x05" "a.txt"
      "\xff\xff"                          // no link target
      "\x00\x02\xaa\xbb"                  // data hash
      "\xff\xff"                          // no encryption key
      "\x81\xa4"                          // mode 0100644
      "\x01\x02\x03\x04\x05\x06\x07\x08"  // inode
      "\x00\x00\x01\xf5"                  // user id 501
      "\x00\x00\x00\x14"                  // group id 20
      "\x11\x11\x11\x11"                  // status change
      "\x22\x22\x22\x22"                  // last modified
      "\x33\x33\x33\x33"                  // birth
      "\x00\x00\x00\x00\x00\x00\x00\x05"  // size
      "\x03"                              // protection class
      "\x01"                              // one property
      "\x00\x01" "k" "\x00\x01" "v",
      6 + 12 + 7 + 2 + 4 + 2 + 40 + 6);
  std::string bytes, error;
  ASSERT_TRUE(EncodeMbdb({r}, 0x0500, &bytes, &error)) << error;
  EXPECT_EQ(expected, bytes);

  struct Case { const char* name; void (*change)(FileRecord&); const char* message; };
  const Case cases[] = {
      {"mode", [](FileRecord& x) { x.mode = 0200000; }, "mode"},
      {"birth", [](FileRecord& x) { x.birth = -1; }, "birth time"},
      {"modified", [](FileRecord& x) { x.lastModified = 0x100000000; }, "last-modified time"},
      {"size", [](FileRecord& x) { x.size = -1; }, "size"},
      {"class", [](FileRecord& x) { x.protectionClass = 256; }, "protection class"},
      {"path", [](FileRecord& x) { x.relativePath.assign(0xFFFF, 'p'); }, "relative path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileRecord bad = r;
    c.change(bad);
    std::string out = "unchanged";
    EXPECT_FALSE(AppendMbdbRecord(bad, &out, &error));
    EXPECT_EQ("unchanged", out);
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
  }
}

namespace {

// Walks Manifest.mbdb records: domain, path and size of each, or stops
// (returning false) at bytes that do not frame.
bool WalkMbdb(const std::string& bytes, std::vector<std::tuple<std::string, std::string, uint64_t>>* out) {
  size_t pos = 6;
  auto u = [&](size_t n, uint64_t* v) {
    if (bytes.size() - pos < n) return false;
    *v = 0;
    for (size_t i = 0; i < n; ++i) *v = *v << 8 | uint8_t(bytes[pos++]);
    return true;
  };
  auto field = [&](std::string* text) {
    uint64_t length;
    if (!u(2, &length)) return false;
    if (length == 0xFFFF) return text->clear(), true;
    if (bytes.size() - pos < length) return false;
    *text = bytes.substr(pos, length);
    pos += length;
    return true;
  };
  while (pos < bytes.size()) {
    std::string domain, path, link, hash, key, name, value;
    uint64_t skip, size, count;
    if (!field(&domain) || !field(&path) || !field(&link) || !field(&hash) || !field(&key)) return false;
    if (!u(2, &skip) || !u(8, &skip) || !u(4, &skip) || !u(4, &skip) || !u(4, &skip) || !u(4, &skip) ||
        !u(4, &skip) || !u(8, &size) || !u(1, &skip) || !u(1, &count))
      return false;
    for (uint64_t i = 0; i < count; ++i)
      if (!field(&name) || !field(&value)) return false;
    out->emplace_back(domain, path, size);
  }
  return true;
}

}  // namespace

TEST(mkbackupMbdb, BackupListsEveryEntryAndStoresFilesFlat) {
  BackupSpec spec = MixedSpec(Layout::kManifestMbdb);
  spec.files.erase(spec.files.begin() + 4);  // a record size of -1 does not fit the unsigned field
  TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteBackup(spec, dir.path(), &error)) << error;
  std::string mbdb = ReadFile(dir / "Manifest.mbdb");
  ASSERT_EQ(0u, mbdb.rfind(std::string("mbdb\x05\x00", 6), 0));

  std::vector<std::tuple<std::string, std::string, uint64_t>> records;
  ASSERT_TRUE(WalkMbdb(mbdb, &records));
  ASSERT_EQ(spec.files.size(), records.size());
  std::set<std::string> expectedFiles = {"Info.plist", "Manifest.mbdb", "Manifest.plist", "Status.plist"};
  for (size_t i = 0; i < spec.files.size(); ++i) {
    const FileEntry& f = spec.files[i];
    EXPECT_EQ(f.domain, std::get<0>(records[i]));
    EXPECT_EQ(f.relativePath, std::get<1>(records[i]));
    EXPECT_EQ(f.type == FileType::kRegular ? f.content.size() : 0u, std::get<2>(records[i]));
    if (f.type == FileType::kRegular && f.stored && !f.fileId) {
      std::string id = FileId(f.domain, f.relativePath);
      expectedFiles.insert(id);
      EXPECT_EQ(f.content, ReadFile(dir / id));
      // The data hash of a regular file is the SHA-1 of its content.
      EXPECT_NE(std::string::npos, mbdb.find(std::string("\x00\x14", 2) + Sha1(f.content)));
    }
  }
  std::vector<std::string> files = ListFiles(dir.path());
  EXPECT_EQ(expectedFiles, std::set<std::string>(files.begin(), files.end()));
}

TEST(mkbackupDescription, ExampleBuildsBothLayouts) {
  std::string text = ReadFile(std::string(VELMORIA_SOURCE_DIR) + "/tools/mkbackup/example.desc");
  ASSERT_FALSE(text.empty());
  for (Layout layout : {Layout::kManifestDb, Layout::kManifestMbdb}) {
    BackupSpec spec;
    std::string error;
    ASSERT_TRUE(ParseDescription(text, "example.desc", &spec, &error)) << error;
    spec.layout = layout;
    TempDir dir;
    ASSERT_TRUE(WriteBackup(spec, dir.path(), &error)) << error;
    size_t stored = 0;
    for (const FileEntry& f : spec.files) stored += f.type == FileType::kRegular;
    EXPECT_EQ(4 + stored, ListFiles(dir.path()).size());
  }
}
