/*
 * Writes the SQLite manifest: WriteManifestDb recreates the database, then inserts one row per
 * FileRecord, with EncodeFileRecord supplying the archived property list for the last column. That
 * list is built as a flat object array whose entries refer to each other by index. Database and
 * Statement own the SQLite handles and release them when they go out of scope. Errors travel as
 * false plus a text in *error, and file rows and properties share one transaction, so they are
 * committed together or not at all.
 */
#include "ManifestDbWriter.h"

#include <sqlite3.h>
#include <unistd.h>

#include "PlistWriter.h"

namespace mkbackup {

namespace {

constexpr uint64_t kArchiverVersion = 100000;

// The cast keeps the 64 bits of a negative value: -2 becomes 0xFFFFFFFFFFFFFFFE.
plist_t NewInteger(int64_t value) { return plist_new_uint(static_cast<uint64_t>(value)); }

// classes must not be empty: the first entry is the object's own class, and its superclasses
// follow. The caller owns the returned node until it is put into a container.
plist_t NewClass(const std::vector<const char*>& classes) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "$classname", plist_new_string(classes.front()));
  plist_t array = plist_new_array();
  for (const char* name : classes) plist_array_append_item(array, plist_new_string(name));
  plist_dict_set_item(dict, "$classes", array);
  return dict;
}

}  // namespace

std::string EncodeFileRecord(const FileRecord& record) {
  plist_t objects = plist_new_array();
  // Stores node as the next object and returns its index, which is the UID other objects use for
  // it. The array owns node afterwards, but the pointer stays usable for filling it in.
  auto append = [&](plist_t node) {
    plist_array_append_item(objects, node);
    return static_cast<uint64_t>(plist_array_get_size(objects) - 1);
  };
  append(plist_new_string("$null"));
  // The file dictionary is appended while still empty to claim index 1, which "$top" names as the
  // root; its members are set below once their UIDs are known.
  plist_t file = plist_new_dict();
  append(file);
  uint64_t pathUid = append(plist_new_string(record.relativePath.c_str()));

  // Index 0 holds "$null", so a UID of 0 can stand for an absent object. With a digest and a key
  // but nothing else optional, the digest gets 3, the key object 4, its class 5 and MBFile's class
  // 6.
  uint64_t digestUid = 0, keyUid = 0, targetUid = 0, attributesUid = 0;
  if (!record.digest.empty()) digestUid = append(plist_new_data(record.digest.data(), record.digest.size()));
  if (!record.wrappedKey.empty()) {
    plist_t data = plist_new_dict();
    plist_dict_set_item(data, "NS.data", plist_new_data(record.wrappedKey.data(), record.wrappedKey.size()));
    keyUid = append(data);
    plist_dict_set_item(data, "$class", plist_new_uid(append(NewClass({"NSMutableData", "NSData", "NSObject"}))));
  }
  // A symlink gets a Target even when its text is empty; other modes get one when linkTarget is
  // set.
  if ((record.mode & kModeTypeMask) == kModeSymlink || !record.linkTarget.empty())
    targetUid = append(plist_new_string(record.linkTarget.c_str()));
  if (!record.extendedAttributes.empty()) {
    // Attributes are serialized as a property list of their own and embedded as data, so they take
    // a single index in objects.
    PlistPtr attributes(plist_new_dict());
    for (const auto& [name, value] : record.extendedAttributes)
      plist_dict_set_item(attributes.get(), name.c_str(), plist_new_data(value.data(), value.size()));
    std::string bytes = SerializePlist(attributes.get(), false);
    attributesUid = append(plist_new_data(bytes.data(), bytes.size()));
  }
  uint64_t classUid = append(NewClass({"MBFile", "NSObject"}));

  plist_dict_set_item(file, "LastModified", NewInteger(record.lastModified));
  plist_dict_set_item(file, "Flags", NewInteger(record.fileFlags));
  if (attributesUid) plist_dict_set_item(file, "ExtendedAttributes", plist_new_uid(attributesUid));
  // Owner ids are archived as signed 32-bit numbers: "nobody" (4294967294)
  // appears as -2 in device-made records.
  plist_dict_set_item(file, "GroupID", NewInteger(static_cast<int32_t>(record.groupId)));
  if (targetUid) plist_dict_set_item(file, "Target", plist_new_uid(targetUid));
  plist_dict_set_item(file, "$class", plist_new_uid(classUid));
  plist_dict_set_item(file, "LastStatusChange", NewInteger(record.lastStatusChange));
  plist_dict_set_item(file, "RelativePath", plist_new_uid(pathUid));
  plist_dict_set_item(file, "Birth", NewInteger(record.birth));
  if (keyUid) plist_dict_set_item(file, "EncryptionKey", plist_new_uid(keyUid));
  plist_dict_set_item(file, "Size", NewInteger(record.size));
  plist_dict_set_item(file, "InodeNumber", NewInteger(static_cast<int64_t>(record.inode)));
  plist_dict_set_item(file, "Mode", NewInteger(record.mode));
  plist_dict_set_item(file, "UserID", NewInteger(static_cast<int32_t>(record.userId)));
  if (digestUid) plist_dict_set_item(file, "Digest", plist_new_uid(digestUid));
  plist_dict_set_item(file, "ProtectionClass", NewInteger(record.protectionClass));

  PlistPtr root(plist_new_dict());
  plist_dict_set_item(root.get(), "$version", plist_new_uint(kArchiverVersion));
  plist_dict_set_item(root.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_dict_set_item(root.get(), "$top", top);
  plist_dict_set_item(root.get(), "$objects", objects);
  return SerializePlist(root.get(), false);
}

namespace {

class Database {
 public:
  ~Database() {
    if (db_) sqlite3_close(db_);
  }
  bool Open(const std::string& path, std::string* error) {
    // sqlite3_open_v2 can hand back a handle even when it fails; it stays in db_ so that Fail can
    // read its message and the destructor can close it.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      return Fail("cannot create " + path, error);
    return true;
  }
  bool Exec(const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      *error = std::string(sql) + ": " + (message ? message : "failed");
      sqlite3_free(message);
      return false;
    }
    return true;
  }
  bool Fail(const std::string& what, std::string* error) {
    *error = what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  bool Close(std::string* error) {
    int rc = sqlite3_close(db_);
    // Keeps the destructor from closing the handle a second time.
    db_ = nullptr;
    if (rc != SQLITE_OK) {
      *error = "closing Manifest.db failed";
      return false;
    }
    return true;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  ~Statement() { sqlite3_finalize(stmt_); }
  bool Prepare(Database& db, const char* sql, std::string* error) {
    if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK) return db.Fail(sql, error);
    return true;
  }
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call. WriteManifestDb depends on that:
// the encoded record it binds is a temporary that is gone before sqlite3_step runs.
bool BindBlob(sqlite3_stmt* stmt, int index, const std::string& bytes) {
  return sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

}  // namespace

bool WriteManifestDb(const std::string& path, const std::vector<FileRecord>& records,
                     const ManifestDbOptions& options, std::string* error) {
  // A write-ahead log or journal left from an earlier database could be replayed into the new one,
  // so the side files go too. A missing file is no error here.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
  Database db;
  if (!db.Open(path, error)) return false;
  // Page size and incremental vacuum must be set before the first table;
  // both and the user version are those of the manifests that devices write.
  if (!db.Exec("PRAGMA page_size = 4096", error) || !db.Exec("PRAGMA auto_vacuum = INCREMENTAL", error) ||
      !db.Exec(options.wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE", error) ||
      !db.Exec("PRAGMA user_version = 2", error))
    return false;
  if (!db.Exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, "
               "file BLOB);"
               "CREATE INDEX FilesDomainIdx ON Files(domain);"
               "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
               "CREATE INDEX FilesFlagsIdx ON Files(flags);"
               "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);",
               error))
    return false;
  if (!db.Exec("BEGIN", error)) return false;
  {
    // Both statements live in this block so that they are finalized before Close, where
    // sqlite3_close would otherwise report SQLITE_BUSY. An early return also finalizes them first
    // and then closes the database, which rolls the open transaction back.
    Statement insert;
    if (!insert.Prepare(db, "INSERT INTO Files VALUES (?, ?, ?, ?, ?)", error)) return false;
    for (const FileRecord& record : records) {
      sqlite3_stmt* stmt = insert.get();
      if (!BindText(stmt, 1, record.fileId) || !BindText(stmt, 2, record.domain) ||
          !BindText(stmt, 3, record.relativePath) || sqlite3_bind_int64(stmt, 4, record.flags) != SQLITE_OK ||
          !BindBlob(stmt, 5, options.recordTransform ? options.recordTransform(EncodeFileRecord(record))
                                                     : EncodeFileRecord(record)))
        return db.Fail("binding a Files row", error);
      // fileID is the primary key, so two records with the same id end the whole write here.
      if (sqlite3_step(stmt) != SQLITE_DONE)
        return db.Fail("inserting file " + record.domain + "-" + record.relativePath, error);
      // A stepped statement accepts new bindings only after a reset.
      sqlite3_reset(stmt);
    }
    Statement property;
    if (!property.Prepare(db, "INSERT INTO Properties VALUES (?, ?)", error)) return false;
    for (const auto& [key, value] : options.properties) {
      sqlite3_stmt* stmt = property.get();
      if (!BindText(stmt, 1, key) || !BindBlob(stmt, 2, value)) return db.Fail("binding a Properties row", error);
      if (sqlite3_step(stmt) != SQLITE_DONE) return db.Fail("inserting property " + key, error);
      sqlite3_reset(stmt);
    }
  }
  if (!db.Exec("COMMIT", error)) return false;
  // Closing checkpoints the WAL into the database file and removes it.
  return db.Close(error);
}

}  // namespace mkbackup
