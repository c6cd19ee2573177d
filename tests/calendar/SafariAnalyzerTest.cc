// The Safari analyzer on builder backups analysed through the public
// interface: bookmarks first, then history items, live and deleted.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "BackupRun.h"
#include "SafariDb.h"
#include "analyzers/BookmarkAnalyzer.h"

namespace {

using Item = std::pair<std::string, std::string>;  // title, url

mkbackup::SafariBookmark Mark(const std::string& title, const std::string& url, const std::string& folder = "",
                              bool deleted = false) {
  mkbackup::SafariBookmark b;
  b.title = title;
  b.url = url;
  b.folder = folder;
  b.modified = 1611000000;
  b.deleted = deleted;
  return b;
}

mkbackup::SafariHistoryItem Visited(const std::string& url, std::vector<std::string> titles, bool deleted = false) {
  mkbackup::SafariHistoryItem h;
  h.url = url;
  int64_t t = 1611500000;
  for (auto& title : titles) h.visits.push_back({t += 600, title});
  h.deleted = deleted;
  return h;
}

mkbackup::SafariSpec SampleSafari() {
  mkbackup::SafariSpec spec;
  spec.bookmarks = {
      Mark("BBC News", "https://www.bbc.co.uk/news"),
      Mark("Train times", "https://www.nationalrail.co.uk/", "Travel"),
      Mark("Old FTP mirror", "ftp://ftp.example.org/pub/"),
      Mark("Recipes", "https://www.bbcgoodfood.com/recipes", "Cooking", true),
      Mark("Weather", "https://www.metoffice.gov.uk/weather", "Travel"),
      Mark("Banking", "https://www.examplebank.co.uk/login", "", true),
      Mark("Deleted FTP mirror", "ftp://ftp.example.net/pub/", "", true),
      Mark("Maps", "https://maps.example.com/", "Travel", true),
      Mark("Example", "https://example.com/"),
  };
  spec.history = {
      Visited("https://www.bbc.co.uk/news", {"BBC News - Home", "BBC News - Latest"}),
      Visited("https://example.com/", {"Example"}),  // same title and address as a bookmark
      Visited("https://www.wikipedia.org/", {""}),   // no titled visit: its domain_expansion
      Visited("https://www.amazon.co.uk/gp/cart", {"Shopping basket"}, true),
      Visited("https://news.ycombinator.com/item?id=1", {"Hacker News", ""}),
      Visited("https://www.rightmove.co.uk/properties/123", {"Flat to rent"}, true),
      Visited("https://github.com/login", {"Sign in to GitHub"}),
      Visited("https://www.example-clinic.co.uk/book", {"Book an appointment", "Booking confirmed"}, true),
  };
  return spec;
}

// What each item should show: bookmarks by their title, history items by the
// title of their last titled visit, else their domain_expansion.
Item ExpectedBookmark(const mkbackup::SafariBookmark& b) { return {b.title, b.url}; }
Item ExpectedHistory(const mkbackup::SafariHistoryItem& h) {
  std::string title = mkbackup::SafariDomainExpansion(h.url);
  for (const auto& v : h.visits)
    if (!v.title.empty()) title = v.title;
  return {title, h.url};
}

TEST(SafariAnalyzerTest, BackupGivesEveryLiveItemOnceAndRecoversDeletedOnes) {
  const mkbackup::SafariSpec safari = SampleSafari();
  mkbackup::BackupSpec spec;
  mkbackup::CategoryFiles files;
  std::string error;
  ASSERT_TRUE(mkbackup::BuildSafariDbs(safari, &files, &error)) << error;
  mkbackup::AddCategoryFiles(files, &spec);
  BackupRun run;
  ASSERT_TRUE(run.Analyze(spec, 1 << Bookmark, &error)) << error;

  std::multiset<Item> expectedLive;
  std::set<Item> deletedBookmarks, deletedHistory;
  size_t deletedWritten = 0, deletedHttp = 0;
  for (const auto& b : safari.bookmarks) {
    if (!b.deleted) {
      expectedLive.insert(ExpectedBookmark(b));
      continue;
    }
    ++deletedWritten;
    // A deleted address that does not begin with h is not shown.
    if (b.url[0] == 'h') deletedBookmarks.insert(ExpectedBookmark(b)), ++deletedHttp;
  }
  for (const auto& h : safari.history) {
    if (!h.deleted) {
      expectedLive.insert(ExpectedHistory(h));
      continue;
    }
    ++deletedWritten, ++deletedHttp;
    // Deleted items lose their visits: they show their domain_expansion,
    // unless the visits happen to survive in the live table.
    deletedHistory.insert({mkbackup::SafariDomainExpansion(h.url), h.url});
  }

  std::multiset<Item> live;
  for (const BookmarkRecord* r : run.Records<BookmarkRecord>(Bookmark, false)) {
    if (r->kind > kBookmarkKindHistoryItem) continue;
    EXPECT_EQ(r->recordType, Bookmark);
    EXPECT_EQ(r->viewType, 10);
    live.insert({r->title, r->url});
  }
  // Folders (no url) are not listed; the live ftp bookmark is.
  EXPECT_EQ(live, expectedLive);

  size_t found = 0;
  for (const BookmarkRecord* r : run.Records<BookmarkRecord>(Bookmark, true)) {
    if (r->kind > kBookmarkKindHistoryItem) continue;
    const Item item{r->title, r->url};
    EXPECT_EQ(live.count(item), 0u) << "a live item reported again: " << r->url;
    if (!deletedBookmarks.count(item)) {
      for (const Item& l : live) EXPECT_NE(l.second, r->url) << "a stale copy of a live history item: " << r->title;
    }
    const bool known = deletedBookmarks.count(item) || deletedHistory.count(item);
    EXPECT_TRUE(known) << "not an item the builder deleted: " << r->title << " | " << r->url;
    found += known;
  }
  printf("Safari recall: %zu of %zu deleted items (%zu of them with an http address)\n", found, deletedWritten,
         deletedHttp);
  EXPECT_EQ(found, deletedHttp);
}

}  // namespace
