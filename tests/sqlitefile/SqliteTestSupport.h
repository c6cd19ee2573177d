// Helpers of the engine tests: databases made with the SQLite library, the
// rows SQLite itself returns, and the engine's fields in the same form.
#ifndef VELMORIA_TESTS_SQLITEFILE_SQLITETESTSUPPORT_H
#define VELMORIA_TESTS_SQLITEFILE_SQLITETESTSUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "sqlitefile/SqliteFileAnalyze.h"

namespace enginetest {

struct Value {
  enum Kind { kNull, kInteger, kReal, kText, kBlob } kind = kNull;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text (UTF-8) or blob

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }
  std::string Describe() const;
};

struct Row {
  int64_t rowId = 0;
  std::vector<Value> values;
};

// Runs SQL on a new or existing database file; fails the test on error.
void Exec(const std::string& path, const std::string& sql);
// Rows of "SELECT rowid, * FROM table" ordered by rowid.
std::vector<Row> SqliteRows(const std::string& path, const std::string& table);
// A database in WAL mode as a phone leaves it: setupSql is checkpointed into
// the database file, then each of walTransactions runs as one transaction
// with checkpoints off, and the database and its log are copied to path and
// path + "-wal" while the writing connection is still open (SQLite would
// checkpoint and remove the log when it closes).
void MakeWalDatabase(const std::string& path, const std::string& setupSql,
                     const std::vector<std::string>& walTransactions);
// What SQLite reads from a database and its log: the rows of a table from a
// copy of both made in folder (SQLite writes its -shm index beside the copy).
std::vector<Row> SqliteRowsWithLog(const std::string& path, const std::string& folder, const std::string& table);

// Number of columns SQLite reports for the table.
int SqliteColumnCount(const std::string& path, const std::string& table);

// One decoded field as a Value; texts of UTF-16 databases become UTF-8.
Value FromField(const SqliteFileAnalyze::FieldValue& field, uint32_t textEncoding);
// The live rows the engine decodes, ordered by rowid.  Fields past those
// decoded are NULL up to columnCount.
std::vector<Row> EngineLiveRows(SqliteFileAnalyze& engine, SqliteFileAnalyze::Table* table, int columnCount);
// Every deleted candidate, decoded (failed decodes are skipped).
std::vector<Row> EngineDeletedRows(SqliteFileAnalyze& engine, SqliteFileAnalyze::Table* table);


std::string Utf16ToUtf8(const std::string& bytes, bool bigEndian);
std::string Hex(const std::string& bytes);

}  // namespace enginetest

#endif  // VELMORIA_TESTS_SQLITEFILE_SQLITETESTSUPPORT_H
