#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/ByteSearch.h"
#include "runtime/FileMap2Mem.h"
#include "runtime/StdAfx.h"
#include "sqlitefile/OpenSqlite.h"
#include "support/TempDir.h"

TEST(GetFileSizeWithPath, OnlyRegularFilesHaveASize) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "empty", ""));
  ASSERT_TRUE(WriteFile(dir / "five", "12345"));
  EXPECT_EQ(GetFileSizeWithPath(dir.path().c_str()), 0);
  EXPECT_EQ(GetFileSizeWithPath((dir / "missing").c_str()), 0);
  EXPECT_EQ(GetFileSizeWithPath((dir / "empty").c_str()), 0);
  EXPECT_EQ(GetFileSizeWithPath((dir / "five").c_str()), 5);
  EXPECT_EQ(GetFileSizeWithPath(nullptr), 0);
}

TEST(FileMap2Mem, MapsFilesOfTenBytesAndMore) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "nine", "123456789"));
  ASSERT_TRUE(WriteFile(dir / "ten", "0123456789"));
  void* data = nullptr;
  int size = -1;
  FileMap2Mem nine;
  EXPECT_EQ(nine.MapFile((dir / "nine").c_str(), &data, size), -2);
  EXPECT_EQ(nine.MapFile((dir / "missing").c_str(), &data, size), -1);
  ASSERT_EQ(symlink((dir / "ten").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(nine.MapFile((dir / "link").c_str(), &data, size), -1);  // never through a link
  FileMap2Mem ten;
  ASSERT_EQ(ten.MapFile((dir / "ten").c_str(), &data, size), 0);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(std::string(static_cast<const char*>(data), 10), "0123456789");
}

TEST(SplitPath, NameAndExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* name;
    const char* extension;
  };
  const Case kCases[] = {
      {"/a/b/photo.tar.jpg", "photo.tar", "jpg"},
      {"/a/b/README", "README", "keep"},      // no dot: extension unchanged
      {"no-slash.txt", "keep", "keep"},       // no slash: nothing changes
      {"/a.dir/file", "file", "keep"},        // a dot in a folder does not count
  };
  for (const Case& c : kCases) {
    std::string name = "keep", extension = "keep";
    SplitPath(c.path, name, extension);
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(extension, c.extension) << c.path;
  }
}

TEST(ConverTime, BreaksDownUnixAndDeviceTimeStamps) {
  // Tests run with TZ=UTC.
  _SYSTEMTIME t{};
  EXPECT_EQ(ConverTime(4095, &t), -1);
  EXPECT_EQ(ConverTime(-5, &t), -1);

  // A Unix time stamp after 2000 breaks down as it is.
  ASSERT_EQ(ConverTime(1577386237, &t), 0);  // 2019-12-26 18:50:37 UTC, a Thursday
  EXPECT_EQ(t.wYear, 2019);
  EXPECT_EQ(t.wMonth, 12);
  EXPECT_EQ(t.wDay, 26);
  EXPECT_EQ(t.wDayOfWeek, 4);
  EXPECT_EQ(t.wHour, 18);
  EXPECT_EQ(t.wMinute, 50);
  EXPECT_EQ(t.wSecond, 37);
  EXPECT_EQ(t.wMilliseconds, 0);

  // A value that breaks down to 2000 or earlier counts from 2001-01-01: the
  // whole date is the true one, not just the year (447505509 seconds after
  // 2001-01-01 is Sunday 2015-03-08 11:05:09 UTC).
  ASSERT_EQ(ConverTime(447505509, &t), 0);
  EXPECT_EQ(t.wYear, 2015);
  EXPECT_EQ(t.wMonth, 3);
  EXPECT_EQ(t.wDay, 8);
  EXPECT_EQ(t.wDayOfWeek, 0);
  EXPECT_EQ(t.wHour, 11);
  EXPECT_EQ(t.wMinute, 5);
  EXPECT_EQ(t.wSecond, 9);

  ASSERT_EQ(ConverTime(268435456, &t), 0);  // 1978 as Unix time, so 2009
  EXPECT_EQ(t.wYear, 2009);
  EXPECT_EQ(t.wMonth, 7);
}

// The process' zone for one scope (set with tzset), UTC again after it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) { Set(zone); }
  ~ZoneScope() { Set("UTC"); }
  void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
};

// Local times come out as localtime_r gives them in zones with offsets of
// whole, half and three-quarter hours, with daylight saving time moving by
// an hour or by half an hour, over two years stepped at an odd stride (so
// that every minute of an hour and every transition's neighbourhood is met),
// before and past the years the zone's offsets are kept for, and after the
// zone was set anew.
TEST(ConverTime, AgreesWithTheCLibraryInEveryZone) {
  const char* const kZones[] = {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kathmandu",
                                "Australia/Lord_Howe", "America/Sao_Paulo"};
  ZoneScope scope("UTC");
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    scope.Set(zone);
    int mismatches = 0;
    // Every instant as a Unix time stamp and as a device one (seconds since
    // 2001-01-01, which read as Unix time fall before 2001).
    // Two instants past 2070 come first, as Unix time stamps only.
    const long kLate[] = {3155760000, 4102444799};
    for (long step = -4; step < 2 * 28512 && mismatches < 5; ++step) {
      const long seconds = step < 0 ? kLate[(step + 4) / 2] : 1546300800 + (step / 2) * 2213;
      const bool device = step >= 0 && step % 2 == 1;
      _SYSTEMTIME t{};
      ASSERT_EQ(ConverTime(device ? seconds - 978307200 : seconds, &t), 0);
      const time_t value = time_t(seconds);
      struct tm expected;
      ASSERT_NE(localtime_r(&value, &expected), nullptr);
      const bool same = t.wYear == expected.tm_year + 1900 && t.wMonth == expected.tm_mon + 1 &&
                        t.wDay == expected.tm_mday && t.wDayOfWeek == expected.tm_wday &&
                        t.wHour == expected.tm_hour && t.wMinute == expected.tm_min && t.wSecond == expected.tm_sec;
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << seconds << (device ? " (device)" : "") << ": " << t.wYear << "-" << t.wMonth << "-" << t.wDay << " " << t.wHour << ":"
                      << t.wMinute << ":" << t.wSecond;
      }
    }
  }
  // The same instant right after the zone changed.
  _SYSTEMTIME t{};
  scope.Set("UTC");
  ASSERT_EQ(ConverTime(1577386237, &t), 0);
  EXPECT_EQ(t.wHour, 18);
  scope.Set("Asia/Kathmandu");
  ASSERT_EQ(ConverTime(1577386237, &t), 0);
  EXPECT_EQ(t.wHour, 0);  // +05:45: 00:35:37 the next day
  EXPECT_EQ(t.wMinute, 35);
  EXPECT_EQ(t.wDay, 27);
}

TEST(Base64, RoundTripsEveryLengthAndRejectsGarbage) {
  for (int length = 0; length < 70; ++length) {
    std::vector<unsigned char> bytes(size_t(length) + 1);
    for (int i = 0; i < length; ++i) bytes[size_t(i)] = static_cast<unsigned char>(i * 37 + length);
    int encodedLength = 0;
    int n = SSL_Base64Encode(bytes.data(), length, nullptr, &encodedLength);
    ASSERT_EQ(n, encodedLength);
    std::vector<char> text(size_t(n) + 1);
    ASSERT_EQ(SSL_Base64Encode(bytes.data(), length, text.data(), &encodedLength), n);
    EXPECT_EQ(text[size_t(n)], '\0');
    EXPECT_EQ(std::string(text.data()).find('\n'), std::string::npos);
    std::vector<unsigned char> decoded(size_t(n) + 3);
    int decodedLength = -1;
    int got = SSL_Base64Decode(text.data(), n, decoded.data(), &decodedLength);
    if (length == 0) {
      EXPECT_LE(got, 0);
      continue;
    }
    ASSERT_EQ(got, length);
    EXPECT_EQ(decodedLength, length);
    EXPECT_EQ(memcmp(decoded.data(), bytes.data(), size_t(length)), 0) << "length " << length;
  }
  char hello[] = "aGVsbG8=";
  unsigned char out[8];
  int outLength = 0;
  ASSERT_EQ(SSL_Base64Decode(hello, 8, out, &outLength), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "hello");
  char garbage[] = "!!!!****";
  EXPECT_LE(SSL_Base64Decode(garbage, 8, out, &outLength), 0);
}

TEST(GetTickCount, IsWholeSecondsInMilliseconds) {
  uint64_t ticks = GetTickCount();
  EXPECT_EQ(ticks % 1000, 0u);
  EXPECT_NEAR(double(ticks) / 1000.0, double(time(nullptr)), 2.0);
}

TEST(MakeFolders, CreatesMissingParents) {
  TempDir dir;
  std::string deep = dir / "a/b/c";
  EXPECT_TRUE(MakeFolders(deep));
  struct stat st;
  EXPECT_EQ(stat(deep.c_str(), &st), 0);
  ASSERT_TRUE(WriteFile(dir / "file", "x"));
  EXPECT_FALSE(MakeFolders(dir / "file"));
}

TEST(Wrapper_OpenSqlite, ReadsAWalDatabaseWithoutTouchingItsFolder) {
  TempDir dir;
  // Odd characters in the name must not act as address syntax.
  std::string path = dir / "Manifest ?mode=rwc#%41.db";
  {
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "PRAGMA journal_mode=WAL; CREATE TABLE Files(fileID TEXT); "
                           "INSERT INTO Files VALUES('a'),('b'); PRAGMA wal_checkpoint(TRUNCATE);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(writer);
  }
  std::vector<std::string> before = ListFiles(dir.path());
  ASSERT_EQ(before, std::vector<std::string>{"Manifest ?mode=rwc#%41.db"});
  std::string bytes = ReadFile(path);

  void* handle = nullptr;
  ASSERT_EQ(Wrapper_OpenSqlite(path, &handle), SQLITE_OK);
  sqlite3* db = static_cast<sqlite3*>(handle);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select count(*) from Files", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 2);
  sqlite3_finalize(statement);
  EXPECT_NE(sqlite3_exec(db, "INSERT INTO Files VALUES('c')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  EXPECT_EQ(ListFiles(dir.path()), before) << "no -wal or -shm may appear beside the database";
  EXPECT_EQ(ReadFile(path), bytes);
  std::string missing = dir / "missing.db";
  handle = nullptr;
  EXPECT_NE(Wrapper_OpenSqlite(missing, &handle), SQLITE_OK);
  sqlite3_close(static_cast<sqlite3*>(handle));
  EXPECT_FALSE(FileExists(missing)) << "opening never creates a database";
}

// Every search gives memmem's answer: texts at the start and the very end,
// overlapping ones, texts longer than the region, and regions so full of the
// byte the search jumps to that it hands over to memmem part way.
TEST(FindBytes, AnswersAsMemmemDoes) {
  std::string dense(5000, 'S');
  dense.replace(4000, 3, "SMS");  // after many places of 'S' without the text
  dense[4001] = 'M';
  std::string dashes;
  for (int i = 0; i < 300; ++i) dashes += "-\x01";
  dashes += "-\x03";
  struct Case {
    std::string region;
    std::string text;
  };
  const Case kCases[] = {
      {"SMS", "SMS"},
      {"xxSM", "SMS"},
      {"abcSMSdefSMS", "SMS"},
      {"SMSMSMS", "SMSMS"},
      {"see you at iMessage;-;+4477", "iMessage;-;"},
      {"lower case only", "case"},
      {"ab", "abc"},
      {std::string("\0\0\x2D\x03", 4), std::string("\x2D\x03", 2)},
      {dense, "SMS"},
      {dense, "SSSS"},
      {dense, "SMT"},
      {dashes, std::string("-\x03", 2)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text + " in " + c.region.substr(0, 24));
    const auto* data = reinterpret_cast<const uint8_t*>(c.region.data());
    // From every start, so that each place is once the first one searched.
    for (size_t from = 0; from <= c.region.size(); from += (c.region.size() > 100 ? 97 : 1)) {
      const void* expected = memmem(data + from, c.region.size() - from, c.text.data(), c.text.size());
      EXPECT_EQ(FindBytes(data + from, c.region.size() - from, c.text.data(), c.text.size()), expected) << from;
    }
  }
  EXPECT_EQ(FindBytes(nullptr, 4, "SMS", 3), nullptr);
  EXPECT_EQ(FindBytes(reinterpret_cast<const uint8_t*>("SMS"), 3, "SMS", 0), nullptr);
}
