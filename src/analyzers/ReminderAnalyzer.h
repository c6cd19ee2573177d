// Reminder records (type Reminder), live or deleted, from two sources:
//   - Calendar.sqlitedb, whose item table keeps the reminders of iOS 12 and
//     earlier beside the calendar events (entity_type 3): title, creation
//     and modification time, completion and notes;
//   - the Core Data stores of iOS 13 and later, one per account, under
//     HomeDomain Library/Reminders/Container_v1/Stores/Data-*.sqlite (iOS 17
//     and later: the same folder of the Reminders app group): title, notes,
//     due date, completion and its time, creation and modification time,
//     flag and the list's name.  A reminder in Recently Deleted (marked for
//     deletion, its row still there) is reported with the deleted flag.
// The reminder tables are read with the record recovery engine, so that
// deleted rows come back too; the SQLite library only reads the stores'
// bookkeeping (entities, columns) and the list names.
#ifndef VELMORIA_ANALYZERS_REMINDERANALYZER_H
#define VELMORIA_ANALYZERS_REMINDERANALYZER_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"

class SqliteFileAnalyze;

// Results of ReminderAnalyzer::PreAnalyze and StartAnalyze (StartAnalyze
// otherwise returns the number of records kept).
constexpr int kReminderNoDatabase = -1;   // neither source in the backup, or the engine cannot read it
constexpr int kReminderNoItemTable = -2;  // no "CalendarItem" table (and no reminder store)
constexpr int kReminderWalkFailed = -3;   // the walk of the item table failed (and no reminder store)

// Where the reminder stores are kept.
struct ReminderStoreFolder {
  const char* domain;
  const char* folder;
};
constexpr ReminderStoreFolder kReminderStoreFolders[] = {
    {"HomeDomain", "Library/Reminders/Container_v1/Stores/"},
    {"AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores/"},
};

class ReminderAnalyzer : public IRecordAnalyzer {
 public:
  ReminderAnalyzer(AnalysisSession* session, iTunesBackup* backup);
  ~ReminderAnalyzer() override;

  int StartAnalyze() override;
  int StopAnalyze() override;
  int PreAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  bool CheckContentValid(iRecordNode* record) override;

  // Builds and hands over the reminders among one kind of rows (live when
  // existed is true) of Calendar.sqlitedb; returns the number of rows of
  // that kind.
  int GetDataFromTable(SqliteFileAnalyze* engine, void* table, bool existed, const std::vector<int>& columns);

  // Reads one reminder store: its live reminders, then its deleted ones.
  // Returns the number of reminders handed over, or a negative code when the
  // file is no reminder store (kReminderNoDatabase) or its walk fails.
  int AnalyzeStore(const std::string& path);

  static IRecordAnalyzer* Make(AnalysisSession* session, iTunesBackup* backup, IRecordAnalyzer* contacts,
                               IRecordAnalyzer* photos);

  // For tools and tests that analyse database files directly (instead of
  // PreAnalyze finding them in a backup).
  void SetDatabasePath(const std::string& path) { m_dbPath = path; }
  void AddStorePath(const std::string& path) { m_storePaths.push_back(path); }

  // What a store's reminder rows are and where their fields stand.
  enum StoreColumn {
    kEntity,
    kTitle,
    kNotes,
    kDueDate,
    kCompleted,
    kCompletionDate,
    kCreationDate,
    kLastModified,
    kFlagged,
    kList,
    kMarkedForDeletion,
    kStoreColumnCount
  };
  struct StoreLayout {
    std::string table;               // ZREMCDREMINDER, or ZREMCDOBJECT before iOS 16
    std::set<int64_t> entities;      // Z_ENT of reminder rows; empty: every row is one
    int columns[kStoreColumnCount];  // positions in the record; -1 when the store has no such column
    std::map<int64_t, std::string> listNames;  // list key -> name
  };
  // Reads the layout from the store's own bookkeeping with SQLite; false
  // when path is no reminder store.
  static bool ReadStoreLayout(const std::string& path, StoreLayout* layout);

 private:
  int AnalyzeCalendarDb();
  int GetDataFromStore(SqliteFileAnalyze& engine, void* table, bool existed, const StoreLayout& layout);

  std::string m_dbPath;
  std::string m_sourceFile;  // the database being read, as the backup names it
  std::map<int32_t, std::string> m_calendarNames;  // Calendar.sqlitedb: calendar key -> title
  std::vector<std::string> m_storePaths;
};

#endif  // VELMORIA_ANALYZERS_REMINDERANALYZER_H
