// Live rows read by the engine equal what SQLite's own SELECT returns, for
// the table shapes the analyzers meet, at every page size.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/SqliteTestSupport.h"
#include "support/TempDir.h"

using namespace enginetest;

namespace {

// A message-like table: integer primary key, 36-character GUID, texts of
// every length (some spilling to overflow pages, one of 70,000 bytes),
// integers of 1 to 8 bytes, the constants 0 and 1, reals, NULLs and blobs.
std::string MessageTableSql(int pageSize, int rows) {
  return "PRAGMA page_size=" + std::to_string(pageSize) +
         ";PRAGMA secure_delete=OFF;"
         "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL, text TEXT, "
         "handle_id INTEGER DEFAULT 0, date INTEGER, is_read INTEGER, ratio REAL, attachment BLOB);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows) +
         ") INSERT INTO message (guid, text, handle_id, date, is_read, ratio, attachment) SELECT "
         "printf('%08X-%04X-%04X-%04X-%012X', i * 7919, i % 65536, (i * 31) % 65536, (i * 17) % 65536, i * 104729),"
         "CASE WHEN i % 97 = 0 THEN NULL WHEN i % 41 = 0 THEN substr(hex(randomblob(3000)), 1, 1000 + i % 5000) "
         "     ELSE 'message ' || i || substr('abcdefghijklmnopqrstuvwxyz0123456789', 1, i % 37) END,"
         "CASE i % 9 WHEN 0 THEN 0 WHEN 1 THEN 1 WHEN 2 THEN 127 WHEN 3 THEN -129 WHEN 4 THEN 32767 "
         "     WHEN 5 THEN 8388607 WHEN 6 THEN -2147483648 WHEN 7 THEN 1099511627776 ELSE -4611686018427387904 END,"
         "599079037641931008 + i * 1000000000,"
         "i % 2,"
         "CASE WHEN i % 5 = 0 THEN NULL ELSE i / 7.0 END,"
         "CASE WHEN i % 13 = 0 THEN randomblob(i % 300) ELSE NULL END FROM n;"
         "INSERT INTO message (guid, text, date) VALUES ('00000000-0000-0000-0000-000000000000', "
         "  substr(replace(hex(zeroblob(35000)), '00', 'xy'), 1, 70000), 447505509);";
}

struct PageSizeCase {
  int pageSize;
  int rows;
};

class LiveRows : public ::testing::TestWithParam<PageSizeCase> {};

TEST_P(LiveRows, EqualSqliteSelect) {
  TempDir dir;
  const std::string path = dir / "sms.db";
  Exec(path, MessageTableSql(GetParam().pageSize, GetParam().rows));

  SqliteFileAnalyze engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  EXPECT_EQ(engine.GetPageSize(), uint32_t(GetParam().pageSize));
  SqliteFileAnalyze::Table* table = engine.GetTable("message");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->colCount, 8);
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);

  const std::vector<Row> expected = SqliteRows(path, "message");
  const std::vector<Row> actual = EngineLiveRows(engine, table, 8);
  ASSERT_EQ(actual.size(), expected.size());
  size_t mismatches = 0;
  for (size_t r = 0; r < expected.size() && mismatches < 5; ++r) {
    EXPECT_EQ(actual[r].rowId, expected[r].rowId);
    ASSERT_EQ(actual[r].values.size(), expected[r].values.size()) << "rowid " << expected[r].rowId;
    for (size_t c = 0; c < expected[r].values.size(); ++c) {
      if (actual[r].values[c] != expected[r].values[c]) {
        ++mismatches;
        ADD_FAILURE() << "rowid " << expected[r].rowId << " column " << c << ": engine "
                      << actual[r].values[c].Describe() << ", SQLite " << expected[r].values[c].Describe();
      }
    }
  }
  // The 70,000-byte text comes back whole.
  EXPECT_EQ(actual.back().values[2].bytes.size(), 70000u);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, LiveRows,
                         ::testing::Values(PageSizeCase{512, 3000}, PageSizeCase{1024, 3000},
                                           PageSizeCase{4096, 5000}, PageSizeCase{8192, 2000},
                                           PageSizeCase{32768, 2000}, PageSizeCase{65536, 2000}),
                         [](const auto& info) { return "page" + std::to_string(info.param.pageSize); });

// The walk reaches every leaf of a three-level b-tree, the right-most
// children included, and the last page of the file.
TEST(LiveRowsTree, ThreeLevelTree) {
  TempDir dir;
  const std::string path = dir / "deep.db";
  Exec(path,
       "PRAGMA page_size=512; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
       " INSERT INTO t (v) SELECT 'value ' || i FROM n;");
  const std::string bytes = ReadFile(path);
  SqliteFileAnalyze engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  SqliteFileAnalyze::Table* table = engine.GetTable("t");
  ASSERT_NE(table, nullptr);
  // Root interior, its first child interior too: at least three levels.
  const size_t root = size_t(table->rootPage - 1) * 512;
  ASSERT_EQ(uint8_t(bytes[root]), 0x05);
  const size_t firstCell = uint8_t(bytes[root + 12]) << 8 | uint8_t(bytes[root + 13]);
  const uint32_t child = uint32_t(uint8_t(bytes[root + firstCell])) << 24 | uint8_t(bytes[root + firstCell + 1]) << 16 |
                         uint8_t(bytes[root + firstCell + 2]) << 8 | uint8_t(bytes[root + firstCell + 3]);
  ASSERT_EQ(uint8_t(bytes[size_t(child - 1) * 512]), 0x05);

  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  const std::vector<Row> expected = SqliteRows(path, "t");
  EXPECT_EQ(EngineLiveRows(engine, table, 2).size(), 20000u);
  const std::vector<Row> actual = EngineLiveRows(engine, table, 2);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t r = 0; r < expected.size(); ++r) {
    ASSERT_EQ(actual[r].rowId, expected[r].rowId);
    ASSERT_TRUE(actual[r].values == expected[r].values) << "rowid " << expected[r].rowId;
  }
}

// The rowid stands in for the NULL SQLite stores in an INTEGER PRIMARY KEY
// column, wherever that column is, and nowhere else: a NULL or empty first
// column of another kind is what the row holds.
TEST(LiveRowsTree, RowIdOnlyInItsAliasColumn) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case kCases[] = {
      {"no alias, NULL and empty first columns",
       "CREATE TABLE t (a TEXT, b INTEGER, c BLOB);"
       "INSERT INTO t VALUES (NULL, 5, NULL), ('', 6, x''), (x'', 7, x'01'), ('x', 8, NULL);"},
      {"alias after another column",
       "CREATE TABLE t (name TEXT, id INTEGER PRIMARY KEY, v INTEGER);"
       "INSERT INTO t VALUES (NULL, 10, 1), ('', 11, NULL), ('n', 12, 0);"},
      {"alias by a table constraint on a quoted name",
       "CREATE TABLE 't' ('id' INTEGER, 'v' TEXT, CONSTRAINT k PRIMARY KEY (id));"
       "INSERT INTO t VALUES (20, NULL), (21, ''), (22, 'w');"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "t.db";
    Exec(path, c.sql);
    SqliteFileAnalyze engine;
    ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
    SqliteFileAnalyze::Table* table = engine.GetTable("t");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
    const std::vector<Row> expected = SqliteRows(path, "t");
    const std::vector<Row> actual = EngineLiveRows(engine, table, SqliteColumnCount(path, "t"));
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t r = 0; r < expected.size(); ++r) {
      EXPECT_EQ(actual[r].rowId, expected[r].rowId);
      ASSERT_EQ(actual[r].values.size(), expected[r].values.size());
      for (size_t k = 0; k < expected[r].values.size(); ++k) {
        EXPECT_EQ(actual[r].values[k], expected[r].values[k])
            << "rowid " << expected[r].rowId << " column " << k << ": engine " << actual[r].values[k].Describe()
            << ", SQLite " << expected[r].values[k].Describe();
      }
    }
  }
}

// Sequential access, then back to the start: the cursor moves both ways.
// Records are in key order (page, then offset in the page); SQLite fills a
// page from its end, so on one page the newest row comes first.
TEST(LiveRowsTree, CursorMovesBack) {
  TempDir dir;
  const std::string path = dir / "c.db";
  Exec(path, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);"
             "INSERT INTO t (v) VALUES (10), (20), (30), (40);");
  SqliteFileAnalyze engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  SqliteFileAnalyze::Table* table = engine.GetTable("t");
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  std::vector<int64_t> seen;
  for (int i : {0, 1, 2, 3, 0, 2, 1}) {
    SqliteFileAnalyze::FieldValue field;
    ASSERT_EQ(engine.GetRecord(table, i, 1, field, true, nullptr), 0);
    seen.push_back(field.intValue);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{40, 30, 20, 10, 40, 20, 30}));
  SqliteFileAnalyze::FieldValue field;
  EXPECT_EQ(engine.GetRecord(table, 4, 1, field, true, nullptr), SqliteFileAnalyze::kNoRecord);
  // Column 0, the INTEGER PRIMARY KEY stored as NULL, reads as the rowid.
  ASSERT_EQ(engine.GetRecord(table, 2, 0, field, true, nullptr), 0);
  EXPECT_EQ(field.fieldType, SqliteFileAnalyze::kFieldInteger);
  EXPECT_EQ(field.width, 4u);
  EXPECT_EQ(field.intValue, 2);
  // One past the last field: an error without a record-start pattern, the
  // last field with one.
  EXPECT_EQ(engine.GetRecord(table, 2, 2, field, true, nullptr), SqliteFileAnalyze::kColumnOutOfRange);
  const unsigned char code[] = {0x01};
  engine.SetSpecCode(code, 1, 2);
  ASSERT_EQ(engine.GetRecord(table, 2, 2, field, true, nullptr), 0);
  EXPECT_EQ(field.intValue, 20);
}

}  // namespace

namespace {

// A live record copied to the deleted ones decodes as the intact cell it is.
TEST(LiveRowsTree, MovedRecordDecodesAsIntact) {
  TempDir dir;
  const std::string path = dir / "m.db";
  Exec(path, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, n INTEGER);"
             "INSERT INTO t (v, n) VALUES ('first', 1), ('second', 200000);");
  SqliteFileAnalyze engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  SqliteFileAnalyze::Table* table = engine.GetTable("t");
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  const int deletedBefore = table->GetDeletedCount();
  engine.MoveRowFromReal2Deleted(table, 1);
  engine.MoveRowFromReal2Deleted(table, 5);  // past the end: nothing
  ASSERT_EQ(table->GetDeletedCount(), deletedBefore + 1);
  std::vector<SqliteFileAnalyze::FieldValue> live, moved;
  ASSERT_EQ(engine.GetRecord(table, 1, live, true, nullptr), 0);
  const std::vector<Value> liveValues = {FromField(live[0], 1), FromField(live[1], 1), FromField(live[2], 1)};
  int found = 0;
  for (int i = 0; i < table->GetDeletedCount(); ++i) {
    const SqliteFileAnalyze::Record* record = engine.FoundRecord(table, i, false);
    if (!record || !record->bMoved) continue;
    ++found;
    moved.clear();
    ASSERT_EQ(engine.GetRecord(table, i, moved, false, nullptr), 0);
    ASSERT_EQ(moved.size(), 3u);
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(FromField(moved[c], 1), liveValues[c]) << c;
  }
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(engine.FoundRecord(table, 1, true)->bMoved);
}

}  // namespace

// The record list keeps what a multimap of the keys would: key order, and
// records at one key in the order added, whether added one at a time or in
// batches that come before, between or after what it holds.
TEST(RecordList, OrderOfAMultimap) {
  using Engine = SqliteFileAnalyze;
  const std::vector<std::vector<uint64_t>> batches = {
      {50, 10, 30, 10},      // out of order, with a repeat
      {60, 70},              // after everything
      {5, 30, 30, 65},       // before, between and at held keys
      {},                    // nothing
      {100, 1, 50},
  };
  Engine::RecordList list;
  std::multimap<uint64_t, int> expected;
  int serial = 0;
  for (size_t b = 0; b < batches.size(); ++b) {
    std::vector<Engine::RecordList::value_type> batch;
    for (uint64_t key : batches[b]) {
      Engine::Record record(uint32_t(key >> 32), int32_t(key), 0);
      record.rowId = ++serial;
      expected.emplace(key, serial);
      if (b % 2) {
        list.emplace(key, record);
      } else {
        batch.emplace_back(key, record);
      }
    }
    list.AddBatch(batch);
  }
  ASSERT_EQ(list.size(), expected.size());
  size_t i = 0;
  for (const auto& entry : expected) {
    EXPECT_EQ(list[i].rowId, entry.second) << "at " << i << ", key " << entry.first;
    EXPECT_EQ(list.count(entry.first), expected.count(entry.first));
    ++i;
  }
  EXPECT_EQ(list.count(2), 0u);
  EXPECT_EQ(list.count(1000), 0u);
}
