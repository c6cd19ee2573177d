#include "sqlitefile/OpenSqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "sqlitefile/SqliteFileWal.h"

// A "file:" address for path.  Characters that address syntax gives a meaning
// ("%", "?", "#") and anything outside printable ASCII are percent-encoded,
// so no file name can add query parameters.
static std::string SqliteFileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '?' || c == '#') {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    } else {
      uri += char(c);
    }
  }
  return uri;
}

int Wrapper_OpenSqlite(std::string& path, void** db) {
  if (db) *db = nullptr;
  // Callers hand over the checked copies the analysis took into its output
  // folder (runtime/SourceFile.h), never a file of the source backup: SQLite
  // opens by name and blocking, so a file another program may swap for a
  // FIFO must not get here.  A path that is not a regular file at all (a
  // caller's mistake) is still refused rather than waited on.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return SQLITE_CANTOPEN;
  sqlite3* connection = nullptr;
  int rc = SQLITE_CANTOPEN;
  // A database with a log is read as a merged copy (or image) of both: SQLite
  // itself would write a -shm index beside the source and checkpoint it.
  std::string readable = sqlitefile::MergedCopyForSql(path);
  if (readable.empty()) {
    std::string image;
    if (sqlitefile::ReadDatabaseWithLog(path, sqlitefile::WalCompanionOf(path), image) &&
        sqlite3_open_v2(":memory:", &connection, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
      if (bytes) {
        memcpy(bytes, image.data(), image.size());
        rc = sqlite3_deserialize(connection, "main", bytes, sqlite3_int64(image.size()), sqlite3_int64(image.size()),
                                 SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
      }
    }
    if (rc != SQLITE_OK) {
      sqlite3_close(connection);
      connection = nullptr;
      readable = path;
    }
  }
  if (rc != SQLITE_OK) {
    // Read-only and immutable: no lock, journal, -wal or -shm file is ever
    // created or replayed beside a database of a backup.
    std::string uri = SqliteFileUri(readable) + "?immutable=1";
    rc = sqlite3_open_v2(uri.c_str(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  }
  if (db) {
    *db = connection;
  } else if (connection) {
    sqlite3_close(connection);
  }
  return rc;
}
