#include "backup/SourceDatabase.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>

#include "runtime/SourceFile.h"
#include "runtime/StdAfx.h"
#include "sqlitefile/OpenSqlite.h"

int OpenSourceDatabase(const std::string& path, const std::string& copyFolder, sqlite3** db,
                       std::string* failure) {
  *db = nullptr;
  if (copyFolder.empty() || !MakeFolders(copyFolder)) {
    if (failure) *failure = SourceFileReason(kSourceFileNotWritten, errno) + " at " + copyFolder;
    return SQLITE_CANTOPEN;
  }
  const size_t slash = path.rfind('/');
  std::string copy = copyFolder + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
  if (copy == path) {
    if (failure) *failure = "the source is its own copy";
    return SQLITE_CANTOPEN;
  }
  std::string reason;
  if (CopySourceFile(path, copy, SourceCopyCheck::kSqliteDatabase, &reason) != kSourceFileOk) {
    if (failure) *failure = reason;
    return SQLITE_CANTOPEN;
  }
  // Side files of an earlier analysis must not be read with this copy.
  const std::string wal = copy + "-wal";
  remove(wal.c_str());
  remove((copy + "-shm").c_str());
  // A "-wal" file that cannot be copied (gone since: written back) leaves
  // the database as its copy holds it.
  if (GetFileSizeWithPath((path + "-wal").c_str()) > 0 &&
      CopySourceFile(path + "-wal", wal, SourceCopyCheck::kAnyFile, nullptr) == kSourceFileOk) {
    // The copy is ours: a normal connection reads the WAL pages.
    int rc = sqlite3_open_v2(copy.c_str(), db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) return rc;
    sqlite3_close(*db);
    *db = nullptr;
    remove(wal.c_str());
  }
  return Wrapper_OpenSqlite(copy, reinterpret_cast<void**>(db));
}
