#include "CategoryDb.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace mkbackup {

namespace {

void NoOp(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }

void GuidFunction(sqlite3_context* context, int, sqlite3_value**) {
  static uint64_t counter = 0x5eed;
  std::string guid = GuidFromSeed(++counter);
  sqlite3_result_text(context, guid.c_str(), int(guid.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::string GuidFromSeed(uint64_t seed) {
  // splitmix64 keeps the texts reproducible.
  auto next = [&seed]() {
    uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  uint64_t a = next(), b = next();
  char text[40];
  snprintf(text, sizeof(text), "%08X-%04X-4%03X-%04X-%012llX", unsigned(a >> 32), unsigned((a >> 16) & 0xFFFF),
           unsigned(a & 0xFFF), unsigned(0x8000 | ((b >> 48) & 0x3FFF)),
           static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

CategoryDb::CategoryDb() {
  char pattern[] = "/tmp/mkbackup-db-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0) {
    error_ = "cannot create a temporary database";
    return;
  }
  close(fd);
  path_ = pattern;
  if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) {
    error_ = "cannot open the temporary database";
    return;
  }
  for (const char* name : {"delete_attachment_path", "before_delete_attachment_path", "ab_update_value_from_trigger",
                           "verify_chat", "delete_chat_background_path"}) {
    for (int args = 0; args <= 4; ++args) {
      sqlite3_create_function(db_, name, args, SQLITE_UTF8, nullptr, NoOp, nullptr, nullptr);
    }
  }
  sqlite3_create_function(db_, "ab_generate_guid", 0, SQLITE_UTF8, nullptr, GuidFunction, nullptr, nullptr);
  // Deleted rows keep their bytes, as on the device.
  Exec("PRAGMA secure_delete=OFF; PRAGMA journal_mode=DELETE;");
}

CategoryDb::~CategoryDb() {
  if (db_) sqlite3_close(db_);
  if (!path_.empty()) unlink(path_.c_str());
}

bool CategoryDb::Exec(const std::string& sql) {
  if (!ok()) return false;
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error_ = std::string(message ? message : "sql failed") + " in: " + sql.substr(0, 120);
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool CategoryDb::Run(const std::string& sql, const std::vector<SqlValue>& params) {
  if (!ok()) return false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    error_ = std::string(sqlite3_errmsg(db_)) + " in: " + sql.substr(0, 120);
    return false;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const SqlValue& v = params[i];
    const int at = int(i + 1);
    switch (v.kind) {
      case SqlValue::Kind::kNull: sqlite3_bind_null(stmt, at); break;
      case SqlValue::Kind::kInteger: sqlite3_bind_int64(stmt, at, v.integer); break;
      case SqlValue::Kind::kReal: sqlite3_bind_double(stmt, at, v.real); break;
      case SqlValue::Kind::kText: sqlite3_bind_text(stmt, at, v.bytes.data(), int(v.bytes.size()), SQLITE_TRANSIENT); break;
      case SqlValue::Kind::kBlob: sqlite3_bind_blob(stmt, at, v.bytes.data(), int(v.bytes.size()), SQLITE_TRANSIENT); break;
    }
  }
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    error_ = std::string(sqlite3_errmsg(db_)) + " in: " + sql.substr(0, 120);
    return false;
  }
  return true;
}

int64_t CategoryDb::LastRowId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

std::string CategoryDb::Finish(std::string* error) {
  if (!ok()) {
    if (error) *error = error_.empty() ? "database not open" : error_;
    return std::string();
  }
  sqlite3_close(db_);
  db_ = nullptr;
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string out = bytes.str();
  if (out.empty() && error) *error = "empty database file";
  return out;
}

}  // namespace mkbackup
