#include "analyzers/SqlQuery.h"
#include "analyzers/AnalysisSession.h"
#include "analyzers/RecordProvenance.h"
#include "analyzers/BookmarkAnalyzer.h"

#include "analyzers/ContentKey.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>

#include "analyzers/StorePlaces.h"
#include "analyzers/TableUtility.h"
#include "runtime/StdAfx.h"
#include "sqlitefile/SqliteFileAnalyze.h"

namespace {

using FieldValue = SqliteFileAnalyze::FieldValue;
using Table = SqliteFileAnalyze::Table;

// Column thresholds for damaged deleted rows.
constexpr uint64_t kBookmarkMinColumns = 13;
constexpr uint64_t kHistoryItemMinColumns = 7;
// A visit needs its item, time and title (id, history_item, visit_time,
// title); the flags after them add nothing to what is reported.
constexpr uint64_t kVisitMinColumns = 4;
// A tab needs its title and address (id, uuid, title, url).
constexpr uint64_t kTabMinColumns = 4;

constexpr char kHistoryTitleQuery[] = "select history_item,title from history_visits where title != '';";

unsigned char* FieldBytes(FieldValue& field) { return reinterpret_cast<unsigned char*>(&field); }

}  // namespace

BookmarkAnalyzer::BookmarkAnalyzer(AnalysisSession* session, iTunesBackup* backup) { SetBackup(session, backup); }

BookmarkAnalyzer::~BookmarkAnalyzer() = default;

IRecordAnalyzer* BookmarkAnalyzer::Make(AnalysisSession* session, iTunesBackup* backup, IRecordAnalyzer*,
                                        IRecordAnalyzer*) {
  return new BookmarkAnalyzer(session, backup);
}

int BookmarkAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  m_historyTitleMap.clear();
  m_liveHistoryTitles.clear();
  m_bookmarkPaths = FindStorePaths(m_pBackupImpl, Store::kSafariBookmarks);
  m_historyPaths = FindStorePaths(m_pBackupImpl, Store::kSafariHistory);
  m_tabPaths = FindStorePaths(m_pBackupImpl, Store::kSafariTabs);
  m_dbPath = m_bookmarkPaths.empty() ? std::string() : m_bookmarkPaths.front();
  m_historyDbPath = m_historyPaths.empty() ? std::string() : m_historyPaths.front();
  return m_dbPath.empty() ? kBookmarkNoDatabase : 0;
}

int BookmarkAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

int BookmarkAnalyzer::StartAnalyze() {
  // Every store stands apart: each is read without the others.
  for (const std::string& source : m_bookmarkPaths) {
    if (IsStopped()) break;
    BeginStore();
    m_sourceFile = provenance::BackupFileName(m_pBackup, source);
    m_dbPath = DatabaseCopy(source, Bookmark);
    AnalyzeBookmarkDB();
  }
  for (const std::string& source : m_historyPaths) {
    if (IsStopped()) break;
    BeginStore();
    m_historySourceFile = provenance::BackupFileName(m_pBackup, source);
    m_historyDbPath = DatabaseCopy(source, Bookmark);
    AnalyzeHistroyDB();
  }
  for (const std::string& source : m_tabPaths) {
    if (IsStopped()) break;
    BeginStore();
    AnalyzeTabs(DatabaseCopy(source, Bookmark), provenance::BackupFileName(m_pBackup, source));
  }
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
  static const char* const COL_DESC[4] = {"domain_expansion", "url", "id", "visit_count"};

  // Titles and visits belong to one store: an item id means nothing in
  // another.
  m_historyTitleMap.clear();
  m_itemPages.clear();
  if (m_historyDbPath.empty()) return;
  GatherHistroyTitle();
  GatherVisits(m_historyDbPath);
  AnalyzeHistoryItems(COL_DESC);
  ReportVisits();
}

void BookmarkAnalyzer::AnalyzeHistoryItems(const char* const (&COL_DESC)[4]) {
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
    const bool history = columns.size() > 2;
    record.kind = history ? kBookmarkKindHistoryItem : kBookmarkKindBookmark;
    bool countRead = false;
    for (size_t j = 0; j < columns.size() && j < 4; ++j) {
      if (columns[j] < 0) continue;
      FieldValue field;
      if (engine->GetRecord(table, i, columns[j], field, existed, &rowId) != 0) continue;
      if (j == 0) {
        record.title = TableUtility::ConvertValue2Text(FieldBytes(field), existed);
      } else if (j == 1) {
        record.url = TableUtility::ConvertValue2Text(FieldBytes(field), existed);
      } else if (j == 2) {
        // The visits name the item by its rowid (the id column is its alias).
        auto found = m_historyTitleMap.find(int32_t(uint32_t(uint64_t(rowId))));
        if (found != m_historyTitleMap.end()) record.title = found->second;
      } else {
        int64_t count = 0;
        if (TableUtility::ReadInteger(FieldBytes(field), &count) && count >= 0 && count <= INT32_MAX) {
          record.visitCount = int32_t(count);
          countRead = true;
        }
      }
    }
    if (history && rowId > 0) {
      const std::map<int64_t, ItemVisits>& of = existed ? m_itemVisits : m_anyItemVisits;
      auto visits = of.find(rowId);
      if (visits != of.end()) {
        record.lastVisited = visits->second.lastText;
        if (!countRead) record.visitCount = visits->second.count;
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
    if (history && rowId > 0 && !record.url.empty()) m_itemPages[rowId] = {record.url, record.title};
    // Folders have no address.
    if (record.url.empty() || record.title.empty()) continue;
    if (!existed && record.url.find("://") == std::string::npos) continue;
    record.bTruncated = engine->IsTruncated(table, i, existed);
    record.source = sources.Of(i, existed, rowId);
    OnGotContent(0, new BookmarkRecord(record), existed);
  }
  return count;
}

void BookmarkAnalyzer::GatherVisits(const std::string& path) {
  static const char* const COL_DESC[6] = {"history_item", "visit_time", "title", "redirect_source",
                                          "redirect_destination", "id"};
  m_visits.clear();
  m_itemVisits.clear();
  m_anyItemVisits.clear();
  SqliteFileAnalyze engine;
  if (engine.AnalyzeFile(path.c_str()) <= 0) return;
  Table* table = engine.GetTable("history_visits");
  if (!table) return;
  engine.SetMinColIndex(kVisitMinColumns);
  if (engine.AnalyzeTable(table, false, false) < 0) return;
  std::vector<int> columns;
  for (const char* name : COL_DESC) columns.push_back(table->FindColIdx(name));
  provenance::EngineSources sources(engine, *table, m_historySourceFile);
  for (bool existed : {true, false}) {
    const int count = existed ? table->GetExistedCount() : table->GetDeletedCount();
    for (int i = 0; i < count && !IsStopped(); ++i) {
      Visit visit;
      visit.existed = existed;
      int64_t rowId = 0;
      int64_t* numbers[] = {&visit.item, &visit.time, nullptr, &visit.redirectSource, &visit.redirectDestination,
                            nullptr};
      for (size_t j = 0; j < columns.size(); ++j) {
        if (columns[j] < 0) continue;
        FieldValue field;
        if (engine.GetRecord(table, i, columns[j], field, existed, &rowId) != 0) continue;
        if (j == 1) visit.timeText = TableUtility::ConvertTime64ToText(FieldBytes(field));
        if (j == 2) {
          visit.title = TableUtility::ConvertValue2Text(FieldBytes(field), existed);
        } else if (numbers[j] && !TableUtility::ReadInteger(FieldBytes(field), numbers[j])) {
          *numbers[j] = 0;
        }
      }
      visit.rowId = rowId;
      visit.truncated = engine.IsTruncated(table, i, existed);
      visit.source = sources.Of(i, existed, rowId);
      if (visit.timeText.empty()) continue;
      // A live item's visits are its live ones; a deleted item's survive
      // only as deleted rows.
      if (visit.item > 0) {
        for (auto* visits : {existed ? &m_itemVisits : nullptr, &m_anyItemVisits}) {
          if (!visits) continue;
          ItemVisits& item = (*visits)[visit.item];
          ++item.count;
          if (item.lastText.empty() || visit.time > item.last) {
            item.last = visit.time;
            item.lastText = visit.timeText;
          }
        }
      }
      m_visits.push_back(std::move(visit));
    }
  }
}

void BookmarkAnalyzer::ReportVisits() {
  // Redirects name visits by rowid; what is shown is the page they lead to.
  std::map<int64_t, int64_t> itemOfVisit;
  for (const Visit& visit : m_visits)
    if (visit.rowId > 0) itemOfVisit.emplace(visit.rowId, visit.item);
  auto urlOfVisit = [&](int64_t visitId) {
    auto item = itemOfVisit.find(visitId);
    if (visitId <= 0 || item == itemOfVisit.end()) return std::string();
    auto page = m_itemPages.find(item->second);
    return page == m_itemPages.end() ? std::string() : page->second.first;
  };
  for (const Visit& visit : m_visits) {
    if (IsStopped()) break;
    BookmarkRecord record;
    record.kind = kBookmarkKindVisit;
    record.lastVisited = visit.timeText;
    auto page = m_itemPages.find(visit.item);
    if (page != m_itemPages.end()) record.url = page->second.first;
    record.title = !visit.title.empty() || page == m_itemPages.end() ? visit.title : page->second.second;
    record.redirectSource = urlOfVisit(visit.redirectSource);
    record.redirectDestination = urlOfVisit(visit.redirectDestination);
    record.bTruncated = visit.truncated;
    record.source = visit.source;
    if (record.url.empty() && record.title.empty()) continue;
    OnGotContent(0, new BookmarkRecord(record), visit.existed);
  }
  m_visits.clear();
  m_itemVisits.clear();
  m_anyItemVisits.clear();
}

void BookmarkAnalyzer::AnalyzeTabs(const std::string& path, const std::string& sourceFile) {
  static const char* const COL_DESC[4] = {"title", "url", "last_viewed_time", "private_browsing"};
  if (path.empty()) return;
  SqliteFileAnalyze engine;
  if (engine.AnalyzeFile(path.c_str()) <= 0) return;
  Table* table = engine.GetTable("tabs");
  if (!table) return;
  engine.SetMinColIndex(kTabMinColumns);
  if (engine.AnalyzeTable(table, false, false) < 0) return;
  std::vector<int> columns;
  for (const char* name : COL_DESC) columns.push_back(table->FindColIdx(name));
  provenance::EngineSources sources(engine, *table, sourceFile);
  for (bool existed : {true, false}) {
    const int count = existed ? table->GetExistedCount() : table->GetDeletedCount();
    for (int i = 0; i < count && !IsStopped(); ++i) {
      BookmarkRecord record;
      record.kind = kBookmarkKindOpenTab;
      int64_t rowId = 0;
      for (size_t j = 0; j < columns.size(); ++j) {
        if (columns[j] < 0) continue;
        FieldValue field;
        if (engine.GetRecord(table, i, columns[j], field, existed, &rowId) != 0) continue;
        int64_t flag = 0;
        switch (j) {
          case 0: record.title = TableUtility::ConvertValue2Text(FieldBytes(field), existed); break;
          case 1: record.url = TableUtility::ConvertValue2Text(FieldBytes(field), existed); break;
          case 2: record.lastVisited = TableUtility::ConvertTime64ToText(FieldBytes(field)); break;
          default:
            record.isPrivate = TableUtility::ReadInteger(FieldBytes(field), &flag) && flag != 0;
            break;
        }
      }
      // A blank tab has no address.
      if (record.url.empty()) continue;
      if (record.title.empty()) record.title = record.url;
      record.bTruncated = engine.IsTruncated(table, i, existed);
      record.source = sources.Of(i, existed, rowId);
      OnGotContent(0, new BookmarkRecord(record), existed);
    }
  }
}

// Bookmarks and history items share one key, so that a deleted copy of
// either is dropped; a visit or a tab is one event of a page.
uint64_t BookmarkAnalyzer::CalcContentHash(iRecordNode* node) {
  const BookmarkRecord* record = static_cast<const BookmarkRecord*>(node);
  if (record->kind == kBookmarkKindBookmark || record->kind == kBookmarkKindHistoryItem)
    return ContentKey().Add(record->title).Add(record->url).Value();
  return ContentKey()
      .Add(std::to_string(record->kind))
      .Add(record->title)
      .Add(record->url)
      .Add(record->lastVisited)
      .Value();
}

// Across stores a live bookmark and a live history item of one page are two
// records, as within one.
uint64_t BookmarkAnalyzer::StoreKey(iRecordNode* node, uint64_t contentKey) {
  const BookmarkRecord* record = static_cast<const BookmarkRecord*>(node);
  return ContentKey().Add(std::to_string(record->kind)).Add(std::to_string(contentKey)).Value();
}

// A page from deleted data is shown only when it passes every rule:
//
//   RULE       IT IS JUNK WHEN
//   address    its address does not start with "h" (http, https); a visit
//              whose item is gone may have no address, but then a title
//   bad-text   its title or address is not UTF-8 or holds control
//              characters other than tab and newline
//   undated    a visit without a time
//   bad-time   a visit before 2001 or more than a year after the backup
bool BookmarkAnalyzer::CheckContentValid(iRecordNode* node) {
  const BookmarkRecord* record = static_cast<const BookmarkRecord*>(node);
  const bool visit = record->kind == kBookmarkKindVisit;
  if (record->url.empty() ? !visit || record->title.empty() : record->url[0] != 'h' && record->url[0] != 'H')
    return false;
  if (!TableUtility::AllPlainText({&record->title, &record->url})) return false;
  if (visit && (record->lastVisited.empty() || !OwnTimePlausible(record->lastVisited))) return false;
  return true;
}
