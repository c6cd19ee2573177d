#include "backup/DecryptIOS10.h"

#include <sqlite3.h>

#include <cstdio>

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
constexpr int kColumnFlags = 3;  // read by nobody
constexpr int kColumnRecord = 4;
constexpr int kFilesColumnCount = 5;

constexpr uint32_t kProgressIntervalMs = 2000;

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

DecryptIOS10::Row DecryptIOS10::DecryptRow(iTunesBackupFile& /*entry*/, const void* /*record*/,
                                           int /*recordLength*/) {
  (void)m_unlock;  // holds the file keys once the encryption support is in
  return Row::kSkipped;
}

DecryptIOS10::Row DecryptIOS10::IndexRow(const char* fileId, size_t fileIdLength, const std::string& domain,
                                         const std::string& relativePath, const void* record, int recordLength) {
  // The id becomes a path below the backup folder: only the exact 40-digit
  // form is used, anything else ("../..", "/", other lengths) is skipped.
  if (!IsSafeFileId(fileId, fileIdLength)) {
    ++m_skippedUnsafeIds;
    return Row::kSkipped;
  }
  iTunesBackupFile entry;
  entry.fileId.assign(fileId, fileIdLength);
  entry.localPath.reserve(sourceFolder.size() + 4 + kFileIdLength);
  entry.localPath.append(sourceFolder).append(1, '/').append(fileId, 2).append(1, '/').append(entry.fileId);
  entry.domain = domain;
  entry.relativePath = relativePath;
  entry.pBackup = m_backup;

  if (m_bEncrypted) {
    Row decrypted = DecryptRow(entry, record, recordLength);
    if (decrypted != Row::kIndexed) return decrypted;
  } else {
    AnalyzeFileBPList(record, recordLength, entry);
  }

  // Directories, links, empty files and records that did not parse.
  if (entry.size == 0) return Row::kSkipped;
  if (entry.size < 0) entry.size = GetFileSizeWithPath(entry.localPath.c_str());

  // Storing replaces an entry with the same id; the host is shown the stored
  // entry, valid during its call.
  iTunesBackupFile& stored = m_backup->files[entry.fileId];
  stored = std::move(entry);
  if (DetourUISink::Instance()->OnGotBackupFile(&stored) < 0) return Row::kStop;
  return Row::kIndexed;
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

  int result = kWalkDone;
  for (;;) {
    int step = sqlite3_step(statement);
    if (step != SQLITE_ROW) break;  // done, or a damaged database: keep what was read
    const unsigned char* id = sqlite3_column_text(statement, kColumnFileId);
    size_t idLength = size_t(sqlite3_column_bytes(statement, kColumnFileId));
    if (!id) idLength = 0;
    std::string domain = ColumnText(statement, kColumnDomain);
    std::string relativePath = ColumnText(statement, kColumnRelativePath);
    (void)kColumnFlags;
    const void* record = sqlite3_column_blob(statement, kColumnRecord);
    int recordLength = sqlite3_column_bytes(statement, kColumnRecord);
    if (IndexRow(reinterpret_cast<const char*>(id), idLength, domain, relativePath, record, recordLength) ==
        Row::kStop) {
      result = kWalkStopped;
      break;
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (m_skippedUnsafeIds > 0) {
    CatchExeception::WriteLog("%s:%d rows with a malformed file id skipped\r\n", "DecryptIOS10", m_skippedUnsafeIds);
  }
  return result;
}
