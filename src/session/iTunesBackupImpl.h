// The implementation behind one backup handle: owns the handle, the unlock
// state and one analyzer per record type, keeps the file index lookups, and
// runs an analysis on a thread of its own:
//
//   index (or decrypt) the backup's files with the walker of its iOS version
//   -> OnDecryptFinished -> create the selected analyzers -> progress 35
//   -> each selected analyzer in slot order 0..17, progress +5 after each
//      (smaller steps when more than eleven categories are selected)
//   -> progress 100 when the thread ends (if it is still the current one).
#ifndef VELMORIA_SESSION_ITUNESBACKUPIMPL_H
#define VELMORIA_SESSION_ITUNESBACKUPIMPL_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "analyzers/AnalysisSession.h"
#include "backup/UnlockPassword.h"
#include "iTunesBackup_Interface.h"

class IRecordAnalyzer;

// A file an analysis could not read.  typeMask: the categories (1 << type)
// that needed it; 0 for a file of the backup's index (a manifest, or a file
// the walk could not decrypt).
struct UnreadableFile {
  std::string path;
  std::string reason;
  int typeMask = 0;
};

// Logs "SourceUnreadable:<typeMask>:<path>:<reason>" and lists the file with
// the backup's implementation (when the handle has one), for the host to
// read after the analysis (GetUnreadableFileCount).  The walkers and
// analyzers use the form of backup/BackupSession.h.
void ReportUnreadableFile(iTunesBackup* backup, const std::string& path, const std::string& reason, int typeMask);

// Results of StartAnalyze.
constexpr int kStartOk = 0;
constexpr int kStartLocked = -1;
constexpr int kStartNoThread = -2;
// Result of TryDecryptKey when the backup has no keybag.
constexpr int kUnlockNoKeybag = -1;
// Result of DecrypteNotes without a notes analyzer.
constexpr int kNoNotesAnalyzer = -1;
// Result of UseMediaMagic2FindFile when the folder cannot be opened.
constexpr int kMagicFolderUnreadable = -1;

// Results of AnalyzeThread.
constexpr int64_t kAnalysisDone = 0;
constexpr int64_t kAnalysisDecryptRefused = -1;  // no sink, refused, or superseded
constexpr int64_t kAnalysisCancelledFirst = -2;  // host refused the first progress report
constexpr int64_t kAnalysisStopped = -3;         // an analyzer's stop flag was set
constexpr int64_t kAnalysisCancelled = -4;       // host refused a later progress report

// Makes the analyzer of one type.  contacts is the analyzer in the contacts
// slot (or null), photos the one in the photo slot (or null): the messages,
// call-history and video analyzers take them.
using AnalyzerFactory = IRecordAnalyzer* (*)(AnalysisSession* impl, iTunesBackup* backup,
                                             IRecordAnalyzer* contacts, IRecordAnalyzer* photos);
// Replaces the factory of one type (null: the type has no analyzer) and
// returns the previous one.  The table starts with the analyzers built so
// far; call before analyses start.
AnalyzerFactory SetAnalyzerFactory(RECORD_TYPE type, AnalyzerFactory factory);

// The session: it implements what the analyzers and walkers use of it
// (AnalysisSession).
class iTunesBackupImpl : public AnalysisSession {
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

  static void* Static_AnalyzeThread(void* impl);
  int64_t AnalyzeThread();
  int DecryptBackup(const char* outFolder);
  void CreateAnalyzer();
  // Names, for the record recovery engine and SQL reads, the write-ahead log
  // the index holds for each indexed database ("<path>-wal" of the same
  // domain).  Merged copies for SQL reads go to scratchFolder.
  void RegisterDatabaseLogs(const std::string& scratchFolder);

  // Media discovery by file signature (MediaDiscovery.cc).  Walks folder and
  // its two-character subfolders ("0" to "f" as first character) and hands
  // every unindexed regular file of at least 20 KiB whose first bytes match
  // a picture or movie signature to the photo or video analyzer.  Reads 512
  // bytes of each such file, opens nothing for writing and follows no link
  // below folder.  Ends early when the host answers non-zero for a find or
  // the photo analyzer is stopped.  0, or kMagicFolderUnreadable.
  int UseMediaMagic2FindFile(char* folder);
  // One file of the walk: folder/name of size bytes.
  void OnGotFindData(char* folder, char* name, long long size);

  // The database at path (as located by an analyzer's PreAnalyze) as the
  // analyzers read it.  A file of the source backup is copied once per
  // analysis into the output folder's kSourceCopyFolder, checked as an
  // SQLite database, and the copy's path returned: every reader of it sees
  // the same state, and the source is not opened again.  A file the
  // analysis wrote itself (a decrypted copy in the output folder) is
  // returned as it is.  Empty when path is empty, or when the file could not
  // be read or copied: then it is logged and listed as unreadable for type.
  std::string GetDatabaseCopy(const std::string& path, RECORD_TYPE type) override;
  // Lists a file the analysis could not read (see ReportUnreadableFile);
  // one entry per path, the type masks of repeated reports joined.
  void AddUnreadableFile(const std::string& path, const std::string& reason, int typeMask) override;
  // The files the last analysis could not read.  Read when it has ended;
  // entries stay valid until the next analysis starts.
  int GetUnreadableFileCount() const;
  const UnreadableFile* GetUnreadableFile(int index) const;

  // File index lookups for the analyzers.
  std::string GetFilePathWithSHA1(const char* fileId) override;
  iTunesBackupFile* GetFileWithRelativePath(const char* text) override;
  std::string GetLocalFilePathWithRelativePath(const char* text) override;
  const std::string* GetNotesAttachmentWithName(const char* name) override;
  // The entries of domain that lie directly in folder (a relative path
  // ending in "/"): their relative path is folder followed by a file name
  // that begins with namePrefix and ends with nameSuffix, without a further
  // "/".  In file id order; pointers into the index.
  std::vector<iTunesBackupFile*> GetFilesInFolder(const char* domain, const char* folder, const char* namePrefix,
                                                  const char* nameSuffix) override;

  // The index entry of domain and relativePath (by its file id), or null.
  iTunesBackupFile* GetFileWithDomainPath(const char* domain, const char* relativePath) override;
  // GetFilePathWithSHA1 of the file id of domain and relativePath: the
  // index entry's local path, else the file of that id in the backup folder.
  std::string GetFilePathWithDomainPath(const char* domain, const char* relativePath) override;
  // The entries of domain whose relative path matches pattern ('*' stands
  // for any run of characters within one path component).  In file id
  // order; pointers into the index.
  std::vector<iTunesBackupFile*> GetFilesWithDomainPattern(const char* domain, const char* pattern) override;

  iTunesBackup* GetiTunesBackup() override { return &m_backup; }
  // The folder the backup was listed from (its Info.plist and Status.plist
  // are there), also after an encrypted backup was decrypted elsewhere.
  const std::string& GetSourceFolder() const override { return m_decryptSource.empty() ? m_backup.folderPath : m_decryptSource; }
  const char* GetOutFolder() const override { return m_outFolder.c_str(); }
  iTunesBackupImpl* GetAttached() const { return m_pAttached; }
  void SetAttached(iTunesBackupImpl* attached) { m_pAttached = attached; }
  UnlockPassword& GetUnlock() { return m_unlock; }
  // The analyzer in slot type, or null.
  IRecordAnalyzer* GetAnalyzer(RECORD_TYPE type) const;
  // True while an analysis thread of this backup runs.
  bool IsAnalyzing() const { return m_thread.load() != 0; }

 private:
  struct Completion;
  static void* Static_WaitedAnalyzeThread(void* completion);
  // Creates a joinable analysis thread; the library sink joins it.  Returns
  // false when no thread could be made.
  bool LaunchThread(void* (*entry)(void*), void* argument);
  void DeleteAnalyzers();
  // The walk's receivers: the photo analyzer, and the video analyzer when
  // videos are asked for.
  struct MagicReceivers;
  MagicReceivers FindMagicReceivers();
  int WalkMagicFolder(int folderFd, const std::string& folder, MagicReceivers& receivers);
  // dirFd is the open folder, or AT_FDCWD to open folder/name by path.
  // Returns the receiving analyzer's host answer (0 when nobody took it).
  int OnGotFindDataAt(int dirFd, const std::string& folder, const char* name, long long size,
                      MagicReceivers& receivers);
  // Step of the analysis after the analyzers exist: the walk over the
  // backup folder when pictures are asked for.
  void RunMediaDiscovery();

  std::atomic<pthread_t> m_thread{0};
  iTunesBackup m_backup;
  std::vector<IRecordAnalyzer*> m_analyzers;
  UnlockPassword m_unlock;
  std::string m_outFolder;
  int64_t m_typeMask = -1;
  std::list<iTunesBackupFile*> m_notesFiles;
  iTunesBackupImpl* m_pAttached = nullptr;
  std::string m_decryptSource;
  int32_t m_bSourceEncrypted = 0;

  // Copies of source databases taken by this analysis: source path -> copy
  // (empty when it could not be read).  Analysis thread only.
  std::map<std::string, std::string> m_databaseCopies;
  std::set<std::string> m_copyNames;  // the copies' paths handed out
  // Files this analysis could not read; m_unreadableLock guards them
  // against the host's reads.
  std::vector<UnreadableFile> m_unreadable;
  mutable std::mutex m_unreadableLock;

  // Guards m_thread against the new thread (it waits here until its creator
  // has registered it) and m_analyzers against StopAnalyze on the host's
  // thread while the analysis thread creates analyzers.
  std::mutex m_launchLock;
  mutable std::mutex m_analyzersLock;
};

#endif  // VELMORIA_SESSION_ITUNESBACKUPIMPL_H
