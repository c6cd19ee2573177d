// Safari records (type Bookmark): the bookmarks of Bookmarks.db and the
// browsing history items of History.db, live and deleted, each as a title
// and an address.  Bookmarks are handed over first, history items after them.
//
// Both item tables are read with the record recovery engine; the page titles
// of history items come from their visits through the SQLite library.
#ifndef VELMORIA_ANALYZERS_BOOKMARKANALYZER_H
#define VELMORIA_ANALYZERS_BOOKMARKANALYZER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"

class SqliteFileAnalyze;

// HomeDomain-Library/Safari/Bookmarks.db
constexpr char kBookmarksDbFileId[] = "d1f062e2da26192a6625d968274bfda8d07821e4";
// AppDomain-com.apple.mobilesafari-Library/Safari/History.db
constexpr char kHistoryDbFileId[] = "e74113c185fd8297e140cfcf9c99436c5cc06b57";

// Result of BookmarkAnalyzer::PreAnalyze when the backup has no bookmarks
// database (a missing history database alone is not a failure).
constexpr int kBookmarkNoDatabase = -1;

class BookmarkAnalyzer : public IRecordAnalyzer {
 public:
  BookmarkAnalyzer(iTunesBackupImpl* session, iTunesBackup* backup);
  ~BookmarkAnalyzer() override;

  // Returns the number of records kept, also when a database is missing.
  int StartAnalyze() override;
  int StopAnalyze() override;
  int PreAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  bool CheckContentValid(iRecordNode* record) override;

  void AnalyzeBookmarkDB();
  void AnalyzeHistroyDB();
  // History item id -> page title of its last titled visit read.  Returns
  // the SQLite result of the first call that failed, else that of closing.
  int GatherHistroyTitle();
  // Builds and hands over the records of one kind of rows; columns holds the
  // title (or domain_expansion) and url positions, and for history items the
  // id position.  Returns the number of rows of that kind.
  int GetDataFromTable(SqliteFileAnalyze* engine, void* table, bool existed, const std::vector<int>& columns);

  static IRecordAnalyzer* Make(iTunesBackupImpl* session, iTunesBackup* backup, IRecordAnalyzer* contacts,
                               IRecordAnalyzer* photos);

  // For tools and tests that analyse database files directly.
  void SetDatabasePaths(const std::string& bookmarks, const std::string& history) {
    m_dbPath = bookmarks;
    m_historyDbPath = history;
  }
  const std::map<int32_t, std::string>& HistoryTitleMap() const { return m_historyTitleMap; }

 private:
  std::string m_dbPath;
  std::string m_historyDbPath;
  // The two databases as the backup names them.
  std::string m_sourceFile;
  std::string m_historySourceFile;
  std::map<int32_t, std::string> m_historyTitleMap;
  // url -> title of the live history items read so far.
  std::map<std::string, std::string> m_liveHistoryTitles;
};

#endif  // VELMORIA_ANALYZERS_BOOKMARKANALYZER_H
