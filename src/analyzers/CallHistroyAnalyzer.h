// Call log of the phone: every call the log still holds and every call row
// that was deleted but whose bytes survive in the database file.  The log is
// read with the record recovery engine only, so that deleted rows are found.
//
// Two layouts exist and one of them is read per backup: the Core Data store
// CallHistory.storedata (table ZCALLRECORD, preferred) and the older
// call_history.db (table "call").
#ifndef VELMORIA_ANALYZERS_CALLHISTROYANALYZER_H
#define VELMORIA_ANALYZERS_CALLHISTROYANALYZER_H

#include <string>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"

class AddressBookAnalyzer;

// File ids of the two call databases.
constexpr const char* kCallStoreFileId = "5a4935c78a5255723f707230a451d79c540d2741";    // HomeDomain, Library/CallHistoryDB/CallHistory.storedata
constexpr const char* kCallHistoryFileId = "2b2b0084a1bc3a5ac8c27afdf14afb42c61a19ca";  // WirelessDomain, Library/CallHistory/call_history.db

// Results.
constexpr int kCallOk = 0;
constexpr int kCallNoDatabase = -1;     // PreAnalyze: neither database; StartAnalyze: not readable
constexpr int kCallNoTable = -2;
constexpr int kCallWalkFailed = -3;

class CallHistroyAnalyzer : public IRecordAnalyzer {
 public:
  // addressBook names the numbers; null: every name is the number.
  CallHistroyAnalyzer(AnalysisSession* session, iTunesBackup* backup, AddressBookAnalyzer* addressBook);
  ~CallHistroyAnalyzer() override;

  int StartAnalyze() override;
  int StopAnalyze() override;
  int PreAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  bool CheckContentValid(iRecordNode* record) override;

  // Builds and hands over the records of one kind of rows (live when existed
  // is true).  engine is a SqliteFileAnalyze, table one of its tables.
  int GetCallFromTable(void* engine, void* table, bool existed, std::vector<int>& columns);

  bool IsNewFormat() const { return m_bNewFormat; }
  const std::string& DatabasePath() const { return m_dbPath; }

 private:
  // The calls of the store at the local path m_dbPath (either format).
  int AnalyzeStore();

  AddressBookAnalyzer* m_pAddressBook = nullptr;  // not owned
  std::string m_dbPath;
  // Every call store the backup holds (StorePlaces.h), the newest first.
  std::vector<std::string> m_storePaths;
  std::string m_sourceFile;  // the database as the backup names it
  bool m_bNewFormat = true;
};

// The session's factory of this type (the photo analyzer is not used;
// contacts is the contacts analyzer or null).
IRecordAnalyzer* CreateCallHistroyAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                           IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_CALLHISTROYANALYZER_H
