#include "session/iTunesBackupImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "analyzers/AccountAnalyzer.h"
#include "analyzers/AddressBookAnalyzer.h"
#include "analyzers/BookmarkAnalyzer.h"
#include "analyzers/CalendarAnalyzer.h"
#include "analyzers/CallHistroyAnalyzer.h"
#include "analyzers/DataUsageAnalyzer.h"
#include "analyzers/InstalledAppAnalyzer.h"
#include "analyzers/InteractionAnalyzer.h"
#include "analyzers/IRecordAnalyzer.h"
#include "analyzers/NotesAnalyzer.h"
#include "analyzers/PermissionAnalyzer.h"
#include "analyzers/PhotoAnalyzer.h"
#include "analyzers/ReminderAnalyzer.h"
#include "analyzers/SMSAnalyzer.h"
#include "analyzers/StorePlaces.h"
#include "analyzers/VideoAnalyzer.h"
#include "analyzers/VoiceMemoAnalyzer.h"
#include "analyzers/VoicemailAnalyzer.h"
#include "analyzers/WhatsAppAnalyzer.h"
#include "analyzers/WiFiNetworkAnalyzer.h"
#include "backup/DecryptIOS10.h"
#include "backup/DecryptIOS9.h"
#include "backup/FileId.h"
#include "runtime/CatchExeception.h"
#include "runtime/SourceFile.h"
#include "runtime/StdAfx.h"
#include "session/AnalysisQueue.h"
#include "session/DetourUISink.h"
#include "sqlitefile/SqliteFileWal.h"

namespace {

// Below the output folder: merged copies of databases with their logs, for
// SQL reads; removed when the analysis ends.
constexpr const char* kLogScratchFolder = "wal";

constexpr int64_t kProgressTotal = 100;
// Analyzer slots an analysis can step through after the decryption share.
constexpr int kProgressSteps = 12;
// The output folder name is cut to this many characters.
constexpr size_t kMaxOutFolderLength = 4095;
// Files found directly in the backup folder count only from this size.
constexpr int64_t kMinDirectFileSize = 256;
constexpr int kFirstWalkerOfManifestDb = 10;  // majorVersion from which Manifest.db is read
constexpr char kNotesDomain[] = "AppDomainGroup-group.com.apple.notes";

// The analyzers built so far, by slot.  A category plugs in here with its
// factory, e.g. `/* SMS */ {&MakeSMSAnalyzer},` where MakeSMSAnalyzer has the
// AnalyzerFactory signature and passes the contacts analyzer on; a null slot
// means the type has no analyzer yet (count 0).
std::atomic<AnalyzerFactory> g_analyzerFactories[kAllRecordTypeCount] = {
    /* Photo       */ {&MakePhotoAnalyzer},
    /* Video       */ {&MakeVideoAnalyzer},
    /* AddressBook */ {CreateAddressBookAnalyzer},
    /* SMS         */ {CreateSMSAnalyzer},
    /* WhatsApp    */ {CreateWhatsAppAnalyzer},
    /* CallHistory */ {CreateCallHistroyAnalyzer},
    /* Reminder    */ {&ReminderAnalyzer::Make},
    /* Notes       */ {CreateNotesAnalyzer},
    /* Bookmark    */ {&BookmarkAnalyzer::Make},
    /* Calendar    */ {&CalendarAnalyzer::Make},
    /* VoiceMemo   */ {&MakeVoiceMemoAnalyzer},
    /* InstalledApp */ {&MakeInstalledAppAnalyzer},
    /* WiFiNetwork */ {&MakeWiFiNetworkAnalyzer},
    /* Account     */ {&MakeAccountAnalyzer},
    /* Voicemail   */ {&MakeVoicemailAnalyzer},
    /* Interaction */ {&MakeInteractionAnalyzer},
    /* DataUsage   */ {&MakeDataUsageAnalyzer},
    /* Permission  */ {&MakePermissionAnalyzer},
};

// Order of creation: the video analyzer takes the photo analyzer, and the
// messages and call-history analyzers take the contacts analyzer, so those
// come first.  Analyzers then run in slot order.
constexpr RECORD_TYPE kCreationOrder[kAllRecordTypeCount] = {
    Photo, Video, VoiceMemo, AddressBook, SMS, CallHistory, WhatsApp, Notes, Bookmark, Calendar, Reminder,
    InstalledApp, WiFiNetwork, Account, Voicemail, Interaction, DataUsage, Permission,
};

bool TypeInMask(int64_t mask, int type) { return (mask & (int64_t(1) << type)) != 0; }

// The categories a host's mask selects.  A mask with a bit above the last
// category (-1, "everything") was written for the classic categories only:
// such a host is not handed records of types it does not know.  The device
// and app categories are selected by their own bits.
int64_t SelectedTypes(int typeMask) {
  constexpr uint32_t kKnown = (uint32_t(1) << kAllRecordTypeCount) - 1;
  constexpr uint32_t kClassic = (uint32_t(1) << kRecordTypeCount) - 1;
  const uint32_t mask = uint32_t(typeMask);
  return int64_t((mask & ~kKnown) != 0 ? mask & kClassic : mask);
}

// The device's unique id names the output subfolder.  It comes from the
// backup's Info.plist, so it may not climb out of the output root: "/" and
// the names "." and ".." are made harmless.
std::string SafeFolderName(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    if (c == '/') c = '_';
  }
  if (safe == "." || safe == "..") safe.assign(safe.size(), '_');
  return safe;
}

}  // namespace

AnalyzerFactory SetAnalyzerFactory(RECORD_TYPE type, AnalyzerFactory factory) {
  if (int(type) < 0 || int(type) >= kAllRecordTypeCount) return nullptr;
  return g_analyzerFactories[type].exchange(factory);
}

// Signals the end of an analysis that DoAndWait4Analyze waits for.  Owned
// jointly by the waiter and the thread, so neither outlives it.
struct iTunesBackupImpl::Completion {
  iTunesBackupImpl* impl = nullptr;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
};

iTunesBackupImpl::iTunesBackupImpl() { m_backup.pImpl = this; }

iTunesBackupImpl::~iTunesBackupImpl() {
  // The sink remembers the last analysis; it must not reach a freed object.
  DetourUISink::Instance()->ForgetImpl(this);
  DeleteAnalyzers();
}

iTunesBackupImpl::iTunesBackupImpl(const iTunesBackupImpl& other) { *this = other; }

iTunesBackupImpl& iTunesBackupImpl::operator=(const iTunesBackupImpl& other) {
  if (this == &other) return *this;
  DeleteAnalyzers();
  m_thread = 0;
  m_backup = other.m_backup;
  m_backup.pImpl = this;
  for (auto& entry : m_backup.files) entry.second.pBackup = &m_backup;
  m_unlock = other.m_unlock;
  m_outFolder = other.m_outFolder;
  m_typeMask = other.m_typeMask;
  m_notesFiles.clear();
  m_pAttached = other.m_pAttached;
  m_decryptSource = other.m_decryptSource;
  m_bSourceEncrypted = other.m_bSourceEncrypted;
  return *this;
}

void iTunesBackupImpl::DeleteAnalyzers() {
  std::vector<IRecordAnalyzer*> analyzers;
  {
    std::lock_guard<std::mutex> guard(m_analyzersLock);
    analyzers.swap(m_analyzers);
  }
  for (IRecordAnalyzer* analyzer : analyzers) delete analyzer;
}

IRecordAnalyzer* iTunesBackupImpl::GetAnalyzer(RECORD_TYPE type) const {
  if (int(type) < 0 || int(type) >= kAllRecordTypeCount) return nullptr;
  std::lock_guard<std::mutex> guard(m_analyzersLock);
  return size_t(type) < m_analyzers.size() ? m_analyzers[type] : nullptr;
}

// ---------------------------------------------------------------------------
// Unlock and analysis control (host's thread)
// ---------------------------------------------------------------------------

int iTunesBackupImpl::TryDecryptKey(char* password, const char* libraryFolder) {
  if (m_backup.encrypted == 0 || !m_unlock.password.empty()) return 0;
  if (m_decryptSource.empty()) {
    m_decryptSource = m_backup.folderPath;
    m_bSourceEncrypted = m_backup.encrypted;
  }
  if (m_unlock.GetBackupKeyBagFromManifestPlist(m_decryptSource) < 0) return kUnlockNoKeybag;
  return m_unlock.UnlockWithPasscodeKey(password, libraryFolder);
}

int iTunesBackupImpl::StartAnalyze(int typeMask, const char* outFolder) {
  if (m_backup.encrypted != 0 && m_unlock.password.empty()) {
    printf("pls run try decrypted key first\n");
    return kStartLocked;
  }
  m_typeMask = SelectedTypes(typeMask);
  std::string root = outFolder ? outFolder : GetTmpPath();
  std::string folder = root + "/" + SafeFolderName(m_backup.uniqueId);
  if (folder.size() > kMaxOutFolderLength) folder.resize(kMaxOutFolderLength);
  MakeFolders(folder);  // an existing folder is fine
  m_outFolder = folder;
  return LaunchThread(&Static_AnalyzeThread, this) ? kStartOk : kStartNoThread;
}

bool iTunesBackupImpl::LaunchThread(void* (*entry)(void*), void* argument) {
  // The new thread waits for this lock before it does anything, so it is
  // registered with the sink and stored in m_thread before it can finish.
  std::lock_guard<std::mutex> gate(m_launchLock);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, entry, argument) != 0) {
    m_thread = 0;
    return false;
  }
  DetourUISink::Instance()->TrackThread(thread);
  m_thread = thread;
  return true;
}

int iTunesBackupImpl::StopAnalyze() {
  if (AnalysisQueue* queue = GetAnalysisQueue()) queue->ClearAffair();
  std::vector<IRecordAnalyzer*> analyzers;
  {
    std::lock_guard<std::mutex> guard(m_analyzersLock);
    analyzers = m_analyzers;
  }
  for (IRecordAnalyzer* analyzer : analyzers) {
    if (analyzer) analyzer->StopAnalyze();
  }
  return DetourUISink::Instance()->OnStopAnalyze(this);
}

int iTunesBackupImpl::DoAndWait4Analyze() {
  auto completion = std::make_shared<Completion>();
  completion->impl = this;
  auto* owned = new std::shared_ptr<Completion>(completion);
  if (!LaunchThread(&Static_WaitedAnalyzeThread, owned)) {
    delete owned;
    return kStartNoThread;
  }
  // Analysis threads are joined by the library sink, never here: wait for
  // the thread's own signal instead.
  std::unique_lock<std::mutex> lock(completion->lock);
  completion->ended.wait(lock, [&] { return completion->done; });
  return kStartOk;
}

void* iTunesBackupImpl::Static_WaitedAnalyzeThread(void* argument) {
  std::unique_ptr<std::shared_ptr<Completion>> owned(static_cast<std::shared_ptr<Completion>*>(argument));
  std::shared_ptr<Completion> completion = *owned;
  Static_AnalyzeThread(completion->impl);
  {
    std::lock_guard<std::mutex> guard(completion->lock);
    completion->done = true;
  }
  completion->ended.notify_all();
  return nullptr;
}

void* iTunesBackupImpl::Static_AnalyzeThread(void* argument) {
  auto* impl = static_cast<iTunesBackupImpl*>(argument);
  { std::lock_guard<std::mutex> gate(impl->m_launchLock); }
  pthread_t self = pthread_self();
  DetourUISink* sink = DetourUISink::Instance();
  sink->OnStartAnalyze(impl, self);
  impl->AnalyzeThread();
  // Idle again before the host hears 100 %: the host may start the next
  // analysis (or free the backup) as soon as it hears it, so the
  // implementation is not touched after OnFinishAnalyze.
  pthread_t expected = self;
  impl->m_thread.compare_exchange_strong(expected, pthread_t(0));
  sink->OnFinishAnalyze(impl, self);
  return nullptr;
}

// ---------------------------------------------------------------------------
// The analysis (analysis thread)
// ---------------------------------------------------------------------------

int64_t iTunesBackupImpl::AnalyzeThread() {
  DetourUISink* sink = DetourUISink::Instance();
  const int64_t total = kProgressTotal;
  int64_t current = DecryptIOS10::g_decryptTotalCount.load();
  // A mask of the classic categories steps as it always did; more selected
  // categories take smaller steps, so that the sum stays below 100.
  int steps = 1;
  for (int slot = 0; slot < kAllRecordTypeCount; ++slot) steps += TypeInMask(m_typeMask, slot) ? 1 : 0;
  const int64_t step = (kProgressTotal - current) / std::max(kProgressSteps, steps);
  DecryptIOS10::g_lastUpdatePercent = 0;
  DecryptIOS10::g_lastUpdateTs = uint32_t(GetTickCount());

  ClearMemory();
  CatchExeception::WriteLog("%s:%s\r\n", "AnalyzeThread", m_backup.folderPath.c_str());
  m_notesFiles.clear();
  // Each analysis takes its own copies and lists its own failures.
  m_databaseCopies.clear();
  m_copyNames.clear();
  {
    std::lock_guard<std::mutex> guard(m_unreadableLock);
    m_unreadable.clear();
  }

  if (DecryptBackup(m_outFolder.c_str()) < 0) return kAnalysisDecryptRefused;
  if (m_pAttached) m_pAttached->DecryptBackup(m_outFolder.c_str());
  // Logs beside the databases are read with them for this analysis only.
  const std::string logScratch = m_outFolder + "/" + kLogScratchFolder;
  struct ForgetLogs {
    std::string folder;
    ~ForgetLogs() { sqlitefile::ForgetWalCompanions(folder); }
  } forgetLogs{logScratch};
  RegisterDatabaseLogs(logScratch);
  if (m_pAttached) m_pAttached->RegisterDatabaseLogs(logScratch);
  CreateAnalyzer();
  // Media discovery by file signature, before any analyzer's own pass.
  RunMediaDiscovery();

  current += step;
  if (sink->AnalyzeProgress(total, current) != 0) return kAnalysisCancelledFirst;

  for (int slot = 0; slot < kAllRecordTypeCount; ++slot) {
    IRecordAnalyzer* analyzer = slot < int(m_analyzers.size()) ? m_analyzers[slot] : nullptr;
    if (!analyzer || !TypeInMask(m_typeMask, slot)) continue;
    if (analyzer->IsStopped()) return kAnalysisStopped;
    // Its records were freed by ClearMemory above; PreAnalyze empties the
    // map again before the run.
    analyzer->m_pAttachedImpl = m_pAttached;
    analyzer->PreAnalyze();
    const int result = analyzer->StartAnalyze();
    analyzer->PostAnalyze();
    // The files it missed were logged as SourceUnreadable when they failed.
    if (result == kAnalyzerSourceUnreadable)
      CatchExeception::WriteLog("%s:%d:EndedOnUnreadableSource[%d]\r\n", "AnalyzeThread", slot, result);
    int count = analyzer->GetRecordCount();
    CatchExeception::WriteLog("%s:%d:ItemCount[%d]\r\n", "AnalyzeThread", slot, count);
    current += step;
    if (sink->AnalyzeProgress(total, current) != 0) return kAnalysisCancelled;
  }
  return kAnalysisDone;
}

int iTunesBackupImpl::DecryptBackup(const char* outFolder) {
  if (m_decryptSource.empty()) {
    m_decryptSource = m_backup.folderPath;
    m_bSourceEncrypted = m_backup.encrypted;
  } else {
    // A repeated analysis starts from the state first seen.
    m_backup.encrypted = m_bSourceEncrypted;
  }
  // Decrypted copies are made anew: the old entries would name them.
  if (m_bSourceEncrypted) m_backup.files.clear();

  std::string out = outFolder ? outFolder : "";
  int walked;
  if (m_backup.majorVersion < kFirstWalkerOfManifestDb) {
    DecryptIOS9 walker(&m_backup, &m_unlock, this);
    walked = walker.DecryptToPath(m_decryptSource, out);
  } else {
    DecryptIOS10 walker(&m_backup, &m_unlock, this);
    walked = walker.DecryptToPath(m_decryptSource, out);
  }
  if (m_bSourceEncrypted) {
    // The analyzers then read the decrypted copies.
    if (walked == 0) m_backup.folderPath = out;
    m_backup.encrypted = m_unlock.password.empty() ? 1 : 0;
  }
  // A failed walk does not stop the analysis: the analyzers find fewer files.
  return DetourUISink::Instance()->OnDecryptFinished();
}

void iTunesBackupImpl::RegisterDatabaseLogs(const std::string& scratchFolder) {
  static const char kLogSuffix[] = "-wal";
  const size_t suffix = sizeof(kLogSuffix) - 1;
  for (const auto& entry : m_backup.files) {
    const iTunesBackupFile& log = entry.second;
    const std::string& path = log.relativePath;
    if (path.size() <= suffix || path.compare(path.size() - suffix, suffix, kLogSuffix) != 0) continue;
    auto database = m_backup.files.find(MakeFileId(log.domain, path.substr(0, path.size() - suffix)));
    if (database == m_backup.files.end() || database->second.localPath.empty() || log.localPath.empty()) continue;
    sqlitefile::RegisterWalCompanion(database->second.localPath, log.localPath, scratchFolder);
  }
}

void iTunesBackupImpl::CreateAnalyzer() {
  std::lock_guard<std::mutex> guard(m_analyzersLock);
  if (m_analyzers.empty()) m_analyzers.assign(kAllRecordTypeCount, nullptr);
  for (RECORD_TYPE type : kCreationOrder) {
    if (!TypeInMask(m_typeMask, type) || m_analyzers[type]) continue;
    AnalyzerFactory factory = g_analyzerFactories[type].load();
    if (!factory) continue;
    m_analyzers[type] = factory(this, &m_backup, m_analyzers[AddressBook], m_analyzers[Photo]);
  }
  // A stop left by an earlier StopAnalyze is cleared for the selected types;
  // unselected ones stay stopped.
  for (int slot = 0; slot < kAllRecordTypeCount; ++slot) {
    if (m_analyzers[slot]) m_analyzers[slot]->SetStop(!TypeInMask(m_typeMask, slot));
  }
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

int iTunesBackupImpl::GetRecordCount(RECORD_TYPE type) {
  IRecordAnalyzer* analyzer = GetAnalyzer(type);
  return analyzer ? analyzer->GetRecordCount() : 0;
}

iRecordNode* iTunesBackupImpl::GetRecordNode(RECORD_TYPE type, int index) {
  IRecordAnalyzer* analyzer = GetAnalyzer(type);
  return analyzer ? analyzer->GetRecordNode(index) : nullptr;
}

int iTunesBackupImpl::ClearMemory() {
  std::vector<IRecordAnalyzer*> analyzers;
  {
    std::lock_guard<std::mutex> guard(m_analyzersLock);
    analyzers = m_analyzers;
  }
  for (IRecordAnalyzer* analyzer : analyzers) {
    if (!analyzer) continue;
    // Finds of an earlier media discovery are freed as well.
    if (auto* photos = dynamic_cast<PhotoAnalyzer*>(analyzer)) photos->ForgetMagicFiles();
    if (auto* videos = dynamic_cast<VideoAnalyzer*>(analyzer)) videos->ForgetMagicFiles();
    analyzer->PreAnalyze();
  }
  return 0;
}

int iTunesBackupImpl::DecrypteNotes(std::string& password, const char* libraryFolder) {
  // Locked notes are opened by the notes analyzer (slot 7) of the last
  // analysis.
  NotesAnalyzer* notes = dynamic_cast<NotesAnalyzer*>(GetAnalyzer(Notes));
  if (!notes) return kNoNotesAnalyzer;
  return notes->DecrypteNotes(password.data(), password.size(), libraryFolder);
}

// ---------------------------------------------------------------------------
// Copies of source databases, files that could not be read (analysis thread)
// ---------------------------------------------------------------------------

void ReportUnreadableFile(iTunesBackup* backup, const std::string& path, const std::string& reason, int typeMask) {
  ReportUnreadableFile(backup ? static_cast<BackupSession*>(backup->pImpl) : nullptr, path, reason, typeMask);
}

void iTunesBackupImpl::AddUnreadableFile(const std::string& path, const std::string& reason, int typeMask) {
  std::lock_guard<std::mutex> guard(m_unreadableLock);
  for (UnreadableFile& file : m_unreadable) {
    if (file.path != path) continue;
    file.typeMask |= typeMask;
    return;
  }
  m_unreadable.push_back({path, reason, typeMask});
}

int iTunesBackupImpl::GetUnreadableFileCount() const {
  std::lock_guard<std::mutex> guard(m_unreadableLock);
  return int(m_unreadable.size());
}

const UnreadableFile* iTunesBackupImpl::GetUnreadableFile(int index) const {
  std::lock_guard<std::mutex> guard(m_unreadableLock);
  if (index < 0 || size_t(index) >= m_unreadable.size()) return nullptr;
  return &m_unreadable[size_t(index)];
}

std::string iTunesBackupImpl::GetDatabaseCopy(const std::string& path, RECORD_TYPE type) {
  if (path.empty()) return std::string();
  const int typeBit = (int(type) >= 0 && int(type) < kAllRecordTypeCount) ? 1 << type : 0;
  auto taken = m_databaseCopies.find(path);
  if (taken != m_databaseCopies.end()) {
    // A second category reading the same file reads the same copy, or
    // shares the failure.
    if (taken->second.empty()) AddUnreadableFile(path, std::string(), typeBit);
    return taken->second;
  }
  // Decrypted copies were written by this analysis: nobody else changes
  // them.  They are checked like a copy (a source cut while it was
  // decrypted leaves a short one).
  const std::string ownPrefix = m_outFolder + "/";
  if (!m_outFolder.empty() && path.compare(0, ownPrefix.size(), ownPrefix) == 0) {
    const std::string refused = CheckCopiedFile(path, SourceCopyCheck::kSqliteDatabase);
    if (!refused.empty()) ReportUnreadableFile(&m_backup, path, "decrypted: " + refused, typeBit);
    return m_databaseCopies.emplace(path, refused.empty() ? path : std::string()).first->second;
  }
  const std::string folder = ownPrefix + kSourceCopyFolder;
  const size_t slash = path.rfind('/');
  const std::string name = folder + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
  // Files of a backup are named by their unique file ids; two sources of one
  // name (a folder laid out otherwise) still get copies of their own.
  std::string copy = name;
  for (int n = 2; m_copyNames.count(copy) != 0; ++n) copy = name + "." + std::to_string(n);
  m_copyNames.insert(copy);
  std::string reason;
  if (m_outFolder.empty() || !MakeFolders(folder)) {
    reason = SourceFileReason(kSourceFileNotWritten, errno) + " at " + folder;
    copy.clear();
  } else if (CopySourceFile(path, copy, SourceCopyCheck::kSqliteDatabase, &reason) != kSourceFileOk) {
    copy.clear();
  } else {
    // The database's write-ahead log goes along, beside the copy, and is
    // read with it.
    const std::string log = sqlitefile::WalCompanionOf(path);
    if (!log.empty() && CopySourceFile(log, copy + "-wal", SourceCopyCheck::kAnyFile, nullptr) == kSourceFileOk) {
      sqlitefile::RegisterWalCompanion(copy, copy + "-wal", m_outFolder + "/" + kLogScratchFolder);
    }
  }
  if (copy.empty()) ReportUnreadableFile(&m_backup, path, reason, typeBit);
  m_databaseCopies.emplace(path, copy);
  return copy;
}

// ---------------------------------------------------------------------------
// File index lookups (analysis thread)
// ---------------------------------------------------------------------------

std::string iTunesBackupImpl::GetFilePathWithSHA1(const char* fileId) {
  if (!fileId) return std::string();
  auto found = m_backup.files.find(fileId);
  if (found != m_backup.files.end()) return found->second.localPath;
  // Not indexed: look in the backup folder itself, flat (iOS 9 and earlier)
  // and in the two-character subfolder (iOS 10 and later).  Only a proper id
  // is turned into a path.
  if (!IsSafeFileId(fileId, strlen(fileId))) return std::string();
  std::string flat = m_backup.folderPath + "/" + fileId;
  if (GetFileSizeWithPath(flat.c_str()) >= kMinDirectFileSize) return flat;
  std::string nested = m_backup.folderPath + "/" + std::string(fileId, 2) + "/" + fileId;
  if (GetFileSizeWithPath(nested.c_str()) >= kMinDirectFileSize) return nested;
  return std::string();
}

iTunesBackupFile* iTunesBackupImpl::GetFileWithRelativePath(const char* text) {
  if (!text) return nullptr;
  for (auto& entry : m_backup.files) {
    if (entry.second.relativePath.find(text) != std::string::npos) return &entry.second;
  }
  return nullptr;
}

std::string iTunesBackupImpl::GetLocalFilePathWithRelativePath(const char* text) {
  iTunesBackupFile* file = GetFileWithRelativePath(text);
  return file ? file->localPath : std::string();
}

std::vector<iTunesBackupFile*> iTunesBackupImpl::GetFilesInFolder(const char* domain, const char* folder,
                                                                  const char* namePrefix, const char* nameSuffix) {
  std::vector<iTunesBackupFile*> found;
  if (!domain || !folder || !namePrefix || !nameSuffix) return found;
  const size_t folderLength = strlen(folder), prefixLength = strlen(namePrefix), suffixLength = strlen(nameSuffix);
  for (auto& entry : m_backup.files) {
    const std::string& path = entry.second.relativePath;
    if (entry.second.domain != domain || path.size() < folderLength + prefixLength + suffixLength) continue;
    if (path.compare(0, folderLength, folder) != 0 || path.find('/', folderLength) != std::string::npos) continue;
    if (path.compare(folderLength, prefixLength, namePrefix) != 0) continue;
    if (path.compare(path.size() - suffixLength, suffixLength, nameSuffix) != 0) continue;
    found.push_back(&entry.second);
  }
  return found;
}

iTunesBackupFile* iTunesBackupImpl::GetFileWithDomainPath(const char* domain, const char* relativePath) {
  if (!domain || !relativePath) return nullptr;
  auto found = m_backup.files.find(MakeFileId(domain, relativePath));
  if (found == m_backup.files.end()) return nullptr;
  iTunesBackupFile& file = found->second;
  // An index filled from a damaged manifest can key an entry by another id.
  return file.domain == domain && file.relativePath == relativePath ? &file : nullptr;
}

std::string iTunesBackupImpl::GetFilePathWithDomainPath(const char* domain, const char* relativePath) {
  if (!domain || !relativePath) return std::string();
  return GetFilePathWithSHA1(MakeFileId(domain, relativePath).c_str());
}

std::vector<iTunesBackupFile*> iTunesBackupImpl::GetFilesWithDomainPattern(const char* domain, const char* pattern) {
  std::vector<iTunesBackupFile*> found;
  if (!domain || !pattern) return found;
  for (auto& entry : m_backup.files) {
    if (entry.second.domain == domain && StorePathMatches(pattern, entry.second.relativePath))
      found.push_back(&entry.second);
  }
  return found;
}

const std::string* iTunesBackupImpl::GetNotesAttachmentWithName(const char* name) {
  if (!name) return nullptr;
  if (m_notesFiles.empty()) {
    for (auto& entry : m_backup.files) {
      if (entry.second.domain.find(kNotesDomain) != std::string::npos) m_notesFiles.push_back(&entry.second);
    }
  }
  iTunesBackupFile* best = nullptr;
  for (iTunesBackupFile* file : m_notesFiles) {
    if (file->relativePath.find(name) == std::string::npos) continue;
    if (!best || file->size > best->size) best = file;
  }
  return best ? &best->localPath : nullptr;
}
