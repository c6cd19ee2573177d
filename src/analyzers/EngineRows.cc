#include "analyzers/EngineRows.h"

#include <strings.h>

#include <cmath>
#include <set>

#include "analyzers/RecordProvenance.h"
#include "analyzers/TableUtility.h"
#include "runtime/CatchExeception.h"
#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/TableSchema.h"

namespace {
using Engine = SqliteFileAnalyze;
unsigned char* Bytes(Engine::FieldValue& field) { return reinterpret_cast<unsigned char*>(&field); }

// A decoded field as a value of its own (the field points into a page
// buffer that the next decode overwrites).
EngineRows::Value Copy(Engine::FieldValue& field, bool existed) {
  EngineRows::Value value;
  switch (field.fieldType) {
    case Engine::kFieldText:
    case Engine::kFieldBlob:
      value.kind = EngineRows::Value::kText;
      value.text = TableUtility::ConvertValue2Text(Bytes(field), existed);
      break;
    case Engine::kFieldWideNumber: {
      bool isFloat = false;
      if (!TableUtility::ReadWideNumber(Bytes(field), &isFloat, &value.integer, &value.real)) break;
      if (isFloat && !std::isfinite(value.real)) break;
      value.kind = isFloat ? EngineRows::Value::kReal : EngineRows::Value::kInteger;
      break;
    }
    case Engine::kFieldInteger:
    case Engine::kFieldConstant:
      if (TableUtility::ReadInteger(Bytes(field), &value.integer)) value.kind = EngineRows::Value::kInteger;
      break;
    default:
      break;
  }
  return value;
}
}  // namespace

EngineRows::EngineRows() = default;
EngineRows::~EngineRows() = default;

int EngineRows::Open(const std::string& path, const char* table, uint64_t minColumns) {
  m_sources.reset();
  m_engine = std::make_unique<Engine>();
  m_table = nullptr;
  m_columns.clear();
  m_rescued.clear();
  if (path.empty()) return kEngineRowsNoDatabase;
  // A store that is there but does not read is named in the log; one that
  // is not there is just absent.
  if (m_engine->AnalyzeFile(path.c_str()) <= 0) {
    CatchExeception::WriteLog("%s:%s:%s\r\n", "EngineRows:NotADatabase", table, path.c_str());
    return kEngineRowsNoDatabase;
  }
  Engine::Table* found = m_engine->GetTable(table);
  if (!found) {
    CatchExeception::WriteLog("%s:%s:%s\r\n", "EngineRows:NoSuchTable", table, path.c_str());
    return kEngineRowsNoTable;
  }
  for (const sqlitefile::ColumnDef& column : m_engine->GetTableSchema(found).columns) m_columns.push_back(column.name);
  m_engine->SetMinColIndex(minColumns);
  m_engine->SetKeepCandidates(!m_keyColumns.empty());
  if (m_engine->AnalyzeTable(found, false, false) < 0) {
    CatchExeception::WriteLog("%s:%s:%s\r\n", "EngineRows:WalkFailed", table, path.c_str());
    return kEngineRowsWalkFailed;
  }
  m_table = found;
  m_sources = std::make_unique<provenance::EngineSources>(*m_engine, *found, m_sourceFile);
  if (!m_keyColumns.empty()) RescueByKey();
  return kEngineRowsOk;
}

int EngineRows::ColumnIndex(const char* column) const {
  for (size_t i = 0; i < m_columns.size(); ++i) {
    if (strcasecmp(m_columns[i].c_str(), column) == 0) return int(i);
  }
  return -1;
}

bool EngineRows::Decode(int index, bool existed, Row* row) const {
  auto* table = static_cast<Engine::Table*>(m_table);
  std::vector<Engine::FieldValue> fields;
  int64_t rowId = 0;
  if (m_engine->GetRecord(table, index, fields, existed, &rowId) != 0) return false;
  row->m_rows = this;
  row->m_existed = existed;
  row->m_rowId = rowId;
  row->m_truncated = m_engine->IsTruncated(table, index, existed);
  row->m_source = m_sources ? m_sources->Of(index, existed, rowId) : RecordSource();
  row->m_values.clear();
  for (Engine::FieldValue& field : fields) row->m_values.push_back(Copy(field, existed));
  return true;
}

void EngineRows::ForEach(bool existed, const std::function<bool(const Row&)>& visit) const {
  auto* table = static_cast<Engine::Table*>(m_table);
  if (!table) return;
  const int count = existed ? table->GetExistedCount() : table->GetDeletedCount();
  for (int i = 0; i < count; ++i) {
    Row row;
    if (Decode(i, existed, &row) && !visit(row)) return;
  }
  if (existed) return;
  for (const Row& row : m_rescued) {
    if (!visit(row)) return;
  }
}

std::string EngineRows::KeyOf(const Row& row) const {
  std::string key;
  for (const std::string& column : m_keyColumns) {
    const Value* value = row.Field(column.c_str());
    if (!value) return std::string();  // a lost key column tells nothing
    key += char('0' + value->kind);
    key += value->kind == Value::kText ? value->text
                                        : value->kind == Value::kReal ? std::to_string(value->real)
                                                                      : std::to_string(value->integer);
    key += '\x1f';
  }
  return key;
}

void EngineRows::RescueByKey() {
  auto* table = static_cast<Engine::Table*>(m_table);
  std::set<std::string> taken;
  for (int i = 0; i < table->GetExistedCount(); ++i) {
    Row row;
    if (Decode(i, true, &row)) taken.insert(KeyOf(row));
  }
  for (int i = 0; i < table->GetDeletedCount(); ++i) {
    Row row;
    if (Decode(i, false, &row)) taken.insert(KeyOf(row));
  }
  for (const Engine::Candidate& candidate : table->candidates) {
    if (candidate.verdict != Engine::kRejectedEarlier || !candidate.record.bResolved) continue;
    std::vector<Engine::FieldValue> fields;
    int64_t rowId = 0;
    if (m_engine->DecodeRecord(candidate.record, table, fields, false, &rowId) != 0) continue;
    Row row;
    row.m_rows = this;
    row.m_existed = false;
    row.m_rowId = candidate.record.bRowIdKnown ? rowId : 0;
    row.m_truncated = candidate.record.bTruncated;
    if (m_sources) row.m_source = m_sources->OfRecord(&candidate.record, false, row.m_rowId);
    for (Engine::FieldValue& field : fields) row.m_values.push_back(Copy(field, false));
    const std::string key = KeyOf(row);
    if (key.empty() || !taken.insert(key).second) continue;
    m_rescued.push_back(std::move(row));
  }
  table->candidates.clear();
}

const EngineRows::Value* EngineRows::Row::Field(const char* column) const {
  const int index = m_rows->ColumnIndex(column);
  if (index < 0 || size_t(index) >= m_values.size() || m_values[size_t(index)].kind == Value::kNull) return nullptr;
  return &m_values[size_t(index)];
}

std::string EngineRows::Row::Text(const char* column) const {
  const Value* value = Field(column);
  return value && value->kind == Value::kText ? value->text : std::string();
}

bool EngineRows::Row::Integer(const char* column, int64_t* out) const {
  const Value* value = Field(column);
  if (!value) return false;
  if (value->kind == Value::kInteger) {
    *out = value->integer;
    return true;
  }
  if (value->kind != Value::kReal || !(value->real > -9.2e18 && value->real < 9.2e18)) return false;
  *out = int64_t(value->real);
  return true;
}

int64_t EngineRows::Row::IntegerOr(const char* column, int64_t fallback) const {
  int64_t value = 0;
  return Integer(column, &value) ? value : fallback;
}

bool EngineRows::Row::Real(const char* column, double* out) const {
  const Value* value = Field(column);
  if (!value || value->kind == Value::kText) return false;
  *out = value->kind == Value::kReal ? value->real : double(value->integer);
  return true;
}

std::string EngineRows::Row::Time(const char* column) const {
  double seconds = 0;
  if (!Real(column, &seconds)) return std::string();
  // Sub-second and integer stamps alike; a value no clock gives is no time.
  if (!(seconds > 0 && seconds < 1e11)) return std::string();
  return TableUtility::ConvertIntTime2Text(long(seconds));
}
