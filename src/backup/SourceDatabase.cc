#include "backup/SourceDatabase.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>

#include "runtime/StdAfx.h"

namespace {

constexpr size_t kCopyChunk = 1 << 16;

bool CopyFile(const std::string& from, const std::string& to) {
  FILE* in = fopen(from.c_str(), "rb");
  if (!in) return false;
  FILE* out = fopen(to.c_str(), "wb");
  if (!out) {
    fclose(in);
    return false;
  }
  std::string buffer(kCopyChunk, '\0');
  bool ok = true;
  for (;;) {
    size_t got = fread(&buffer[0], 1, buffer.size(), in);
    if (got == 0) break;
    if (fwrite(buffer.data(), 1, got, out) != got) {
      ok = false;
      break;
    }
  }
  ok = ok && !ferror(in);
  fclose(in);
  ok = fclose(out) == 0 && ok;
  return ok;
}

// "file:" URI of a path: characters with a meaning in URIs are escaped.
std::string FileUri(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7F) {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    } else {
      uri += char(c);
    }
  }
  return uri;
}

}  // namespace

int OpenSourceDatabase(const std::string& path, const std::string& scratchFolder, sqlite3** db) {
  *db = nullptr;
  // Only a regular file is opened: SQLite's blocking open() would wait for
  // ever on a FIFO in place of the manifest.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return SQLITE_CANTOPEN;
  std::string wal = path + "-wal";
  if (!scratchFolder.empty() && GetFileSizeWithPath(wal.c_str()) > 0 && MakeFolders(scratchFolder)) {
    size_t slash = path.rfind('/');
    std::string copy = scratchFolder + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
    if (copy != path && CopyFile(path, copy) && CopyFile(wal, copy + "-wal")) {
      remove((copy + "-shm").c_str());
      // The copy is ours: a normal connection reads the WAL pages.
      int rc = sqlite3_open_v2(copy.c_str(), db, SQLITE_OPEN_READWRITE, nullptr);
      if (rc == SQLITE_OK) return rc;
      sqlite3_close(*db);
      *db = nullptr;
    }
  }
  std::string uri = FileUri(path) + "?mode=ro&immutable=1";
  return sqlite3_open_v2(uri.c_str(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
}
