#include "analyzers/ReminderAnalyzer.h"

#include "analyzers/CalendarAnalyzer.h"
#include "analyzers/TableUtility.h"
#include "crypto/Crc32.h"
#include "session/iTunesBackupImpl.h"
#include "sqlitefile/SqliteFileAnalyze.h"

namespace {

using FieldValue = SqliteFileAnalyze::FieldValue;
using Table = SqliteFileAnalyze::Table;

constexpr int kReminderEntityType = 3;
constexpr uint64_t kItemMinColumns = 13;

unsigned char* FieldBytes(FieldValue& field) { return reinterpret_cast<unsigned char*>(&field); }

}  // namespace

ReminderAnalyzer::ReminderAnalyzer(iTunesBackupImpl* session, iTunesBackup* backup) { SetBackup(session, backup); }

ReminderAnalyzer::~ReminderAnalyzer() = default;

IRecordAnalyzer* ReminderAnalyzer::Make(iTunesBackupImpl* session, iTunesBackup* backup, IRecordAnalyzer*,
                                        IRecordAnalyzer*) {
  return new ReminderAnalyzer(session, backup);
}

int ReminderAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  m_dbPath = m_pBackupImpl ? m_pBackupImpl->GetFilePathWithSHA1(kCalendarDbFileId) : std::string();
  return m_dbPath.empty() ? kReminderNoDatabase : 0;
}

int ReminderAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

int ReminderAnalyzer::StartAnalyze() {
  // The same run of six constant-0 serial types as the calendar items.
  static const unsigned char CALENDAR_SPEC[6] = {0x08, 0x08, 0x08, 0x08, 0x08, 0x08};
  static const char* const COL_DESC[6] = {"summary", "creation_date", "last_modified",
                                          "entity_type", "completion_date", "description"};

  m_dbPath = DatabaseCopy(m_dbPath, Reminder);
  if (SourceUnreadable()) return kAnalyzerSourceUnreadable;
  SqliteFileAnalyze engine;
  if (engine.AnalyzeFile(m_dbPath.c_str()) <= 0) return kReminderNoDatabase;
  Table* table = engine.GetTable("CalendarItem");
  if (!table) return kReminderNoItemTable;
  engine.SetMinColIndex(kItemMinColumns);
  engine.SetSpecCode(CALENDAR_SPEC, int(sizeof(CALENDAR_SPEC)), 15);
  if (engine.AnalyzeTable(table, false, false) < 0) return kReminderWalkFailed;

  std::vector<int> columns;
  for (const char* name : COL_DESC) columns.push_back(table->FindColIdx(name));
  GetDataFromTable(&engine, table, true, columns);
  GetDataFromTable(&engine, table, false, columns);
  return GetRecordCount();
}

int ReminderAnalyzer::GetDataFromTable(SqliteFileAnalyze* engine, void* tableHandle, bool existed,
                                       const std::vector<int>& columns) {
  Table* table = static_cast<Table*>(tableHandle);
  const int count = existed ? table->GetExistedCount() : table->GetDeletedCount();
  for (int i = 0; i < count && !IsStopped(); ++i) {
    ReminderRecord record;
    for (size_t j = 0; j < columns.size() && j < 6; ++j) {
      FieldValue field;
      if (engine->GetRecord(table, i, columns[j], field, existed, nullptr) != 0) continue;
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
          break;
        case 5:
          record.description = TableUtility::ConvertValue2Text(FieldBytes(field), existed);
          break;
      }
    }
    // Events and reminders without a summary are not reminders to show.
    if (record.title.empty()) continue;
    OnGotContent(0, new ReminderRecord(record), existed);
  }
  return count;
}

uint64_t ReminderAnalyzer::CalcContentHash(iRecordNode* node) {
  const ReminderRecord* record = static_cast<const ReminderRecord*>(node);
  const std::string text = record->title + record->creationDate + record->lastModified;
  return crc32_Single(text.data(), text.size());
}

bool ReminderAnalyzer::CheckContentValid(iRecordNode* node) {
  const ReminderRecord* record = static_cast<const ReminderRecord*>(node);
  if (record->creationDate.empty()) return false;
  return !TableUtility::LikeGuidString(record->title.c_str(), int(record->title.size()));
}
