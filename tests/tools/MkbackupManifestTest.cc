// The builder's manifests: Manifest.db against a real device-made manifest,
// Manifest.mbdb byte for byte, and where the file contents are stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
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

// The statements of a real device-made Manifest.db (its .schema).
const std::string kManifestSchema = std::string(VELMORIA_REFERENCE_DIR) + "/ios-schemas/Manifest.db.sql";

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
  TempDir dir;
  {
    const std::string schema = ReadFile(kManifestSchema);
    ASSERT_FALSE(schema.empty()) << kManifestSchema << " missing";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "real-schema.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  Db real(dir / "real-schema.db");
  ASSERT_TRUE(real.ok());
  std::string error;
  ASSERT_TRUE(WriteBackup(MixedSpec(Layout::kManifestDb), dir / "backup", &error)) << error;
  Db ours(dir / "backup/Manifest.db");
  ASSERT_TRUE(ours.ok());

  for (const char* sql : {"SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name",
                          "PRAGMA table_info(Files)", "PRAGMA table_info(Properties)"}) {
    SCOPED_TRACE(sql);
    auto expected = real.Rows(sql);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(expected, ours.Rows(sql));
  }
  // The database header of a real iOS 14.3 manifest: page size 4096, write
  // and read versions 2 (a write-ahead log), no reserved bytes, payload
  // fractions 64/32/32 (16..23); UTF-8, user version 2, incremental vacuum
  // (56..67).
  const std::string realHeader16("\x10\x00\x02\x02\x00\x40\x20\x20", 8);
  const std::string realHeader56("\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01", 12);
  std::string ourHeader = ReadFile(dir / "backup/Manifest.db").substr(0, 100);
  ASSERT_EQ(100u, ourHeader.size());
  EXPECT_EQ(realHeader16, ourHeader.substr(16, 8));
  EXPECT_EQ(realHeader56, ourHeader.substr(56, 12));
  EXPECT_FALSE(FileExists(dir / "backup/Manifest.db-wal"));
}

// The layout of an archived file record: keys sorted, integers as "int",
// data as "data <length>" (an embedded property list as "plist(...)"),
// strings and references as they stand.  Two records of one layout differ
// only in their numbers and bytes.
std::string Shape(plist_t node) {
  if (!node) return "null";
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      std::map<std::string, std::string> items;
      for (const std::string& key : readback::Keys(node)) items[key] = Shape(plist_dict_get_item(node, key.c_str()));
      std::string text = "{";
      for (const auto& [key, value] : items) text += key + "=" + value + ";";
      return text + "}";
    }
    case PLIST_ARRAY: {
      std::string text = "[";
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) text += Shape(plist_array_get_item(node, i)) + ",";
      return text + "]";
    }
    case PLIST_STRING: return "'" + readback::String(node) + "'";
    case PLIST_UINT: return "int";
    case PLIST_BOOLEAN: return "bool";
    case PLIST_DATE: return "date";
    case PLIST_UID: return "uid " + std::to_string(readback::Uid(node));
    case PLIST_DATA: {
      std::string bytes = readback::Data(node);
      if (bytes.rfind("bplist00", 0) == 0) {
        mkbackup::PlistPtr inner = readback::Parse(bytes);
        if (inner) return "plist(" + Shape(inner.get()) + ")";
      }
      return "data " + std::to_string(bytes.size());
    }
    default: return "?";
  }
}

// Records of each kind a real iOS 14.3 manifest holds, archived by the
// builder, have the layout of the real record named: the same "$archiver",
// "$top", objects in the same order, the same keys and class descriptions.
// (Of that manifest's 3,721 records, 2,615 directories have the first
// layout, 540 files the key layout, 475 the digest-and-key layout; the
// others add extended attributes or are links.)
TEST(mkbackupManifestDb, RecordsHaveTheLayoutOfRealRecords) {
  auto record = [](int64_t flags, const char* domain, const char* path, uint32_t mode, int protectionClass) {
    FileRecord r;
    r.domain = domain;
    r.relativePath = path;
    r.fileId = FileId(domain, path);
    r.flags = flags;
    r.mode = mode;
    r.protectionClass = protectionClass;
    r.inode = 55569;
    r.userId = r.groupId = 501;
    r.birth = r.lastModified = r.lastStatusChange = 1610659523;
    return r;
  };
  const std::string key(44, '\x03'), digest(20, '\xAB');
  struct Case {
    const char* kind;
    FileRecord record;
    std::string real;  // the layout of the real record
  };
  std::vector<Case> cases;
  cases.push_back({"directory", record(kFlagsDirectory, "HomeDomain", "Library/SMS", 040700, 4),
         R"s({$archiver='NSKeyedArchiver';$objects=['$null',{$class=uid 3;Birth=int;Flags=int;GroupID=int;Ino)s"
         R"s(deNumber=int;LastModified=int;LastStatusChange=int;Mode=int;ProtectionClass=int;RelativePath=uid)s"
         R"s( 2;Size=int;UserID=int;},'Library/SMS',{$classes=['MBFile','NSObject',];$classname='MBFile';},];)s"
         R"s($top={root=uid 1;};$version=int;})s"});
  FileRecord link = record(kFlagsSymlink, "DatabaseDomain", "timezone/localtime", 0120755, 0);
  link.linkTarget = "/var/db/timezone/zoneinfo/Europe/London";
  cases.push_back({"link", link,
         R"s({$archiver='NSKeyedArchiver';$objects=['$null',{$class=uid 4;Birth=int;Flags=int;GroupID=int;Ino)s"
         R"s(deNumber=int;LastModified=int;LastStatusChange=int;Mode=int;ProtectionClass=int;RelativePath=uid)s"
         R"s( 2;Size=int;Target=uid 3;UserID=int;},'timezone/localtime','/var/db/timezone/zoneinfo/Europe/Lon)s"
         R"s(don',{$classes=['MBFile','NSObject',];$classname='MBFile';},];$top={root=uid 1;};$version=int;})s"});
  FileRecord keyed = record(kFlagsFile, "CameraRollDomain", "Media/PhotoData/momentanalysis", 0100644, 3);
  keyed.wrappedKey = key;
  cases.push_back({"file with a key", keyed,
         R"s({$archiver='NSKeyedArchiver';$objects=['$null',{$class=uid 5;Birth=int;EncryptionKey=uid 3;Flags)s"
         R"s(=int;GroupID=int;InodeNumber=int;LastModified=int;LastStatusChange=int;Mode=int;ProtectionClass=)s"
         R"s(int;RelativePath=uid 2;Size=int;UserID=int;},'Media/PhotoData/momentanalysis',{$class=uid 4;NS.d)s"
         R"s(ata=data 44;},{$classes=['NSMutableData','NSData','NSObject',];$classname='NSMutableData';},{$cl)s"
         R"s(asses=['MBFile','NSObject',];$classname='MBFile';},];$top={root=uid 1;};$version=int;})s"});
  FileRecord digested = record(kFlagsFile, "InstallDomain",
                               "Library/MobileInstallation/BackedUpState/SystemAppInstallState.plist", 0100644, 4);
  digested.digest = digest;
  digested.wrappedKey = key;
  digested.size = 1620;
  cases.push_back({"file with a digest and a key", digested,
         R"s({$archiver='NSKeyedArchiver';$objects=['$null',{$class=uid 6;Birth=int;Digest=uid 3;EncryptionKe)s"
         R"s(y=uid 4;Flags=int;GroupID=int;InodeNumber=int;LastModified=int;LastStatusChange=int;Mode=int;Pro)s"
         R"s(tectionClass=int;RelativePath=uid 2;Size=int;UserID=int;},'Library/MobileInstallation/BackedUpSt)s"
         R"s(ate/SystemAppInstallState.plist',data 20,{$class=uid 5;NS.data=data 44;},{$classes=['NSMutableDa)s"
         R"s(ta','NSData','NSObject',];$classname='NSMutableData';},{$classes=['MBFile','NSObject',];$classna)s"
         R"s(me='MBFile';},];$top={root=uid 1;};$version=int;})s"});
  FileRecord attributed = record(kFlagsFile, "CameraRollDomain", "Media/PhotoData/cpl_enabled_marker", 0100644, 3);
  attributed.wrappedKey = key;
  attributed.extendedAttributes["com.apple.TextEncoding"] = "utf-8;134217984";
  cases.push_back({"file with a key and attributes", attributed,
         R"s({$archiver='NSKeyedArchiver';$objects=['$null',{$class=uid 6;Birth=int;EncryptionKey=uid 3;Exten)s"
         R"s(dedAttributes=uid 5;Flags=int;GroupID=int;InodeNumber=int;LastModified=int;LastStatusChange=int;)s"
         R"s(Mode=int;ProtectionClass=int;RelativePath=uid 2;Size=int;UserID=int;},'Media/PhotoData/cpl_enabl)s"
         R"s(ed_marker',{$class=uid 4;NS.data=data 44;},{$classes=['NSMutableData','NSData','NSObject',];$cla)s"
         R"s(ssname='NSMutableData';},plist({com.apple.TextEncoding=data 15;}),{$classes=['MBFile','NSObject')s"
         R"s(,];$classname='MBFile';},];$top={root=uid 1;};$version=int;})s"});
  FileRecord all = record(kFlagsFile, "HealthDomain", "Health/Client/RelevanceEngine/Model/model.mdl/model/features.dat",
                          0100644, 4);
  all.digest = digest;
  all.wrappedKey = key;
  all.extendedAttributes["com.apple.TextEncoding"] = "utf-8;134217984";
  cases.push_back({"file with a digest, a key and attributes", all,
         R"s({$archiver='NSKeyedArchiver';$objects=['$null',{$class=uid 7;Birth=int;Digest=uid 3;EncryptionKe)s"
         R"s(y=uid 4;ExtendedAttributes=uid 6;Flags=int;GroupID=int;InodeNumber=int;LastModified=int;LastStat)s"
         R"s(usChange=int;Mode=int;ProtectionClass=int;RelativePath=uid 2;Size=int;UserID=int;},'Health/Clien)s"
         R"s(t/RelevanceEngine/Model/model.mdl/model/features.dat',data 20,{$class=uid 5;NS.data=data 44;},{$)s"
         R"s(classes=['NSMutableData','NSData','NSObject',];$classname='NSMutableData';},plist({com.apple.Tex)s"
         R"s(tEncoding=data 15;}),{$classes=['MBFile','NSObject',];$classname='MBFile';},];$top={root=uid 1;})s"
         R"s(;$version=int;})s"});
  FileRecord folder = record(kFlagsDirectory, "HomeDomain", "Library/com.apple.internal.ck", 040700, 0);
  folder.fileFlags = 128;
  folder.extendedAttributes["com.apple.rootless"] = "CoreAnalytics";
  cases.push_back({"directory with attributes", folder,
         R"s({$archiver='NSKeyedArchiver';$objects=['$null',{$class=uid 4;Birth=int;ExtendedAttributes=uid 3;)s"
         R"s(Flags=int;GroupID=int;InodeNumber=int;LastModified=int;LastStatusChange=int;Mode=int;ProtectionC)s"
         R"s(lass=int;RelativePath=uid 2;Size=int;UserID=int;},'Library/com.apple.internal.ck',plist({com.app)s"
         R"s(le.rootless=data 13;}),{$classes=['MBFile','NSObject',];$classname='MBFile';},];$top={root=uid 1)s"
         R"s(;};$version=int;})s"});

  for (const Case& c : cases) {
    mkbackup::PlistPtr built = readback::Parse(EncodeFileRecord(c.record));
    ASSERT_TRUE(built) << c.kind;
    EXPECT_EQ(c.real, Shape(built.get())) << c.kind;
    EXPECT_EQ(100000, readback::Integer(Get(built.get(), "$version"))) << c.kind;
  }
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
