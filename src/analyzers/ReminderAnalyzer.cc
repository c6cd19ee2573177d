#include "analyzers/ReminderAnalyzer.h"

#include "analyzers/AnalysisSession.h"
#include "analyzers/StorePlaces.h"
#include "analyzers/ContentKey.h"

#include <sqlite3.h>

#include <cstring>
#include <ctime>

#include "analyzers/CalendarAnalyzer.h"
#include "analyzers/SqlQuery.h"
#include "analyzers/RecordProvenance.h"
#include "analyzers/TableUtility.h"
#include "runtime/CatchExeception.h"
#include "runtime/StdAfx.h"
#include "sqlitefile/SqliteFileAnalyze.h"

namespace {

using FieldValue = SqliteFileAnalyze::FieldValue;
using Table = SqliteFileAnalyze::Table;

constexpr int kReminderEntityType = 3;
constexpr uint64_t kItemMinColumns = 13;

// Core Data entities of the reminder stores (Z_PRIMARYKEY.Z_NAME).
constexpr char kReminderEntity[] = "REMCDReminder";
constexpr char kListEntity[] = "REMCDList";
// The dedicated reminder table of iOS 16 and later, for a store whose
// bookkeeping does not name the entity.
constexpr char kReminderTable[] = "ZREMCDREMINDER";
// Entity parents are followed this far at most (a loop in Z_SUPER ends).
constexpr int kMaxEntityDepth = 64;

unsigned char* FieldBytes(FieldValue& field) { return reinterpret_cast<unsigned char*>(&field); }

// Where a store keeps one field of a reminder.  Core Data names a column
// after its attribute and numbers it (ZTITLE1) when another entity of the
// same table has an attribute of that name too; so a column is one named
// as below with or without a number, and when several are, the one that
// the store's live reminders fill.  When none of them is filled, the
// fallback is taken if the table has it, else the unnumbered name, else the
// first.
//
//   FIELD, COLUMN NAME, FALLBACK
const struct AttributeColumn {
  ReminderAnalyzer::StoreColumn column;
  const char* name;
  const char* fallback;
} kAttributeColumns[] = {
    {ReminderAnalyzer::kTitle, "ZTITLE", "ZTITLE1"},  // iOS 13-15: the reminder's title is ZTITLE1
    {ReminderAnalyzer::kNotes, "ZNOTES", nullptr},
    {ReminderAnalyzer::kDueDate, "ZDUEDATE", nullptr},
    {ReminderAnalyzer::kCompleted, "ZCOMPLETED", nullptr},
    {ReminderAnalyzer::kCompletionDate, "ZCOMPLETIONDATE", nullptr},
    {ReminderAnalyzer::kCreationDate, "ZCREATIONDATE", nullptr},
    {ReminderAnalyzer::kLastModified, "ZLASTMODIFIEDDATE", nullptr},
    {ReminderAnalyzer::kFlagged, "ZFLAGGED", nullptr},
    {ReminderAnalyzer::kList, "ZLIST", nullptr},
    {ReminderAnalyzer::kMarkedForDeletion, "ZMARKEDFORDELETION", nullptr},
};
constexpr char kEntityColumn[] = "Z_ENT";
constexpr char kListNameColumn[] = "ZNAME";

// name is base, or base followed by digits.
bool NamesAttribute(const std::string& name, const char* base) {
  const size_t n = strlen(base);
  if (name.compare(0, n, base) != 0 || name.size() < n) return false;
  for (size_t i = n; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// Only names of these characters are put into SQL text.
bool IsPlainIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

struct Entity {
  std::string name;
  int64_t super = 0;
};
using EntityMap = std::map<int64_t, Entity>;

int64_t FindEntity(const EntityMap& entities, const char* name) {
  for (const auto& e : entities)
    if (e.second.name == name) return e.first;
  return 0;
}

int64_t RootOf(const EntityMap& entities, int64_t entity) {
  for (int depth = 0; depth < kMaxEntityDepth; ++depth) {
    auto found = entities.find(entity);
    if (found == entities.end() || found->second.super == 0 || found->second.super == entity) break;
    entity = found->second.super;
  }
  return entity;
}

// entity and every entity below it.
std::set<int64_t> Family(const EntityMap& entities, int64_t entity) {
  std::set<int64_t> family;
  for (const auto& e : entities) {
    int64_t at = e.first;
    for (int depth = 0; depth < kMaxEntityDepth && at != 0; ++depth) {
      if (at == entity) {
        family.insert(e.first);
        break;
      }
      auto up = entities.find(at);
      if (up == entities.end() || up->second.super == at) break;
      at = up->second.super;
    }
  }
  return family;
}

// The table Core Data keeps an entity's rows in: the one of its root entity.
std::string TableOf(const EntityMap& entities, int64_t entity) {
  auto root = entities.find(RootOf(entities, entity));
  if (root == entities.end()) return std::string();
  std::string table = "Z";
  for (char c : root->second.name) table.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  return IsPlainIdentifier(table) ? table : std::string();
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (!text) return std::string();
  return std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, column)));
}

// Column names of table by position; empty when it does not exist.
std::vector<std::string> TableColumns(const std::string& path, const std::string& table) {
  std::vector<std::string> names;
  const std::string sql = "PRAGMA table_info(" + table + ");";
  ForEachRow(path, sql.c_str(), [&](sqlite3_stmt* s) {
    const int64_t position = sqlite3_column_int64(s, 0);
    if (position != int64_t(names.size())) return false;
    names.push_back(ColumnText(s, 1));
    return true;
  });
  return names;
}

// The rows of one entity family in its table: the SQL condition ("" for
// a table of its own) and the names of the table's columns.
struct EntityRows {
  std::string table;
  std::string where;
  std::set<int64_t> entities;  // empty when every row of the table is one
  std::vector<std::string> columns;
};

bool FindEntityRows(const std::string& path, const EntityMap& entities, int64_t entity, EntityRows* rows) {
  rows->table = TableOf(entities, entity);
  if (rows->table.empty()) return false;
  rows->columns = TableColumns(path, rows->table);
  if (rows->columns.empty()) return false;
  if (RootOf(entities, entity) == entity) return true;
  // A table shared with other entities: rows are told apart by Z_ENT.
  bool hasEntityColumn = false;
  for (const std::string& c : rows->columns) hasEntityColumn |= c == kEntityColumn;
  if (!hasEntityColumn) return false;
  rows->entities = Family(entities, entity);
  std::string list;
  for (int64_t e : rows->entities) list += (list.empty() ? "" : ",") + std::to_string(e);
  rows->where = std::string(" WHERE ") + kEntityColumn + " IN (" + list + ")";
  return true;
}

// The position of the column of rows that holds attribute base (see
// kAttributeColumns); -1 when the table has none.
int ResolveColumn(const std::string& path, const EntityRows& rows, const char* base, const char* fallback) {
  std::vector<int> candidates;
  for (size_t i = 0; i < rows.columns.size(); ++i)
    if (NamesAttribute(rows.columns[i], base) && IsPlainIdentifier(rows.columns[i])) candidates.push_back(int(i));
  if (candidates.size() <= 1) return candidates.empty() ? -1 : candidates[0];
  std::string sql = "SELECT ";
  for (size_t i = 0; i < candidates.size(); ++i)
    sql += (i ? ", count(" : "count(") + rows.columns[size_t(candidates[i])] + ")";
  sql += " FROM " + rows.table + rows.where + ";";
  int best = -1;
  int64_t bestCount = 0;
  ForEachRow(path, sql.c_str(), [&](sqlite3_stmt* s) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      const int64_t count = sqlite3_column_int64(s, int(i));
      if (count > bestCount) {
        bestCount = count;
        best = candidates[i];
      }
    }
    return false;
  });
  if (best >= 0) return best;
  for (const char* name : {fallback, base}) {
    if (!name) continue;
    for (int c : candidates)
      if (rows.columns[size_t(c)] == name) return c;
  }
  return candidates[0];
}


}  // namespace

ReminderAnalyzer::ReminderAnalyzer(AnalysisSession* session, iTunesBackup* backup) { SetBackup(session, backup); }

ReminderAnalyzer::~ReminderAnalyzer() = default;

IRecordAnalyzer* ReminderAnalyzer::Make(AnalysisSession* session, iTunesBackup* backup, IRecordAnalyzer*,
                                        IRecordAnalyzer*) {
  return new ReminderAnalyzer(session, backup);
}

int ReminderAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  m_dbPath.clear();
  m_storePaths.clear();
  if (m_pBackupImpl) {
    // The calendar store's row comes first in the table; the others are
    // the stores of their own.
    m_storePaths = FindStorePaths(m_pBackupImpl, Store::kReminders);
    const std::string calendar = FindStorePath(m_pBackupImpl, Store::kCalendar);
    if (!m_storePaths.empty() && m_storePaths.front() == calendar) {
      m_dbPath = calendar;
      m_storePaths.erase(m_storePaths.begin());
    }
  }
  return m_dbPath.empty() && m_storePaths.empty() ? kReminderNoDatabase : 0;
}

int ReminderAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

int ReminderAnalyzer::StartAnalyze() {
  // The calendar database and each store stand apart: one that cannot be
  // read costs only its own reminders.
  // A reminder two of them hold (a store kept from before a move to the app
  // group) is reported once.
  BeginStore();
  const int calendar = AnalyzeCalendarDb();
  bool storeRead = false;
  for (const std::string& source : m_storePaths) {
    if (IsStopped()) break;
    BeginStore();
    m_sourceFile = provenance::BackupFileName(m_pBackup, source);
    const std::string path = DatabaseCopy(source, Reminder);
    if (!path.empty() && AnalyzeStore(path) >= 0) storeRead = true;
  }
  if (SourceUnreadable()) return kAnalyzerSourceUnreadable;
  if (calendar < 0 && !storeRead) return calendar;
  return GetRecordCount();
}

// ---------------------------------------------------------------------------
// Calendar.sqlitedb
// ---------------------------------------------------------------------------

int ReminderAnalyzer::AnalyzeCalendarDb() {
  // The same run of six constant-0 serial types as the calendar items.
  static const unsigned char CALENDAR_SPEC[6] = {0x08, 0x08, 0x08, 0x08, 0x08, 0x08};
  static const char* const COL_DESC[] = {"summary",         "creation_date", "last_modified", "entity_type",
                                         "completion_date", "description",   "due_date",      "calendar_id"};

  m_sourceFile = provenance::BackupFileName(m_pBackup, m_dbPath);
  m_dbPath = DatabaseCopy(m_dbPath, Reminder);
  if (SourceUnreadable()) return kAnalyzerSourceUnreadable;
  SqliteFileAnalyze engine;
  if (m_dbPath.empty() || engine.AnalyzeFile(m_dbPath.c_str()) <= 0) return kReminderNoDatabase;
  Table* table = engine.GetTable("CalendarItem");
  if (!table) return kReminderNoItemTable;
  engine.SetMinColIndex(kItemMinColumns);
  engine.SetSpecCode(CALENDAR_SPEC, int(sizeof(CALENDAR_SPEC)), 15);
  if (engine.AnalyzeTable(table, false, false) < 0) return kReminderWalkFailed;

  // The calendars are the reminders' lists.
  m_calendarNames.clear();
  LoadIdTextMap(m_dbPath, "select ROWID,title from Calendar;", m_calendarNames);
  std::vector<int> columns;
  for (const char* name : COL_DESC) columns.push_back(table->FindColIdx(name));
  GetDataFromTable(&engine, table, true, columns);
  GetDataFromTable(&engine, table, false, columns);
  return 0;
}

int ReminderAnalyzer::GetDataFromTable(SqliteFileAnalyze* engine, void* tableHandle, bool existed,
                                       const std::vector<int>& columns) {
  Table* table = static_cast<Table*>(tableHandle);
  const int count = existed ? table->GetExistedCount() : table->GetDeletedCount();
  provenance::EngineSources sources(*engine, *table, m_sourceFile);
  for (int i = 0; i < count && !IsStopped(); ++i) {
    ReminderRecord record;
    int64_t rowid = 0;
    for (size_t j = 0; j < columns.size() && j < 8; ++j) {
      FieldValue field;
      if (engine->GetRecord(table, i, columns[j], field, existed, &rowid) != 0) continue;
      int64_t number = 0;
      switch (j) {
        case 0:
          record.title = TableUtility::ConvertValue2Text(FieldBytes(field), existed);
          break;
        case 1:
          record.creationDate = TableUtility::ConvertTimeMs2Text(FieldBytes(field));
          break;
        case 2:
          record.lastModified = TableUtility::ConvertTimeMs2Text(FieldBytes(field));
          break;
        case 3:
          if (field.intValue != kReminderEntityType) record.title.clear();
          break;
        case 4:
          // Any stored completion time counts.
          record.completed = field.intValue != 0 ? 1 : 0;
          record.completionDate = TableUtility::ConvertTimeMs2Text(FieldBytes(field));
          break;
        case 5:
          record.description = TableUtility::ConvertValue2Text(FieldBytes(field), existed);
          break;
        case 6:
          record.dueDate = TableUtility::ConvertTimeMs2Text(FieldBytes(field));
          break;
        case 7:
          if (TableUtility::ReadInteger(FieldBytes(field), &number)) {
            auto calendar = m_calendarNames.find(int32_t(number));
            if (calendar != m_calendarNames.end()) record.listName = calendar->second;
          }
          break;
      }
    }
    // Events and reminders without a summary are not reminders to show.
    if (record.title.empty()) continue;
    record.bTruncated = engine->IsTruncated(table, i, existed);
    record.source = sources.Of(i, existed, rowid);
    OnGotContent(0, new ReminderRecord(record), existed);
  }
  return count;
}

// ---------------------------------------------------------------------------
// The stores of iOS 13 and later
// ---------------------------------------------------------------------------

bool ReminderAnalyzer::ReadStoreLayout(const std::string& path, StoreLayout* layout) {
  for (int& c : layout->columns) c = -1;
  layout->entities.clear();
  layout->listNames.clear();
  EntityMap entities;
  ForEachRow(path, "select Z_ENT,Z_NAME,Z_SUPER from Z_PRIMARYKEY;", [&](sqlite3_stmt* s) {
    entities[sqlite3_column_int64(s, 0)] = Entity{ColumnText(s, 1), sqlite3_column_int64(s, 2)};
    return true;
  });
  EntityRows reminders;
  const int64_t reminder = FindEntity(entities, kReminderEntity);
  if (reminder != 0) {
    if (!FindEntityRows(path, entities, reminder, &reminders)) return false;
  } else {
    // Without the bookkeeping only the table of its own can be known.
    reminders.table = kReminderTable;
    reminders.columns = TableColumns(path, reminders.table);
    if (reminders.columns.empty()) return false;
  }
  layout->table = reminders.table;
  layout->entities = reminders.entities;
  for (size_t i = 0; i < reminders.columns.size(); ++i)
    if (reminders.columns[i] == kEntityColumn) layout->columns[kEntity] = int(i);
  for (const AttributeColumn& a : kAttributeColumns)
    layout->columns[a.column] = ResolveColumn(path, reminders, a.name, a.fallback);
  if (!layout->entities.empty() && layout->columns[kEntity] < 0) return false;

  EntityRows lists;
  const int64_t list = FindEntity(entities, kListEntity);
  if (list != 0 && FindEntityRows(path, entities, list, &lists)) {
    const int name = ResolveColumn(path, lists, kListNameColumn, nullptr);
    bool hasKey = !lists.columns.empty() && lists.columns[0] == "Z_PK";
    if (name >= 0 && hasKey) {
      const std::string sql = "SELECT Z_PK, " + lists.columns[size_t(name)] + " FROM " + lists.table + lists.where + ";";
      ForEachRow(path, sql.c_str(), [&](sqlite3_stmt* s) {
        if (sqlite3_column_type(s, 1) != SQLITE_NULL) layout->listNames[sqlite3_column_int64(s, 0)] = ColumnText(s, 1);
        return true;
      });
    }
  }
  return true;
}

int ReminderAnalyzer::AnalyzeStore(const std::string& path) {
  StoreLayout layout;
  if (!ReadStoreLayout(path, &layout) || layout.columns[kTitle] < 0) {
    CatchExeception::WriteLog("reminders: %s is no reminder store\r\n", path.c_str());
    return kReminderNoDatabase;
  }
  SqliteFileAnalyze engine;
  if (engine.AnalyzeFile(path.c_str()) <= 0) return kReminderNoDatabase;
  Table* table = engine.GetTable(layout.table.c_str());
  if (!table) return kReminderNoItemTable;
  if (engine.AnalyzeTable(table, false, false) < 0) return kReminderWalkFailed;
  const int live = GetDataFromStore(engine, table, true, layout);
  return live + GetDataFromStore(engine, table, false, layout);
}

int ReminderAnalyzer::GetDataFromStore(SqliteFileAnalyze& engine, void* tableHandle, bool existed,
                                       const StoreLayout& layout) {
  Table* table = static_cast<Table*>(tableHandle);
  const int count = existed ? table->GetExistedCount() : table->GetDeletedCount();
  int handed = 0;
  provenance::EngineSources sources(engine, *table, m_sourceFile);
  for (int i = 0; i < count && !IsStopped(); ++i) {
    ReminderRecord record;
    int64_t rowid = 0;
    bool isReminder = layout.entities.empty();
    bool haveCompleted = false, marked = false;
    int64_t completed = 0, list = 0;
    bool haveList = false;
    for (int c = 0; c < kStoreColumnCount; ++c) {
      if (layout.columns[c] < 0) continue;
      FieldValue field;
      if (engine.GetRecord(table, i, layout.columns[c], field, existed, &rowid) != 0) continue;
      int64_t number = 0;
      const bool numeric = TableUtility::ReadInteger(FieldBytes(field), &number);
      switch (c) {
        case kEntity:
          if (!layout.entities.empty()) isReminder = numeric && layout.entities.count(number) != 0;
          break;
        case kTitle:
          record.title = TableUtility::ConvertValue2Text(FieldBytes(field), existed);
          break;
        case kNotes:
          record.description = TableUtility::ConvertValue2Text(FieldBytes(field), existed);
          break;
        case kDueDate:
          record.dueDate = TableUtility::ConvertTimeMs2Text(FieldBytes(field));
          break;
        case kCompleted:
          haveCompleted = numeric;
          completed = number;
          break;
        case kCompletionDate:
          record.completionDate = TableUtility::ConvertTimeMs2Text(FieldBytes(field));
          break;
        case kCreationDate:
          record.creationDate = TableUtility::ConvertTimeMs2Text(FieldBytes(field));
          break;
        case kLastModified:
          record.lastModified = TableUtility::ConvertTimeMs2Text(FieldBytes(field));
          break;
        case kFlagged:
          record.flagged = numeric && number != 0 ? 1 : 0;
          break;
        case kList:
          haveList = numeric;
          list = number;
          break;
        case kMarkedForDeletion:
          marked = numeric && number != 0;
          break;
        default:
          break;
      }
    }
    // Rows of other entities, and reminders whose title lives only in their
    // title document, are not shown.
    if (!isReminder || record.title.empty()) continue;
    // Without the flag column a stored completion time says it.
    record.completed = (haveCompleted ? completed != 0 : !record.completionDate.empty()) ? 1 : 0;
    if (haveList) {
      auto name = layout.listNames.find(list);
      if (name != layout.listNames.end()) record.listName = name->second;
    }
    // In Recently Deleted: the row is there, the user deleted it.
    if (existed) record.bDeleted = marked;
    ++handed;
    record.bTruncated = engine.IsTruncated(table, i, existed);
    record.source = sources.Of(i, existed, rowid);
    if (existed && marked) record.source.how = provenance::kRecentlyDeleted;
    OnGotContent(0, new ReminderRecord(record), existed);
  }
  return handed;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

uint64_t ReminderAnalyzer::CalcContentHash(iRecordNode* node) {
  const ReminderRecord* record = static_cast<const ReminderRecord*>(node);
  return ContentKey().Add(record->title).Add(record->creationDate).Add(record->lastModified).Value();
}

// A reminder from deleted data is shown only when it passes every rule, in
// this order:
//
//   RULE        IT IS JUNK WHEN
//   undated     it has no creation time
//   guid-title  its title looks like a GUID
//   bad-text    its title or notes are not UTF-8 or hold control characters
//               other than tab and newline
//   bad-time    its creation or modification time lies before 2001 or more
//               than a year after the backup was made
//
// (A row without a title never becomes a record.)
bool ReminderAnalyzer::CheckContentValid(iRecordNode* node) {
  const ReminderRecord* record = static_cast<const ReminderRecord*>(node);
  if (record->creationDate.empty()) return false;
  if (TableUtility::LikeGuidString(record->title.c_str(), int(record->title.size()))) return false;
  if (!TableUtility::IsPlainText(record->title) || !TableUtility::IsPlainText(record->description)) return false;
  for (const std::string* time : {&record->creationDate, &record->lastModified})
    if (!OwnTimePlausible(*time)) return false;
  return true;
}
