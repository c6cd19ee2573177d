#include "backup/DecryptIOS10.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/BackupSession.h"
#include "backup/FileId.h"
#include "backup/SourceDatabase.h"
#include "backup/UnlockPassword.h"
#include "crypto/Aes.h"
#include "crypto/Sha256.h"
#include "platform/Plist.h"
#include "runtime/CatchExeception.h"
#include "runtime/SourceFile.h"
#include "runtime/StdAfx.h"
#include "sqlitefile/OpenSqlite.h"

// Any fixed value serves, as long as the writers of salted records use it.
const uint8_t kSaltedRecordIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

std::atomic<int> DecryptIOS10::g_decryptTotalCount{30};
std::atomic<int> DecryptIOS10::g_lastUpdatePercent{0};
std::atomic<uint32_t> DecryptIOS10::g_lastUpdateTs{0};

namespace {

constexpr char kFilesQuery[] = "select * from Files where relativePath != ''";
constexpr char kSaltQuery[] = "select * from Properties where key='salt'";
constexpr int kColumnPropertyValue = 1;
// Column positions of the table "Files".
constexpr int kColumnFileId = 0;
constexpr int kColumnDomain = 1;
constexpr int kColumnRelativePath = 2;
// (column 3, flags, is not used)
constexpr int kColumnRecord = 4;
constexpr int kFilesColumnCount = 5;

constexpr uint32_t kProgressIntervalMs = 2000;

// Rows read and parsed together, and how the parsing is shared out.
constexpr size_t kBatchRows = 2048;
constexpr unsigned kMaxParseThreads = 16;
constexpr size_t kMinRowsPerThread = 256;
constexpr size_t kRowsPerTask = 64;

// Index of the file's dictionary in "$objects"; a record has more than
// kMinObjects elements.
constexpr uint32_t kFileObjectIndex = 1;
constexpr uint32_t kMinObjects = 3;
// A thread's copy of records is let go when a record made it larger.
constexpr size_t kKeptCopyBytes = 64 * 1024;

// The first eight bytes of id, zero padded, as a big-endian number: prefixes
// order as the ids' texts do, up to ties.
uint64_t IdPrefix(const std::string& id) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < id.size() ? uint8_t(id[i]) : 0);
  return prefix;
}

// The keys of the file dictionary that the index keeps.
constexpr size_t kFieldCount = 6;
constexpr const char* kFieldKeys[kFieldCount] = {"InodeNumber", "UserID",           "Birth",
                                                 "LastModified", "LastStatusChange", "Size"};

// Binary records, the form devices write: the file's dictionary is found in
// the record's object table, and the parser reads just the values the index
// keeps, each from a copy of the record whose trailer names it as the top
// object; nothing else of the archive is parsed.  False, entry untouched,
// for a record of any other form or a value that does not parse: it is then
// parsed whole.
bool ReadFieldsOfBinaryRecord(const void* data, int length, iTunesBackupFile& entry) {
  static const char kBinaryMagic[] = "bplist00";
  static const char* const kObjectsKey[] = {"$objects"};
  constexpr uint64_t kAbsent = WCF::BinaryObjects::kAbsent;
  WCF::BinaryObjects objects;
  uint64_t list = kAbsent, file = 0, count = 0;
  if (size_t(length) < sizeof kBinaryMagic - 1 || memcmp(data, kBinaryMagic, sizeof kBinaryMagic - 1) != 0 ||
      !objects.Open(data, size_t(length)) || !objects.DictValues(objects.Top(), kObjectsKey, 1, &list) ||
      list == kAbsent || !objects.ArrayElement(list, kFileObjectIndex, &file, &count) || count <= kMinObjects) {
    return false;
  }
  uint64_t fields[kFieldCount];
  if (!objects.DictValues(file, kFieldKeys, kFieldCount, fields)) return false;
  // One copy per thread, reused from record to record.
  thread_local std::string copy;
  copy.assign(static_cast<const char*>(data), size_t(length));
  int64_t values[kFieldCount] = {0};
  bool parsed = true;
  for (size_t k = 0; k < kFieldCount && parsed; ++k) {
    if (fields[k] == kAbsent) continue;  // reads as 0
    WCF::Plist value;
    parsed = WCF::SetBinaryTopObject(copy, fields[k]) && value.CreateWithData(copy.data(), length) == WCF::kPlistOk;
    if (parsed) values[k] = WCF::GetValueFromNumberRef(value.GetRoot());
  }
  if (copy.capacity() > kKeptCopyBytes) std::string().swap(copy);
  if (!parsed) return false;
  entry.inode = uint32_t(values[0]);
  entry.userId = uint32_t(values[1]);
  entry.birth = uint32_t(values[2]);
  entry.lastModified = uint32_t(values[3]);
  entry.lastStatusChange = uint32_t(values[4]);
  entry.size = values[5];
  return true;
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  int length = sqlite3_column_bytes(statement, column);
  if (!text || length <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(text), size_t(length));
}

}  // namespace

DecryptIOS10::DecryptIOS10(iTunesBackup* backup, UnlockPassword* unlock, BackupSession* session)
    : m_backup(backup), m_session(session), m_unlock(unlock) {}

int DecryptIOS10::AnalyzeFileBPList(const void* data, int length, iTunesBackupFile& entry) {
  if (!data || length <= 0 || length > kMaxFileRecordBytes) return kRecordNotPlist;
  if (ReadFieldsOfBinaryRecord(data, length, entry)) return kRecordRead;
  WCF::Plist list;
  if (list.CreateWithData(data, length) != WCF::kPlistOk) return kRecordNotPlist;
  WCF::CFType* objects = WCF::Plist::GetDictRef(list.GetRoot(), "$objects");
  if (!objects || !WCF::IsArray(objects)) return kRecordNoObjects;
  if (WCF::GetArrayCount(objects) <= kMinObjects) return kRecordTooFewObjects;
  WCF::CFType* file = WCF::GetArrayItem(objects, kFileObjectIndex);
  if (!file) return kRecordNoFileObject;
  if (!WCF::IsDictionary(file)) return kRecordFileObjectNotDict;
  entry.inode = uint32_t(WCF::GetIntFromDict(file, "InodeNumber"));
  entry.userId = uint32_t(WCF::GetIntFromDict(file, "UserID"));
  entry.birth = uint32_t(WCF::GetIntFromDict(file, "Birth"));
  entry.lastModified = uint32_t(WCF::GetIntFromDict(file, "LastModified"));
  entry.lastStatusChange = uint32_t(WCF::GetIntFromDict(file, "LastStatusChange"));
  entry.size = WCF::GetIntFromDict(file, "Size");
  return kRecordRead;
}

int DecryptIOS10::ReportDecryptProgress() {
  uint32_t now = uint32_t(GetTickCount());
  if (g_lastUpdatePercent.load() > g_decryptTotalCount.load()) return 0;
  if (int64_t(now) <= int64_t(g_lastUpdateTs.load()) + kProgressIntervalMs) return 0;
  g_lastUpdateTs = now;
  int percent = ++g_lastUpdatePercent;
  return GetLibrarySink()->AnalyzeProgress(100, percent);
}

bool DecryptIOS10::UnsaltRecord(const void* record, int recordLength, std::string& plain) {
  return UnsaltRecordWithKey(m_recordKey, record, recordLength, plain);
}

bool DecryptIOS10::UnsaltRecordWithKey(const uint8_t* recordKey, const void* record, int recordLength,
                                       std::string& plain) {
  // Base64 of an encrypted record of at most kMaxFileRecordBytes; longer
  // texts cannot fit the record buffer and their rows are skipped.
  constexpr int kMaxSaltedTextBytes = (kMaxFileRecordBytes + 16) / 3 * 4 + 4;
  if (!record || recordLength <= 0 || recordLength > kMaxSaltedTextBytes) return false;
  std::string text(static_cast<const char*>(record), size_t(recordLength));
  std::vector<unsigned char> sealed(size_t(recordLength) / 4 * 3 + 3);
  int sealedLength = 0;
  if (SSL_Base64Decode(&text[0], recordLength, sealed.data(), &sealedLength) <= 0) return false;
  if (!aes::Aes128CbcDecrypt(recordKey, kSaltedRecordIv, sealed.data(), size_t(sealedLength), &plain))
    return false;
  return plain.size() <= size_t(kMaxFileRecordBytes);
}

DecryptIOS10::Row DecryptIOS10::DecryptRow(iTunesBackupFile& entry, const void* record, int recordLength) {
  std::string unsalted;
  if (m_bSalted) {
    if (!UnsaltRecord(record, recordLength, unsalted)) return Row::kSkipped;
    record = unsalted.data();
    recordLength = int(unsalted.size());
  }
  std::string key;
  if (GetNSDataFromPList(record, recordLength, key) != kKeyFound || key.empty()) return Row::kSkipped;
  AnalyzeFileBPList(record, recordLength, entry);  // a record without fields leaves them 0
  // Empty files and records without a size are not indexed; nothing is
  // written for them.
  if (entry.size == 0) return Row::kSkipped;
  DecryptFailure failure;
  const int decrypted = DecryptFile(entry.fileId, entry.relativePath, reinterpret_cast<const uint8_t*>(key.data()),
                                    key.size(), m_unlock, entry, sourceFolder, outFolder, true, &failure);
  // A host that answers a progress report with non-zero leaves this file
  // out of the index; the walk goes on.
  if (decrypted == kSourceUnreadable || decrypted == kOutputNotWritten) {
    ++m_notDecrypted;
    ReportUnreadableFile(m_session, failure.path, failure.reason, 0);
  }
  return decrypted == kFileDecrypted ? Row::kIndexed : Row::kSkipped;
}

// Reading the archived records is most of a walk's work and each record
// stands alone: helper threads share it, while the walk's own thread reads
// the next batch of rows and then takes what is left.  Only the records are
// read there; the index and the host's sink stay on the walk's own thread.
// The helpers are made at the first batch large enough to share, and live
// until the walk ends.
class DecryptIOS10::RecordParse {
 public:
  RecordParse() = default;
  RecordParse(const RecordParse&) = delete;
  RecordParse& operator=(const RecordParse&) = delete;
  ~RecordParse() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_quit = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) thread.join();
  }

  // Starts on the records of batch; small batches wait for Finish.
  void Start(Batch& batch) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_batch = &batch;
    m_next = 0;
    if (batch.filled < kMinRowsPerThread * 2) return;
    if (m_threads.empty()) MakeHelpers();
    m_working = m_threads.size();
    ++m_round;
    m_wake.notify_all();
  }

  // Parses the records nobody took yet and waits for the helpers' last ones.
  void Finish() {
    if (!m_batch) return;
    Work(*m_batch);
    std::unique_lock<std::mutex> lock(m_lock);
    m_done.wait(lock, [&] { return m_working == 0; });
    m_batch = nullptr;
  }

 private:
  void MakeHelpers() {
    unsigned helpers = std::min(std::thread::hardware_concurrency(), kMaxParseThreads);
    if (helpers > 0) --helpers;  // the walk's thread takes a share too
    for (unsigned i = 0; i < helpers; ++i) {
      try {
        m_threads.emplace_back([this] { Help(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers; the rest is done by the walk's thread
      }
    }
  }

  void Help() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      m_wake.wait(lock, [&] { return m_quit || m_round != seen; });
      if (m_quit) return;
      seen = m_round;
      Batch& batch = *m_batch;
      lock.unlock();
      Work(batch);
      lock.lock();
      if (--m_working == 0) m_done.notify_one();
    }
  }

  void Work(Batch& batch) {
    for (;;) {
      const size_t first = m_next.fetch_add(kRowsPerTask);
      if (first >= batch.filled) return;
      const size_t last = std::min(batch.filled, first + kRowsPerTask);
      for (size_t i = first; i < last; ++i) {
        PendingRow& row = batch.rows[i];
        AnalyzeFileBPList(row.record.data(), int(row.record.size()), row.entry);
      }
    }
  }

  std::vector<std::thread> m_threads;
  std::mutex m_lock;
  std::condition_variable m_wake;  // a round to help with, or the end
  std::condition_variable m_done;  // the helpers finished the round
  Batch* m_batch = nullptr;
  std::atomic<size_t> m_next{0};
  uint64_t m_round = 0;
  size_t m_working = 0;  // helpers still on the round
  bool m_quit = false;
};

DecryptIOS10::Row DecryptIOS10::IndexRow(PendingRow& row) {
  iTunesBackupFile& entry = row.entry;
  if (m_bEncrypted) {
    Row decrypted = DecryptRow(entry, row.record.data(), int(row.record.size()));
    if (decrypted != Row::kIndexed) return decrypted;
  }

  // Directories, links, empty files and records that did not parse.
  if (entry.size == 0) return Row::kSkipped;
  if (entry.size < 0) entry.size = GetFileSizeWithPath(entry.localPath.c_str());

  // The host is shown the entry as it is indexed; it goes into the index
  // with the other rows of the walk (FlushPending).
  m_pendingOrder.push_back({IdPrefix(entry.fileId), uint32_t(m_pending.size())});
  std::string key = entry.fileId;
  m_pending.push_back(m_nodeMaker.extract(m_nodeMaker.emplace(std::move(key), std::move(entry)).first));
  if (GetLibrarySink()->OnGotBackupFile(&m_pending.back().mapped()) < 0) return Row::kStop;
  return Row::kIndexed;
}

bool DecryptIOS10::ReadRow(sqlite3_stmt* statement, PendingRow& row) {
  const char* fileId = reinterpret_cast<const char*>(sqlite3_column_text(statement, kColumnFileId));
  size_t fileIdLength = fileId ? size_t(sqlite3_column_bytes(statement, kColumnFileId)) : 0;
  // The id becomes a path below the backup folder: only the exact 40-digit
  // form is used, anything else ("../..", "/", other lengths) is skipped.
  if (!IsSafeFileId(fileId, fileIdLength)) return false;
  iTunesBackupFile& entry = row.entry;
  entry = iTunesBackupFile();
  entry.fileId.assign(fileId, fileIdLength);
  entry.localPath.reserve(sourceFolder.size() + 4 + kFileIdLength);
  entry.localPath.append(sourceFolder).append(1, '/').append(fileId, 2).append(1, '/').append(entry.fileId);
  entry.domain = ColumnText(statement, kColumnDomain);
  entry.relativePath = ColumnText(statement, kColumnRelativePath);
  entry.pBackup = m_backup;
  const void* record = sqlite3_column_blob(statement, kColumnRecord);
  int recordLength = sqlite3_column_bytes(statement, kColumnRecord);
  // Records beyond the limit are not read (the readers refuse them, and the
  // Base64 text of a salted record is at most a third longer); they are not
  // copied either.
  if (record && recordLength > 0 && recordLength <= 2 * kMaxFileRecordBytes) {
    row.record.assign(static_cast<const char*>(record), size_t(recordLength));
  } else {
    row.record.clear();
  }
  return true;
}

bool DecryptIOS10::ReadBatch(sqlite3_stmt* statement, Batch& batch) {
  batch.filled = 0;
  batch.skippedUnsafeIds = 0;
  while (batch.filled < batch.rows.size()) {
    // SQLITE_DONE, or a damaged database: keep what was read.
    if (sqlite3_step(statement) != SQLITE_ROW) return false;
    if (ReadRow(statement, batch.rows[batch.filled])) {
      ++batch.filled;
    } else {
      ++batch.skippedUnsafeIds;
    }
  }
  return true;
}

void DecryptIOS10::FlushPending() {
  // Rows come in the manifest's own order; inserting them in file-id order,
  // each next to the one before, spares the index a search per row.  The
  // sort compares the ids' prefixes, held next to the row numbers, and reads
  // the ids themselves only when prefixes are equal.  Rows with the same id
  // stay in manifest order, so the last one replaces the others, as storing
  // them one by one would.
  std::sort(m_pendingOrder.begin(), m_pendingOrder.end(), [&](const PendingOrder& a, const PendingOrder& b) {
    if (a.idPrefix != b.idPrefix) return a.idPrefix < b.idPrefix;
    const int byId = m_pending[a.row].key().compare(m_pending[b.row].key());
    return byId != 0 ? byId < 0 : a.row < b.row;
  });
  FileIndex& files = m_backup->files;
  auto hint = files.end();
  // The nodes lie where the walk made them, in manifest order: the next
  // ones in id order are fetched ahead, and their ids' texts after them.
  constexpr size_t kNodesAhead = 16, kIdsAhead = 8;
  const size_t count = m_pendingOrder.size();
  for (size_t i = 0; i < count; ++i) {
    if (i + kNodesAhead < count) __builtin_prefetch(&m_pending[m_pendingOrder[i + kNodesAhead].row].key());
    if (i + kIdsAhead < count) __builtin_prefetch(m_pending[m_pendingOrder[i + kIdsAhead].row].key().data());
    const PendingOrder& order = m_pendingOrder[i];
    IndexNode& node = m_pending[order.row];
    auto placed = files.insert(hint, std::move(node));
    // The id was in the index already: the node stays with us, its entry
    // replaces the one there.
    if (!node.empty()) placed->second = std::move(node.mapped());
    hint = std::next(placed);
  }
  std::vector<IndexNode>().swap(m_pending);
  std::vector<PendingOrder>().swap(m_pendingOrder);
}

int DecryptIOS10::DecryptToPath(const std::string& source, const std::string& out) {
  g_lastUpdatePercent = 0;
  sourceFolder = source;
  outFolder = out;
  m_skippedUnsafeIds = 0;
  m_notDecrypted = 0;
  m_bEncrypted = m_backup->encrypted != 0;
  m_bSalted = false;
  std::string manifestPath = sourceFolder + "/Manifest.db";
  // Without a "ManifestKey" Manifest.db is read from a copy of the backup's
  // own (see SourceDatabase.h); a failed decryption leaves the path as it
  // stands too.
  const bool decrypted =
      m_bEncrypted && CheckNeedDecryptedManifestDb(manifestPath, outFolder) == kManifestDbDecrypted;
  sqlite3* db = nullptr;
  std::string failure;
  const int opened = decrypted ? Wrapper_OpenSqlite(manifestPath, reinterpret_cast<void**>(&db))
                               : OpenSourceDatabase(manifestPath, outFolder + "/" + kSourceCopyFolder, &db, &failure);
  if (opened != SQLITE_OK) {
    if (db) sqlite3_close(db);
    if (!failure.empty()) ReportUnreadableFile(m_session, manifestPath, failure, 0);
    return kWalkNoManifest;
  }
  if (m_bEncrypted) ReadRecordSalt(db);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kFilesQuery, -1, &statement, nullptr) != SQLITE_OK ||
      sqlite3_column_count(statement) < kFilesColumnCount) {
    printf("exec %s failed with %s\n", kFilesQuery, sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return kWalkDone;
  }

  // Rows are read in batches: while the records of one are parsed (on
  // helper threads, RecordParse), the next is read; then the rows of the
  // first are indexed and announced in manifest order.
  int result = kWalkDone;
  Batch batches[2];
  for (Batch& batch : batches) batch.rows.resize(kBatchRows);
  RecordParse parse;
  Batch* current = &batches[0];
  Batch* next = &batches[1];
  bool more = ReadBatch(statement, *current);
  for (;;) {
    if (!m_bEncrypted) parse.Start(*current);
    const bool nextMore = more && ReadBatch(statement, *next);
    parse.Finish();
    m_skippedUnsafeIds += current->skippedUnsafeIds;
    for (size_t i = 0; i < current->filled && result == kWalkDone; ++i) {
      if (IndexRow(current->rows[i]) == Row::kStop) result = kWalkStopped;
    }
    if (!more || result != kWalkDone) break;
    std::swap(current, next);
    more = nextMore;
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  FlushPending();
  if (m_skippedUnsafeIds > 0) {
    CatchExeception::WriteLog("%s:%d rows with a malformed file id skipped\r\n", "DecryptIOS10", m_skippedUnsafeIds);
  }
  if (m_notDecrypted > 0) {
    CatchExeception::WriteLog("%s:%d files not decrypted (source unreadable or output not written)\r\n",
                              "DecryptIOS10", m_notDecrypted);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Encrypted backups
// ---------------------------------------------------------------------------

void DecryptIOS10::ReadRecordSalt(void* handle) {
  sqlite3* db = static_cast<sqlite3*>(handle);
  sqlite3_stmt* statement = nullptr;
  // A manifest without the table or the row has plain records.
  if (sqlite3_prepare_v2(db, kSaltQuery, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const void* salt = sqlite3_column_blob(statement, kColumnPropertyValue);
    const int saltLength = sqlite3_column_bytes(statement, kColumnPropertyValue);
    const std::string& password = m_unlock->password;
    uint8_t digestBytes[digest::kSha1Length];
    digest::Hasher hasher(digest::Algorithm::kSha1);
    if (hasher.Update(password.data(), password.size()) && hasher.Update(salt, salt ? size_t(saltLength) : 0) &&
        hasher.Final(digestBytes)) {
      memcpy(m_recordKey, digestBytes, sizeof m_recordKey);
      m_bSalted = true;
    }
    OPENSSL_cleanse(digestBytes, sizeof digestBytes);
  }
  sqlite3_finalize(statement);
}

int DecryptIOS10::GetNSDataFromPList(const void* data, int length, std::string& key) {
  if (!data || length <= 0 || length > kMaxFileRecordBytes) return kKeyRecordNotPlist;
  WCF::Plist list;
  if (list.CreateWithData(data, length) != WCF::kPlistOk) return kKeyRecordNotPlist;
  WCF::CFType* objects = WCF::Plist::GetDictRef(list.GetRoot(), "$objects");
  if (!objects || !WCF::IsArray(objects)) return kKeyRecordNoObjects;
  const uint32_t count = WCF::GetArrayCount(objects);
  if (count <= kMinObjects) return kKeyRecordTooFewObjects;
  for (uint32_t i = 0; i < count; ++i) {
    WCF::CFType* item = WCF::GetArrayItem(objects, i);
    if (!WCF::IsDictionary(item)) continue;
    std::string bytes;
    if (!WCF::GetDataValue(WCF::Plist::GetDictRef(item, "NS.data"), bytes) || bytes.size() < kMinWrappedKeyLength)
      continue;
    key.swap(bytes);
    return key.empty() ? kKeyRecordEmptyKey : kKeyFound;
  }
  return kKeyRecordNoKey;
}

int DecryptIOS10::CheckNeedDecryptedManifestDb(std::string& manifestPath, const std::string& out) {
  WCF::Plist manifest;
  const std::string plistPath = sourceFolder + "/Manifest.plist";
  if (manifest.CreateWithFile(plistPath.c_str()) != WCF::kPlistOk) return kManifestPlistNotRead;
  std::string key;
  if (!WCF::GetDataValue(WCF::Plist::GetDictDataRef(manifest.GetRoot(), "ManifestKey"), key) || key.empty())
    return kNoManifestKey;
  iTunesBackupFile scratch;  // size 0: the copy loses its PKCS #7 padding
  if (DecryptFile("Manifest.db", "Manifest.db", reinterpret_cast<const uint8_t*>(key.data()), key.size(), m_unlock,
                  scratch, sourceFolder, out, false) != kFileDecrypted)
    return kManifestDbNotDecrypted;
  manifestPath = out + "/Manifest.db";
  return kManifestDbDecrypted;
}

namespace {

// Closes a descriptor and removes a temporary file unless kept.
class TemporaryOutput {
 public:
  explicit TemporaryOutput(std::string pathTemplate) : m_path(std::move(pathTemplate)) {
    m_fd = mkstemp(&m_path[0]);
  }
  ~TemporaryOutput() {
    if (m_fd >= 0) close(m_fd);
    if (!m_kept && m_fd >= 0) unlink(m_path.c_str());
  }
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  int fd() const { return m_fd; }
  // Closes the file and gives it its final name.
  bool Keep(const std::string& finalPath) {
    const int fd = m_fd;
    m_fd = -1;
    if (close(fd) != 0 || rename(m_path.c_str(), finalPath.c_str()) != 0) {
      unlink(m_path.c_str());
      return false;
    }
    m_kept = true;
    return true;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_kept = false;
};

}  // namespace

bool WriteAllAt(int fd, const uint8_t* data, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t n = pwrite(fd, data, length, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

int DecryptIOS10::DecryptFile(const std::string& fileId, const std::string& /*relativePath*/,
                              const uint8_t* wrappedKey, size_t wrappedKeyLength, const UnlockPassword* unlock,
                              iTunesBackupFile& entry, const std::string& source, const std::string& out,
                              bool twoCharSubfolder, DecryptFailure* failure) {
  uint8_t key[256];
  struct Wipe {
    uint8_t* p;
    ~Wipe() { OPENSSL_cleanse(p, 256); }
  } wipeKey{key};
  if (!unlock || unlock->UnwarpFileKey(wrappedKey, wrappedKeyLength, key) <= 0) return kFileKeyDoesNotUnwrap;

  std::string sourcePath = source;
  sourcePath.append(1, '/');
  if (twoCharSubfolder) sourcePath.append(fileId, 0, 2).append(1, '/');
  sourcePath.append(fileId);
  const std::string outputPath = out + "/" + fileId;
  entry.localPath = outputPath;

  // The source is read without blocking or following a link, and read again
  // when it changed meanwhile (runtime/SourceFile.h): the copy is the state
  // the analyzers will read.  The output is made once the source is open.
  std::unique_ptr<TemporaryOutput> output;
  aes::CbcDecryptor cipher;
  uint8_t plain[kDecryptChunkBytes + aes::kBlockSize];
  uint8_t lastBlock[aes::kBlockSize] = {0};
  uint64_t plainTotal = 0;
  bool cipherFailed = false;
  int writeError = 0;
  auto begin = [&](const struct stat&) {
    plainTotal = 0;
    memset(lastBlock, 0, sizeof lastBlock);
    if (!output) {
      output = std::make_unique<TemporaryOutput>(out + "/." + fileId + ".XXXXXX");
      if (output->fd() < 0) {
        writeError = errno;
        return kSourceFileNotWritten;
      }
    }
    if (!cipher.Init(key, kFileKeyLength, nullptr)) {
      cipherFailed = true;
      return kSourceFileBadContent;
    }
    if (ftruncate(output->fd(), 0) == 0) return kSourceFileOk;
    writeError = errno;
    return kSourceFileNotWritten;
  };
  auto decrypt = [&](const uint8_t* data, size_t length) {
    while (length > 0) {
      const size_t piece = std::min(length, kDecryptChunkBytes);
      size_t written = 0;
      if (!cipher.Update(data, piece, plain, &written)) {
        cipherFailed = true;
        return false;
      }
      if (!WriteAllAt(output->fd(), plain, written, plainTotal)) {
        writeError = errno;
        return false;
      }
      // The cipher puts out whole blocks only.
      if (written >= aes::kBlockSize) memcpy(lastBlock, plain + written - aes::kBlockSize, aes::kBlockSize);
      plainTotal += written;
      data += piece;
      length -= piece;
    }
    return true;
  };
  std::string reason;
  const int read = ReadStableSourceFile(sourcePath.c_str(), begin, decrypt, &reason);
  OPENSSL_cleanse(plain, sizeof plain);
  if (read != kSourceFileOk) {
    OPENSSL_cleanse(lastBlock, sizeof lastBlock);
    if (cipherFailed) return kFileKeyDoesNotUnwrap;
    if (read == kSourceFileNotWritten) {
      if (failure) *failure = {sourcePath, SourceFileReason(kSourceFileNotWritten, writeError) + " at " + out};
      return kOutputNotWritten;
    }
    if (failure) *failure = {sourcePath, reason};
    return kSourceUnreadable;
  }

  // The plain size: the one the manifest records, else the decrypted bytes
  // without their padding.  An incomplete last block stays undecrypted.
  uint64_t plainSize = plainTotal;
  if (entry.size > 0 && uint64_t(entry.size) <= plainTotal)
    plainSize = uint64_t(entry.size);
  else if (plainTotal >= aes::kBlockSize)
    plainSize = plainTotal - aes::Pkcs7PaddingLength(lastBlock, aes::kBlockSize);
  OPENSSL_cleanse(lastBlock, sizeof lastBlock);
  if ((plainSize != plainTotal && ftruncate(output->fd(), off_t(plainSize)) != 0) || !output->Keep(outputPath)) {
    if (failure) *failure = {sourcePath, SourceFileReason(kSourceFileNotWritten, errno) + " at " + out};
    return kOutputNotWritten;
  }
  return ReportDecryptProgress();
}
