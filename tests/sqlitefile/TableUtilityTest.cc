// Conversions of decoded fields to texts, numbers and time stamps.  The tests
// run with TZ=UTC, so local time is UTC.
#include "analyzers/TableUtility.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/SqliteTestSupport.h"
#include "support/TempDir.h"

using namespace enginetest;
using Field = SqliteFileAnalyze::FieldValue;

namespace {

// The converters take the address of the whole field structure as a byte pointer, not the address
// of the field's data.
unsigned char* Ptr(Field& f) { return reinterpret_cast<unsigned char*>(&f); }

// The field only borrows the bytes, so the string must outlive it; the non-const reference stops a
// temporary from being passed.
Field Text(std::string& bytes) {
  Field f;
  f.fieldType = SqliteFileAnalyze::kFieldText;
  f.width = uint32_t(bytes.size());
  f.pData = reinterpret_cast<unsigned char*>(&bytes[0]);
  // SQLite's serial type for a text of N bytes is 13 + 2N, so "abc" gets 19.
  f.serialType = 13 + 2 * int64_t(bytes.size());
  return f;
}

Field Integer(int64_t value, uint32_t width) {
  Field f;
  f.fieldType = SqliteFileAnalyze::kFieldInteger;
  f.width = width;
  f.intValue = value;
  f.pData = reinterpret_cast<unsigned char*>(&f.intValue);
  // Only for widths 1 to 4, where SQLite's serial type equals the width; 6- and 8-byte integers
  // have types 5 and 6 and go through Wide.
  f.serialType = width;
  return f;
}

// A wide number as the decoder leaves it: stored bytes in file order.
Field Wide(uint64_t bits, uint32_t width, int64_t serialType) {
  Field f;
  f.fieldType = SqliteFileAnalyze::kFieldWideNumber;
  f.width = width;
  unsigned char* b = reinterpret_cast<unsigned char*>(&f.intValue);
  // Writes the highest byte first, the reverse of the loop in FromField: with width 6, b[0]
  // receives bits 40 to 47.
  for (uint32_t i = 0; i < width; ++i) b[i] = uint8_t(bits >> (8 * (width - 1 - i)));
  f.pData = reinterpret_cast<unsigned char*>(&f.intValue);
  f.serialType = serialType;
  return f;
}

Field Real(double value) {
  uint64_t bits = 0;
  memcpy(&bits, &value, 8);
  // A float passes as its raw 8 bytes with serial type 7, which is what tells it from an 8-byte
  // integer.
  return Wide(bits, 8, 7);
}

// Live texts must come back unchanged. A deleted text is cut at its first suspect byte, but only
// when its opening bytes already look wrong, which is why the line end of "plain text" survives.
TEST(TableUtility, TextsOfLiveAndDeletedRecords) {
  struct Case {
    std::string bytes;
    bool existed;
    std::string expected;
  };
  const Case kCases[] = {
      {"line\tone\x01", true, "line\tone\x01"},             // live: as stored
      {"\x01" "abc", false, ""},                            // deleted, control byte first: cut before it
      {"\xE4\xB8\xAD" "ab\tcd", false, "\xE4\xB8\xAD" "ab"},  // cut at the tab
      {"plain text\r\n", false, "plain text\r\n"},          // first bytes plain: kept as is
      {"a\x02" "bc\x01", false, "a"},                       // second byte suspect: checked, cut
      {"\xE4\xB8", false, ""},                              // sequence cut by the end
  };
  for (const Case& c : kCases) {
    // The case is const and Text needs writable bytes; this copy also keeps them alive while f
    // points to them.
    std::string bytes = c.bytes;
    Field f = Text(bytes);
    EXPECT_EQ(TableUtility::ConvertValue2Text(Ptr(f), c.existed), c.expected) << c.bytes;
  }
  // A field that is not a text and a null pointer both give an empty string rather than a failure.
  Field number = Integer(5, 1);
  EXPECT_EQ(TableUtility::ConvertValue2Text(Ptr(number), true), "");
  EXPECT_EQ(TableUtility::ConvertValue2Text(nullptr, true), "");
  // A text wider than 64 KiB comes back whole.
  std::string wide(70000, 'w');
  Field big = Text(wide);
  EXPECT_EQ(TableUtility::ConvertValue2Text(Ptr(big), true).size(), 70000u);
}

// The result is the number of bytes kept, and the buffer itself is cut at that place.
TEST(TableUtility, ExcludeInvalidCharInUtf8) {
  struct Case {
    std::string bytes;
    int result;
    std::string kept;
  };
  const Case kCases[] = {
      {"hello", 5, "hello"},
      {"he\x7Fllo", 6, "he\x7Fllo"},  // 0x7F is not below 0x20
      {"ab\x03" "cd", 2, "ab"},
      {"\xC3\xA9t\xC3\xA9", 5, "\xC3\xA9t\xC3\xA9"},
      {"ok\xC3", 2, "ok"},             // lead byte without its continuation
      {"x\xE4" "ab", 1, "x"},          // continuation below 0x80
  };
  for (const Case& c : kCases) {
    std::vector<unsigned char> buffer(c.bytes.begin(), c.bytes.end());
    // The trailing zeros end the string that is read back below when nothing was cut.
    buffer.push_back(0);
    buffer.push_back(0);
    EXPECT_EQ(TableUtility::ExcludeInvalidCharInUtf8(buffer.data(), int(c.bytes.size())), c.result) << c.bytes;
    // Reading up to the first zero proves the cut was written into the buffer: for "ab", 0x03,
    // "cd" the zero must stand at index 2.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), c.kept);
  }
  EXPECT_EQ(TableUtility::ExcludeInvalidCharInUtf8(nullptr, 4), 0);
}

TEST(TableUtility, NumbersAndFlags) {
  Field one = Integer(-5, 4);
  EXPECT_EQ(TableUtility::ConvertInt2Text(Ptr(one)), "-5");
  Field constant;
  // Serial types 8 and 9 are SQLite's constants 0 and 1, which occupy no bytes in the record.
  SqliteFileAnalyze::ConvertWidth(9, constant);
  EXPECT_EQ(TableUtility::ConvertBool2Text(Ptr(constant)), "1");
  EXPECT_EQ(TableUtility::ConvertInt2Text(Ptr(constant)), "1");  // falls back to the flag
  Field zero;
  SqliteFileAnalyze::ConvertWidth(8, zero);
  EXPECT_EQ(TableUtility::ConvertBool2Text(Ptr(zero)), "0");
  // An ordinary integer is not a flag, so it has no boolean text.
  EXPECT_EQ(TableUtility::ConvertBool2Text(Ptr(one)), "");

  // 6- and 8-byte integers by their serial type; a float is truncated.
  Field big = Wide(uint64_t(-4611686018427387904LL), 8, 6);
  EXPECT_EQ(TableUtility::ConvertInt8ToText(Ptr(big)), "-4611686018427387904");
  // All 48 bits but the lowest are set, which is -2 as a signed 6-byte number; without sign
  // extension the text would be 281474976710654.
  Field six = Wide(0xFFFFFFFFFFFEull & 0xFFFFFFFFFFFFull, 6, 5);
  EXPECT_EQ(TableUtility::ConvertInt8ToText(Ptr(six)), "-2");
  Field duration = Real(12.7);
  EXPECT_EQ(TableUtility::ConvertInt8ToText(Ptr(duration)), "12");
}

TEST(TableUtility, TimeStamps) {
  struct Case {
    const char* name;
    Field field;
    std::string expected;
  };
  // The epoch has to be inferred from the value. 1425733509 gives 2015 when counted from 1970, but
  // 599079037 would give 1988, so it counts from 2001: 599079037 + 978307200 = 1577386237, which
  // is 2019-12-26 18:50:37. The millisecond and nanosecond cases are the same moment with the
  // fraction dropped.
  const Case kCases[] = {
      {"integer 1 is too small", Integer(1, 1), ""},
      {"4-byte integer seconds since 1970", Integer(1425733509, 4), "03-07-2015 13:05:09"},
      // Breaks down to 1984 as seconds since 1970: read as seconds since
      // 2001-01-01, so the day is the true one (the year is not just moved).
      {"REAL seconds since 2001", Real(447505509.0), "03-08-2015 11:05:09"},
      {"8-byte nanoseconds since 2001", Wide(599079037641931008ull, 8, 6), "12-26-2019 18:50:37"},
      {"8-byte milliseconds since 2001", Wide(599079037641ull, 8, 6), "12-26-2019 18:50:37"},
      {"6-byte seconds since 1970", Wide(1425733509ull, 6, 5), "03-07-2015 13:05:09"},
      {"integer seconds since 2001", Integer(599079037, 4), "12-26-2019 18:50:37"},
  };
  for (const Case& c : kCases) {
    Field f = c.field;
    // pData has to lead into this copy's own intValue, not into the field it was copied from.
    f.pData = reinterpret_cast<unsigned char*>(&f.intValue);
    EXPECT_EQ(TableUtility::ConvertTimeMs2Text(Ptr(f)), c.expected) << c.name;
  }
  Field real = Real(447505509.0);
  EXPECT_EQ(TableUtility::ConvertTime64ToText(Ptr(real)), "03-08-2015 11:05:09");
  // A field that was never filled in gives an empty text, not a date at the start of an epoch.
  Field text;
  EXPECT_EQ(TableUtility::ConvertTime64ToText(Ptr(text)), "");
  EXPECT_EQ(TableUtility::ConvertIntTime2Text(4095), "");
}

// Checks that the decoder really delivers the wide fields that the other tests build by hand.
TEST(TableUtility, TimeStampsDecodedFromARealDatabase) {
  TempDir dir;
  const std::string path = dir / "dates.db";
  // The date needs all 8 bytes of an integer. The .5 keeps the second value a float in the file,
  // since SQLite would store a whole number in a REAL column as an integer.
  Exec(path, "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, date INTEGER, seconds REAL);"
             "INSERT INTO message (date, seconds) VALUES (599079037641931008, 447505509.5);");
  SqliteFileAnalyze engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  SqliteFileAnalyze::Table* table = engine.GetTable("message");
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  Field date, seconds;
  // Column indexes start at 0 with ROWID, so date is 1 and seconds is 2.
  ASSERT_EQ(engine.GetRecord(table, 0, 1, date, true, nullptr), 0);
  ASSERT_EQ(engine.GetRecord(table, 0, 2, seconds, true, nullptr), 0);
  EXPECT_EQ(date.serialType, 6);
  EXPECT_EQ(seconds.serialType, 7);
  EXPECT_EQ(TableUtility::ConvertTime64ToText(Ptr(date)), "12-26-2019 18:50:37");
  EXPECT_EQ(TableUtility::ConvertTime64ToText(Ptr(seconds)), "03-08-2015 11:05:09");
}

TEST(TableUtility, BirthdaysGuidsAndLooseColumnLookup) {
  std::string out;
  EXPECT_EQ(TableUtility::ConvertBrithdayTime("0", out), 0);
  EXPECT_EQ(out, "00-00");
  // Counted from 2001 this is 8 March 2015; counted from 1970 it would fall on 7 March 1984, so
  // the day shows which epoch was used.
  EXPECT_EQ(TableUtility::ConvertBrithdayTime("447505509", out), 0);
  EXPECT_EQ(out, "03-08");

  const char* guid = "5F2D9A3C-1B7E-4C21-9A3D-0B5E7F1C2D3E";
  EXPECT_TRUE(TableUtility::LikeGuidString(guid, int(strlen(guid))));
  // Digits and hyphens alone are not enough; the accepted string has the groups 8-4-4-4-12.
  EXPECT_FALSE(TableUtility::LikeGuidString("2015-03-07", 10));
  EXPECT_FALSE(TableUtility::LikeGuidString("", 0));

  SqliteFileAnalyze::Table table;
  char name[] = "guid";
  // The answer 0 covers a table without a definition and a name that is not found, as well as the
  // first column, so a caller cannot tell these apart.
  EXPECT_EQ(TableUtility::FindColIdxUseLikeName(&table, name), 0);
  table.desc = "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT)";
  table.colCount = 3;
  EXPECT_EQ(TableUtility::FindColIdxUseLikeName(&table, name), 1);
  // Only definitions at most 8 characters longer than the name are looked at.
  SqliteFileAnalyze::Table wordy = table;
  // "guid TEXT UNIQUE NOT NULL" has 25 characters, 21 more than the name, while "guid TEXT" above
  // has only 5 more.
  wordy.desc = "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT UNIQUE NOT NULL, text TEXT)";
  EXPECT_EQ(TableUtility::FindColIdxUseLikeName(&wordy, name), 0);
  char last[] = "text";
  // The type word TEXT in the guid column must not count as a match, or the answer would be 1.
  EXPECT_EQ(TableUtility::FindColIdxUseLikeName(&table, last), 2);
  char absent[] = "handle";
  EXPECT_EQ(TableUtility::FindColIdxUseLikeName(&table, absent), 0);
}

}  // namespace
