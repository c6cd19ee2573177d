// The page pool: the same deleted records and the same candidate verdicts,
// in the same order, at every carving thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/SqliteTestSupport.h"
#include "support/TempDir.h"

using namespace enginetest;
using Engine = SqliteFileAnalyze;

namespace {

// A table that spans a few hundred pages, a fifth of its rows deleted, some
// rows inserted after the deletions and a few long enough to overflow.  With
// a log, the deletions and later rows are in the log, not yet checkpointed.
void Build(const std::string& path, bool withLog = false) {
  std::mt19937 random(11);
  std::string sql = "PRAGMA page_size=4096; PRAGMA secure_delete=OFF;"
      "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT UNIQUE NOT NULL, text TEXT, date INTEGER);";
  auto insert = [&](int i) {
    std::string text = "message " + std::to_string(i) + ":";
    const size_t length = random() % 50 == 0 ? 5000 : 10 + random() % 200;
    while (text.size() < length) text += " word" + std::to_string(random() % 1000);
    sql += "INSERT INTO message (guid, text, date) VALUES ('g-" + std::to_string(i) + "-" +
           std::to_string(random()) + "', '" + text + "', " + std::to_string(599079037641931008LL + i) + ");";
  };
  std::vector<std::string> transactions;
  auto commit = [&]() {
    transactions.push_back(sql);
    sql.clear();
  };
  for (int i = 1; i <= 6000; ++i) insert(i);
  commit();
  for (int i = 1; i <= 6000; ++i) {
    if (random() % 5 == 0) sql += "DELETE FROM message WHERE ROWID = " + std::to_string(i) + ";";
  }
  commit();
  for (int i = 6001; i <= 6300; ++i) insert(i);
  commit();
  if (withLog) {
    MakeWalDatabase(path, transactions[0], {transactions.begin() + 1, transactions.end()});
    return;
  }
  std::string all;
  for (const std::string& t : transactions) all += "BEGIN;" + t + "COMMIT;";
  Exec(path, all);
}

struct Outcome {
  std::vector<std::tuple<uint32_t, int32_t, int32_t, int, int>> candidates;  // page, offset, length, source, verdict
  std::vector<std::string> deleted;                                          // rowid and values
  int live = 0;
  int64_t olderImages = 0;  // page images the log replaced or superseded
  std::vector<std::string> formatted;  // the live, then the deleted records as decoded on the pool
};

Outcome Analyse(const std::string& path, int threads) {
  Outcome out;
  Engine engine;
  engine.SetCarvingThreads(threads);
  engine.SetKeepCandidates(true);
  EXPECT_GE(engine.AnalyzeFile(path.c_str()), 1);
  Engine::Table* table = engine.GetTable("message");
  if (!table) {
    ADD_FAILURE() << "no table";
    return out;
  }
  EXPECT_EQ(engine.AnalyzeTable(table, false, false), 0);
  for (const auto& c : table->candidates) {
    out.candidates.emplace_back(c.record.pageNo, c.record.offset, c.record.length, int(c.record.source),
                                int(c.verdict));
  }
  for (const Row& row : EngineDeletedRows(engine, table)) {
    std::string text = std::to_string(row.rowId);
    for (const Value& v : row.values) text += "|" + v.Describe();
    out.deleted.push_back(text);
  }
  out.live = table->GetExistedCount();
  out.olderImages = engine.GetOlderVersionCount();
  // The same records decoded on the pool, a window at a time, in order.
  for (bool live : {true, false}) {
    std::string text;
    std::vector<std::string> lines;
    int windowFirst = 0;
    engine.DecodeRecordsOnPool(
        table, live,
        [&](int first, int end) {
          windowFirst = first;
          lines.assign(size_t(end - first), std::string());
        },
        [&](int index, const Engine::Record& record, int result, const std::vector<Engine::FieldValue>& fields,
            int64_t rowId) {
          std::string& line = lines[size_t(index - windowFirst)];
          line = std::to_string(index) + " " + std::to_string(record.pageNo) + ":" + std::to_string(record.offset) +
                 " " + std::to_string(result) + " " + std::to_string(rowId) + " " + std::to_string(fields.size());
          for (const auto& field : fields) {
            // Texts by their hash: carved texts may hold line ends.
            if (field.fieldType == Engine::kFieldText && field.pData)
              line += " " + std::to_string(std::hash<std::string>()(
                                std::string(reinterpret_cast<const char*>(field.pData), field.width)));
          }
          line += "\n";
        },
        [&](int, int) {
          for (const std::string& line : lines) text += line;
        });
    out.formatted.push_back(text);
  }
  return out;
}

TEST(CarvingPool, SameRecordsAtEveryThreadCount) {
  for (bool withLog : {false, true}) {
  SCOPED_TRACE(withLog ? "with a log" : "without a log");
  TempDir dir;
  const std::string path = dir / "sms.db";
  Build(path, withLog);
  const Outcome one = Analyse(path, 1);
  ASSERT_GT(one.deleted.size(), 500u);
  EXPECT_EQ(one.olderImages > 100, withLog);
  ASSERT_GT(one.candidates.size(), one.deleted.size());
  ASSERT_EQ(one.formatted.size(), 2u);
  EXPECT_EQ(std::count(one.formatted[0].begin(), one.formatted[0].end(), '\n'), one.live);
  EXPECT_EQ(size_t(std::count(one.formatted[1].begin(), one.formatted[1].end(), '\n')), one.deleted.size());
  for (int threads : {2, 3, 8}) {
    const Outcome many = Analyse(path, threads);
    EXPECT_EQ(many.live, one.live) << threads << " threads";
    EXPECT_EQ(many.candidates, one.candidates) << threads << " threads";
    EXPECT_EQ(many.deleted, one.deleted) << threads << " threads";
    EXPECT_EQ(many.formatted, one.formatted) << threads << " threads";
  }
  }
}

}  // namespace
