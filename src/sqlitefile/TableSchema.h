// The columns of a table as its CREATE TABLE statement declares them: what
// a stored record of the table may hold.  Read from the schema table's sql
// text, which comes from the file and is not trusted: the parser is a
// bounded scan that never fails, it just describes less of a statement it
// does not understand (parsed stays false).
#ifndef VELMORIA_SQLITEFILE_TABLESCHEMA_H
#define VELMORIA_SQLITEFILE_TABLESCHEMA_H

#include <cstdint>
#include <string>
#include <vector>

namespace sqlitefile {

// Column affinity, decided from the declared type as SQLite does: "INT" ->
// integer; "CHAR", "CLOB" or "TEXT" -> text; "BLOB" or no type -> blob;
// "REAL", "FLOA" or "DOUB" -> real; anything else -> numeric.
enum class Affinity : uint8_t { kBlob, kText, kNumeric, kInteger, kReal };

Affinity AffinityOfType(const std::string& declaredType);

struct ColumnDef {
  std::string name;
  std::string declaredType;
  Affinity affinity = Affinity::kBlob;
  bool notNull = false;
  bool unique = false;      // UNIQUE, or a PRIMARY KEY that is not the rowid
  bool rowIdAlias = false;  // INTEGER PRIMARY KEY: stored as NULL, the rowid stands in
  bool primaryKey = false;  // one of the PRIMARY KEY's columns
};

struct TableSchema {
  bool parsed = false;         // a column list was found
  std::string tableName;       // as the statement names it, unquoted
  bool withoutRowId = false;   // its records are index records
  bool autoIncrement = false;  // rowids are never given out twice
  bool sequence = false;       // sqlite_sequence, kept by SQLite: a table's name and a rowid
  std::vector<ColumnDef> columns;  // stored columns, in record order

  int RowIdAliasColumn() const;
};

// Whether a record may store a value of serialType in column: NULL for an
// INTEGER PRIMARY KEY (the rowid stands in), no NULL in a NOT NULL column,
// no number in a TEXT column (it converts numbers to text).
bool ColumnAdmits(const ColumnDef& column, int64_t serialType);

// Parses "CREATE TABLE name (column-def, ..., table-constraint, ...) ...".
// Virtual columns (GENERATED ... VIRTUAL, or AS (...) without STORED) are
// not stored in records and are left out.
TableSchema ParseCreateTable(const std::string& sql);

// For "CREATE UNIQUE INDEX name ON table (column)" of a single column: the
// table's and the column's names.  False for any other statement.
bool ParseUniqueIndex(const std::string& sql, std::string* table, std::string* column);

}  // namespace sqlitefile

#endif  // VELMORIA_SQLITEFILE_TABLESCHEMA_H
