#include "backup/DecryptIOS10.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <cstdio>
#include <vector>

#include "backup/FileId.h"
#include "backup/SourceDatabase.h"
#include "backup/UnlockPassword.h"
#include "platform/Plist.h"
#include "runtime/CatchExeception.h"
#include "runtime/StdAfx.h"
#include "session/DetourUISink.h"

std::atomic<int> DecryptIOS10::g_decryptTotalCount{30};
std::atomic<int> DecryptIOS10::g_lastUpdatePercent{0};
std::atomic<uint32_t> DecryptIOS10::g_lastUpdateTs{0};

namespace {

constexpr char kFilesQuery[] = "select * from Files where relativePath != ''";
// Column positions of the table "Files".
constexpr int kColumnFileId = 0;
constexpr int kColumnDomain = 1;
constexpr int kColumnRelativePath = 2;
// (column 3, flags, is not used)
constexpr int kColumnRecord = 4;
constexpr int kFilesColumnCount = 5;

constexpr uint32_t kProgressIntervalMs = 2000;

// Rows read and parsed together, and how the parsing is shared out.
constexpr size_t kBatchRows = 4096;
constexpr unsigned kMaxParseThreads = 4;
constexpr size_t kMinRowsPerThread = 256;
constexpr size_t kRowsPerTask = 64;

// Index of the file's dictionary in "$objects"; a record has more than
// kMinObjects elements.
constexpr uint32_t kFileObjectIndex = 1;
constexpr uint32_t kMinObjects = 3;

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  int length = sqlite3_column_bytes(statement, column);
  if (!text || length <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(text), size_t(length));
}

}  // namespace

DecryptIOS10::DecryptIOS10(iTunesBackup* backup, UnlockPassword* unlock) : m_backup(backup), m_unlock(unlock) {}

int DecryptIOS10::AnalyzeFileBPList(const void* data, int length, iTunesBackupFile& entry) {
  if (!data || length <= 0 || length > kMaxFileRecordBytes) return kRecordNotPlist;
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
  return DetourUISink::Instance()->AnalyzeProgress(100, percent);
}

DecryptIOS10::Row DecryptIOS10::DecryptRow(iTunesBackupFile& /*entry*/, const std::string& /*record*/) {
  (void)m_unlock;  // holds the file keys once the encryption support is in
  return Row::kSkipped;
}

void DecryptIOS10::ParseRecords(std::vector<PendingRow>& batch, size_t rows) {
  // Reading the archived records is most of a walk's work and each record
  // stands alone: helper threads share it.  Only the records are read there;
  // the index and the host's sink stay on the walk's own thread.
  auto parse = [](PendingRow& row) {
    AnalyzeFileBPList(row.record.data(), int(row.record.size()), row.entry);
  };
  unsigned helpers = std::min(std::thread::hardware_concurrency(), kMaxParseThreads);
  if (helpers > 0) --helpers;  // this thread takes a share too
  if (rows < kMinRowsPerThread * 2) helpers = 0;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      size_t first = next.fetch_add(kRowsPerTask);
      if (first >= rows) return;
      size_t last = std::min(rows, first + kRowsPerTask);
      for (size_t i = first; i < last; ++i) parse(batch[i]);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the rest is done here
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();
}

DecryptIOS10::Row DecryptIOS10::IndexRow(PendingRow& row) {
  iTunesBackupFile& entry = row.entry;
  if (m_bEncrypted) {
    Row decrypted = DecryptRow(entry, row.record);
    if (decrypted != Row::kIndexed) return decrypted;
  }

  // Directories, links, empty files and records that did not parse.
  if (entry.size == 0) return Row::kSkipped;
  if (entry.size < 0) entry.size = GetFileSizeWithPath(entry.localPath.c_str());

  // The host is shown the entry as it is indexed; it goes into the index
  // with the other rows of the walk (FlushPending).
  m_pending.push_back(std::move(entry));
  if (DetourUISink::Instance()->OnGotBackupFile(&m_pending.back()) < 0) return Row::kStop;
  return Row::kIndexed;
}

bool DecryptIOS10::ReadRow(sqlite3_stmt* statement, PendingRow& row) {
  const char* fileId = reinterpret_cast<const char*>(sqlite3_column_text(statement, kColumnFileId));
  size_t fileIdLength = fileId ? size_t(sqlite3_column_bytes(statement, kColumnFileId)) : 0;
  // The id becomes a path below the backup folder: only the exact 40-digit
  // form is used, anything else ("../..", "/", other lengths) is skipped.
  if (!IsSafeFileId(fileId, fileIdLength)) {
    ++m_skippedUnsafeIds;
    return false;
  }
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
  // Records beyond the limit are not read (AnalyzeFileBPList refuses them);
  // they are not copied either.
  if (record && recordLength > 0 && recordLength <= kMaxFileRecordBytes) {
    row.record.assign(static_cast<const char*>(record), size_t(recordLength));
  } else {
    row.record.clear();
  }
  return true;
}

void DecryptIOS10::FlushPending() {
  // Rows come in the manifest's own order; inserting them in file-id order,
  // each next to the one before, spares the index a search per row.  A
  // stable sort keeps rows with the same id in manifest order, so the last
  // one replaces the others, as storing them one by one would.
  std::vector<uint32_t> order(m_pending.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return m_pending[a].fileId < m_pending[b].fileId; });
  auto& files = m_backup->files;
  auto hint = files.end();
  for (uint32_t i : order) {
    std::string key = m_pending[i].fileId;
    auto placed = files.insert_or_assign(hint, std::move(key), std::move(m_pending[i]));
    hint = std::next(placed);
  }
  m_pending.clear();
  m_pending.shrink_to_fit();
}

int DecryptIOS10::DecryptToPath(const std::string& source, const std::string& out) {
  g_lastUpdatePercent = 0;
  sourceFolder = source;
  outFolder = out;
  m_skippedUnsafeIds = 0;
  m_bEncrypted = m_backup->encrypted != 0;
  std::string manifestPath = sourceFolder + "/Manifest.db";
  // An encrypted backup's Manifest.db is decrypted into the output folder
  // first; that step arrives with the encryption support.

  // Read-only and without side files next to the source (see
  // SourceDatabase.h); pending WAL pages are read from a copy in the output
  // folder.
  sqlite3* db = nullptr;
  if (OpenSourceDatabase(manifestPath, outFolder, &db) != SQLITE_OK) {
    if (db) sqlite3_close(db);
    return kWalkNoManifest;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kFilesQuery, -1, &statement, nullptr) != SQLITE_OK ||
      sqlite3_column_count(statement) < kFilesColumnCount) {
    printf("exec %s failed with %s\n", kFilesQuery, sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return kWalkDone;
  }

  // Rows are read in batches: the records of a batch are parsed together
  // (ParseRecords), then its rows are indexed and announced in manifest order.
  int result = kWalkDone;
  std::vector<PendingRow> batch(kBatchRows);
  bool more = true;
  while (more && result == kWalkDone) {
    size_t filled = 0;
    while (filled < kBatchRows) {
      // SQLITE_DONE, or a damaged database: keep what was read.
      if (sqlite3_step(statement) != SQLITE_ROW) {
        more = false;
        break;
      }
      if (ReadRow(statement, batch[filled])) ++filled;
    }
    if (!m_bEncrypted) ParseRecords(batch, filled);
    for (size_t i = 0; i < filled; ++i) {
      if (IndexRow(batch[i]) == Row::kStop) {
        result = kWalkStopped;
        break;
      }
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  FlushPending();
  if (m_skippedUnsafeIds > 0) {
    CatchExeception::WriteLog("%s:%d rows with a malformed file id skipped\r\n", "DecryptIOS10", m_skippedUnsafeIds);
  }
  return result;
}
