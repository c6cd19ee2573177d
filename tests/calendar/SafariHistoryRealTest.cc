// The Safari analyzer on a History.db taken from a real device: every live
// history item exactly once, titled by its last titled visit or else by its
// domain_expansion; deleted items plausible and never copies of live ones.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "AnalyzerHarness.h"
#include "analyzers/BookmarkAnalyzer.h"
#include "analyzers/TableUtility.h"
#include "support/TempDir.h"

namespace {

using Item = std::pair<std::string, std::string>;  // title, url

std::string Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, column)))
              : std::string();
}

// What SQLite itself says the live items are.
std::multiset<Item> LiveItemsBySqlite(const std::string& path) {
  std::multiset<Item> items;
  sqlite3* db = nullptr;
  std::string uri = "file:" + path + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return items;
  }
  std::map<int64_t, std::string> lastTitle;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT history_item, title FROM history_visits WHERE title != '' ORDER BY id", -1,
                     &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) lastTitle[sqlite3_column_int64(statement, 0)] = Text(statement, 1);
  sqlite3_finalize(statement);
  sqlite3_prepare_v2(db, "SELECT id, url, domain_expansion FROM history_items", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    auto found = lastTitle.find(sqlite3_column_int64(statement, 0));
    std::string title = found != lastTitle.end() ? found->second : Text(statement, 2);
    std::string url = Text(statement, 1);
    if (!title.empty() && !url.empty()) items.insert({title, url});
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return items;
}

TEST(SafariHistoryRealTest, LiveItemsExactlyOnceAndDeletedOnesPlausible) {
  const std::string path = std::string(VELMORIA_REFERENCE_DIR) + "/ios-samples/plaso/History.db";
  ASSERT_TRUE(FileExists(path)) << path << " missing";
  const std::multiset<Item> expected = LiveItemsBySqlite(path);
  ASSERT_GT(expected.size(), 10u);

  HostScope scope;
  BookmarkAnalyzer analyzer(nullptr, nullptr);
  analyzer.SetDatabasePaths("", path);
  const int kept = RunAnalysis(analyzer, /*preAnalyze=*/false);
  EXPECT_EQ(kept, analyzer.GetRecordCount());
  EXPECT_EQ(int(scope.host.records.size()), kept) << "every kept record reaches the host";

  std::multiset<Item> live;
  for (const BookmarkRecord* r : KeptRecords<BookmarkRecord>(analyzer, false))
    if (r->kind <= kBookmarkKindHistoryItem) live.insert({r->title, r->url});
  EXPECT_EQ(live, expected);

  const auto deleted = KeptRecords<BookmarkRecord>(analyzer, true);
  for (const BookmarkRecord* r : deleted) {
    if (r->kind > kBookmarkKindHistoryItem) continue;
    EXPECT_EQ(r->recordType, Bookmark);
    EXPECT_NE(r->url.find("://"), std::string::npos) << r->url;
    EXPECT_TRUE(r->url[0] == 'h' || r->url[0] == 'H') << r->url;
    EXPECT_FALSE(r->title.empty());
    // Addresses are unique among live items: a deleted row with a live
    // item's address is a stale copy of it, never a second item to show.
    for (const Item& l : live) EXPECT_NE(l.second, r->url) << "a deleted copy of a live item: " << r->title;
  }
  printf("real History.db: %zu live items, %zu deleted items recovered\n", live.size(), deleted.size());
  for (const BookmarkRecord* r : deleted)
    if (r->kind <= kBookmarkKindHistoryItem) printf("  deleted: %s | %s\n", r->title.c_str(), r->url.c_str());
}

// Every live item's visit count and last visit, and every live visit, as
// SQLite reads them from the same file.
TEST(SafariHistoryRealTest, LastVisitCountAndEveryLiveVisitAsSqliteReadsThem) {
  const std::string path = std::string(VELMORIA_REFERENCE_DIR) + "/ios-samples/plaso/History.db";
  if (!FileExists(path)) GTEST_SKIP() << "no " << path;
  std::map<std::string, std::pair<int, std::string>> items;  // url -> visit_count, last visit
  std::multiset<std::pair<std::string, std::string>> visits;  // url, time
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(("file:" + path + "?immutable=1").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                            nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  auto time = [&](int column) {
    return sqlite3_column_type(statement, column) == SQLITE_NULL
               ? std::string()
               : TableUtility::ConvertIntTime2Text(long(sqlite3_column_double(statement, column)));
  };
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT i.url, i.visit_count, max(v.visit_time) FROM history_items i LEFT JOIN "
                               "history_visits v ON v.history_item = i.id GROUP BY i.id",
                               -1, &statement, nullptr),
            SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW)
    items[Text(statement, 0)] = {sqlite3_column_int(statement, 1), time(2)};
  sqlite3_finalize(statement);
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT i.url, v.visit_time FROM history_visits v JOIN history_items i ON "
                               "v.history_item = i.id",
                               -1, &statement, nullptr),
            SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW) visits.insert({Text(statement, 0), time(1)});
  sqlite3_finalize(statement);
  sqlite3_close(db);
  ASSERT_GT(visits.size(), 10u);

  HostScope scope;
  BookmarkAnalyzer analyzer(nullptr, nullptr);
  analyzer.SetDatabasePaths("", path);
  RunAnalysis(analyzer, /*preAnalyze=*/false);
  std::multiset<std::pair<std::string, std::string>> gotVisits;
  size_t checked = 0;
  for (const BookmarkRecord* r : KeptRecords<BookmarkRecord>(analyzer, false)) {
    if (r->kind == kBookmarkKindVisit) gotVisits.insert({r->url, r->lastVisited});
    if (r->kind != kBookmarkKindHistoryItem) continue;
    auto found = items.find(r->url);
    ASSERT_NE(found, items.end()) << r->url;
    EXPECT_EQ(r->visitCount, found->second.first) << r->url;
    EXPECT_EQ(r->lastVisited, found->second.second) << r->url;
    ++checked;
  }
  EXPECT_GT(checked, 10u);
  EXPECT_EQ(gotVisits, visits);
  printf("real History.db: %zu live items with their last visit, %zu live visits\n", checked, gotVisits.size());
}

}  // namespace
