#include "analyzers/NotesAnalyzer.h"

#include "analyzers/AnalysisSession.h"
#include "analyzers/StorePlaces.h"
#include "analyzers/ContentKey.h"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "analyzers/TableUtility.h"
#include "analyzers/RecordProvenance.h"
#include "analyzers/VideoAnalyzer.h"
#include "crypto/KeyWrap.h"
#include "crypto/Pbkdf2.h"
#include "platform/FileMagic.h"
#include "runtime/ByteReader.h"
#include "runtime/CatchExeception.h"
#include "runtime/SourceFile.h"
#include "runtime/StdAfx.h"
#include "sqlitefile/OpenSqlite.h"

namespace {

using FieldValue = SqliteFileAnalyze::FieldValue;

// Carving hints: serial types of a run of columns that every row of the
// table has, and where in the record header they stand.
const unsigned char ZNOTE_SPEC[] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x05};
constexpr int kLegacySpecOffset = 5;
const unsigned char ZICCLOUD_SPEC[] = {0x08, 0x08, 0x09, 0x08, 0x08};
constexpr int kNoteStoreSpecOffset = 6;

const char* const LEGACY_COL_DESC[] = {"ZTITLE", "ZBODY", "ZCREATIONDATE", "ZMODIFICATIONDATE", "ZDELETEDFLAG"};
const char* const NOTESTORE_COL_DESC[] = {"ZTITLE1",           "ZBODY",
                                          "ZCREATIONDATE1",    "ZMODIFICATIONDATE1",
                                          "ZMARKEDFORDELETION", "ZISPASSWORDPROTECTED",
                                          "ZSNIPPET"};
// Newer note stores (iOS 15 and later) leave ZCREATIONDATE1 empty and keep
// the creation date in ZCREATIONDATE3; read when the table has it.
constexpr const char* kNewerCreationColumn = "ZCREATIONDATE3";
constexpr size_t kNewerCreationIndex = 7;
// Further note store columns, after it (-1 where the store lacks them).
constexpr size_t kPinnedIndex = 8;
constexpr size_t kFolderIndex = 9;

// Attachment kinds.
constexpr int32_t kKindImage = 1;
constexpr int32_t kKindVideo = 2;
constexpr int32_t kKindAudio = 3;
constexpr int32_t kKindSketch = 6;

// Type identifier -> kind, first match wins.
struct UtiKind {
  const char* text;
  int32_t kind;
};
const UtiKind kUtiKinds[] = {
    {"jpeg", kKindImage},  {"audio", kKindAudio}, {"movie", kKindVideo},       {"image", kKindImage},
    {"png", kKindImage},   {"com.apple.notes.sketch", kKindSketch},            {"public.url", kKindImage},
};

// Numeric value of a decoded field: integers and constants as they are,
// 6- and 8-byte numbers by their serial type (floats truncated).
int64_t FieldNumber(FieldValue& field) {
  switch (field.fieldType) {
    case SqliteFileAnalyze::kFieldInteger:
    case SqliteFileAnalyze::kFieldConstant:
      return field.intValue;
    case SqliteFileAnalyze::kFieldWideNumber: {
      bool isFloat = false;
      int64_t integer = 0;
      double real = 0;
      if (!TableUtility::ReadWideNumber(reinterpret_cast<unsigned char*>(&field), &isFloat, &integer, &real)) return 0;
      if (!isFloat) return integer;
      if (!(real > -9.2e18 && real < 9.2e18)) return 0;
      return int64_t(real);
    }
    default:
      return 0;
  }
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (!text) return std::string();
  return std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, column)));
}

std::string ColumnBlob(sqlite3_stmt* statement, int column) {
  const void* blob = sqlite3_column_blob(statement, column);
  const int length = sqlite3_column_bytes(statement, column);
  if (!blob || length <= 0) return std::string();
  return std::string(static_cast<const char*>(blob), size_t(length));
}

// Prepares sql on db; prints the failure line and returns null on failure.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    printf("exec %s failed with %s\n", sql, sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

DbHandle OpenDatabase(const std::string& path) {
  if (path.empty()) return DbHandle();
  std::string copy = path;
  void* raw = nullptr;
  const int rc = Wrapper_OpenSqlite(copy, &raw);
  DbHandle db(static_cast<sqlite3*>(raw));
  if (rc != SQLITE_OK) db.reset();
  return db;
}

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// AES-128-GCM decryption of length bytes (without checking a tag: the
// caller judges the output).  out holds length bytes.  False when the cipher
// cannot be set up.
bool Aes128GcmDecrypt(const unsigned char* key, const unsigned char* iv, size_t ivLength, const unsigned char* in,
                      size_t length, unsigned char* out) {
  if (length > size_t(INT_MAX) || ivLength == 0 || ivLength > size_t(INT_MAX)) return false;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!context) return false;
  bool ok = EVP_DecryptInit_ex(context, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, int(ivLength), nullptr) == 1 &&
            EVP_DecryptInit_ex(context, nullptr, nullptr, key, iv) == 1;
  int written = 0;
  if (ok) ok = EVP_DecryptUpdate(context, out, &written, in, int(length)) == 1 && size_t(written) == length;
  if (ok) {
    // No expected tag was set: the final step cannot vouch for the output.
    int tail = 0;
    (void)EVP_DecryptFinal_ex(context, out + written, &tail);
  }
  EVP_CIPHER_CTX_free(context);
  return ok;
}

// Reads the whole file at path (an attachment in the backup) into buffer
// (capacity bytes).  The size read, or 0 when the file is empty, unreadable,
// changing while it is read, or larger than the buffer.
size_t ReadWholeFile(const std::string& path, unsigned char* buffer, size_t capacity) {
  size_t got = 0;
  const int result = ReadStableSourceFile(
      path.c_str(),
      [&](const struct stat& st) {
        got = 0;
        return uint64_t(st.st_size) <= capacity ? kSourceFileOk : kSourceFileBadContent;
      },
      [&](const uint8_t* data, size_t length) {
        memcpy(buffer + got, data, length);
        got += length;
        return true;
      },
      nullptr);
  return result == kSourceFileOk ? got : 0;
}

// A name taken from a database, made into one safe path component: the part
// after the last "/", never empty, "." or "..".
std::string SafeComponent(const std::string& name) {
  std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
  std::string cleaned;
  for (char c : base) cleaned.push_back(c == '\0' || c == '\\' ? '_' : c);
  if (cleaned.empty() || cleaned == "." || cleaned == "..") cleaned = "attachment";
  return cleaned;
}

}  // namespace

IRecordAnalyzer* CreateNotesAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer*,
                                     IRecordAnalyzer*) {
  return new NotesAnalyzer(impl, backup);
}

NotesAnalyzer::NotesAnalyzer(AnalysisSession* backupImpl, iTunesBackup* backup) { SetBackup(backupImpl, backup); }

NotesAnalyzer::~NotesAnalyzer() = default;

int NotesAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  m_bodyMap.clear();
  m_lockedDataMap.clear();
  m_attachments.clear();
  m_lockedNotes.clear();
  m_lockedAttachments.clear();
  m_encryptedAttachmentPk.clear();
  m_writtenAttachments.clear();
  return 0;
}

int NotesAnalyzer::StartAnalyze() {
  // The two stores stand apart: either is read without the other.  A note
  // the legacy store kept after it moved to the group store is the same
  // note: reported once.
  BeginStore();
  AnalyzeNotesSqlite();
  BeginStore();
  AnalyzeNoteStoreSqlite();
  return SourceUnreadable() ? kAnalyzerSourceUnreadable : GetRecordCount();
}

int NotesAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

uint64_t NotesAnalyzer::CalcContentHash(iRecordNode* node) {
  NotesRecord* record = static_cast<NotesRecord*>(node);
  return ContentKey().Add(record->title).Add(record->modifiedTime).Add(record->createdTime).Value();
}

// A note from deleted data is shown only when it passes every rule:
//
//   RULE        IT IS JUNK WHEN
//   undated     it has neither a creation nor a modification time
//   guid-title  its title looks like a GUID
//   empty       it has neither title nor text
//   bad-text    its title or text is not UTF-8 or holds control characters
//               other than tab and newline
//   bad-time    it was created or modified before 2001 or more than a year
//               after the backup was made
//
// The first three rules are also the shape every live row must have to
// become a note.
bool NotesAnalyzer::HasNoteShape(const NotesRecord& record) {
  if (record.createdTime.empty() && record.modifiedTime.empty()) return false;
  if (TableUtility::LikeGuidString(record.title.c_str(), int(record.title.size()))) return false;
  return !(record.title + record.content).empty();
}

bool NotesAnalyzer::CheckContentValid(iRecordNode* node) {
  NotesRecord* record = static_cast<NotesRecord*>(node);
  if (!HasNoteShape(*record)) return false;
  if (!TableUtility::AllPlainText({&record->title, &record->content})) return false;
  return OwnTimePlausible(record->createdTime) && OwnTimePlausible(record->modifiedTime);
}

// ---------------------------------------------------------------------------
// Legacy notes database
// ---------------------------------------------------------------------------

int NotesAnalyzer::AnalyzeNotesSqlite() {
  if (!m_pBackupImpl) return -1;
  const std::string located = FindStorePath(m_pBackupImpl, Store::kNotes);
  m_sourceFile = provenance::BackupFileName(m_pBackup, located);
  const std::string path = DatabaseCopy(located, Notes);
  if (path.empty()) return -1;
  QueryZBodyContent(path);

  SqliteFileAnalyze engine;
  if (engine.AnalyzeFile(path.c_str()) <= 0) return -1;
  SqliteFileAnalyze::Table* table = engine.GetTable("ZNOTE");
  if (!table) return -2;
  engine.SetSpecCode(ZNOTE_SPEC, int(sizeof(ZNOTE_SPEC)), kLegacySpecOffset);
  if (engine.AnalyzeTable(table, false, false) < 0) return -3;
  std::vector<int> columns;
  for (const char* name : LEGACY_COL_DESC) columns.push_back(table->FindColIdx(name));
  m_noteStorePass = false;
  GetDataFromTable(engine, table, true, columns);
  GetDataFromTable(engine, table, false, columns);
  return 0;
}

void NotesAnalyzer::GatherFolders(const std::string& path) {
  m_folders.clear();
  DbHandle db = OpenDatabase(path);
  if (!db) return;
  // The store numbers its relationship columns by entity (ZACCOUNT2,
  // ZACCOUNT5 ...): a folder names its account in one of them.
  std::vector<std::string> accountColumns;
  bool hasTitle = false, hasAccountType = false, hasName = false;
  {
    StatementHandle columns(Prepare(db.get(), "select name from pragma_table_info('ZICCLOUDSYNCINGOBJECT');"));
    if (!columns) return;
    while (sqlite3_step(columns.get()) == SQLITE_ROW) {
      const std::string name = ColumnText(columns.get(), 0);
      hasTitle = hasTitle || name == "ZTITLE2";
      hasAccountType = hasAccountType || name == "ZACCOUNTTYPE";
      hasName = hasName || name == "ZNAME";
      if (name.size() > 8 && name.compare(0, 8, "ZACCOUNT") == 0 &&
          name.find_first_not_of("0123456789", 8) == std::string::npos)
        accountColumns.push_back(name);
    }
  }
  if (!hasTitle) return;
  std::map<int64_t, std::string> accounts;
  if (hasAccountType && hasName) {
    StatementHandle rows(Prepare(db.get(), "select Z_PK,ZNAME from ZICCLOUDSYNCINGOBJECT where ZACCOUNTTYPE is not "
                                           "null and ZNAME is not null;"));
    while (rows && sqlite3_step(rows.get()) == SQLITE_ROW)
      accounts[sqlite3_column_int64(rows.get(), 0)] = ColumnText(rows.get(), 1);
  }
  // Column names come from the table itself (digits after ZACCOUNT).
  std::string sql = "select Z_PK,ZTITLE2";
  for (const std::string& column : accountColumns) sql += "," + column;
  sql += " from ZICCLOUDSYNCINGOBJECT where ZTITLE2 is not null;";
  StatementHandle rows(Prepare(db.get(), sql.c_str()));
  while (rows && sqlite3_step(rows.get()) == SQLITE_ROW) {
    Folder& folder = m_folders[sqlite3_column_int64(rows.get(), 0)];
    folder.title = ColumnText(rows.get(), 1);
    for (int c = 0; c < int(accountColumns.size()) && folder.account.empty(); ++c) {
      auto account = accounts.find(sqlite3_column_int64(rows.get(), 2 + c));
      if (account != accounts.end()) folder.account = account->second;
    }
  }
}

void NotesAnalyzer::QueryZBodyContent(const std::string& path) {
  DbHandle db = OpenDatabase(path);
  if (!db) return;
  StatementHandle statement(Prepare(db.get(), "select Z_PK,ZCONTENT from ZNOTEBODY order by ZOWNER;"));
  if (!statement) return;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    if (sqlite3_column_type(statement.get(), 1) == SQLITE_NULL) continue;
    m_bodyMap[int32_t(sqlite3_column_int64(statement.get(), 0))] = ColumnText(statement.get(), 1);
  }
}

// ---------------------------------------------------------------------------
// Note store
// ---------------------------------------------------------------------------

int NotesAnalyzer::AnalyzeNoteStoreSqlite() {
  m_bodyMap.clear();
  if (!m_pBackupImpl) return -1;
  // Kept for unlocking notes after the analysis: the copy, read again then.
  const std::string located = FindStorePath(m_pBackupImpl, Store::kNoteStore);
  m_sourceFile = provenance::BackupFileName(m_pBackup, located);
  const std::string path = DatabaseCopy(located, Notes);
  m_noteStorePath = path;
  if (path.empty()) return -1;
  SelectDataFromZICNOTEDATA(path);

  SqliteFileAnalyze engine;
  if (engine.AnalyzeFile(path.c_str()) <= 0) return -1;
  SqliteFileAnalyze::Table* table = engine.GetTable("ZICCLOUDSYNCINGOBJECT");
  if (!table) return -2;
  engine.SetSpecCode(ZICCLOUD_SPEC, int(sizeof(ZICCLOUD_SPEC)), kNoteStoreSpecOffset);
  engine.SetGuidColIndex(table->FindColIdx("ZIDENTIFIER") - 1, table->FindColIdx("ZCRYPTOVERIFIER"));
  if (engine.AnalyzeTable(table, false, false) < 0) return -3;
  std::vector<int> columns;
  for (const char* name : NOTESTORE_COL_DESC) columns.push_back(table->FindColIdx(name));
  // FindColIdx answers 0 (the rowid) for a column the table lacks.
  const int newerCreation = table->FindColIdx(kNewerCreationColumn);
  columns.push_back(newerCreation > 0 ? newerCreation : -1);
  for (const char* name : {"ZISPINNED", "ZFOLDER"}) {
    const int column = table->desc.find(name) != std::string::npos ? table->FindColIdx(name) : 0;
    columns.push_back(column > 0 ? column : -1);
  }
  GatherFolders(path);
  m_noteStorePass = true;
  GetDataFromTable(engine, table, true, columns);
  GetDataFromTable(engine, table, false, columns);
  return 0;
}

void NotesAnalyzer::SelectDataFromZICNOTEDATA(const std::string& path) {
  DbHandle db = OpenDatabase(path);
  if (!db) return;
  {
    StatementHandle statement(Prepare(db.get(),
                                      "select a.ZNOTE,a.ZDATA,b.ZISPASSWORDPROTECTED FROM ZICNOTEDATA a,"
                                      "ZICCLOUDSYNCINGOBJECT b where a.ZNOTE=b.Z_PK;"));
    if (statement) {
      std::unique_ptr<unsigned char[]> buffer(new unsigned char[kNoteBodyBufferSize]);
      while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        const unsigned char* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement.get(), 1));
        const int length = sqlite3_column_bytes(statement.get(), 1);
        if (!data || length <= 0) continue;
        const int32_t note = int32_t(sqlite3_column_int64(statement.get(), 0));
        if (sqlite3_column_int64(statement.get(), 2) != 0) {
          m_lockedDataMap[note] = std::vector<unsigned char>(data, data + length);
          continue;
        }
        std::string text;
        UnzipZBodyContent(data, size_t(length), buffer.get(), text);
        // A body that does not unzip stands for its note as an empty text.
        m_bodyMap[note] = text;
      }
    }
  }
  DoGetAttatchment(db.get());
}

const iTunesBackupFile* NotesAnalyzer::FindNotesAttachment(const std::string& name) {
  const std::string* localPath = m_pBackupImpl->GetNotesAttachmentWithName(name.c_str());
  if (!localPath || !m_pBackup) return nullptr;
  // The lookup hands out the entry's local path; its entry gives the
  // relative path and the size.
  for (const auto& entry : m_pBackup->files) {
    if (&entry.second.localPath == localPath) return &entry.second;
  }
  return nullptr;
}

std::string NotesAnalyzer::MakeVideoThumb(const std::string& videoPath) {
  if (!m_pBackupImpl || videoPath.empty()) return std::string();
  return VideoAnalyzer::CreateThumb(videoPath.c_str(), m_pBackupImpl->GetOutFolder());
}

void NotesAnalyzer::DoGetAttatchment(sqlite3* db) {
  std::map<int32_t, std::string> identifierByPk;
  std::map<int32_t, std::string> fileNameByPk;
  std::map<std::string, int32_t> pkByIdentifier;
  {
    StatementHandle statement(Prepare(db, "select Z_PK,ZFILENAME,ZIDENTIFIER from ZICCLOUDSYNCINGOBJECT;"));
    if (!statement) return;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
      if (sqlite3_column_type(statement.get(), 2) == SQLITE_NULL) continue;
      const int32_t pk = int32_t(sqlite3_column_int64(statement.get(), 0));
      const std::string identifier = ColumnText(statement.get(), 2);
      identifierByPk.emplace(pk, identifier);
      if (sqlite3_column_type(statement.get(), 1) != SQLITE_NULL) {
        fileNameByPk.emplace(pk, ColumnText(statement.get(), 1));
      }
      pkByIdentifier.emplace(identifier, pk);
    }
  }
  StatementHandle statement(Prepare(db,
                                    "select Z_PK,ZNOTE,ZMEDIA,ZISPASSWORDPROTECTED,ZTYPEUTI,ZIDENTIFIER,ZFILESIZE from "
                                    "ZICCLOUDSYNCINGOBJECT where ZNOTE != '' order by ZNOTE;"));
  if (!statement) return;
  sqlite3_stmt* s = statement.get();
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (sqlite3_column_type(s, 4) == SQLITE_NULL || sqlite3_column_type(s, 5) == SQLITE_NULL) continue;
    const std::string uti = ColumnText(s, 4);
    const std::string identifier = ColumnText(s, 5);
    int32_t kind = 0;
    for (const UtiKind& entry : kUtiKinds) {
      if (uti.find(entry.text) != std::string::npos) {
        kind = entry.kind;
        break;
      }
    }
    if (kind == 0) continue;

    Attatchment attachment;
    const int32_t note = int32_t(sqlite3_column_int64(s, 1));
    const int32_t media = int32_t(sqlite3_column_int64(s, 2));
    const int64_t fileSize = sqlite3_column_int64(s, 6);
    std::string name = identifier;
    if (fileSize != 0 && media != 0) {
      auto id = identifierByPk.find(media);
      if (id != identifierByPk.end()) name = id->second;
      auto file = fileNameByPk.find(media);
      if (file != fileNameByPk.end()) attachment.transferName = file->second;
    }
    const iTunesBackupFile* entry = FindNotesAttachment(name);
    if (!entry) entry = FindNotesAttachment(identifier);
    if (!entry) continue;
    attachment.localPath = entry->localPath;
    attachment.fileName = entry->relativePath;
    attachment.size = entry->size;
    attachment.kind = kind;

    if (sqlite3_column_int64(s, 3) != 0) {
      const std::string key = CutEncryptedFilePath(entry->relativePath, false);
      auto known = pkByIdentifier.find(key);
      const int32_t attachmentPk = known != pkByIdentifier.end() ? known->second : media;
      const iTunesBackupFile* own = FindNotesAttachment(identifier);
      if (own) attachment.fileName = CutEncryptedFilePath(own->relativePath, true);
      m_encryptedAttachmentPk[attachment.localPath] = attachmentPk;
    } else if (kind == kKindVideo) {
      attachment.thumbPath = MakeVideoThumb(attachment.localPath);
    } else {
      attachment.thumbPath = attachment.localPath;
    }
    m_attachments.emplace(note, attachment);
  }
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

int NotesAnalyzer::GetDataFromTable(SqliteFileAnalyze& engine, SqliteFileAnalyze::Table* table, bool existed,
                                    const std::vector<int>& columns) {
  const int count = existed ? table->GetExistedCount() : table->GetDeletedCount();
  provenance::EngineSources sources(engine, *table, m_sourceFile);
  for (int i = 0; i < count && !IsStopped(); ++i) {
    NotesRecord record;
    int32_t bodyKey = 0;
    int64_t rowid = 0;
    for (size_t j = 0; j < columns.size(); ++j) {
      FieldValue field;
      if (columns[j] < 0 || engine.GetRecord(table, i, columns[j], field, existed, &rowid) != 0) continue;
      unsigned char* raw = reinterpret_cast<unsigned char*>(&field);
      switch (j) {
        case 0:
          record.title = TableUtility::ConvertValue2Text(raw, existed);
          record.content = record.title;
          break;
        case 1:
          bodyKey = int32_t(FieldNumber(field));
          break;
        case 2:
          record.createdTime = TableUtility::ConvertTimeMs2Text(raw);
          break;
        case 3:
          record.modifiedTime = TableUtility::ConvertTimeMs2Text(raw);
          break;
        case 4:
          record.bDeleted = FieldNumber(field) == 1;
          break;
        case 5:
          if (existed) record.isLocked = FieldNumber(field) == 1;
          break;
        case 6: {
          // The snippet is the text after the note's first line, the title:
          // the two are lines of their own, as in the body.
          const std::string snippet = TableUtility::ConvertValue2Text(raw, existed);
          if (!record.content.empty() && !snippet.empty()) record.content += '\n';
          record.content += snippet;
          break;
        }
        case kPinnedIndex:
          record.isPinned = FieldNumber(field) == 1;
          break;
        case kFolderIndex: {
          auto folder = m_folders.find(FieldNumber(field));
          if (folder != m_folders.end()) {
            record.folder = folder->second.title;
            record.account = folder->second.account;
          }
          break;
        }
        case kNewerCreationIndex:
          if (record.createdTime.empty()) record.createdTime = TableUtility::ConvertTimeMs2Text(raw);
          break;
        default:
          break;
      }
    }
    if (existed ? !HasNoteShape(record) : !CheckContentValid(&record)) continue;

    NotesRecord* copy = new NotesRecord(record);
    auto body = m_bodyMap.find(bodyKey);
    if (body != m_bodyMap.end()) {
      copy->content = body->second;
      m_bodyMap.erase(body);
    }
    MergeAttatchment(bodyKey, copy);
    if (existed && copy->isLocked) {
      if (copy->attachments.empty() && copy->title.empty()) {
        delete copy;
        continue;
      }
      m_lockedNotes.emplace(bodyKey, copy);
    }
    copy->bTruncated = engine.IsTruncated(table, i, existed);
    copy->source = sources.Of(i, existed, rowid);
    if (existed && copy->bDeleted) copy->source.how = provenance::kRecentlyDeleted;
    OnGotContent(bodyKey, copy, existed);
  }
  return count;
}

void NotesAnalyzer::MergeAttatchment(int32_t key, NotesRecord* record) {
  const size_t first = record->attachments.size();
  auto range = m_attachments.equal_range(key);
  for (auto it = range.first; it != range.second;) {
    if (!it->second.localPath.empty()) record->attachments.push_back(it->second);
    it = m_attachments.erase(it);
  }
  // Pointers into the list are taken once it has stopped growing.
  if (!record->isLocked) return;
  for (size_t i = first; i < record->attachments.size(); ++i) {
    auto pk = m_encryptedAttachmentPk.find(record->attachments[i].localPath);
    if (pk != m_encryptedAttachmentPk.end()) m_lockedAttachments[pk->second] = &record->attachments[i];
  }
}

// e = the last "."; unless lastExtensionOnly, e moves back to the first "."
// found from 10 characters before it, which also drops an inner extension of
// up to 10 characters (the one before ".encrypted").  The result runs from
// after the last "/" to e.  Without "." or without "/", path as it is.
std::string NotesAnalyzer::CutEncryptedFilePath(const std::string& path, bool lastExtensionOnly) {
  size_t end = path.rfind('.');
  if (end == std::string::npos) return path;
  if (!lastExtensionOnly) {
    const size_t from = end >= 10 ? end - 10 : 0;
    const size_t first = path.find('.', from);
    if (first != std::string::npos) end = first;
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  const size_t start = slash + 1;
  if (end < start) return std::string();
  return path.substr(start, end - start);
}

// ---------------------------------------------------------------------------
// Note bodies
// ---------------------------------------------------------------------------

int32_t NotesAnalyzer::DecodeVarint(const unsigned char* data, const unsigned char* limit, int& count) {
  count = 0;
  if (!data || !limit || data >= limit) return -1;
  ByteReader reader(data, size_t(limit - data));
  uint32_t value = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t byte = 0;
    if (!reader.ReadU8(&byte)) {
      count = 0;
      return -1;
    }
    if (i < 5) value |= uint32_t(byte & 0x7F) << (7 * i);
    if (byte < 0x80) return int32_t(value);
    ++count;
  }
  return int32_t(value);
}

int NotesAnalyzer::DecodeHeadSize(const unsigned char* data, size_t size, const unsigned char*& textStart,
                                  int& textLength) {
  if (!data) return kHeadNotFound;
  const unsigned char* limit = data + size;
  size_t offset = 0;
  int values = 0;
  int32_t last = 0;
  while (values < 6 && offset < 32) {
    // One key byte, then the varint.
    if (offset + 1 >= size) return kHeadNotFound;
    int count = 0;
    const int32_t value = DecodeVarint(data + offset + 1, limit, count);
    if (value < 0) return kHeadNotFound;
    offset += 1 + size_t(count) + 1;
    last = value;
    ++values;
  }
  if (values != 6 || offset > size) return kHeadNotFound;
  textStart = data + offset;
  textLength = last;
  return 0;
}

int NotesAnalyzer::UnzipZBodyContent(const unsigned char* data, size_t length, unsigned char* outBuffer,
                                     std::string& text) {
  if (!data || !outBuffer) return kUnzipNullArgument;
  if (length > UINT_MAX) return kUnzipNotComplete;
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  if (inflateInit2(&stream, 31) != Z_OK) return kUnzipInitFailed;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = uInt(length);
  stream.next_out = outBuffer;
  stream.avail_out = uInt(kNoteBodyBufferSize);
  const int rc = inflate(&stream, Z_FINISH);
  const size_t inflated = kNoteBodyBufferSize - stream.avail_out;
  inflateEnd(&stream);
  if (rc != Z_STREAM_END || inflated == 0) return kUnzipNotComplete;
  const unsigned char* start = nullptr;
  int textLength = 0;
  if (DecodeHeadSize(outBuffer, inflated, start, textLength) != 0) return kUnzipNoTextField;
  const size_t available = size_t(outBuffer + inflated - start);
  text.assign(reinterpret_cast<const char*>(start), std::min(size_t(textLength), available));
  return int(inflated);
}

// ---------------------------------------------------------------------------
// Password-protected notes
// ---------------------------------------------------------------------------

bool NotesAnalyzer::CheckBeDecryptePassed(const unsigned char* data, size_t length, int32_t attachmentPk) {
  auto pending = m_lockedAttachments.find(attachmentPk);
  if (pending == m_lockedAttachments.end()) return false;
  // A known picture, video or audio signature at the start of the bytes.
  if (data && MatchFileMagic(data, length) >= 0) {
    m_lockedAttachments.erase(pending);
    return true;
  }
  printf("decrypted notes:%d failed\n", attachmentPk);
  return false;
}

int NotesAnalyzer::DecrypteNotes(const char* password, size_t passwordLength, const char* libraryFolder) {
  DbHandle db = OpenDatabase(m_noteStorePath);
  if (!db) return kDecryptNoteStoreUnopened;
  StatementHandle statement(Prepare(
      db.get(),
      "select z_pk, zcryptoiterationcount, zcryptoinitializationvector,zcryptosalt,zcryptotag, zcryptowrappedkey, "
      "zencryptedvaluesjson, zassetcryptoinitializationvector,zassetcryptotag,ZIDENTIFIER,ZTYPEUTI,ZFILESIZE,"
      "ZFILENAME from ziccloudsyncingobject where zispasswordprotected = 1 order by z_pk;"));
  if (!statement) return kDecryptQueryFailed;

  std::unique_ptr<unsigned char[]> output(new unsigned char[kNoteDecryptBufferSize]);
  std::unique_ptr<unsigned char[]> work(new unsigned char[kNoteDecryptBufferSize]);
  int decrypted = 0;
  sqlite3_stmt* s = statement.get();
  while (sqlite3_step(s) == SQLITE_ROW) {
    const int32_t pk = int32_t(sqlite3_column_int64(s, 0));
    const std::string wrapped = ColumnBlob(s, 5);
    if (wrapped.empty()) continue;
    if (!pbkdf2::Resolve(libraryFolder)) break;

    // Where the row's ciphertext is: a locked body, or a pending attachment
    // file read whole into the work buffer.
    const unsigned char* source = nullptr;
    size_t sourceLength = 0;
    std::string iv;
    Attatchment* attachment = nullptr;
    auto body = m_lockedDataMap.find(pk);
    if (body != m_lockedDataMap.end()) {
      source = body->second.data();
      sourceLength = body->second.size();
      iv = ColumnBlob(s, 2);
    } else {
      auto locked = m_lockedAttachments.find(pk);
      if (locked == m_lockedAttachments.end()) continue;
      attachment = locked->second;
      sourceLength = ReadWholeFile(attachment->localPath, work.get(), kNoteDecryptBufferSize);
      if (sourceLength == 0) continue;
      source = work.get();
      const std::string assetIv = ColumnBlob(s, 7);
      iv = !assetIv.empty() && attachment->kind != kKindSketch ? assetIv : ColumnBlob(s, 2);
    }
    if (!source || sourceLength == 0 || iv.empty()) continue;
    // The output buffer bounds what one row may decrypt (a body read by SQL
    // can be larger).
    if (sourceLength > kNoteDecryptBufferSize) continue;

    const int64_t iterations = sqlite3_column_int64(s, 1);
    const std::string salt = ColumnBlob(s, 3);
    unsigned char keyEncryptionKey[16];
    unsigned char objectKey[keywrap::kMaxUnwrappedLength];
    bool keyOk = iterations > 0 &&
                 pbkdf2::Derive(pbkdf2::Hash::kSha256, password, passwordLength,
                                reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), uint64_t(iterations),
                                keyEncryptionKey, sizeof(keyEncryptionKey));
    // The unwrap's integrity check tells a wrong password for certain: such
    // a row is not decrypted at all (and nothing is written for it).
    if (keyOk) {
      keyOk = wrapped.size() <= keywrap::kMaxWrappedLength &&
              keywrap::UnwrapKey(keyEncryptionKey, sizeof(keyEncryptionKey),
                                 reinterpret_cast<const uint8_t*>(wrapped.data()), wrapped.size(),
                                 objectKey) == int(wrapped.size()) - 8 &&
              wrapped.size() - 8 >= 16;
    }
    OPENSSL_cleanse(keyEncryptionKey, sizeof(keyEncryptionKey));
    const bool plainOk = keyOk && Aes128GcmDecrypt(objectKey, reinterpret_cast<const unsigned char*>(iv.data()),
                                                   iv.size(), source, sourceLength, output.get());
    OPENSSL_cleanse(objectKey, sizeof(objectKey));

    if (!attachment) {
      if (!plainOk) continue;
      std::string text;
      if (UnzipZBodyContent(output.get(), sourceLength, work.get(), text) < 0 || text.empty()) continue;
      auto note = m_lockedNotes.find(pk);
      if (note == m_lockedNotes.end()) continue;
      NotesRecord* record = note->second;
      m_lockedNotes.erase(note);
      if (record->content.size() < text.size()) record->content = text;
      record->isLocked = false;
      ++decrypted;
      continue;
    }

    if (!CheckBeDecryptePassed(plainOk ? output.get() : nullptr, plainOk ? sourceLength : 0, pk)) continue;
    // The name comes from the database: one path component, inside the
    // output folder.
    const std::string name = SafeComponent(CutEncryptedFilePath(attachment->fileName, true));
    const std::string outFolder = m_pBackupImpl ? m_pBackupImpl->GetOutFolder() : "";
    if (outFolder.empty()) continue;
    // Two attachments of one name (IMG_0001.jpeg in two notes) must not
    // share one file: a later one gets " (2)", " (3)" ... before its
    // extension.
    std::string path = outFolder + "/" + name;
    for (int n = 2; m_writtenAttachments.count(path) && n < 10000; ++n) {
      const size_t dot = name.rfind('.');
      const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
      const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
      path = outFolder + "/" + stem + " (" + std::to_string(n) + ")" + extension;
    }
    if (m_writtenAttachments.count(path)) continue;
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) continue;
    const bool written = fwrite(output.get(), 1, sourceLength, file) == sourceLength;
    const bool closed = fclose(file) == 0;
    if (!written || !closed) {
      remove(path.c_str());
      continue;
    }
    m_writtenAttachments.insert(path);
    attachment->localPath = path;
    attachment->thumbPath = path;
    const size_t marker = attachment->fileName.find(".encrypted");
    if (marker != std::string::npos && attachment->fileName.size() >= 10) {
      attachment->fileName.resize(attachment->fileName.size() - 10);
    }
    if (attachment->kind == kKindVideo) attachment->thumbPath = MakeVideoThumb(path);
  }
  return decrypted;
}
