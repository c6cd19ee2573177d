// Opening a database of the source backup (Manifest.db): never in place.
//
// The backup may be rewritten or vanish while it is read, and a read-only
// SQLite connection to a database in WAL mode would still create its "-wal"
// and "-shm" files next to it.  So the database is copied into a folder of
// the output folder (runtime/SourceFile.h: no blocking open, no link, read
// again when it changed, checked as an SQLite database) and the copy is
// opened.  When its "-wal" file holds pages not yet written back, that file
// is copied beside it and the copy is opened normally, so that those pages
// are read too; otherwise the copy is opened read-only and immutable.
#ifndef VELMORIA_BACKUP_SOURCEDATABASE_H
#define VELMORIA_BACKUP_SOURCEDATABASE_H

#include <string>

struct sqlite3;

// Returns SQLite's result code (0 OK); *db receives the connection, which
// the caller closes (also on failure, when it is not null).  When the copy
// cannot be taken the result is SQLITE_CANTOPEN and *failure says why.
int OpenSourceDatabase(const std::string& path, const std::string& copyFolder, sqlite3** db,
                       std::string* failure);

#endif  // VELMORIA_BACKUP_SOURCEDATABASE_H
