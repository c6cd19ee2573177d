// Writing a category database the way the phone leaves it: the real schema,
// rows inserted, some of them deleted again through SQLite with secure_delete
// off so that their bytes stay in the free space of the pages, and the
// finished file read back as bytes for a FileEntry.
#ifndef VELMORIA_TOOLS_MKBACKUP_CATEGORIES_CATEGORYDB_H
#define VELMORIA_TOOLS_MKBACKUP_CATEGORIES_CATEGORYDB_H

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace mkbackup {

// One bound parameter: NULL, integer, real, text or blob.
struct SqlValue {
  enum class Kind { kNull, kInteger, kReal, kText, kBlob };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;

  static SqlValue Null() { return {}; }
  static SqlValue Int(int64_t v) { SqlValue s; s.kind = Kind::kInteger; s.integer = v; return s; }
  static SqlValue Real(double v) { SqlValue s; s.kind = Kind::kReal; s.real = v; return s; }
  static SqlValue Text(std::string v) { SqlValue s; s.kind = Kind::kText; s.bytes = std::move(v); return s; }
  static SqlValue Blob(std::string v) { SqlValue s; s.kind = Kind::kBlob; s.bytes = std::move(v); return s; }
};

class CategoryDb {
 public:
  // A fresh database in a temporary file.  The trigger functions that only
  // exist on the device are registered as no-ops.
  CategoryDb();
  ~CategoryDb();
  CategoryDb(const CategoryDb&) = delete;
  CategoryDb& operator=(const CategoryDb&) = delete;

  bool ok() const { return db_ != nullptr && error_.empty(); }
  const std::string& error() const { return error_; }

  // Runs SQL text (several statements).  Sticky: after a failure every call
  // does nothing and error() tells the first failure.
  bool Exec(const std::string& sql);
  // One statement with bound parameters.
  bool Run(const std::string& sql, const std::vector<SqlValue>& params);
  int64_t LastRowId() const;

  // Closes the database and returns its bytes ("" on failure).
  std::string Finish(std::string* error);

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
  std::string error_;
};

// A version 4 style GUID text from a seed ("8-4-4-4-12" upper-case hex).
std::string GuidFromSeed(uint64_t seed);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_CATEGORIES_CATEGORYDB_H
