// Reading the files of a source backup: what may be opened, what a copy must
// hold, and a file that changes while it is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "runtime/SourceFile.h"
#include "support/TempDir.h"

namespace {

// A database of a few pages as SQLite writes it.
std::string SmallDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "PRAGMA page_size=1024; CREATE TABLE t(x TEXT);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
                         "INSERT INTO t SELECT printf('row %d of a small table', i) FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  return ReadFile(path);
}

}  // namespace

TEST(CopySourceFile, CopiesOnlyRegularFilesThatHoldWhatIsExpected) {
  TempDir dir;
  const std::string database = SmallDatabase(dir / "good.db");
  ASSERT_GT(database.size(), 4096u);
  ASSERT_TRUE(WriteFile(dir / "cut.db", database.substr(0, 1024)));  // its header counts more pages
  ASSERT_TRUE(WriteFile(dir / "text", std::string(2048, 't')));
  ASSERT_TRUE(WriteFile(dir / "Manifest.mbdb", std::string("mbdb\x05\x00", 6) + std::string(40, '\0')));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink((dir / "good.db").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);

  struct Case {
    const char* source;
    SourceCopyCheck check;
    int result;
    const char* reason;  // part of the reason, for failures
  };
  const Case kCases[] = {
      {"good.db", SourceCopyCheck::kSqliteDatabase, kSourceFileOk, ""},
      {"cut.db", SourceCopyCheck::kAnyFile, kSourceFileOk, ""},
      {"Manifest.mbdb", SourceCopyCheck::kMbdbManifest, kSourceFileOk, ""},
      {"missing", SourceCopyCheck::kAnyFile, kSourceFileGone, "it is gone (No such file or directory)"},
      {"fifo", SourceCopyCheck::kAnyFile, kSourceFileNotRegular, "not a regular file"},
      {"link", SourceCopyCheck::kSqliteDatabase, kSourceFileNotRegular, "not a regular file"},
      {"folder", SourceCopyCheck::kAnyFile, kSourceFileNotRegular, "not a regular file"},
      {"text", SourceCopyCheck::kSqliteDatabase, kSourceFileBadContent, "not an SQLite database"},
      {"cut.db", SourceCopyCheck::kSqliteDatabase, kSourceFileBadContent,
       "shorter than its header says (1024 of"},
      {"good.db", SourceCopyCheck::kMbdbManifest, kSourceFileBadContent, "not a Manifest.mbdb file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.source) + (c.check == SourceCopyCheck::kSqliteDatabase ? " as a database" : ""));
    const std::string target = dir / "out/copy";
    // A failed copy leaves what stood under the target's name.
    ASSERT_TRUE(WriteFile(target, "earlier copy"));
    std::string reason;
    EXPECT_EQ(CopySourceFile(dir / c.source, target, c.check, &reason), c.result);
    if (c.result == kSourceFileOk) {
      EXPECT_EQ(ReadFile(target), ReadFile(dir / c.source));
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
      EXPECT_EQ(ReadFile(target), "earlier copy");
    }
    // No temporary file is left beside the copy.
    EXPECT_EQ(ListFiles(dir / "out"), std::vector<std::string>{"copy"});
  }
  std::string reason;
  EXPECT_EQ(CopySourceFile(dir / "good.db", dir / "no-such-folder/copy", SourceCopyCheck::kAnyFile, &reason),
            kSourceFileNotWritten);
  EXPECT_NE(reason.find("its copy could not be written"), std::string::npos) << reason;
}

// A large file is copied by several threads into a mapping of the copy:
// every byte lands where it stood, the chunk ends and the short last chunk
// included, and a failed check still leaves the earlier copy alone.
TEST(CopySourceFile, CopiesALargeFileWhole) {
  TempDir dir;
  // A little over nine 8 MiB chunks, every 4 kB tagged with its offset.
  std::string bytes((size_t(73) << 20) + 1234, '\0');
  for (size_t at = 0; at + 16 <= bytes.size(); at += 4096) {
    snprintf(&bytes[at], 16, "%014zx", at);
  }
  bytes.back() = 'z';
  ASSERT_TRUE(WriteFile(dir / "large", bytes));
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  std::string reason;
  ASSERT_EQ(CopySourceFile(dir / "large", dir / "out/copy", SourceCopyCheck::kAnyFile, &reason), kSourceFileOk)
      << reason;
  EXPECT_TRUE(ReadFile(dir / "out/copy") == bytes);
  ASSERT_TRUE(WriteFile(dir / "out/copy", "earlier copy"));
  EXPECT_EQ(CopySourceFile(dir / "large", dir / "out/copy", SourceCopyCheck::kSqliteDatabase, &reason),
            kSourceFileBadContent);
  EXPECT_EQ(ReadFile(dir / "out/copy"), "earlier copy");
  EXPECT_EQ(ListFiles(dir / "out"), std::vector<std::string>{"copy"});
}

// The file changes under a reading of it: cut short, grown, or rewritten with
// the same size.  Each is told, not taken for the file's content.
TEST(StreamSourceFile, NoticesAFileThatChangesWhileItIsRead) {
  TempDir dir;
  const std::string path = dir / "changing";
  // Two chunks, so that a cut after the first one leaves the second unread.
  const std::string bytes(3 << 19, 'b');
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case kCases[] = {
      {"cut", [&] { ASSERT_EQ(truncate(path.c_str(), 4096), 0); }},
      {"grown", [&] { ASSERT_TRUE(WriteFile(path, bytes + "more")); }},
      {"rewritten", [&] {
         usleep(20000);  // a later modification time than the one seen at the open
         int fd = open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "x", 1, 0), 1);
         close(fd);
       }},
      {"unchanged", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(path, bytes));
    struct stat st;
    int opened = kSourceFileIoError;
    const int fd = OpenRegularFile(path.c_str(), &st, &opened);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(opened, kSourceFileOk);
    size_t chunks = 0, received = 0;
    int error = -1;
    const int result = StreamSourceFile(fd, st, [&](const uint8_t*, size_t length) {
      if (chunks++ == 0 && c.change) c.change();
      received += length;
      return true;
    }, &error);
    close(fd);
    EXPECT_EQ(result, c.change ? kSourceFileChanged : kSourceFileOk);
    if (!c.change) {
      EXPECT_EQ(received, bytes.size());
    }
    EXPECT_EQ(error, 0);
  }
}
