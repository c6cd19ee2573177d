#include "analyzers/SqlQuery.h"
#include "analyzers/RecordProvenance.h"
#include "analyzers/BookmarkAnalyzer.h"

#include "analyzers/ContentKey.h"

#include <sqlite3.h>

#include <cstdio>

#include "analyzers/TableUtility.h"
#include "runtime/StdAfx.h"
#include "session/iTunesBackupImpl.h"
#include "sqlitefile/SqliteFileAnalyze.h"

namespace {

using FieldValue = SqliteFileAnalyze::FieldValue;
using Table = SqliteFileAnalyze::Table;

// Column thresholds for damaged deleted rows.
constexpr uint64_t kBookmarkMinColumns = 13;
constexpr uint64_t kHistoryItemMinColumns = 7;

constexpr char kHistoryTitleQuery[] = "select history_item,title from history_visits where title != '';";

unsigned char* FieldBytes(FieldValue& field) { return reinterpret_cast<unsigned char*>(&field); }

}  // namespace

BookmarkAnalyzer::BookmarkAnalyzer(iTunesBackupImpl* session, iTunesBackup* backup) { SetBackup(session, backup); }

BookmarkAnalyzer::~BookmarkAnalyzer() = default;

IRecordAnalyzer* BookmarkAnalyzer::Make(iTunesBackupImpl* session, iTunesBackup* backup, IRecordAnalyzer*,
                                        IRecordAnalyzer*) {
  return new BookmarkAnalyzer(session, backup);
}

int BookmarkAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  m_historyTitleMap.clear();
  m_liveHistoryTitles.clear();
  m_historyDbPath = m_pBackupImpl ? m_pBackupImpl->GetFilePathWithSHA1(kHistoryDbFileId) : std::string();
  m_dbPath = m_pBackupImpl ? m_pBackupImpl->GetFilePathWithSHA1(kBookmarksDbFileId) : std::string();
  return m_dbPath.empty() ? kBookmarkNoDatabase : 0;
}

int BookmarkAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

int BookmarkAnalyzer::StartAnalyze() {
  // Bookmarks and history stand apart: either is read without the other.
  m_sourceFile = provenance::BackupFileName(m_pBackup, m_dbPath);
  m_historySourceFile = provenance::BackupFileName(m_pBackup, m_historyDbPath);
  m_dbPath = DatabaseCopy(m_dbPath, Bookmark);
  m_historyDbPath = DatabaseCopy(m_historyDbPath, Bookmark);
  AnalyzeBookmarkDB();
  AnalyzeHistroyDB();
  return SourceUnreadable() ? kAnalyzerSourceUnreadable : GetRecordCount();
}

void BookmarkAnalyzer::AnalyzeBookmarkDB() {
  // Serial types of a bookmark's header: num_children 0, editable 1,
  // deletable 1, hidden 0, hidden_ancestor_count 0 and a 1-byte order_index,
  // 11 bytes into the cell (two-byte payload length and rowid).
  static const unsigned char BOOKMARKS_SPEC[6] = {0x08, 0x09, 0x09, 0x08, 0x08, 0x01};
  static const char* const COL_DESC[2] = {"title", "url"};

  SqliteFileAnalyze engine;
  if (engine.AnalyzeFile(m_dbPath.c_str()) <= 0) return;
  Table* table = engine.GetTable("bookmarks");
  if (!table) return;
  engine.SetMinColIndex(kBookmarkMinColumns);
  engine.SetSpecCode(BOOKMARKS_SPEC, int(sizeof(BOOKMARKS_SPEC)), 11);
  // Bookmarks carry a GUID text in external_uuid, by which damaged deleted
  // bookmarks are found.
  engine.SetGuidColIndex(table->FindColIdx("external_uuid") - 1, table->FindColIdx("web_filter_status"));
  if (engine.AnalyzeTable(table, false, false) < 0) return;
  std::vector<int> columns;
  for (const char* name : COL_DESC) columns.push_back(table->FindColIdx(name));
  GetDataFromTable(&engine, table, true, columns);
  GetDataFromTable(&engine, table, false, columns);
}

int BookmarkAnalyzer::GatherHistroyTitle() {
  return LoadIdTextMap(m_historyDbPath, kHistoryTitleQuery, m_historyTitleMap);
}

void BookmarkAnalyzer::AnalyzeHistroyDB() {
  static const char* const COL_DESC[3] = {"domain_expansion", "url", "id"};

  GatherHistroyTitle();
  SqliteFileAnalyze engine;
  if (engine.AnalyzeFile(m_historyDbPath.c_str()) <= 0) return;
  Table* table = engine.GetTable("history_items");
  if (!table) return;
  engine.SetMinColIndex(kHistoryItemMinColumns);
  if (engine.AnalyzeTable(table, false, false) < 0) return;
  std::vector<int> columns;
  for (const char* name : COL_DESC) columns.push_back(table->FindColIdx(name));
  GetDataFromTable(&engine, table, true, columns);
  GetDataFromTable(&engine, table, false, columns);
}

int BookmarkAnalyzer::GetDataFromTable(SqliteFileAnalyze* engine, void* tableHandle, bool existed,
                                       const std::vector<int>& columns) {
  Table* table = static_cast<Table*>(tableHandle);
  const int count = existed ? table->GetExistedCount() : table->GetDeletedCount();
  provenance::EngineSources sources(*engine, *table,
                                    table->tableName == "history_items" ? m_historySourceFile : m_sourceFile);
  for (int i = 0; i < count && !IsStopped(); ++i) {
    BookmarkRecord record;
    int64_t rowId = 0;
    for (size_t j = 0; j < columns.size() && j < 3; ++j) {
      FieldValue field;
      if (engine->GetRecord(table, i, columns[j], field, existed, &rowId) != 0) continue;
      if (j == 0) {
        record.title = TableUtility::ConvertValue2Text(FieldBytes(field), existed);
      } else if (j == 1) {
        record.url = TableUtility::ConvertValue2Text(FieldBytes(field), existed);
      } else {
        // The visits name the item by its rowid (the id column is its alias).
        auto found = m_historyTitleMap.find(int32_t(uint32_t(uint64_t(rowId))));
        if (found != m_historyTitleMap.end()) record.title = found->second;
      }
    }
    if (columns.size() > 2 && !record.url.empty()) {
      // Addresses are unique among the live history items.  A deleted row
      // carved out with no usable rowid would otherwise show a live item's
      // domain_expansion instead of its page title, and so come out as a
      // second, deleted copy of that item: it takes the live item's title
      // (and is then dropped as a repeat).
      if (existed) {
        m_liveHistoryTitles[record.url] = record.title;
      } else {
        auto live = m_liveHistoryTitles.find(record.url);
        if (live != m_liveHistoryTitles.end()) record.title = live->second;
      }
    }
    // Folders have no address.
    if (record.url.empty() || record.title.empty()) continue;
    if (!existed && record.url.find("://") == std::string::npos) continue;
    record.bTruncated = engine->IsTruncated(table, i, existed);
    record.source = sources.Of(i, existed, rowId);
    OnGotContent(0, new BookmarkRecord(record), existed);
  }
  return count;
}

uint64_t BookmarkAnalyzer::CalcContentHash(iRecordNode* node) {
  const BookmarkRecord* record = static_cast<const BookmarkRecord*>(node);
  return ContentKey().Add(record->title).Add(record->url).Value();
}

// A page from deleted data is shown only when its address starts with "h"
// (http, https) and its title and address are UTF-8 without control
// characters other than tab and newline.
bool BookmarkAnalyzer::CheckContentValid(iRecordNode* node) {
  const BookmarkRecord* record = static_cast<const BookmarkRecord*>(node);
  if (record->url.empty() || (record->url[0] != 'h' && record->url[0] != 'H')) return false;
  return TableUtility::AllPlainText({&record->title, &record->url});
}
