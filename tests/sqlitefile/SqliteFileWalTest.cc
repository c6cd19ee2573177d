// Databases with their write-ahead log: the engine reads the rows SQLite
// would see (SQLite on a copy is the oracle), finds rows that only older page
// images hold, names the frame they came from, and changes no file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "runtime/StdAfx.h"
#include "sqlitefile/OpenSqlite.h"
#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/SqliteFileWal.h"
#include "sqlitefile/SqliteTestSupport.h"
#include "support/TempDir.h"

using namespace enginetest;
using Engine = SqliteFileAnalyze;

namespace {

const char kSetup[] =
    "CREATE TABLE contact (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT, phone TEXT, created INTEGER);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
    "INSERT INTO contact SELECT i, 'person ' || i, 'note of person number ' || i || ' in the book', "
    "'+44 7700 9' || (10000 + i), 600000000 + 3600 * i FROM n;";

// Rows 5 to 9 are deleted in the log (their cells stay in the file's page
// images); rows 61 to 64 are added by one transaction and 61 and 62 deleted
// by the next (only a superseded frame holds them); row 20 is changed.
const std::vector<std::string> kTransactions = {
    "DELETE FROM contact WHERE id BETWEEN 5 AND 9;",
    "INSERT INTO contact VALUES (61, 'late one', 'added after the checkpoint', '+44 7700 900061', 700000000);"
    "INSERT INTO contact VALUES (62, 'late two', 'added after it too', '+44 7700 900062', 700000100);"
    "INSERT INTO contact VALUES (63, 'late three', 'still there', '+44 7700 900063', 700000200);"
    "INSERT INTO contact VALUES (64, 'late four', 'still there as well', '+44 7700 900064', 700000300);",
    "DELETE FROM contact WHERE id IN (61, 62); UPDATE contact SET note = 'changed note' WHERE id = 20;",
};

void ExpectLiveRowsAsSqlite(const std::string& path, const std::string& folder) {
  Engine engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  Engine::Table* table = engine.GetTable("contact");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  const auto expected = SqliteRowsWithLog(path, folder, "contact");
  const auto actual = EngineLiveRows(engine, table, 5);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t r = 0; r < expected.size(); ++r) {
    EXPECT_EQ(actual[r].rowId, expected[r].rowId);
    ASSERT_EQ(actual[r].values.size(), expected[r].values.size());
    for (size_t c = 0; c < expected[r].values.size(); ++c) {
      EXPECT_EQ(actual[r].values[c], expected[r].values[c]) << "rowid " << expected[r].rowId << " column " << c;
    }
  }
}

std::string Bytes(const std::string& path) { return ReadFile(path); }

uint32_t Get32(const std::string& bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
         uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

TEST(WalDatabase, LiveRowsAreWhatSqliteSeesAndOlderImagesGiveDeletedRows) {
  TempDir dir;
  const std::string path = dir / "AddressBook.sqlitedb";
  MakeWalDatabase(path, kSetup, kTransactions);
  ASSERT_GT(GetFileSizeWithPath((path + "-wal").c_str()), 32);
  const std::string databaseBefore = Bytes(path), logBefore = Bytes(path + "-wal");

  ExpectLiveRowsAsSqlite(path, dir.path());

  Engine engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  EXPECT_TRUE(engine.HasWal());
  EXPECT_GT(engine.GetOlderVersionCount(), 0);
  Engine::Table* table = engine.GetTable("contact");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);

  std::set<int64_t> deletedIds;
  std::set<int64_t> fromFrames;  // rows found only in an image in the log
  for (int i = 0; i < table->GetDeletedCount(); ++i) {
    std::vector<Engine::FieldValue> fields;
    int64_t rowId = 0;
    ASSERT_EQ(engine.GetRecord(table, i, fields, false, &rowId), 0);
    const Engine::Record* record = engine.FoundRecord(table, i, false);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(fields.size(), 5u);
    const Value name = FromField(fields[1], 1);
    // Ids come from the texts, which say which row a record is.
    int64_t id = 0;
    if (sscanf(name.bytes.c_str(), "person %lld", reinterpret_cast<long long*>(&id)) != 1) {
      id = name.bytes == "late one" ? 61 : name.bytes == "late two" ? 62 : -1;
    }
    EXPECT_TRUE(deletedIds.insert(id).second) << "reported twice: " << name.bytes;
    const uint32_t page = engine.GetDatabasePage(record->pageNo);
    EXPECT_TRUE(page >= 2 && page <= engine.GetPageCount()) << name.bytes;
    if (engine.GetWalFrame(record->pageNo) != 0) fromFrames.insert(id);
  }
  // The deleted rows, each once; not the changed row's old version, no live
  // row.
  EXPECT_EQ(deletedIds, (std::set<int64_t>{5, 6, 7, 8, 9, 61, 62}));
  EXPECT_TRUE(fromFrames.count(61) && fromFrames.count(62));

  // Nothing was written beside the database, nothing changed.
  EXPECT_EQ(Bytes(path), databaseBefore);
  EXPECT_EQ(Bytes(path + "-wal"), logBefore);
  EXPECT_FALSE(FileExists(path + "-shm"));
}

// Logs as readers find them after a crash, a reuse or damage: the engine's
// live rows are SQLite's in every case.
TEST(WalDatabase, DamagedAndForeignLogsAreReadAsSqliteReadsThem) {
  struct Case {
    const char* name;
    std::function<void(std::string& log)> change;
    size_t rows;  // SQLite's count: which transactions it reads
  };
  const Case kCases[] = {
      {"intact", [](std::string&) {}, 57},
      {"last frame's image damaged", [](std::string& log) { log[log.size() - 100] ^= 0x40; }, 59},
      {"log cut inside its last frame", [](std::string& log) { log.resize(log.size() - 1000); }, 59},
      {"first frame's salt changed", [](std::string& log) { log[32 + 8] ^= 1; }, 60},
      {"header checksum broken", [](std::string& log) { log[24] ^= 1; }, 60},
      {"header only", [](std::string& log) { log.resize(32); }, 60},
      {"not a log", [](std::string& log) { log.assign(4096, 'x'); }, 60},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "db.sqlite";
    MakeWalDatabase(path, kSetup, kTransactions);
    std::string log = Bytes(path + "-wal");
    c.change(log);
    ASSERT_TRUE(WriteFile(path + "-wal", log));
    EXPECT_EQ(SqliteRowsWithLog(path, dir.path(), "contact").size(), c.rows);
    ExpectLiveRowsAsSqlite(path, dir.path());
  }
}

// Writes the checksums of a log again after its frames were changed, so
// that readers take the changed frames as written.
void ResealLog(std::string& log) {
  auto get = [&](size_t at) { return Get32(log, at); };
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) log[at + size_t(i)] = char(v >> (24 - 8 * i));
  };
  const bool bigEndian = get(0) == 0x377F0683;
  uint32_t s1 = 0, s2 = 0;
  auto sum = [&](size_t at, size_t size) {
    for (size_t i = at; i + 8 <= at + size; i += 8) {
      uint32_t w0 = get(i), w1 = get(i + 4);
      if (!bigEndian) {
        w0 = __builtin_bswap32(w0);
        w1 = __builtin_bswap32(w1);
      }
      s1 += w0 + s2;
      s2 += w1 + s1;
    }
  };
  sum(0, 24);
  put(24, s1);
  put(28, s2);
  const uint32_t pageSize = get(8);
  for (size_t at = 32; at + 24 + pageSize <= log.size(); at += 24 + pageSize) {
    sum(at, 8);
    sum(at + 24, pageSize);
    put(at + 16, s1);
    put(at + 20, s2);
  }
}

// A log whose last commit names a page far past the file and a database
// size of four billion pages: the engine counts only the pages the file and
// the log can hold and reads the table as before.
TEST(WalDatabase, ACommitOfAHugeSizeCountsOnlyThePagesThatExist) {
  TempDir dir;
  const std::string path = dir / "db.sqlite";
  MakeWalDatabase(path, kSetup, kTransactions);
  std::string log = Bytes(path + "-wal");
  const uint32_t pageSize = Get32(log, 8);
  const size_t frames = (log.size() - 32) / (24 + pageSize);
  const size_t last = 32 + (frames - 1) * (24 + pageSize);
  // An extra committed frame for page 0x7FFFFFF0.
  std::string extra = log.substr(last, 24 + pageSize);
  for (int i = 0; i < 4; ++i) extra[size_t(i)] = char(0x7FFFFFF0u >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) extra[4 + size_t(i)] = char(0xFFFFFFF0u >> (24 - 8 * i));
  log += extra;
  ResealLog(log);
  ASSERT_TRUE(WriteFile(path + "-wal", log));
  Engine engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  // The changed frame is part of the log: the last committed one.
  EXPECT_EQ(engine.GetWalFrame(0x7FFFFFF0u), uint32_t(frames + 1));
  const int64_t filePages = int64_t(Bytes(path).size() / pageSize);
  EXPECT_LE(engine.GetPageCount(), filePages + int64_t(frames) + 1);
  Engine::Table* table = engine.GetTable("contact");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  EXPECT_EQ(table->GetExistedCount(), 57);
}

// A log whose frames SQLite no longer reads (a checkpoint reset it and a
// shorter transaction overwrote its start) still holds the rows of its old
// frames.
TEST(WalDatabase, FramesOfAnEarlierUseOfTheLogAreSwept) {
  TempDir dir;
  const std::string path = dir / "db.sqlite";
  MakeWalDatabase(path, kSetup, kTransactions);
  const std::string oldLog = Bytes(path + "-wal");
  // The database and log after a checkpoint and one more transaction; the
  // old log's later frames stay behind the new ones.
  TempDir later;
  const std::string next = later / "db.sqlite";
  MakeWalDatabase(next, std::string(kSetup) + "DELETE FROM contact WHERE id BETWEEN 5 AND 9;",
                  {"UPDATE contact SET note = 'x' WHERE id = 1;"});
  std::string log = Bytes(next + "-wal");
  ASSERT_LT(log.size(), oldLog.size());
  log += oldLog.substr(log.size());
  ASSERT_TRUE(WriteFile(next + "-wal", log));

  Engine engine;
  ASSERT_GE(engine.AnalyzeFile(next.c_str()), 1);
  Engine::Table* table = engine.GetTable("contact");
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  bool found = false;
  for (const Row& row : EngineDeletedRows(engine, table)) {
    found = found || (row.values.size() == 5 && row.values[1].bytes == "late one");
  }
  EXPECT_TRUE(found);
  ExpectLiveRowsAsSqlite(next, later.path());
}

// An empty database file with a log: SQLite takes the log for one left by
// an earlier database of that name and reads no table; so does the engine.
TEST(WalDatabase, AnEmptyDatabaseFileHasNoLog) {
  TempDir dir;
  const std::string path = dir / "db.sqlite";
  MakeWalDatabase(path, "", {kSetup});
  ASSERT_TRUE(WriteFile(path, ""));
  EXPECT_TRUE(SqliteRowsWithLog(path, dir.path(), "contact").empty());
  Engine engine;
  EXPECT_EQ(engine.AnalyzeFile(path.c_str()), Engine::kFileTooSmallOrUnreadable);
}

// SQL reads of a database with a log get the committed rows, from a merged
// copy in the scratch folder or from memory; the source stays as it was.
TEST(WalDatabase, SqlReadsHonourTheLogWithoutWritingBesideTheSource) {
  TempDir dir;
  const std::string source = dir / "source";
  ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
  const std::string path = source + "/3d0d7e5fb2ce288813306e4d4636395e047a3d28";
  MakeWalDatabase(path, kSetup, kTransactions);
  const std::string databaseBefore = Bytes(path), logBefore = Bytes(path + "-wal");
  const size_t expected = SqliteRowsWithLog(path, dir.path(), "contact").size();
  ASSERT_EQ(expected, 57u);

  auto count = [](std::string file) {
    void* handle = nullptr;
    EXPECT_EQ(Wrapper_OpenSqlite(file, &handle), SQLITE_OK);
    sqlite3* db = static_cast<sqlite3*>(handle);
    sqlite3_stmt* statement = nullptr;
    int rows = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM contact", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  };
  // The log beside it, no scratch folder: read from memory.
  EXPECT_EQ(count(path), int(expected));

  // The log stored under another name, as a backup keeps it.
  const std::string stored = source + "/aa40a1b1b9ffc4e1bd1a8dd0c8a6d0b1b8e0d5c1";
  ASSERT_EQ(rename((path + "-wal").c_str(), stored.c_str()), 0);
  const std::string scratch = dir / "out/wal";
  sqlitefile::RegisterWalCompanion(path, stored, scratch);
  EXPECT_EQ(sqlitefile::WalCompanionOf(path), stored);
  EXPECT_EQ(count(path), int(expected));
  EXPECT_EQ(count(path), int(expected));
  EXPECT_EQ(ListFiles(scratch).size(), 1u);  // one merged copy, made once
  Engine engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  EXPECT_TRUE(engine.HasWal());

  sqlitefile::ForgetWalCompanions(scratch);
  EXPECT_TRUE(ListFiles(scratch).empty());
  EXPECT_EQ(sqlitefile::WalCompanionOf(path), "");

  EXPECT_EQ(Bytes(path), databaseBefore);
  EXPECT_EQ(Bytes(stored), logBefore);
  EXPECT_EQ(ListFiles(source).size(), 2u);  // no -shm, no journal
}

// The frame numbers the engine names are the log's.
TEST(WalDatabase, FrameNumbersAreTheLogs) {
  TempDir dir;
  const std::string path = dir / "db.sqlite";
  MakeWalDatabase(path, kSetup, kTransactions);
  const std::string log = Bytes(path + "-wal");
  const uint32_t pageSize = Get32(log, 8);
  const size_t frames = (log.size() - 32) / (24 + pageSize);
  Engine engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  // The newest image of each page is the last frame that holds it (all
  // frames are committed here).
  std::map<uint32_t, uint32_t> newest;
  for (size_t k = 0; k < frames; ++k) newest[Get32(log, 32 + k * (24 + pageSize))] = uint32_t(k + 1);
  for (const auto& entry : newest) EXPECT_EQ(engine.GetWalFrame(entry.first), entry.second);
  // Every other frame and the file's images of the pages in the log are
  // older images.
  const uint32_t filePages = uint32_t(Bytes(path).size() / pageSize);
  size_t replaced = 0;
  for (const auto& entry : newest) replaced += entry.first <= filePages;
  EXPECT_EQ(engine.GetOlderVersionCount(), int64_t(frames - newest.size() + replaced));
  for (int64_t i = 0; i < engine.GetOlderVersionCount(); ++i) {
    const uint32_t page = Engine::kOlderVersionBase + uint32_t(i);
    const uint32_t frame = engine.GetWalFrame(page);
    if (frame != 0) {
      EXPECT_EQ(Get32(log, 32 + (frame - 1) * (24 + pageSize)), engine.GetDatabasePage(page));
      EXPECT_NE(newest[engine.GetDatabasePage(page)], frame);
    }
  }
}

// A page the log rewrote thousands of times: the rows its images hold byte
// for byte are found once each, and they are the records found when every
// candidate is kept and judged (where no copy is dropped).  Rowids of
// three bytes: a freed cell loses its rowid to the freeblock header.  Rows
// 1000030 and 1000031 share a long note, phone and date, and 1000031 is
// deleted before the checkpoint: its freed cell, the same in every image,
// has a long value that thousands of survivors share, which says nothing of
// which row it was.
TEST(WalDatabase, ARowInThousandsOfImagesIsFoundOnce) {
  TempDir dir;
  const std::string path = dir / "sms.db";
  const char* setup =
      "PRAGMA secure_delete=OFF;"
      "CREATE TABLE contact (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT, phone TEXT, created INTEGER);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
      "INSERT INTO contact SELECT 1000000 + i, 'person ' || i, 'note of person number ' || i || ' in the book', "
      "'+44 7700 9' || (10000 + i), 600000000 + 3600 * i FROM n;"
      "UPDATE contact SET note = 'one note long enough to be told apart, kept by two rows',"
      " phone = '+44 7700 900030', created = 600108000 WHERE id IN (1000030, 1000031);"
      "DELETE FROM contact WHERE id IN (1000005, 1000006, 1000007, 1000031);";
  std::vector<std::string> transactions;
  for (int i = 0; i < 4500; ++i) {
    transactions.push_back("UPDATE contact SET created = created + 1 WHERE id IN (1000001, 1000060);");
  }
  MakeWalDatabase(path, setup, transactions);

  auto deleted = [&](bool keep, std::vector<std::pair<uint32_t, int32_t>>& places) {
    Engine engine;
    EXPECT_GE(engine.AnalyzeFile(path.c_str()), 1);
    EXPECT_GT(engine.GetOlderVersionCount(), 4500);
    Engine::Table* table = engine.GetTable("contact");
    EXPECT_NE(table, nullptr);
    if (!table) return std::vector<Row>();
    engine.SetKeepCandidates(keep);
    EXPECT_EQ(engine.AnalyzeTable(table, false, false), 0);
    if (keep) {
      EXPECT_GT(table->candidates.size(), 9000u);
    }
    for (int i = 0; i < table->GetDeletedCount(); ++i) {
      const Engine::Record* record = engine.FoundRecord(table, i, false);
      if (record) places.emplace_back(record->pageNo, record->offset);
    }
    return EngineDeletedRows(engine, table);
  };
  std::vector<std::pair<uint32_t, int32_t>> places, placesKept;
  const std::vector<Row> rows = deleted(false, places);
  const std::vector<Row> kept = deleted(true, placesKept);
  ASSERT_EQ(rows.size(), kept.size());
  EXPECT_EQ(places, placesKept);
  std::set<std::pair<std::string, std::string>> found;  // name and note
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r].rowId, kept[r].rowId);
    EXPECT_EQ(rows[r].values, kept[r].values);
    ASSERT_EQ(rows[r].values.size(), 5u);
    EXPECT_TRUE(found.emplace(rows[r].values[1].bytes, rows[r].values[2].bytes).second)
        << "reported twice: " << rows[r].values[1].bytes;
  }
  for (int id : {5, 6, 7}) {
    const std::string name = "person " + std::to_string(id);
    EXPECT_TRUE(found.count({name, "note of person number " + std::to_string(id) + " in the book"})) << name;
  }
  EXPECT_TRUE(found.count({"person 31", "one note long enough to be told apart, kept by two rows"}));
}
// Rows changed again and again: each change frees the row's old cell, and
// the freed cell, its rowid overwritten, stays in the page's later images
// beside the intact old cell of earlier images.  Those are earlier versions
// of live rows; only the rows deleted before the log began are deleted
// rows, each once.
TEST(WalDatabase, FreedCopiesOfAnEarlierVersionAreNoDeletedRows) {
  TempDir dir;
  const std::string path = dir / "sms.db";
  const char* setup =
      "PRAGMA secure_delete=OFF;"
      "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, note TEXT, n INTEGER);"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 150)"
      " INSERT INTO item SELECT i, 'item ' || i, 'a note of item ' || i || ' kept in the list', 0 FROM k;"
      "DELETE FROM item WHERE id % 10 = 0;";
  std::vector<std::string> transactions;
  for (int k = 0; k < 150; ++k) {
    transactions.push_back("UPDATE item SET n = n + 1 WHERE id = " + std::to_string(k % 15 * 10 + 1) + ";");
  }
  MakeWalDatabase(path, setup, transactions);

  Engine engine;
  ASSERT_GE(engine.AnalyzeFile(path.c_str()), 1);
  Engine::Table* table = engine.GetTable("item");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
  std::multiset<std::string> names;
  for (const Row& row : EngineDeletedRows(engine, table)) {
    ASSERT_EQ(row.values.size(), 4u);
    names.insert(row.values[1].bytes);
  }
  std::multiset<std::string> expected;
  for (int id = 10; id <= 150; id += 10) expected.insert("item " + std::to_string(id));
  EXPECT_EQ(names, expected);
}

}  // namespace
