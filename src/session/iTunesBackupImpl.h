// The implementation behind one backup handle: owns the handle, the unlock
// state and one analyzer per record type, and runs an analysis on a thread of
// its own.
#ifndef VELMORIA_SESSION_ITUNESBACKUPIMPL_H
#define VELMORIA_SESSION_ITUNESBACKUPIMPL_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "iTunesBackup_Interface.h"

class IRecordAnalyzer;

// Results of StartAnalyze.
constexpr int kStartOk = 0;
constexpr int kStartLocked = -1;
constexpr int kStartNoThread = -2;
// Result of TryDecryptKey when the backup has no keybag.
constexpr int kUnlockNoKeybag = -1;

class iTunesBackupImpl {
 public:
  iTunesBackupImpl();
  ~iTunesBackupImpl();
  // Copies every member; the copy's handle points at the copy.  Analyzers are
  // owned and never shared: the copy keeps its own (enumeration only copies
  // fresh objects, which have none).
  iTunesBackupImpl(const iTunesBackupImpl& other);
  iTunesBackupImpl& operator=(const iTunesBackupImpl& other);

  int TryDecryptKey(char* password, const char* libraryFolder);
  int StartAnalyze(int typeMask, const char* outFolder);
  int StopAnalyze();
  int GetRecordCount(RECORD_TYPE type);
  iRecordNode* GetRecordNode(RECORD_TYPE type, int index);
  int ClearMemory();
  int DecrypteNotes(std::string& password, const char* libraryFolder);

  // Runs an analysis with the mask and folder of the last StartAnalyze and
  // waits for it to end (the analysis queue's thread calls this).
  int DoAndWait4Analyze();

  iTunesBackup* GetiTunesBackup() { return &m_backup; }
  const char* GetOutFolder() const { return m_outFolder.c_str(); }
  iTunesBackupImpl* GetAttached() const { return m_pAttached; }
  void SetAttached(iTunesBackupImpl* attached) { m_pAttached = attached; }

 private:
  void DeleteAnalyzers();

  pthread_t m_thread = 0;
  iTunesBackup m_backup;
  std::vector<IRecordAnalyzer*> m_analyzers;
  std::string m_outFolder;
  int64_t m_typeMask = -1;
  std::list<iTunesBackupFile*> m_notesFiles;
  iTunesBackupImpl* m_pAttached = nullptr;
  std::string m_decryptSource;
  int32_t m_bSourceEncrypted = 0;
};

#endif  // VELMORIA_SESSION_ITUNESBACKUPIMPL_H
