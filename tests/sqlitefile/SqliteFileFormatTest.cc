// File opening and header checks, pages, varints, serial types, the schema
// read, column counts, the time budget and the stop switch.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/SqliteTestSupport.h"
#include "support/TempDir.h"

using namespace enginetest;

namespace {

std::string SmallDatabase(const TempDir& dir, const char* name = "small.db") {
  const std::string path = dir / name;
  Exec(path, "PRAGMA page_size=4096; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
             "INSERT INTO t (v) VALUES ('a'), ('b');");
  return path;
}

// A table of rows blobs (a SQL expression) long, in pages of pageSize.
void WriteBlobTable(const std::string& path, int pageSize, int rows, const char* blob) {
  Exec(path, "PRAGMA page_size=" + std::to_string(pageSize) +
                 "; CREATE TABLE t (v BLOB);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(rows) + ") INSERT INTO t SELECT " + blob + " FROM n;");
}

struct HeaderCase {
  const char* name;
  size_t offset;  // byte changed in a valid file
  std::vector<uint8_t> bytes;
  int analyzeResult;
  int headerResult;
};

TEST(FileHeader, OneChangedFieldGivesOneResult) {
  const HeaderCase kCases[] = {
      {"valid file", 0, {}, 1, 0},
      {"magic without its zero byte", 15, {'x'}, -2, -2},
      {"magic misspelt", 0, {'s'}, -2, -2},
      {"read version 0", 19, {0}, -2, -3},
      {"cache size field 5", 48, {0, 0, 0, 5}, -2, -4},
      {"cache size field 4", 48, {0, 0, 0, 4}, 1, 0},
      {"cache size field 0", 48, {0, 0, 0, 0}, 1, 0},
      {"cache size field negative", 48, {0xFF, 0xFF, 0xFF, 0xFF}, -2, -4},
      {"page size 0", 16, {0, 0}, -2, -5},
      {"page size not a power of two", 16, {0x03, 0xE8}, -2, -5},
      {"page size 256", 16, {0x01, 0x00}, -2, -5},
      {"page size odd", 16, {0x10, 0x01}, -2, -5},
  };
  TempDir dir;
  const std::string original = ReadFile(SmallDatabase(dir));
  for (const HeaderCase& c : kCases) {
    std::string bytes = original;
    for (size_t i = 0; i < c.bytes.size(); ++i) bytes[c.offset + i] = char(c.bytes[i]);
    const std::string path = dir / "case.db";
    ASSERT_TRUE(WriteFile(path, bytes));
    SqliteFileAnalyze engine;
    EXPECT_EQ(engine.AnalyzeFile(path.c_str()), c.analyzeResult) << c.name;
    EXPECT_EQ(engine.ValidateFileHeader(), c.headerResult) << c.name;
  }
}

TEST(FileHeader, ShortAndMissingFiles) {
  TempDir dir;
  SqliteFileAnalyze engine;
  EXPECT_EQ(engine.AnalyzeFile((dir / "absent.db").c_str()), -1);
  ASSERT_TRUE(WriteFile(dir / "15.db", std::string("SQLite format 3", 15)));
  EXPECT_EQ(engine.AnalyzeFile((dir / "15.db").c_str()), -1);
  ASSERT_TRUE(WriteFile(dir / "16.db", std::string("not a database!!", 16)));
  EXPECT_EQ(engine.AnalyzeFile((dir / "16.db").c_str()), -2);
  // A valid header on a file without a schema page cannot be read further.
  const std::string header = ReadFile(SmallDatabase(dir)).substr(0, 100);
  ASSERT_TRUE(WriteFile(dir / "header-only.db", header));
  EXPECT_EQ(engine.AnalyzeFile((dir / "header-only.db").c_str()), -4);
}

TEST(FileHeader, PageCountIgnoresTrailingPartialPage) {
  TempDir dir;
  const std::string path = dir / "hundred.db";
  WriteBlobTable(path, 4096, 2000, "zeroblob(300)");
  std::string bytes = ReadFile(path);
  ASSERT_GT(bytes.size(), 100u * 4096);
  bytes.resize(100 * 4096);
  ASSERT_TRUE(WriteFile(path, bytes));
  SqliteFileAnalyze engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  EXPECT_EQ(engine.GetPageCount(), 100);
  ASSERT_TRUE(WriteFile(path, bytes + std::string(1000, 'z')));
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  EXPECT_EQ(engine.GetPageCount(), 100);
}

TEST(Pages, PageAlreadyHeldIsNotReadAgain) {
  TempDir dir;
  const std::string path = SmallDatabase(dir);
  SqliteFileAnalyze engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  unsigned char* page = engine.PageBufferForTest();
  ASSERT_EQ(engine.ReadFile2Buffer(2, page), 0);
  const uint64_t reads = engine.GetPageReadCount();
  ASSERT_EQ(engine.ReadFile2Buffer(2, page), 0);
  EXPECT_EQ(engine.GetPageReadCount(), reads);
  // A read into another buffer leaves the page buffer's page as it was...
  std::vector<unsigned char> other(4096);
  ASSERT_EQ(engine.ReadFile2Buffer(1, other.data()), 0);
  EXPECT_EQ(engine.GetCurrentPage(), 2);
  // ...and asking for that page in the page buffer reads it.
  ASSERT_EQ(engine.ReadFile2Buffer(1, page), 0);
  EXPECT_EQ(engine.GetPageReadCount(), reads + 2);
  EXPECT_EQ(memcmp(page, other.data(), 4096), 0);
  // Past the end of the file: a short read, the page buffer holds no page.
  EXPECT_EQ(engine.ReadFile2Buffer(3, page), SqliteFileAnalyze::kShortRead);
  EXPECT_EQ(engine.GetCurrentPage(), -1);
  EXPECT_EQ(engine.ReadFile2Buffer(0, page), SqliteFileAnalyze::kSeekFailed);
}

// Reads in page order are served from pages read ahead: whatever the order,
// each read gives that page's bytes, and a page the file holds only in part
// is a short read as before.
TEST(Pages, ReadsInAnyOrderGiveTheFilesPages) {
  TempDir dir;
  const std::string path = dir / "pages.db";
  WriteBlobTable(path, 1024, 600, "randomblob(200)");
  std::string bytes = ReadFile(path);
  const size_t pages = bytes.size() / 1024;
  ASSERT_GT(pages, 150u);
  bytes.resize(pages * 1024 + 500);  // a partial page at the end
  ASSERT_TRUE(WriteFile(path, bytes));
  SqliteFileAnalyze engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  unsigned char* page = engine.PageBufferForTest();
  std::vector<unsigned char> other(1024);
  auto expectPage = [&](int64_t pageNo, const unsigned char* got) {
    EXPECT_EQ(memcmp(got, bytes.data() + (pageNo - 1) * 1024, 1024), 0) << "page " << pageNo;
  };
  std::vector<int64_t> order;
  for (int64_t p = 1; p <= int64_t(pages); ++p) order.push_back(p);  // in order to the end
  for (int64_t p = 40; p >= 30; --p) order.push_back(p);              // backwards
  for (int64_t p = 5; p <= int64_t(pages); p += 37) order.push_back(p);  // in jumps
  for (int64_t p = 100; p <= 120; ++p) order.push_back(p);            // in order from the middle
  for (size_t k = 0; k < order.size(); ++k) {
    // Every third read goes to a buffer of its own, as overflow pages do.
    unsigned char* into = k % 3 == 2 ? other.data() : page;
    ASSERT_EQ(engine.ReadFile2Buffer(order[k], into), 0) << "page " << order[k];
    expectPage(order[k], into);
  }
  for (int64_t p = int64_t(pages) - 3; p <= int64_t(pages); ++p) ASSERT_EQ(engine.ReadFile2Buffer(p, page), 0);
  EXPECT_EQ(engine.ReadFile2Buffer(int64_t(pages) + 1, page), SqliteFileAnalyze::kShortRead);
  EXPECT_EQ(engine.GetCurrentPage(), -1);
}

TEST(Varints, DecodeAndLength) {
  struct Case {
    std::vector<uint8_t> bytes;
    int64_t value;
    int length;
  };
  const Case kCases[] = {
      {{0x00}, 0, 1},
      {{0x7F}, 127, 1},
      {{0x81, 0x00}, 128, 2},
      {{0xFF, 0x7F}, 16383, 2},
      {{0x81, 0x80, 0x80, 0x00}, 2097152, 4},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x42}, -1, 9},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 1, 9},
  };
  for (const Case& c : kCases) {
    int64_t value = 12345;
    EXPECT_EQ(SqliteFileAnalyze::ConvertVariableLength(c.bytes.data(), value), c.length);
    EXPECT_EQ(value, c.value);
  }
}

TEST(SerialTypes, WidthsAndKinds) {
  struct Case {
    int64_t serialType;
    int result;
    int32_t fieldType;
    uint32_t width;
  };
  const Case kCases[] = {
      {0, 0, 0, 0},  {1, 0, 1, 1},  {4, 0, 1, 4},   {5, 0, 2, 6},    {6, 0, 2, 8},
      {7, 0, 2, 8},  {8, 0, 6, 0},  {9, 0, 6, 0},   {10, -1, 0, 0},  {11, -1, 0, 0},
      {12, 0, 4, 0}, {13, 0, 5, 0}, {14, 0, 4, 1},  {85, 0, 5, 36},  {140013, 0, 5, 70000},
  };
  for (const Case& c : kCases) {
    SqliteFileAnalyze::FieldValue field;
    EXPECT_EQ(SqliteFileAnalyze::ConvertWidth(c.serialType, field), c.result) << c.serialType;
    if (c.result != 0) continue;
    EXPECT_EQ(field.fieldType, c.fieldType) << c.serialType;
    EXPECT_EQ(field.width, c.width) << c.serialType;
    EXPECT_EQ(field.serialType, c.serialType);
  }
  SqliteFileAnalyze::FieldValue one;
  SqliteFileAnalyze::ConvertWidth(9, one);
  EXPECT_EQ(one.intValue, 1);
  EXPECT_EQ(one.pData, reinterpret_cast<unsigned char*>(&one.intValue));
  // A copy refers to its own value word.
  SqliteFileAnalyze::FieldValue copy(one);
  EXPECT_EQ(copy.pData, reinterpret_cast<unsigned char*>(&copy.intValue));
}

TEST(ByteOrder, Conversions) {
  EXPECT_EQ(SqliteFileAnalyze::n2hl(0x01020304u), 0x04030201u);
  EXPECT_EQ(SqliteFileAnalyze::n2hs(0x0201), 0x0102);
  EXPECT_EQ(SqliteFileAnalyze::n2hs(0x00FF), -256);  // sign-extended
}

TEST(Schema, TablesIndexesRootPagesAndColumnCounts) {
  TempDir dir;
  const std::string path = dir / "schema.db";
  Exec(path,
       "PRAGMA page_size=1024;"
       "CREATE TABLE big (v BLOB);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
       " INSERT INTO big SELECT zeroblob(900) FROM n;"
       "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT);"
       "CREATE INDEX message_idx ON message(text);"
       "CREATE VIEW v AS SELECT text FROM message;");
  SqliteFileAnalyze engine;
  const int count = engine.AnalyzeFile(path.c_str());
  // big, message, its automatic index for UNIQUE, sqlite_sequence, the index, the view.
  ASSERT_EQ(count, 6);
  SqliteFileAnalyze::Table* message = engine.GetTable("message");
  ASSERT_NE(message, nullptr);
  EXPECT_GT(message->rootPage, 300);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'message'", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(message->rootPage, sqlite3_column_int(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(message->colCount, 3);
  EXPECT_EQ(message->FindColIdx("guid"), 1);
  EXPECT_EQ(message->FindColIdx("text"), 2);
  EXPECT_EQ(message->FindColIdx("absent"), 0);
  SqliteFileAnalyze::Table* autoIndex = engine.GetTable("sqlite_autoindex_message_1");
  ASSERT_NE(autoIndex, nullptr);
  EXPECT_TRUE(autoIndex->desc.empty());
  EXPECT_EQ(autoIndex->colCount, 1);
  EXPECT_NE(engine.GetTable("message_idx"), nullptr);
  EXPECT_NE(engine.GetTable("v"), nullptr);
  EXPECT_EQ(engine.GetTable("MESSAGE"), nullptr);  // names are compared exactly
  EXPECT_EQ(engine.GetTable(count), nullptr);
  // Schema pages are excluded from the sweep.
  EXPECT_EQ(engine.GetUsedPages().count(1), 1u);

  // A root page past the end of a truncated file is unknown.
  std::string bytes = ReadFile(path);
  bytes.resize(size_t(message->rootPage - 1) * 1024);
  ASSERT_TRUE(WriteFile(dir / "cut.db", bytes));
  ASSERT_GE(engine.AnalyzeFile((dir / "cut.db").c_str()), 1);
  message = engine.GetTable("message");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->rootPage, 0);
  EXPECT_EQ(engine.AnalyzeTable(message, false, false), SqliteFileAnalyze::kBadTable);
}

TEST(Schema, ColumnCountFromCreateText) {
  struct Case {
    const char* desc;
    int count;
  };
  const Case kCases[] = {
      {"CREATE TABLE t (a INTEGER)", 1},
      {"CREATE TABLE t (a, b UNIQUE NOT NULL, c)", 3},
      {"CREATE TABLE t (a INTEGER, b TEXT, PRIMARY KEY (a))", 2},
      {"CREATE TABLE t (a, b, c, UNIQUE (a, b))", 3},
      // A comma inside a type counts as a column, as do other constraints.
      {"CREATE TABLE t (a DECIMAL(10,2), b)", 3},
      {"CREATE TABLE t (a, b, CHECK (a > 0))", 3},
      {"", 1},
  };
  SqliteFileAnalyze engine;
  for (const Case& c : kCases) {
    SqliteFileAnalyze::Table table;
    table.desc = c.desc;
    EXPECT_EQ(engine.GetColCountFromDesc(table), c.count) << c.desc;
    EXPECT_EQ(table.colCount, c.count);
  }
}

TEST(Budget, ExhaustedBudgetEndsTheAnalysisWithWhatItHas) {
  TempDir dir;
  const std::string path = dir / "b.db";
  Exec(path, "PRAGMA page_size=512; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
             " INSERT INTO t (v) SELECT 'value ' || i FROM n;");
  SqliteFileAnalyze engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  SqliteFileAnalyze::Table* table = engine.GetTable("t");
  ASSERT_NE(table, nullptr);
  engine.SetScanBudgetMs(-1000);  // over at the first look at the clock
  EXPECT_EQ(engine.AnalyzeTable(table, false, false), 0);
  EXPECT_LT(table->GetExistedCount(), 3000);
  EXPECT_EQ(engine.GetTable("t"), nullptr);  // stays exhausted
  EXPECT_EQ(engine.FoundRecord(table, 0, true) != nullptr, table->GetExistedCount() > 0);

  engine.SetScanBudgetMs(SqliteFileAnalyze::SCAN_OVER_TIME);
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  EXPECT_EQ(table->GetExistedCount(), 3000);
  EXPECT_NE(engine.GetTable("t"), nullptr);
  // A start long ago: the budget is spent.
  engine.SetScanStartForTest(1000);
  EXPECT_TRUE(engine.CheckScanBeOverTime());
  EXPECT_EQ(engine.GetTable("t"), nullptr);
}

TEST(Budget, StopSwitchRefusesTheWalk) {
  TempDir dir;
  const std::string path = SmallDatabase(dir);
  SqliteFileAnalyze engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  SqliteFileAnalyze::Table* table = engine.GetTable("t");
  ASSERT_NE(table, nullptr);
  EXPECT_FALSE(SqliteFileAnalyze::SetEnumState(true));
  EXPECT_FALSE(SqliteFileAnalyze::CanEnum());
  EXPECT_EQ(engine.AnalyzeTable(table, false, false), 0);
  EXPECT_EQ(table->GetExistedCount(), 0);
  EXPECT_TRUE(SqliteFileAnalyze::SetEnumState(false));
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  EXPECT_EQ(table->GetExistedCount(), 2);
}

}  // namespace
