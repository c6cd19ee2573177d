// The live rows and the recovered deleted rows of one table, read through
// the record recovery engine, with their columns found by name in the
// table's CREATE statement.  The device and app categories read their
// SQLite stores through it: a column the store's version lacks reads as
// absent, and every value is checked before it is used.
#ifndef VELMORIA_ANALYZERS_ENGINEROWS_H
#define VELMORIA_ANALYZERS_ENGINEROWS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iTunesBackup_Interface.h"

class SqliteFileAnalyze;
namespace provenance {
class EngineSources;
}

// Results of Open.
constexpr int kEngineRowsOk = 0;
constexpr int kEngineRowsNoDatabase = -1;  // empty path, or not a database the engine reads
constexpr int kEngineRowsNoTable = -2;
constexpr int kEngineRowsWalkFailed = -3;

class EngineRows {
 public:
  EngineRows();
  ~EngineRows();
  EngineRows(const EngineRows&) = delete;
  EngineRows& operator=(const EngineRows&) = delete;

  // The columns of the table's key (its PRIMARY KEY of several columns),
  // set before Open.  The engine judges a deleted row that lost its rowid
  // and shares most values with a live row an earlier version of that row;
  // in a table whose rows differ in few columns (a permission and the next
  // one of the same app) that also drops rows of their own.  A row so
  // judged whose key no live row has is a row of its own and is visited
  // with the deleted rows.
  void SetRowKey(std::vector<std::string> columns) { m_keyColumns = std::move(columns); }

  // The database as the backup names it ("<domain>/<relativePath>"), for
  // the rows' sources; set before Open.
  void SetSourceFile(std::string file) { m_sourceFile = std::move(file); }

  // Reads the database at path and walks table, live rows and deleted ones.
  // Deleted rows with fewer than minColumns decoded columns are not carved.
  int Open(const std::string& path, const char* table, uint64_t minColumns);

  // A decoded value, copied out of the engine's page buffer.
  struct Value {
    enum Kind { kNull, kInteger, kReal, kText } kind = kNull;
    int64_t integer = 0;
    double real = 0;
    std::string text;  // texts and blobs
  };

  // One row, valid during the visit.
  class Row {
   public:
    bool existed() const { return m_existed; }
    int64_t rowId() const { return m_rowId; }
    bool truncated() const { return m_truncated; }
    // Where the row's bytes are: file, table, rowid, and for a carved row
    // its page, offset, frame and how it was found.
    const RecordSource& source() const { return m_source; }
    // The text or blob of the named column; empty when absent, NULL or a
    // number.
    std::string Text(const char* column) const;
    // The integer of the named column (a REAL truncated); false when absent,
    // NULL, a text or out of range.
    bool Integer(const char* column, int64_t* value) const;
    int64_t IntegerOr(const char* column, int64_t fallback) const;
    // The number of the named column as a double; false as Integer.
    bool Real(const char* column, double* value) const;
    // A time stamp: seconds since 1970 or 2001 (integer or REAL, told apart
    // as the other categories do), as the records' time text; empty when
    // absent or not a time.
    std::string Time(const char* column) const;

   private:
    friend class EngineRows;
    const Value* Field(const char* column) const;
    const EngineRows* m_rows = nullptr;
    std::vector<Value> m_values;
    bool m_existed = true;
    bool m_truncated = false;
    int64_t m_rowId = 0;
    RecordSource m_source;
  };

  // Visits the live rows (existed true) or the deleted rows until visit
  // answers false.
  void ForEach(bool existed, const std::function<bool(const Row&)>& visit) const;
  // Deleted rows kept by the key rule (SetRowKey).
  size_t RescuedCount() const { return m_rescued.size(); }

  // The position of the named column in the table's records (case
  // insensitive); -1 when the table has no such column.
  int ColumnIndex(const char* column) const;

 private:
  std::unique_ptr<SqliteFileAnalyze> m_engine;
  std::string m_sourceFile;
  std::unique_ptr<provenance::EngineSources> m_sources;
  void* m_table = nullptr;  // SqliteFileAnalyze::Table
  // The row's values, copied; false when it does not decode.
  bool Decode(int index, bool existed, Row* row) const;
  void RescueByKey();
  std::string KeyOf(const Row& row) const;

  std::vector<std::string> m_columns;
  std::vector<std::string> m_keyColumns;
  std::vector<Row> m_rescued;
};

#endif  // VELMORIA_ANALYZERS_ENGINEROWS_H
