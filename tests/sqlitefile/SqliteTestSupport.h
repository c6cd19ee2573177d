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
// Number of columns SQLite reports for the table.
int SqliteColumnCount(const std::string& path, const std::string& table);

// One decoded field as a Value; texts of UTF-16 databases become UTF-8.
Value FromField(const SqliteFileAnalyze::FieldValue& field, uint32_t textEncoding);
// The live rows the engine decodes, ordered by rowid.  Fields past those
// decoded are NULL up to columnCount.
std::vector<Row> EngineLiveRows(SqliteFileAnalyze& engine, SqliteFileAnalyze::Table* table, int columnCount);
// Every deleted candidate, decoded (failed decodes are skipped).
std::vector<Row> EngineDeletedRows(SqliteFileAnalyze& engine, SqliteFileAnalyze::Table* table);

// SQLite's answer as the engine gives it: an INTEGER PRIMARY KEY column is
// stored as NULL, and the engine stands the rowid in for a first column that
// is NULL or empty.
std::vector<Row> AsEngineSees(std::vector<Row> rows);

std::string Utf16ToUtf8(const std::string& bytes, bool bigEndian);
std::string Hex(const std::string& bytes);

}  // namespace enginetest

#endif  // VELMORIA_TESTS_SQLITEFILE_SQLITETESTSUPPORT_H
