#include "sqlitefile/SqliteTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "runtime/TextEncoding.h"

namespace enginetest {

namespace {

// A file that cannot be opened reads as an empty string, the same result as an empty file.
std::string ReadFileBytes(const std::string& path) {
  std::string bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return bytes;
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, got);
  fclose(file);
  return bytes;
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write; it
  // also reports data that failed to flush.
  return fclose(file) == 0 && ok;
}

}  // namespace

bool Value::operator==(const Value& other) const {
  // A REAL column stores a whole number as an integer; SQLite reads it back
  // as a float.
  if (kind == kInteger && other.kind == kReal) return double(integer) == other.real;
  // The mirror of the case above keeps the comparison symmetric: integer 3 equals real 3.0
  // whichever side the engine's value stands on.
  if (kind == kReal && other.kind == kInteger) return real == double(other.integer);
  if (kind != other.kind) return false;
  switch (kind) {
    case kNull: return true;
    case kInteger: return integer == other.integer;
    // NaN differs from itself, so the second half makes two NaN values count as equal.
    case kReal: return real == other.real || (real != real && other.real != other.real);
    default: return bytes == other.bytes;
  }
}

// For failure messages: long contents are cut (60 bytes of text, 30 bytes of blob as 60 hex
// digits), while the number in brackets still gives the full size.
std::string Value::Describe() const {
  std::ostringstream out;
  switch (kind) {
    case kNull: out << "NULL"; break;
    case kInteger: out << "int " << integer; break;
    case kReal: out << "real " << real; break;
    case kText: out << "text(" << bytes.size() << ") '" << bytes.substr(0, 60) << "'"; break;
    case kBlob: out << "blob(" << bytes.size() << ") " << Hex(bytes.substr(0, 30)); break;
  }
  return out.str();
}

void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // EXPECT rather than ASSERT, so that the message is freed and the connection closed after a
  // failing statement too.
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << "\n" << sql.substr(0, 300);
  sqlite3_free(error);
  sqlite3_close(db);
}

// Makes an SQL identifier by doubling inner quotes: a"b becomes "a""b".
static std::string Quote(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A database that does not open or a query that does not compile gives an empty list without
// failing the test here, so callers should also check the number of rows.
std::vector<Row> SqliteRows(const std::string& path, const std::string& table) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite normally hands out a connection even when opening fails, and it has to be closed as
    // well.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT rowid, * FROM " + Quote(table) + " ORDER BY rowid";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Row row;
      row.rowId = sqlite3_column_int64(stmt, 0);
      // Column 0 is the rowid selected in front of the star, so the table's own columns start at
      // 1.
      for (int c = 1; c < sqlite3_column_count(stmt); ++c) {
        Value v;
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: v.kind = Value::kInteger; v.integer = sqlite3_column_int64(stmt, c); break;
          case SQLITE_FLOAT: v.kind = Value::kReal; v.real = sqlite3_column_double(stmt, c); break;
          case SQLITE_TEXT: {
            v.kind = Value::kText;
            const unsigned char* text = sqlite3_column_text(stmt, c);
            // The length is that of the UTF-8 form column_text produced, also for a UTF-16
            // database; passing it explicitly keeps zero bytes inside the text.
            v.bytes.assign(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt, c)));
            break;
          }
          case SQLITE_BLOB: {
            v.kind = Value::kBlob;
            const void* blob = sqlite3_column_blob(stmt, c);
            const int n = sqlite3_column_bytes(stmt, c);
            // SQLite returns a null pointer for an empty blob, so only a blob with bytes is
            // assigned.
            if (n > 0) v.bytes.assign(static_cast<const char*>(blob), size_t(n));
            break;
          }
          // SQL NULL ends here and keeps the kind a new Value starts with.
          default: break;
        }
        row.values.push_back(v);
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

void MakeWalDatabase(const std::string& path, const std::string& setupSql,
                     const std::vector<std::string>& walTransactions) {
  // The writer works under another name, so the checkpoint at its close changes only its own files
  // and not the pair left at path.
  const std::string work = path + ".writer";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(work.c_str(), &db), SQLITE_OK);
  auto run = [&](const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << "\n" << sql.substr(0, 300);
    sqlite3_free(error);
  };
  run("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=OFF;");
  run(setupSql);
  // Moves the setup into the database file and cuts the log to zero length, so the log copied
  // below holds only walTransactions.
  run("PRAGMA wal_checkpoint(TRUNCATE);");
  // COMMIT is joined directly to the text, so each transaction's SQL must end with its own
  // semicolon.
  for (const std::string& sql : walTransactions) run("BEGIN;" + sql + "COMMIT;");
  EXPECT_TRUE(WriteFileBytes(path, ReadFileBytes(work)));
  EXPECT_TRUE(WriteFileBytes(path + "-wal", ReadFileBytes(work + "-wal")));
  sqlite3_close(db);
  // Closing the last connection normally removes the log and index already, so the results of
  // these removals are ignored.
  remove(work.c_str());
  remove((work + "-wal").c_str());
  remove((work + "-shm").c_str());
}

std::vector<Row> SqliteRowsWithLog(const std::string& path, const std::string& folder, const std::string& table) {
  const std::string copy = folder + "/oracle.db";
  EXPECT_TRUE(WriteFileBytes(copy, ReadFileBytes(path)));
  // SQLite finds a log only under the database's name plus "-wal". Where the source has no log, an
  // empty one is written, which adds nothing to the rows.
  EXPECT_TRUE(WriteFileBytes(copy + "-wal", ReadFileBytes(path + "-wal")));
  // An index left from an earlier copy of the same name would describe a different log.
  remove((copy + "-shm").c_str());
  std::vector<Row> rows = SqliteRows(copy, table);
  remove(copy.c_str());
  remove((copy + "-wal").c_str());
  remove((copy + "-shm").c_str());
  return rows;
}

// Returns -1 when the database or table cannot be read, which no real count can equal. The
// statement is only prepared, never stepped, as the columns are known by then; the rowid is not
// counted.
int SqliteColumnCount(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT * FROM " + Quote(table) + " LIMIT 0";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) count = sqlite3_column_count(stmt);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

std::string Utf16ToUtf8(const std::string& bytes, bool bigEndian) {
  // The leading :: selects the runtime's converter; without it the name would resolve to this
  // wrapper. The length is in bytes, not in UTF-16 units.
  return ::Utf16ToUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), bigEndian);
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xE4 gives 14 and
  // 4, so "e4".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Numbers without pData stay NULL, whereas a text or blob without it becomes an empty value of its
// kind.
Value FromField(const SqliteFileAnalyze::FieldValue& field, uint32_t textEncoding) {
  Value v;
  switch (field.fieldType) {
    case SqliteFileAnalyze::kFieldInteger:
    case SqliteFileAnalyze::kFieldConstant:
      if (field.pData) {
        v.kind = Value::kInteger;
        v.integer = field.intValue;
      }
      break;
    case SqliteFileAnalyze::kFieldWideNumber: {
      if (!field.pData) break;
      // A wide number's stored bytes lie inside intValue, most significant first, so they are
      // gathered byte by byte instead of being read as a native integer.
      const unsigned char* b = reinterpret_cast<const unsigned char*>(&field.intValue);
      uint64_t raw = 0;
      for (uint32_t i = 0; i < field.width; ++i) raw = raw << 8 | b[i];
      // Serial type 7 is SQLite's 8-byte float, so the bits are copied unchanged; wide numbers of
      // other types are signed integers.
      if (field.serialType == 7) {
        v.kind = Value::kReal;
        memcpy(&v.real, &raw, 8);
      } else {
        v.kind = Value::kInteger;
        const int shift = 64 - 8 * int(field.width);
        // Shifting up and back extends the sign: for width 6 the shift is 16, and 0xFFFFFFFFFFFE
        // becomes -2. Width 8 needs no shift.
        v.integer = shift > 0 ? int64_t(raw << shift) >> shift : int64_t(raw);
      }
      break;
    }
    case SqliteFileAnalyze::kFieldText:
      v.kind = Value::kText;
      if (field.pData) v.bytes.assign(reinterpret_cast<const char*>(field.pData), field.width);
      // SQLite numbers its encodings 2 for little-endian UTF-16 and 3 for big-endian.
      if (textEncoding == 2 || textEncoding == 3) v.bytes = Utf16ToUtf8(v.bytes, textEncoding == 3);
      break;
    case SqliteFileAnalyze::kFieldBlob:
      v.kind = Value::kBlob;
      if (field.pData) v.bytes.assign(reinterpret_cast<const char*>(field.pData), field.width);
      break;
    default:
      break;
  }
  return v;
}

std::vector<Row> EngineLiveRows(SqliteFileAnalyze& engine, SqliteFileAnalyze::Table* table, int columnCount) {
  std::vector<Row> rows;
  for (int i = 0; i < table->GetExistedCount(); ++i) {
    std::vector<SqliteFileAnalyze::FieldValue> fields;
    int64_t rowId = 0;
    const int rc = engine.GetRecord(table, i, fields, true, &rowId);
    EXPECT_EQ(rc, 0) << table->tableName << " live record " << i;
    Row row;
    row.rowId = rowId;
    for (const auto& field : fields) row.values.push_back(FromField(field, engine.GetTextEncoding()));
    while (int(row.values.size()) < columnCount) row.values.push_back(Value());
    rows.push_back(row);
  }
  // Rows with equal rowids keep the engine's order, so repeated runs compare alike.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.rowId < b.rowId; });
  return rows;
}

// Rows keep the engine's order and the number of fields decoded; unlike live rows they are neither
// sorted nor padded.
std::vector<Row> EngineDeletedRows(SqliteFileAnalyze& engine, SqliteFileAnalyze::Table* table) {
  std::vector<Row> rows;
  for (int i = 0; i < table->GetDeletedCount(); ++i) {
    std::vector<SqliteFileAnalyze::FieldValue> fields;
    int64_t rowId = 0;
    if (engine.GetRecord(table, i, fields, false, &rowId) != 0) continue;
    Row row;
    row.rowId = rowId;
    for (const auto& field : fields) row.values.push_back(FromField(field, engine.GetTextEncoding()));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace enginetest
