// Shared pieces of the category database writers: a scratch SQLite database
// written the way the device writes its stores (WAL journal, no secure
// delete, so deleted rows leave their bytes in free space), deterministic
// identifiers and the media files that go with the rows.
#ifndef VELMORIA_TOOLS_MKBACKUP_CATEGORIES_CATEGORYDB_H
#define VELMORIA_TOOLS_MKBACKUP_CATEGORIES_CATEGORYDB_H

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "BackupSpec.h"

namespace mkbackup {

// How a database file is laid out.  Devices use 4096-byte pages and the
// write-ahead log; the log is checkpointed into the file before it is read
// back, as a backup copies a closed store.
struct DbOptions {
  int pageSize = 4096;
  bool wal = true;
  int autoVacuum = 0;  // 0 none, 2 incremental (Core Data stores)
  // Where the scratch folder of the writer is made (and removed again);
  // empty: $TMPDIR, else /tmp.
  std::string scratchParent;
};

// The options of a Core Data store: incremental auto-vacuum, which leaves
// freed pages in place until the framework asks for a vacuum.
inline DbOptions CoreDataOptions() {
  DbOptions options;
  options.autoVacuum = 2;
  return options;
}

// What one category writer produces: the database bytes and the backup
// entries to add (the database file first, then attachments and media).
struct CategoryFiles {
  std::string database;
  std::vector<FileEntry> files;
};

// A regular file entry with its times set to modified (unix seconds; 0
// leaves the builder's defaults).
FileEntry CategoryFile(const std::string& domain, const std::string& relativePath, std::string content,
                       int64_t modified = 0);

// Moves the entry of category at relativePath (any domain) to domain and
// newPath, as another iOS release keeps it.  False when there is no such
// entry.
bool PlaceCategoryFile(CategoryFiles* category, const std::string& relativePath, const std::string& domain,
                       const std::string& newPath);

// Adds the entries of category to spec->files.
void AddCategoryFiles(const CategoryFiles& category, BackupSpec* spec);

// Seconds since 2001-01-01 (the epoch of Core Data, Calendar and the
// messages store) for unix seconds.
inline int64_t AppleSeconds(int64_t unixSeconds) { return unixSeconds - kPlistEpochOffset; }

// An upper-case 8-4-4-4-12 UUID text derived from seed (SHA-1 of it), so that
// the same spec gives the same bytes on every run.
std::string UuidFromSeed(const std::string& seed);

// A PNG picture of width x height RGB pixels in a pattern derived from seed,
// compressed with zlib: what a phone stores for photos and contact images.
std::string MakePng(int width, int height, uint32_t seed);

// bytes as a gzip stream (zlib, default compression).
std::string Gzip(const std::string& bytes);

// A value bound to a statement parameter.
struct SqlValue {
  enum class Type { kNull, kInteger, kReal, kText, kBlob };
  Type type = Type::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;

  SqlValue() = default;
  SqlValue(int v) : type(Type::kInteger), integer(v) {}
  SqlValue(int64_t v) : type(Type::kInteger), integer(v) {}
  SqlValue(bool v) : type(Type::kInteger), integer(v ? 1 : 0) {}
  SqlValue(double v) : type(Type::kReal), real(v) {}
  SqlValue(const char* text) : type(Type::kText), bytes(text) {}
  SqlValue(std::string text) : type(Type::kText), bytes(std::move(text)) {}
  static SqlValue Blob(std::string data);
  // Text, or NULL when text is empty (optional columns that devices leave NULL).
  static SqlValue TextOrNull(const std::string& text);
};
inline const SqlValue kNull{};

// A database written in a private scratch folder and read back as bytes.
// Every call after the first failure does nothing; Finish reports it.
class DbWriter {
 public:
  DbWriter() = default;
  ~DbWriter();
  DbWriter(const DbWriter&) = delete;
  DbWriter& operator=(const DbWriter&) = delete;

  // Creates the database with the page size and journal mode of options and
  // secure delete off.
  bool Open(const DbOptions& options);
  // Runs a script of statements (a schema).
  bool Exec(const std::string& sql);
  // Runs one statement with its parameters; *rowid gets the new row's id.
  bool Run(const std::string& sql, std::initializer_list<SqlValue> values, int64_t* rowid = nullptr);
  bool Run(const std::string& sql, const std::vector<SqlValue>& values, int64_t* rowid = nullptr);
  // Registers SQL functions that exist only on the device and that triggers
  // call: they return their first argument (or NULL without arguments).
  bool RegisterDeviceFunctions(std::initializer_list<const char*> names);
  // Registers a function of no arguments that returns a fresh UUID text each
  // call (column defaults such as ab_generate_guid()).
  bool RegisterUuidFunction(const char* name, const std::string& seed);

  // Closes the database (checkpointing the log), reads the file into *bytes
  // and removes the scratch folder.  False with *error on any failure.
  bool Finish(std::string* bytes, std::string* error);

  bool ok() const { return error_.empty(); }
  sqlite3* db() { return db_; }

 private:
  bool Fail(const std::string& what);
  void RemoveScratch();

  sqlite3* db_ = nullptr;
  std::string folder_;
  std::string path_;
  std::string error_;
};

// The bookkeeping tables of a Core Data store: one Z_PRIMARYKEY row per
// entity (Z_ENT = position + 1, Z_NAME, Z_SUPER 0, Z_MAX = the largest key
// handed out) and the Z_METADATA row with the store's UUID and its
// metadata property list.
struct CoreDataEntity {
  std::string name;  // "CallRecord", "WAMessage"
  int64_t maxKey = 0;
  int super = 0;
};
void WriteCoreDataMetadata(DbWriter& w, const std::vector<CoreDataEntity>& entities, const std::string& seed);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_CATEGORIES_CATEGORYDB_H
