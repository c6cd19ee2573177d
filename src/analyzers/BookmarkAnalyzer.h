// Safari records (type Bookmark): the bookmarks of Bookmarks.db, the
// browsing history items of each History.db and their visits, and the open
// tabs of BrowserState.db, live and deleted, each as a title and an address
// with BookmarkRecord::kind telling them apart.  Bookmarks are handed over
// first, then each history store's items followed by its visits, then the
// tabs.  A phone keeps a history store per Safari profile and may keep an
// old one from before an upgrade: an item or visit held by two stores is
// reported once.
//
// The item, visit and tab tables are read with the record recovery engine;
// the page titles of history items come from their visits through the SQLite
// library.
#ifndef VELMORIA_ANALYZERS_BOOKMARKANALYZER_H
#define VELMORIA_ANALYZERS_BOOKMARKANALYZER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"

class SqliteFileAnalyze;

// BookmarkRecord::kind.
constexpr int32_t kBookmarkKindBookmark = 0;
constexpr int32_t kBookmarkKindHistoryItem = 1;
constexpr int32_t kBookmarkKindVisit = 2;
constexpr int32_t kBookmarkKindOpenTab = 3;

// HomeDomain-Library/Safari/Bookmarks.db
constexpr char kBookmarksDbFileId[] = "d1f062e2da26192a6625d968274bfda8d07821e4";
// AppDomain-com.apple.mobilesafari-Library/Safari/History.db
constexpr char kHistoryDbFileId[] = "e74113c185fd8297e140cfcf9c99436c5cc06b57";

// Result of BookmarkAnalyzer::PreAnalyze when the backup has no bookmarks
// database (a missing history database alone is not a failure).
constexpr int kBookmarkNoDatabase = -1;

class BookmarkAnalyzer : public IRecordAnalyzer {
 public:
  BookmarkAnalyzer(AnalysisSession* session, iTunesBackup* backup);
  ~BookmarkAnalyzer() override;

  // Returns the number of records kept, also when a database is missing.
  int StartAnalyze() override;
  int StopAnalyze() override;
  int PreAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  bool CheckContentValid(iRecordNode* record) override;

  uint64_t StoreKey(iRecordNode* record, uint64_t contentKey) override;

  void AnalyzeBookmarkDB();
  // The items of the history store at m_historyDbPath, then its visits.
  void AnalyzeHistroyDB();
  // The tabs of the BrowserState.db at path.
  // sourceFile: the store as the backup names it, for the records' sources.
  void AnalyzeTabs(const std::string& path, const std::string& sourceFile);
  // History item id -> page title of its last titled visit read.  Returns
  // the SQLite result of the first call that failed, else that of closing.
  int GatherHistroyTitle();
  // Builds and hands over the records of one kind of rows; columns holds the
  // title (or domain_expansion) and url positions, and for history items the
  // id position.  Returns the number of rows of that kind.
  int GetDataFromTable(SqliteFileAnalyze* engine, void* table, bool existed, const std::vector<int>& columns);

  static IRecordAnalyzer* Make(AnalysisSession* session, iTunesBackup* backup, IRecordAnalyzer* contacts,
                               IRecordAnalyzer* photos);

  // For tools and tests that analyse database files directly.
  void SetDatabasePaths(const std::string& bookmarks, const std::string& history, const std::string& tabs = "") {
    m_dbPath = bookmarks;
    m_historyDbPath = history;
    m_bookmarkPaths.assign(bookmarks.empty() ? 0 : 1, bookmarks);
    m_historyPaths.assign(history.empty() ? 0 : 1, history);
    m_tabPaths.assign(tabs.empty() ? 0 : 1, tabs);
  }
  const std::map<int32_t, std::string>& HistoryTitleMap() const { return m_historyTitleMap; }

 private:
  std::string m_dbPath;
  std::string m_historyDbPath;
  // The two databases as the backup names them.
  std::string m_sourceFile;
  std::string m_historySourceFile;
  std::map<int32_t, std::string> m_historyTitleMap;
  // Every store of each kind the backup holds, as located by PreAnalyze.
  std::vector<std::string> m_bookmarkPaths, m_historyPaths, m_tabPaths;
  // One visit of the history store being read.
  struct Visit {
    int64_t rowId = 0;
    int64_t item = 0;
    int64_t time = 0;  // seconds since 2001
    std::string timeText;
    std::string title;
    int64_t redirectSource = 0, redirectDestination = 0;
    bool existed = true;
    bool truncated = false;
    RecordSource source;
  };
  // The visits of the store being read, then per item rowid its url and
  // shown title, the number of its visits and the latest of them.
  std::vector<Visit> m_visits;
  struct ItemVisits {
    int count = 0;
    int64_t last = 0;
    std::string lastText;
  };
  std::map<int64_t, ItemVisits> m_itemVisits;     // live visits
  std::map<int64_t, ItemVisits> m_anyItemVisits;  // live and deleted visits
  std::map<int64_t, std::pair<std::string, std::string>> m_itemPages;
  void GatherVisits(const std::string& path);
  void AnalyzeHistoryItems(const char* const (&columnNames)[4]);
  void ReportVisits();
  // url -> title of the live history items read so far.
  std::map<std::string, std::string> m_liveHistoryTitles;
};

#endif  // VELMORIA_ANALYZERS_BOOKMARKANALYZER_H
