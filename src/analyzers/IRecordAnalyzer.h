// Base of the category analyzers.  It owns the records an analyzer keeps,
// drops deleted-data records that fail the category's validity test or repeat
// a content hash already kept, hands every kept record to the host at once
// through the library sink, and serves the records back by index.
//
// The session drives analyzers only through the virtual operations below:
// PreAnalyze (frees the records), StartAnalyze, PostAnalyze, GetRecordCount,
// and StopAnalyze from the host's thread.
#ifndef VELMORIA_ANALYZERS_IRECORDANALYZER_H
#define VELMORIA_ANALYZERS_IRECORDANALYZER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "analyzers/RecordStore.h"
#include "iTunesBackup_Interface.h"

class AnalysisSession;

// Base results.
constexpr int kAnalyzerNotImplemented = -1;  // StartAnalyze of the base
constexpr int kAnalyzerStopped = -1;         // StopAnalyze
// PreAnalyze / StartAnalyze of a category: a database it needs could not be
// read (gone, a read error, changing at every attempt); the session lists it.
constexpr int kAnalyzerSourceUnreadable = -10;

class IRecordAnalyzer {
 public:
  IRecordAnalyzer();
  // Deletes every record.
  virtual ~IRecordAnalyzer();
  IRecordAnalyzer(const IRecordAnalyzer&) = delete;
  IRecordAnalyzer& operator=(const IRecordAnalyzer&) = delete;

  virtual int GetRecordCount();
  // Null for an index outside [0, GetRecordCount()).  Records come in
  // ascending content hash, equal hashes in the order they were kept; a read
  // in any order costs one step (the first after new records also orders
  // those).
  virtual iRecordNode* GetRecordNode(int index);
  virtual void SetBackup(AnalysisSession* impl, iTunesBackup* backup);
  // A category replaces it; the base answers kAnalyzerNotImplemented.
  virtual int StartAnalyze();
  // Sets the stop flag; may be called from any thread.
  virtual int StopAnalyze();
  // Frees every record and forgets the cursor.  Categories call this first.
  virtual int PreAnalyze();
  virtual int PostAnalyze();
  // The one door for a record built on the heap: from this call on the
  // analyzer owns it (it may be freed at once).  existed is true for live
  // data, false for deleted data.  The hash argument is not used: the key is
  // computed by CalcContentHash.  Returns the host's answer (0 when the
  // record was dropped); a non-zero answer sets the stop flag.
  virtual int OnGotContent(unsigned long hash, iRecordNode* record, bool existed);
  // The same with the record's key already computed (CalcContentHash of the
  // record as it stands), for categories that compute it on their readers'
  // threads.
  int OnGotKeyedContent(uint64_t key, iRecordNode* record, bool existed);
  // The base key is the record's address, so no two records collide.
  virtual uint64_t CalcContentHash(iRecordNode* record);
  virtual bool CheckContentValid(iRecordNode* record);

  // Starts the records of the next of several stores of the category (one
  // per place of StorePlaces.h): from here on a live record whose content was
  // kept from an earlier store is the same record again and is dropped, so
  // each record is reported once however many stores hold it.
  void BeginStore();
  // The key by which BeginStore knows a live record from an earlier store;
  // the content key unless the category tells apart records whose content
  // keys are equal by design.
  virtual uint64_t StoreKey(iRecordNode* record, uint64_t contentKey);

  // True when a database of this run could not be read (DatabaseCopy).
  bool SourceUnreadable() const { return m_bSourceUnreadable; }

  // Plausibility of a deleted-data record's own time (a message sent, a call
  // made, a note modified), a text in the records' "MM-DD-YYYY hh:mm:ss"
  // form: false when it lies before 2001 or more than a year after the
  // backup was made (the clock stands in without a backup date).  An empty
  // text passes: whether a time is required is the category's rule.
  bool OwnTimePlausible(const std::string& timeText) const;
  // "MM-DD-YYYY hh:mm:ss" as "YYYYMMDDhhmmss", which sorts by time; empty for
  // any other text.
  static std::string SortableTime(const std::string& text);

  bool IsStopped() const { return m_bStop.load(std::memory_order_relaxed); }
  void SetStop(bool stop) { m_bStop.store(stop, std::memory_order_relaxed); }

  AnalysisSession* m_pAttachedImpl = nullptr;  // set by the session before every run
  iTunesBackup* m_pBackup = nullptr;           // not owned
  AnalysisSession* m_pBackupImpl = nullptr;    // not owned

 protected:
  // The database at path, as located by PreAnalyze, as this run reads it
  // (AnalysisSession::GetDatabaseCopy): the one path to hand to the SQL
  // lookups, the recovery engine and the raw searches.  Empty when path is
  // empty or the file could not be read; the latter sets SourceUnreadable()
  // until the next PreAnalyze.  Call from StartAnalyze.  Without a session
  // (an analyzer used on its own) path itself.
  std::string DatabaseCopy(const std::string& path, RECORD_TYPE type);

  RecordStore m_records;                         // under their content hashes; owns the records
  std::map<uint64_t, iRecordNode*> m_hashIndex;  // hash -> kept deleted-data record (borrowed)
  // Written by the host's thread (StopAnalyze), read by the analysis thread.
  std::atomic<bool> m_bStop{false};
  bool m_bSourceUnreadable = false;

 private:
  // Content keys of the records kept from the stores before the current one
  // and from the current one (only after a BeginStore).
  std::set<uint64_t> m_earlierStoreKeys, m_storeKeys;
  bool m_bTrackStores = false;

  void DeleteRecords();
};

#endif  // VELMORIA_ANALYZERS_IRECORDANALYZER_H
