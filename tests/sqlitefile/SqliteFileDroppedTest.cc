// Dropped tables: their freed pages hold their rows, their freed schema row
// their name, root page and columns.  Each case drops tables SQLite wrote
// and checks which rows come back under which dropped table.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/SqliteTestSupport.h"
#include "support/TempDir.h"

using namespace enginetest;
using Engine = SqliteFileAnalyze;

namespace {

// Rows of a table of six columns, texts telling which table and row.
std::string Rows(const std::string& table, int count) {
  std::string sql = "BEGIN;";
  for (int i = 1; i <= count; ++i) {
    sql += "INSERT INTO " + table + " VALUES (" + std::to_string(i) + ", '" + table + " row " + std::to_string(i) +
           "', 'note number " + std::to_string(i * 7) + " of the " + table + " list', " + std::to_string(600000000 + i) +
           ", " + std::to_string(i % 3) + ", " + std::to_string(i * 0.25) + ");";
  }
  return sql + "COMMIT;";
}

const char kColumns[] = " (id INTEGER PRIMARY KEY, title TEXT NOT NULL, note TEXT, created INTEGER, flags INTEGER, "
                        "score REAL);";

// The dropped tables' names and, for each, the texts of the rows it yields.
std::map<std::string, std::set<std::string>> DroppedRows(Engine& engine) {
  std::map<std::string, std::set<std::string>> out;
  const int count = engine.FindDroppedTables();
  for (int t = 0; t < count; ++t) {
    Engine::Table* table = engine.GetDroppedTable(t);
    EXPECT_EQ(engine.AnalyzeDroppedTable(table), 0);
    EXPECT_EQ(table->GetExistedCount(), 0);
    std::set<std::string>& texts = out[table->tableName + "/" + std::to_string(table->colCount)];
    for (const Row& row : EngineDeletedRows(engine, table)) {
      if (row.values.size() > 1) texts.insert(row.values[1].bytes);
    }
  }
  return out;
}

TEST(DroppedTables, RowsComeBackUnderTheTableTheyWereIn) {
  struct Case {
    const char* name;
    std::string sql;
    bool eraseOldSchemaRow;  // as if the freed schema row were written over
    std::map<std::string, int> expected;  // dropped table -> rows it had
  };
  const Case kCases[] = {
      {"one dropped table beside a live one",
       "PRAGMA secure_delete=OFF; CREATE TABLE keep (k TEXT, v INTEGER); INSERT INTO keep VALUES ('x', 1);"
       "CREATE TABLE visits" + std::string(kColumns) + Rows("visits", 300) + "DROP TABLE visits;",
       false, {{"visits/6", 300}}},
      {"two of the same columns, told apart by their root pages",
       "PRAGMA secure_delete=OFF; CREATE TABLE keep (k TEXT, v INTEGER); INSERT INTO keep VALUES ('x', 1);"
       "CREATE TABLE alpha" + std::string(kColumns) + "CREATE TABLE beta" + kColumns + Rows("alpha", 150) +
           Rows("beta", 150) + "DROP TABLE alpha; DROP TABLE beta;",
       false, {{"alpha/6", 150}, {"beta/6", 150}}},
      {"every table dropped, the old schema row gone",
       "PRAGMA secure_delete=OFF; CREATE TABLE visits" + std::string(kColumns) + Rows("visits", 300) +
           "DROP TABLE visits;",
       true, {{"dropped-table-1/6", 300}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "db.sqlite";
    Exec(path, c.sql);
    if (c.eraseOldSchemaRow) {
      std::string bytes = ReadFile(path);
      const size_t at = bytes.find("CREATE TABLE visits");
      ASSERT_NE(at, std::string::npos);
      ASSERT_LT(at, 4096u);
      bytes.replace(at - 24, 24 + 20, 44, '\0');
      ASSERT_TRUE(WriteFile(path, bytes));
    }
    Engine engine;
    const int tables = engine.AnalyzeFile(path.c_str());
    ASSERT_TRUE(tables >= 1 || tables == Engine::kSchemaUnreadable);
    const auto found = DroppedRows(engine);
    std::set<std::string> names;
    for (const auto& entry : found) names.insert(entry.first);
    std::set<std::string> expectedNames;
    for (const auto& entry : c.expected) expectedNames.insert(entry.first);
    EXPECT_EQ(names, expectedNames);
    for (const auto& entry : c.expected) {
      const std::string table = entry.first.substr(0, entry.first.find('/'));
      const std::string prefix = c.eraseOldSchemaRow ? "visits" : table;
      const std::set<std::string>& texts = found.count(entry.first) ? found.at(entry.first) : std::set<std::string>();
      int own = 0;
      for (const std::string& text : texts) {
        // Only its own rows: each text names the table it was written to.
        EXPECT_EQ(text.rfind(prefix + " row ", 0), 0u) << entry.first << ": " << text;
        own += text.rfind(prefix + " row ", 0) == 0;
      }
      printf("%s: %s yields %d of its %d rows\n", c.name, entry.first.c_str(), own, entry.second);
      EXPECT_GE(own, entry.second * 9 / 10) << entry.first;
    }
    // The live table's deleted records are none of the dropped rows.
    if (Engine::Table* keep = engine.GetTable("keep")) {
      ASSERT_EQ(engine.AnalyzeTable(keep, false, false), 0);
      EXPECT_EQ(keep->GetDeletedCount(), 0);
    }
  }
}

}  // namespace
