// The SQL door to a database of the analysis: SQLite opens it read-only and
// as immutable, and a database with a write-ahead log is read merged with its
// log (sqlitefile/SqliteFileWal.h), so that SQL sees what the phone saw and
// nothing is written beside the file.
#ifndef VELMORIA_SQLITEFILE_OPENSQLITE_H
#define VELMORIA_SQLITEFILE_OPENSQLITE_H

#include <string>

// Opens a database with the SQLite library read-only and as immutable, so
// that nothing beside the file is created or changed (no -wal or -shm, even
// for a database in WAL mode).  For files the analysis wrote itself (its
// copies of the backup's databases): SQLite opens by name.  Returns SQLite's
// result code (0 OK); *db receives the connection, which the caller closes.
int Wrapper_OpenSqlite(std::string& path, void** db);

#endif  // VELMORIA_SQLITEFILE_OPENSQLITE_H
