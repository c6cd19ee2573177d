#include "analyzers/SqlQuery.h"

#include <cstdio>

#include "runtime/StdAfx.h"
#include "sqlitefile/OpenSqlite.h"

int ForEachRow(const std::string& path, const char* sql, const std::function<bool(sqlite3_stmt*)>& row) {
  void* handle = nullptr;
  std::string file = path;
  int rc = Wrapper_OpenSqlite(file, &handle);
  sqlite3* db = static_cast<sqlite3*>(handle);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a connection even when the open fails, and it still has to be closed.
    if (db) sqlite3_close(db);
    return rc;
  }
  sqlite3_stmt* statement = nullptr;
  rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    printf("exec %s failed with %s\n", sql, sqlite3_errmsg(db));
    sqlite3_close(db);
    return rc;
  }
  while (sqlite3_step(statement) == SQLITE_ROW && row(statement)) {
  }
  sqlite3_finalize(statement);
  return sqlite3_close(db);
}

int LoadIdTextMap(const std::string& path, const char* sql, std::map<int32_t, std::string>& out) {
  return ForEachRow(path, sql, [&out](sqlite3_stmt* statement) {
    const unsigned char* text = sqlite3_column_text(statement, 1);
    if (!text) return true;
    // Asked for after the text, so the count is that of the UTF-8 form just fetched.
    int bytes = sqlite3_column_bytes(statement, 1);
    out[int32_t(sqlite3_column_int64(statement, 0))] = std::string(reinterpret_cast<const char*>(text), size_t(bytes));
    return true;
  });
}
