// Small bad-input fixtures for the Manifest.db walker: an archived file
// record made with libplist, and a Manifest.db with the table layout of real
// backups whose rows a test chooses (NULL or odd blobs, malformed ids).
#ifndef VELMORIA_TESTS_BACKUP_MANIFESTFIXTURES_H
#define VELMORIA_TESTS_BACKUP_MANIFESTFIXTURES_H

#include <plist/plist.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A keyed-archiver file record: "$objects" = ["$null", file dictionary,
// relative path, class]; fill sets the keys of the file dictionary.
inline std::string ArchivedRecord(const std::function<void(plist_t file)>& fill) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_dict_set_item(root, "$top", top);
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_t file = plist_new_dict();
  fill(file);
  plist_array_append_item(objects, file);
  plist_array_append_item(objects, plist_new_string("Library/file"));
  plist_t cls = plist_new_dict();
  plist_dict_set_item(cls, "$classname", plist_new_string("MBFile"));
  plist_array_append_item(objects, cls);
  plist_dict_set_item(root, "$objects", objects);
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  std::string out(bytes, length);
  free(bytes);
  plist_free(root);
  return out;
}

inline std::string FileRecordOfSize(int64_t size, uint64_t inode = 12, int64_t stamp = 1610659523) {
  return ArchivedRecord([&](plist_t file) {
    plist_dict_set_item(file, "InodeNumber", plist_new_uint(inode));
    plist_dict_set_item(file, "UserID", plist_new_uint(501));
    plist_dict_set_item(file, "Birth", plist_new_uint(uint64_t(stamp)));
    plist_dict_set_item(file, "LastModified", plist_new_uint(uint64_t(stamp + 1)));
    plist_dict_set_item(file, "LastStatusChange", plist_new_uint(uint64_t(stamp + 2)));
    plist_dict_set_item(file, "Size", plist_new_uint(uint64_t(size)));
    plist_dict_set_item(file, "Mode", plist_new_uint(0100644));
    plist_dict_set_item(file, "ProtectionClass", plist_new_uint(3));
  });
}

struct ManifestRow {
  std::optional<std::string> fileId;  // nullopt: NULL
  std::string domain;
  std::string relativePath;
  int64_t flags = 1;
  std::optional<std::string> record;  // nullopt: NULL
};

// Writes path as a Manifest.db with the tables of real backups.
inline bool WriteManifestDb(const std::string& path, const std::vector<ManifestRow>& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  const char* schema =
      "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
      "CREATE INDEX FilesDomainIdx ON Files(domain);"
      "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
      "CREATE INDEX FilesFlagsIdx ON Files(flags);"
      "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);";
  bool ok = sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO Files VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr) == SQLITE_OK;
  for (const ManifestRow& row : rows) {
    if (!ok) break;
    sqlite3_reset(insert);
    if (row.fileId) {
      sqlite3_bind_text(insert, 1, row.fileId->data(), int(row.fileId->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(insert, 1);
    }
    sqlite3_bind_text(insert, 2, row.domain.data(), int(row.domain.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, row.relativePath.data(), int(row.relativePath.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, row.flags);
    if (row.record) {
      sqlite3_bind_blob(insert, 5, row.record->data(), int(row.record->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(insert, 5);
    }
    ok = sqlite3_step(insert) == SQLITE_DONE;
  }
  sqlite3_finalize(insert);
  ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  sqlite3_close(db);
  return ok;
}

#endif  // VELMORIA_TESTS_BACKUP_MANIFESTFIXTURES_H
