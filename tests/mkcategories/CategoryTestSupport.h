// Helpers of the category writer tests: a written database opened with
// SQLite from a temporary file, the reference schemas of real devices, and
// byte searches in a database file.
#ifndef VELMORIA_TESTS_MKCATEGORIES_CATEGORYTESTSUPPORT_H
#define VELMORIA_TESTS_MKCATEGORIES_CATEGORYTESTSUPPORT_H

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"

// A database file's bytes written to a temporary folder and opened.
class OpenedDb {
 public:
  explicit OpenedDb(const std::string& bytes);
  ~OpenedDb();
  OpenedDb(const OpenedDb&) = delete;
  OpenedDb& operator=(const OpenedDb&) = delete;

  bool ok() const { return db_ != nullptr; }
  sqlite3* db() { return db_; }
  // Every row of sql as texts (NULL as "<null>").
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  // First column of the first row as an integer (-999 when there is none).
  int64_t Integer(const std::string& sql);
  double Real(const std::string& sql);
  std::string Text(const std::string& sql);

 private:
  TempDir dir_;
  sqlite3* db_ = nullptr;
};

// Column names of table in order (PRAGMA table_info).
std::vector<std::string> ColumnNames(sqlite3* db, const std::string& table);

// An in-memory database created from the reference .schema file of a real
// device (tests/data/ios-schemas/<file>); null when the file is missing.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;
SqlitePtr ReferenceSchemaDb(const std::string& file);
std::string ReferencePath(const std::string& relative);  // "" when absent

// How often needle occurs in haystack.
size_t CountOccurrences(const std::string& haystack, const std::string& needle);

// Seconds between 1970 and 2001.
constexpr int64_t kAppleEpoch = 978307200;

#endif  // VELMORIA_TESTS_MKCATEGORIES_CATEGORYTESTSUPPORT_H
