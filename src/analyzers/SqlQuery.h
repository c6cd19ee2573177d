// Lookups that need only live rows run through the SQLite library.
#ifndef VELMORIA_ANALYZERS_SQLQUERY_H
#define VELMORIA_ANALYZERS_SQLQUERY_H

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// Opens the database at path (read-only, immutable), runs sql and calls row
// for every result row until row answers false.  A statement that does not prepare prints
// "exec %s failed with %s\n".  Returns SQLite's result code of the open or
// prepare (0 when the query ran).
int ForEachRow(const std::string& path, const char* sql, const std::function<bool(sqlite3_stmt*)>& row);

// Fills out with column 0 (an integer key) -> column 1 (a text) of every row
// whose text is not NULL.
int LoadIdTextMap(const std::string& path, const char* sql, std::map<int32_t, std::string>& out);

#endif  // VELMORIA_ANALYZERS_SQLQUERY_H
