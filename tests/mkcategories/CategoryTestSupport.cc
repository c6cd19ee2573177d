#include "CategoryTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

OpenedDb::OpenedDb(const std::string& bytes) {
  std::string path = dir_ / "db.sqlite";
  if (!WriteFile(path, bytes)) return;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

OpenedDb::~OpenedDb() {
  if (db_) sqlite3_close(db_);
}

std::vector<std::vector<std::string>> OpenedDb::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* stmt = nullptr;
  if (!db_ || sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (db_ ? sqlite3_errmsg(db_) : "not open");
    return rows;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.push_back("<null>");
      } else {
        const void* p = sqlite3_column_blob(stmt, i);
        row.emplace_back(static_cast<const char*>(p), size_t(sqlite3_column_bytes(stmt, i)));
      }
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  return rows;
}

int64_t OpenedDb::Integer(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  int64_t value = -999;
  if (db_ && sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_int64(stmt, 0);
  else
    ADD_FAILURE() << "no row: " << sql;
  sqlite3_finalize(stmt);
  return value;
}

double OpenedDb::Real(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  double value = -999;
  if (db_ && sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_double(stmt, 0);
  else
    ADD_FAILURE() << "no row: " << sql;
  sqlite3_finalize(stmt);
  return value;
}

std::string OpenedDb::Text(const std::string& sql) {
  auto rows = Rows(sql);
  if (rows.empty() || rows[0].empty()) {
    ADD_FAILURE() << "no row: " << sql;
    return {};
  }
  return rows[0][0];
}

std::vector<std::string> ColumnNames(sqlite3* db, const std::string& table) {
  std::vector<std::string> names;
  sqlite3_stmt* stmt = nullptr;
  std::string sql = "PRAGMA table_info('" + table + "')";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return names;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  sqlite3_finalize(stmt);
  return names;
}

std::string ReferencePath(const std::string& relative) {
  std::string path = std::string(VELMORIA_REFERENCE_DIR) + "/" + relative;
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? path : std::string();
}

SqlitePtr ReferenceSchemaDb(const std::string& file) {
  std::string path = ReferencePath("ios-schemas/" + file);
  if (path.empty()) return nullptr;
  std::ifstream in(path);
  std::string line, script;
  while (std::getline(in, line)) {
    // SQLite makes its own internal tables; the device's full-text tokenizer
    // does not exist here (the shadow tables are ordinary statements).
    if (line.rfind("CREATE TABLE sqlite_", 0) == 0 || line.rfind("CREATE VIRTUAL TABLE", 0) == 0) continue;
    script += line + "\n";
  }
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  SqlitePtr owned(db);
  char* message = nullptr;
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ADD_FAILURE() << file << ": " << (message ? message : "?");
    sqlite3_free(message);
    return nullptr;
  }
  return owned;
}

size_t CountOccurrences(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++count;
  return count;
}
