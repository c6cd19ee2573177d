// Deleted-row carving: each operation finds what it is meant to, shown on
// real databases where SQLite leaves the case behind and on hand-built pages
// where it does not; the page copy is unchanged afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/SqliteTestSupport.h"
#include "support/TempDir.h"

using namespace enginetest;
using Engine = SqliteFileAnalyze;

namespace {

uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }

// Table with three columns: INTEGER PRIMARY KEY, an integer, a text.
const char* kSmallTable =
    "PRAGMA page_size=4096; PRAGMA secure_delete=OFF;"
    "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT);"
    "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 40)"
    " INSERT INTO t (n, s) SELECT i * 1000, 'row text number ' || i FROM k;";

struct Opened {
  Engine engine;
  Engine::Table* table = nullptr;
  std::string path;
};

// Opens path, analyses table, and loads its root page for a single
// operation with no candidates yet.
void OpenForOperation(Opened& opened, const std::string& path, const char* tableName) {
  opened.path = path;
  ASSERT_GE(opened.engine.AnalyzeFile(path.c_str()), 1);
  opened.table = opened.engine.GetTable(tableName);
  ASSERT_NE(opened.table, nullptr);
  ASSERT_EQ(opened.engine.AnalyzeTable(opened.table, false, false), 0);
  opened.table->deletedRecords.clear();
  ASSERT_EQ(opened.engine.ReadFile2Buffer(opened.table->rootPage, opened.engine.PageBufferForTest()), 0);
}

std::vector<Engine::Record> Candidates(Engine::Table* table) {
  std::vector<Engine::Record> out;
  for (const auto& entry : table->deletedRecords) out.push_back(entry.second);
  return out;
}

// Decoded value of column c of every deleted candidate.
std::vector<Value> DeletedColumn(Engine& engine, Engine::Table* table, size_t c) {
  std::vector<Value> out;
  for (const Row& row : EngineDeletedRows(engine, table)) {
    if (row.values.size() > c) out.push_back(row.values[c]);
  }
  return out;
}

bool Contains(const std::vector<Value>& values, const std::string& text) {
  for (const Value& v : values) {
    if (v.kind == Value::kText && v.bytes == text) return true;
  }
  return false;
}

bool PageCopyMatchesFile(const Engine& engine, const std::string& fileBytes) {
  const int64_t page = engine.GetCurrentPage();
  if (page < 1) return true;
  const size_t offset = size_t(page - 1) * engine.GetPageSize();
  return memcmp(engine.GetPageBuffer(), fileBytes.data() + offset, engine.GetPageSize()) == 0;
}

TEST(CarveFreeblockChain, OneDeletedRowInTheMiddle) {
  TempDir dir;
  const std::string path = dir / "one.db";
  Exec(path, std::string(kSmallTable) + "DELETE FROM t WHERE id = 20;");
  Opened o;
  OpenForOperation(o, path, "t");
  unsigned char* page = o.engine.PageBufferForTest();
  const uint16_t freeblock = Get16(page + 1);
  ASSERT_NE(freeblock, 0);
  const uint16_t size = Get16(page + freeblock + 2);

  Engine::OffsetMap offsets;
  ASSERT_EQ(o.engine.AnalyzeDeleteJump(o.table, uint32_t(o.table->rootPage), page, page + 4096, offsets), 0);
  const auto found = Candidates(o.table);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].offset, freeblock);
  EXPECT_EQ(found[0].length, size);
  EXPECT_EQ(found[0].zeroLen, 4);
  EXPECT_EQ(offsets.count(freeblock), 1u);  // the chain adds its blocks to the map
  // The rowid and the primary key were under the freeblock header; the
  // other columns come back.
  const auto rows = EngineDeletedRows(o.engine, o.table);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].values.size(), 3u);
  EXPECT_EQ(rows[0].values[1].integer, 20000);
  EXPECT_EQ(rows[0].values[2].bytes, "row text number 20");
}

TEST(CarveFreeblockChain, StaleSlotRepeatingALivePointerGivesNothing) {
  TempDir dir;
  const std::string path = dir / "stale.db";
  Exec(path, std::string(kSmallTable) + "DELETE FROM t WHERE id = 20;");
  Opened o;
  OpenForOperation(o, path, "t");
  unsigned char* page = o.engine.PageBufferForTest();
  const uint16_t cells = Get16(page + 3);
  // SQLite shifts the pointers down and leaves the last slot as it was.
  const uint16_t stale = Get16(page + 8 + 2 * cells);
  const uint16_t lastLive = Get16(page + 8 + 2 * (cells - 1));
  ASSERT_EQ(stale, lastLive);
  Engine::OffsetMap offsets{{stale, 1}};
  ASSERT_EQ(o.engine.AnalyzeContinuousDeleteRecord(o.table, uint32_t(o.table->rootPage), offsets), 0);
  for (const auto& record : Candidates(o.table)) EXPECT_NE(record.offset, stale);
}

TEST(CarveFreeblockChain, StalePointerToTheLastCellFindsIt) {
  TempDir dir;
  const std::string path = dir / "last.db";
  Exec(path, std::string(kSmallTable) + "DELETE FROM t WHERE id = 40;");
  Opened o;
  OpenForOperation(o, path, "t");
  unsigned char* page = o.engine.PageBufferForTest();
  const uint16_t cells = Get16(page + 3);
  ASSERT_EQ(cells, 39);
  const uint16_t stale = Get16(page + 8 + 2 * cells);
  ASSERT_NE(stale, 0);
  Engine::OffsetMap offsets{{stale, 1}};
  ASSERT_EQ(o.engine.AnalyzeContinuousDeleteRecord(o.table, uint32_t(o.table->rootPage), offsets), 0);
  bool atStale = false;
  for (const auto& record : Candidates(o.table)) atStale = atStale || record.offset == stale;
  EXPECT_TRUE(atStale);
  EXPECT_TRUE(Contains(DeletedColumn(o.engine, o.table, 2), "row text number 40"));
}

TEST(CarveMergedFreeblock, SplitIntoTheCellsMergedIntoIt) {
  TempDir dir;
  const std::string path = dir / "merged.db";
  // Rows 10 and 11 lie side by side; freed one after the other they merge.
  Exec(path, std::string(kSmallTable) + "DELETE FROM t WHERE id = 10; DELETE FROM t WHERE id = 11;");
  Opened o;
  OpenForOperation(o, path, "t");
  unsigned char* page = o.engine.PageBufferForTest();
  const uint16_t freeblock = Get16(page + 1);
  ASSERT_NE(freeblock, 0);
  ASSERT_EQ(Get16(page + freeblock), 0) << "the merged block is the only one, last in the chain";

  Engine::OffsetMap offsets{{freeblock, 1}};
  ASSERT_EQ(o.engine.AnalyzeContinuousDeleteRecord(o.table, uint32_t(o.table->rootPage), offsets), 0);
  std::set<int> starts;
  for (const auto& record : Candidates(o.table)) starts.insert(record.offset);
  EXPECT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts.count(freeblock), 1u);
  const auto texts = DeletedColumn(o.engine, o.table, 2);
  EXPECT_TRUE(Contains(texts, "row text number 10"));
  EXPECT_TRUE(Contains(texts, "row text number 11"));
}

TEST(CarveUnallocated, IntactCellsLeftBehindBySplittingTheRoot) {
  TempDir dir;
  const std::string path = dir / "split.db";
  // The root leaf fills up and splits: its cells move to new leaves and the
  // root becomes an interior page whose free space still holds them whole.
  Exec(path, std::string(kSmallTable) +
                 "WITH RECURSIVE k(i) AS (SELECT 41 UNION ALL SELECT i + 1 FROM k WHERE i < 300)"
                 " INSERT INTO t (n, s) SELECT i * 1000, 'row text number ' || i FROM k;");
  Opened o;
  OpenForOperation(o, path, "t");
  unsigned char* page = o.engine.PageBufferForTest();
  ASSERT_EQ(page[0], 0x05);
  ASSERT_EQ(o.engine.AnalyzePageContent(o.table, uint32_t(o.table->rootPage), page + 12, page + 4096), 0);
  const auto live = SqliteRows(path, "t");
  int matched = 0;
  for (const Row& row : EngineDeletedRows(o.engine, o.table)) {
    // Pointer bytes and interior cells can pass for a cell too; the copies
    // of rows are the candidates that decode to a row text.
    if (row.values.size() != 3 || row.values[2].bytes.rfind("row text number ", 0) != 0) continue;
    ASSERT_GE(row.rowId, 1);
    ASSERT_LE(row.rowId, 300);
    const Row& expected = live[size_t(row.rowId - 1)];
    EXPECT_EQ(row.values[0].integer, row.rowId);
    EXPECT_EQ(row.values[1].integer, expected.values[1].integer) << row.rowId;
    EXPECT_EQ(row.values[2].bytes, expected.values[2].bytes) << row.rowId;
    ++matched;
  }
  for (const auto& record : Candidates(o.table)) EXPECT_EQ(record.zeroLen, 0);
  EXPECT_GE(matched, 30);
}

TEST(CarveGuidScan, FindsGuidRecordsEvenInLiveRows) {
  struct Case {
    const char* create;
    const char* guidColumn;
  };
  const Case kCases[] = {
      // Headers as long as those of real message tables: the GUID text
      // starts well after the serial type that marks it.
      {"CREATE TABLE m (ROWID INTEGER PRIMARY KEY, guid TEXT, text TEXT, a, b, c, d, e, f, g, h)", "guid"},
      {"CREATE TABLE m (ROWID INTEGER PRIMARY KEY, flags INTEGER, guid TEXT, text TEXT, a, b, c, d, e, f, g, h)",
       "guid"},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    const std::string path = dir / "guid.db";
    const bool withFlags = strstr(c.create, "flags") != nullptr;
    Exec(path, std::string("PRAGMA secure_delete=OFF;") + c.create +
                   ";WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 10)"
                   " INSERT INTO m (" + (withFlags ? "flags, " : "") + "guid, text) SELECT " +
                   (withFlags ? "i % 3, " : "") +
                   "printf('%08X-ABCD-4EF0-9A1B-%012X', i * 77, i), 'text ' || i FROM k;");
    Opened o;
    OpenForOperation(o, path, "m");
    const int guidIndex = o.table->FindColIdx(c.guidColumn);
    o.engine.SetGuidColIndex(guidIndex - 1, 0);
    unsigned char* page = o.engine.PageBufferForTest();
    ASSERT_EQ(o.engine.ScanPageContentOwnedGuid(o.table, uint32_t(o.table->rootPage), page, page + 4096), 0);
    const auto found = Candidates(o.table);
    EXPECT_EQ(found.size(), 10u) << c.create;
    for (const auto& record : found) EXPECT_TRUE(record.bGuid);
    const auto rows = EngineDeletedRows(o.engine, o.table);
    ASSERT_EQ(rows.size(), 10u);
    std::set<std::string> guids;
    for (const Row& row : rows) {
      EXPECT_EQ(row.values[0].kind, Value::kNull);  // column 0 is empty
      ASSERT_GT(row.values.size(), size_t(guidIndex));
      guids.insert(row.values[size_t(guidIndex)].bytes);
      EXPECT_EQ(row.values[size_t(guidIndex) + 1].bytes.substr(0, 5), "text ");
    }
    EXPECT_EQ(guids.size(), 10u);
    EXPECT_EQ(guids.count("0000004D-ABCD-4EF0-9A1B-000000000001"), 1u);

    // Off (-1): nothing.
    o.table->deletedRecords.clear();
    o.engine.SetGuidColIndex(-1, 0);
    o.engine.ScanPageContentOwnedGuid(o.table, uint32_t(o.table->rootPage), page, page + 4096);
    EXPECT_EQ(o.table->GetDeletedCount(), 0);
  }
}

// ---------------------------------------------------------------------------
// Hand-built pages: a 512-byte table leaf with no live cell, and cells of a
// three-column table (INTEGER PRIMARY KEY, integer, text):
//   06 rr 04 00 01 0F 2A 78   payload 6, rowid rr, header 4, NULL, int8, text(1)
constexpr uint32_t kPage = 512;

struct HandPage {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kPage, 0);
  HandPage() { bytes[0] = 0x0D; }
  void Cell(size_t at, uint8_t rowId) {
    const unsigned char cell[] = {0x06, rowId, 0x04, 0x00, 0x01, 0x0F, 0x2A, 'x'};
    memcpy(bytes.data() + at, cell, sizeof(cell));
  }
  // A freed cell: its first four bytes are the freeblock header.
  void FreedCell(size_t at, uint16_t next, uint8_t rowId) {
    Cell(at, rowId);
    bytes[at] = uint8_t(next >> 8);
    bytes[at + 1] = uint8_t(next);
    bytes[at + 2] = 0;
    bytes[at + 3] = 8;
  }
};

struct HandEngine {
  Engine engine;
  Engine::Table table;
  HandEngine(const HandPage& page, int colCount = 3) {
    table.tableName = "t";
    table.colCount = colCount;
    engine.LoadPageForTest(2, page.bytes.data(), kPage);
  }
  unsigned char* Page() { return engine.PageBufferForTest(); }
  std::set<int> Offsets() const {
    std::set<int> out;
    for (const auto& entry : table.deletedRecords) out.insert(entry.second.offset);
    return out;
  }
  bool Unchanged(const HandPage& page) { return memcmp(Page(), page.bytes.data(), kPage) == 0; }
};

TEST(CarveHandBuilt, RecordStartPatternOccurrencesAreTakenInPairs) {
  HandPage page;
  for (size_t at : {100, 108, 116, 124}) page.Cell(at, uint8_t(at / 8));
  HandEngine h(page);
  const unsigned char code[] = {0x04, 0x00, 0x01, 0x0F};
  h.engine.SetSpecCode(code, 4, 2);
  ASSERT_EQ(h.engine.AnalyzeSpecCode(&h.table, 2, h.Page() + 8, h.Page() + kPage), 0);
  EXPECT_EQ(h.Offsets(), (std::set<int>{100, 116}));
  for (const auto& entry : h.table.deletedRecords) EXPECT_EQ(entry.second.length, 8);
  EXPECT_TRUE(h.Unchanged(page));

  // Without a pattern the operation does nothing.
  h.table.deletedRecords.clear();
  h.engine.SetSpecCode(nullptr, 0, 0);
  h.engine.AnalyzeSpecCode(&h.table, 2, h.Page() + 8, h.Page() + kPage);
  EXPECT_EQ(h.table.GetDeletedCount(), 0);
}

TEST(CarveHandBuilt, RunEndedByFFFF) {
  HandPage page;
  page.Cell(100, 7);
  page.bytes[108] = 0xFF;
  page.bytes[109] = 0xFF;
  HandEngine h(page);
  ASSERT_EQ(h.engine.Analyze0XFFFFFFPage(&h.table, 2, h.Page() + 8, h.Page() + kPage), 0);
  ASSERT_EQ(h.table.GetDeletedCount(), 1);
  const Engine::Record& record = h.table.deletedRecords.begin()->second;
  EXPECT_EQ(record.offset, 100);
  EXPECT_EQ(record.length, 10);
  EXPECT_EQ(record.rowId, 7);
  EXPECT_TRUE(h.Unchanged(page));
}

TEST(CarveHandBuilt, FreeblockChainBothWays) {
  // Chain 100 -> 150 -> end.  The chain walk tries both blocks; the second
  // walk leaves out the last block.
  HandPage page;
  page.bytes[1] = 0;
  page.bytes[2] = 100;
  page.FreedCell(100, 150, 3);
  page.FreedCell(150, 0, 4);
  HandEngine h(page);
  Engine::OffsetMap offsets;
  ASSERT_EQ(h.engine.AnalyzeDeleteJump(&h.table, 2, h.Page(), h.Page() + kPage, offsets), 0);
  EXPECT_EQ(h.Offsets(), (std::set<int>{100, 150}));
  for (const auto& entry : h.table.deletedRecords) EXPECT_EQ(entry.second.zeroLen, 4);
  h.table.deletedRecords.clear();
  ASSERT_EQ(h.engine.AnalyzeFreeCellBlock(&h.table, 2, 100, h.Page(), offsets), 0);
  EXPECT_EQ(h.Offsets(), (std::set<int>{100}));
  EXPECT_TRUE(h.Unchanged(page));

  // Decoding a freed cell: column 0 lost, the others intact, page unchanged.
  std::vector<Engine::FieldValue> fields;
  ASSERT_EQ(h.engine.GetRecord(&h.table, 0, fields, false, nullptr), 0);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].fieldType, Engine::kFieldNull);
  EXPECT_EQ(fields[1].intValue, 42);
  ASSERT_EQ(fields[2].width, 1u);
  EXPECT_EQ(fields[2].pData[0], 'x');
  EXPECT_TRUE(h.Unchanged(page));
}

TEST(CarveHandBuilt, LinkValuesLeadToBlocksNotInTheMap) {
  // The map knows only block 100; its first two bytes name block 150.
  HandPage page;
  page.FreedCell(100, 150, 3);
  page.FreedCell(150, 0, 4);
  HandEngine h(page);
  Engine::OffsetMap offsets{{100, 1}};
  ASSERT_EQ(h.engine.AnalyzeOffsetMap(&h.table, 2, offsets, h.Page() + 8), 0);
  EXPECT_EQ(h.Offsets().count(150), 1u);
  EXPECT_TRUE(h.Unchanged(page));
}

TEST(CarveHandBuilt, ZeroPairsOutsideTheChain) {
  // A freed block the chain no longer reaches: 00 00 00 08.
  HandPage page;
  page.FreedCell(200, 0, 9);
  HandEngine h(page);
  ASSERT_EQ(h.engine.AnalyzeTotalPage(&h.table, 2, h.Page() + 8, h.Page() + kPage), 0);
  bool found = false;
  for (const auto& entry : h.table.deletedRecords) {
    found = found || (entry.second.offset == 200 && entry.second.length == 8);
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(h.Unchanged(page));
}

TEST(CarveHandBuilt, CandidateAtOffsetZeroIsNeverPushed) {
  HandPage page;
  page.Cell(0, 5);
  HandEngine h(page);
  EXPECT_EQ(h.engine.ValidateCellContext(&h.table, 2, h.Page(), h.Page() + 8, true), 0);
  EXPECT_EQ(h.table.GetDeletedCount(), 0);
  EXPECT_TRUE(h.Unchanged(page));
}

TEST(CarveValidation, RowIdLengthAfterAFullCheck) {
  struct Case {
    uint32_t rowId;
    int rowIdLen;
  };
  const Case kCases[] = {{127, 1}, {128, 2}, {16383, 2}, {16384, 3}};
  for (const Case& c : kCases) {
    HandPage page;
    std::vector<unsigned char> cell = {0x06};
    // rowid varint
    if (c.rowId < 0x80) {
      cell.push_back(uint8_t(c.rowId));
    } else if (c.rowId < 0x4000) {
      cell.push_back(uint8_t(0x80 | c.rowId >> 7));
      cell.push_back(uint8_t(c.rowId & 0x7F));
    } else {
      cell.push_back(uint8_t(0x80 | c.rowId >> 14));
      cell.push_back(uint8_t(0x80 | ((c.rowId >> 7) & 0x7F)));
      cell.push_back(uint8_t(c.rowId & 0x7F));
    }
    for (unsigned char b : std::initializer_list<unsigned char>{0x04, 0x00, 0x01, 0x0F, 0x2A, 'x'}) cell.push_back(b);
    memcpy(page.bytes.data() + 100, cell.data(), cell.size());
    HandEngine h(page);
    ASSERT_EQ(h.engine.ValidateCellContext(&h.table, 2, h.Page() + 100, h.Page() + 100 + cell.size(), true), 0);
    ASSERT_EQ(h.table.GetDeletedCount(), 1);
    EXPECT_EQ(h.table.deletedRecords.begin()->second.rowIdLen, c.rowIdLen) << c.rowId;
    EXPECT_EQ(h.table.deletedRecords.begin()->second.rowId, int(c.rowId));
  }
}

TEST(CarveValidation, DamagedCandidateColumnThresholds) {
  // A 20-column table; a freed cell whose header says 20 columns of 1-byte
  // integers, cut so that only some of them fit.
  struct Case {
    const char* name;
    int columnsThatFit;
    uint64_t minColIndex;
    int result;
  };
  const Case kCases[] = {
      {"all 20 fit", 20, UINT64_MAX, 0},
      {"18 of 20 fit", 18, UINT64_MAX, 0},
      {"17 of 20 fit", 17, UINT64_MAX, -4},
      {"13 fit, threshold 13", 13, 13, 0},
      {"12 fit, threshold 13", 12, 13, -4},
  };
  for (const Case& c : kCases) {
    HandPage page;
    std::fill(page.bytes.begin() + 100, page.bytes.begin() + 200, 0x01);
    for (int i = 0; i < 4; ++i) page.bytes[size_t(100 + i)] = 0;
    // Zeroed header bytes count one NULL column (byte 3), then two bytes per
    // 1-byte integer column (serial type and content).
    const size_t length = 4 + 2 * size_t(c.columnsThatFit - 1);
    HandEngine h(page, 20);
    h.engine.SetMinColIndex(c.minColIndex);
    EXPECT_EQ(h.engine.ValidateCellContext(&h.table, 2, h.Page() + 100, h.Page() + 100 + length, false),
              c.result)
        << c.name;
    EXPECT_EQ(h.table.GetDeletedCount(), c.result == 0 ? 1 : 0) << c.name;
    EXPECT_TRUE(h.Unchanged(page)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Whole analyses of real databases.

std::string MessageTable(int rows) {
  return "PRAGMA page_size=4096; PRAGMA secure_delete=OFF;"
         "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL, text TEXT, "
         "handle_id INTEGER, date INTEGER, is_read INTEGER);"
         "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
         std::to_string(rows) +
         ") INSERT INTO message (guid, text, handle_id, date, is_read) SELECT "
         "printf('%08X-1111-2222-3333-%012X', i * 7919, i), 'message number ' || i || ' ' || "
         "substr('lorem ipsum dolor sit amet consectetur', 1, i % 40), i % 50, 599079037641931008 + i, i % 2 FROM k;";
}

TEST(CarveWholeTable, DeletedRowsRecoveredAndPageCopyUnchanged) {
  TempDir dir;
  const std::string path = dir / "sms.db";
  Exec(path, MessageTable(3000) + "DELETE FROM message WHERE ROWID % 10 = 3;");
  const std::string fileBytes = ReadFile(path);
  Engine engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  Engine::Table* table = engine.GetTable("message");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  EXPECT_TRUE(PageCopyMatchesFile(engine, fileBytes));
  EXPECT_EQ(table->GetExistedCount(), 2700);

  std::set<std::string> texts;
  for (int i = 0; i < table->GetDeletedCount(); ++i) {
    std::vector<Engine::FieldValue> fields;
    if (engine.GetRecord(table, i, fields, false, nullptr) == 0 && fields.size() > 2 &&
        fields[2].fieldType == Engine::kFieldText && fields[2].pData) {
      texts.insert(std::string(reinterpret_cast<const char*>(fields[2].pData), fields[2].width));
    }
    ASSERT_TRUE(PageCopyMatchesFile(engine, fileBytes)) << "after decoding candidate " << i;
  }
  for (const Row& row : SqliteRows(path, "message")) texts.erase(row.values[2].bytes);  // live ones

  // Which deleted texts still lie in a freeblock of a table leaf: those the
  // chain walk must recover.
  auto inFreeblock = [&](const std::string& text) {
    for (size_t pageStart = 4096; pageStart + 4096 <= fileBytes.size(); pageStart += 4096) {
      const unsigned char* pg = reinterpret_cast<const unsigned char*>(fileBytes.data() + pageStart);
      if (pg[0] != 0x0D) continue;
      for (int f = Get16(pg + 1), steps = 0; f > 0 && f + 4 <= 4096 && steps < 1000; f = Get16(pg + f), ++steps) {
        const std::string block(reinterpret_cast<const char*>(pg + f), Get16(pg + f + 2));
        if (block.find(text) != std::string::npos) return true;
      }
    }
    return false;
  };
  int recovered = 0, inChain = 0, inChainRecovered = 0;
  for (int i = 3; i <= 3000; i += 10) {
    const std::string text = "message number " + std::to_string(i) + " " +
                             std::string("lorem ipsum dolor sit amet consectetur").substr(0, size_t(i % 40));
    const bool found = texts.count(text) > 0;
    recovered += found;
    if (inFreeblock(text)) {
      ++inChain;
      inChainRecovered += found;
    }
  }
  printf("deleted rows recovered with their exact text: %d of 300 (%d of the %d in freeblocks)\n", recovered,
         inChainRecovered, inChain);
  EXPECT_GT(inChain, 250);
  EXPECT_EQ(inChainRecovered, inChain);
}

TEST(CarveWholeTable, ReinsertedRowsAreLiveAndOverwrittenOnesGone) {
  TempDir dir;
  const std::string path = dir / "reused.db";
  Exec(path, MessageTable(2000) +
                 "DELETE FROM message WHERE ROWID % 4 = 0;"
                 "INSERT INTO message (guid, text) SELECT printf('NEW-%d', ROWID), 'fresh row ' || ROWID"
                 " FROM message WHERE ROWID % 8 = 1;");
  Engine engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  Engine::Table* table = engine.GetTable("message");
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  const auto expected = SqliteRows(path, "message");
  const auto live = EngineLiveRows(engine, table, 6);
  ASSERT_EQ(live.size(), expected.size());
  for (size_t r = 0; r < live.size(); ++r) {
    ASSERT_TRUE(live[r].values == expected[r].values) << r;
  }
  // No deleted candidate sits where a live cell is.
  for (const auto& entry : table->deletedRecords) {
    if (!entry.second.bGuid) {
      EXPECT_EQ(table->existedRecords.count(entry.first), 0u);
    }
  }
  EXPECT_GT(table->GetDeletedCount(), 0);
}

TEST(CarveWholeTable, CapOnCandidatesLeavesTheCostlyOperationsOut) {
  // Many deleted rows: once a table has 4096 candidates, later pages get
  // only the first six operations, but the chain and in-page operations
  // keep finding rows, each of them once.
  TempDir dir;
  const std::string path = dir / "many.db";
  Exec(path, MessageTable(30000) + "DELETE FROM message WHERE ROWID % 2 = 0;");
  Engine engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  Engine::Table* table = engine.GetTable("message");
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  EXPECT_LE(table->GetDeletedCount(), 15000);
  std::set<std::string> texts;
  for (const Row& row : EngineDeletedRows(engine, table)) {
    if (row.values.size() > 2) texts.insert(row.values[2].bytes);
  }
  EXPECT_GT(texts.size(), 14500u);
  EXPECT_EQ(texts.size(), size_t(table->GetDeletedCount()));
  // Rows freed on the last pages of the table are still found.
  bool late = false;
  for (const std::string& text : texts) late = late || text.rfind("message number 2999", 0) == 0;
  EXPECT_TRUE(late);
}

}  // namespace
