// velmoria recover-sqlite DB [TABLE] [--jsonl] [--deleted-only] [--candidates]
//                         [--wal LOG | --no-wal]
//
// DB is read with its write-ahead log: "DB-wal" beside it, or LOG (a
// decrypted backup names its files by id); --no-wal reads the file alone.
// Without TABLE: lists the schema objects of DB with their column counts.
// With TABLE: prints every live row of the table, then every deleted
// candidate the engine carves.  --jsonl writes one JSON object per record:
//   {"kind": "live" | "deleted", "page": N, "offset": N, "frame": N | null,
//    "olderImage": B, "truncated": B, "rowid": N | null, "values": [...]}
// "page" is the database page; "frame" the write-ahead log frame the bytes
// were read from (null: the database file); "olderImage" is true for a
// record found in an image of the page older than the one readers see;
// "truncated" is true for a deleted record whose payload continued on
// overflow pages that are gone (its values hold what survives).
// with integers and floats as numbers (a float that is not finite as null),
// texts as strings, blobs as {"hex": "..."} and NULL as null.
#ifndef VELMORIA_TOOLS_RECOVERSQLITE_H
#define VELMORIA_TOOLS_RECOVERSQLITE_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sqlitefile/SqliteFileAnalyze.h"

// argv[0] is "recover-sqlite".  0 on success; 1 when the file cannot be
// analysed; 2 on a usage error; 3 when the table is not in the schema.
int RunRecoverSqlite(int argc, char** argv);
int RunRecoverSqliteTo(int argc, char** argv, std::FILE* out, std::FILE* err);

// A JSON string literal, quotes included.  Valid UTF-8 passes through
// (control characters, quote and backslash escaped); a byte that is not
// part of valid UTF-8 is written as the escape \udcXX of its value XX, the
// reversible convention of Python's "surrogateescape", so that raw bytes
// never reach the output.
std::string JsonString(const unsigned char* bytes, size_t size);

// One decoded field as a JSON value.  textEncoding is the database header's
// (1 UTF-8, 2 UTF-16le, 3 UTF-16be); UTF-16 texts are written as UTF-8.
std::string JsonValue(const SqliteFileAnalyze::FieldValue& field, uint32_t textEncoding);

// Where a record's bytes are, and whether some of them are gone.
struct RecordPlace {
  uint32_t page = 0;       // database page
  int32_t offset = 0;
  uint32_t frame = 0;      // write-ahead log frame, 0 for the database file
  bool olderImage = false;
  bool truncated = false;
};
RecordPlace PlaceOf(const SqliteFileAnalyze& engine, const SqliteFileAnalyze::Record& record);

// The steps of a table's recovery, shared by recover-sqlite and the sweep of
// every database of a backup, so that both report the same records.
//
// Reads the file's schema with the log wal (nullptr: "<path>-wal" beside
// it; "": none).  The count of live tables, 0 when none is left but dropped
// ones are, or AnalyzeFile's negative result.
int OpenForRecovery(SqliteFileAnalyze& engine, const char* path, const char* wal);
// Walks and carves a live table, or carves a dropped one.
int AnalyzeForRecovery(SqliteFileAnalyze& engine, SqliteFileAnalyze::Table* table, bool dropped);

struct RecordLineFormat {
  bool jsonl = true;
  bool deletedOnly = false;
  // JSON members written first in each object, each followed by ", "
  // (empty: none).
  std::string jsonMembers;
  // When set, each window of lines is written under it: other threads
  // write whole lines to the same stream meanwhile.
  std::mutex* outputLock = nullptr;
};
struct RecordLineResult {
  int notDecoded = 0;
  int writeError = 0;  // errno of the first failed write, 0 when none failed
};
// Writes the live (unless deletedOnly), then the deleted records of an
// analysed table to out, one line each, decoded on the engine's pool.
RecordLineResult WriteRecordLines(SqliteFileAnalyze& engine, SqliteFileAnalyze::Table* table,
                                  const RecordLineFormat& format, std::FILE* out);

#endif  // VELMORIA_TOOLS_RECOVERSQLITE_H
