// Reminder records (type Reminder): the tasks that Calendar.sqlitedb keeps in
// its item table beside the calendar events (entity_type 3), live or
// deleted, with title, creation and modification time, completion and
// notes.  The table is read with the record recovery engine only.
#ifndef VELMORIA_ANALYZERS_REMINDERANALYZER_H
#define VELMORIA_ANALYZERS_REMINDERANALYZER_H

#include <cstdint>
#include <string>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"

class SqliteFileAnalyze;

// Results of ReminderAnalyzer::PreAnalyze and StartAnalyze (StartAnalyze
// otherwise returns the number of records kept).
constexpr int kReminderNoDatabase = -1;   // not in the backup, or the engine cannot read it
constexpr int kReminderNoItemTable = -2;  // no "CalendarItem" table
constexpr int kReminderWalkFailed = -3;   // the walk of the item table failed

class ReminderAnalyzer : public IRecordAnalyzer {
 public:
  ReminderAnalyzer(iTunesBackupImpl* session, iTunesBackup* backup);
  ~ReminderAnalyzer() override;

  int StartAnalyze() override;
  int StopAnalyze() override;
  int PreAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  bool CheckContentValid(iRecordNode* record) override;

  // Builds and hands over the reminders among one kind of rows (live when
  // existed is true); returns the number of rows of that kind.
  int GetDataFromTable(SqliteFileAnalyze* engine, void* table, bool existed, const std::vector<int>& columns);

  static IRecordAnalyzer* Make(iTunesBackupImpl* session, iTunesBackup* backup, IRecordAnalyzer* contacts,
                               IRecordAnalyzer* photos);

  // For tools and tests that analyse a database file directly (instead of
  // PreAnalyze finding it in a backup).
  void SetDatabasePath(const std::string& path) { m_dbPath = path; }

 private:
  std::string m_dbPath;
};

#endif  // VELMORIA_ANALYZERS_REMINDERANALYZER_H
