// Opening a database of the source backup without writing beside it.
//
// A read-only SQLite connection to a database in WAL mode still creates its
// "-wal" and "-shm" files next to it, and the backup must stay as it is.  A
// database without pending WAL content is therefore opened as immutable (no
// locks, no side files).  One whose "-wal" file holds pages not yet written
// back is copied, with that file, into a scratch folder and the copy is
// opened, so that those pages are read too.
#ifndef VELMORIA_BACKUP_SOURCEDATABASE_H
#define VELMORIA_BACKUP_SOURCEDATABASE_H

#include <string>

struct sqlite3;

// Returns SQLite's result code (0 OK); *db receives the connection, which
// the caller closes (also on failure, when it is not null).  scratchFolder
// receives the copies when they are needed; empty: no copies, immutable only.
int OpenSourceDatabase(const std::string& path, const std::string& scratchFolder, sqlite3** db);

#endif  // VELMORIA_BACKUP_SOURCEDATABASE_H
