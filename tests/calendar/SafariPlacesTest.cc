// Safari's stores wherever a release keeps them, analysed through the public
// interface: history items with their last visit and visit count, each
// visit (live and deleted), open tabs, and records held by two stores.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "BackupRun.h"
#include "SafariDb.h"
#include "analyzers/BookmarkAnalyzer.h"
#include "analyzers/TableUtility.h"

namespace {

constexpr int64_t kT0 = 1612000000;  // 2021-01-30

// A time as the records write it, for unix seconds.
std::string TimeText(int64_t unixSeconds) {
  return TableUtility::ConvertIntTime2Text(long(mkbackup::AppleSeconds(unixSeconds)));
}

mkbackup::SafariHistoryItem Item(const std::string& url, std::vector<mkbackup::SafariVisit> visits,
                                 bool deleted = false) {
  mkbackup::SafariHistoryItem h;
  h.url = url;
  h.visits = std::move(visits);
  h.deleted = deleted;
  return h;
}

std::vector<const BookmarkRecord*> OfKind(const BackupRun& run, int32_t kind, bool deleted) {
  std::vector<const BookmarkRecord*> out;
  for (const BookmarkRecord* r : run.Records<BookmarkRecord>(Bookmark, deleted))
    if (r->kind == kind) out.push_back(r);
  return out;
}

// Writes safari (its History.db at domain and path) and analyses Safari.
bool AnalyzeAt(const mkbackup::SafariSpec& safari, const std::string& domain, const std::string& path, BackupRun* run,
               std::string* error) {
  mkbackup::SafariSpec placed = safari;
  placed.historyDomain = domain;
  placed.historyPath = path;
  mkbackup::CategoryFiles files;
  if (!mkbackup::BuildSafariDbs(placed, &files, error)) return false;
  mkbackup::BackupSpec spec;
  mkbackup::AddCategoryFiles(files, &spec);
  return run->Analyze(spec, 1 << Bookmark, error);
}

TEST(SafariPlaces, HistoryAtEveryPlaceGivesEachItemWithItsLastVisitAndCount) {
  mkbackup::SafariSpec safari;
  safari.bookmarks.push_back({"BBC News", "https://www.bbc.co.uk/news", "", false, kT0 - 86400});
  safari.history = {
      Item("https://www.bbc.co.uk/news", {{kT0, "BBC News - Home"}, {kT0 + 3600, "BBC News - Home"}, {kT0 + 7200, ""}}),
      Item("https://www.nationalrail.co.uk/", {{kT0 + 600, "National Rail"}}),
      Item("https://www.examplebank.co.uk/login", {{kT0 + 900, "Log in"}, {kT0 + 960, "Your accounts"}}, true),
      Item("https://www.rightmove.co.uk/properties/123", {{kT0 + 1200, "Flat to rent"}}, true),
  };
  struct Place {
    const char* domain;
    const char* path;
  };
  const Place kPlaces[] = {
      {"HomeDomain", "Library/Safari/History.db"},
      {"AppDomain-com.apple.mobilesafari", "Library/Safari/History.db"},
      {"HomeDomain", "Library/Safari/Profiles/6A2B8F14-3C5D-4E7F-9A1B-2C3D4E5F6A7B/History.db"},
  };
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(std::string(place.domain) + " " + place.path);
    BackupRun run;
    std::string error;
    ASSERT_TRUE(AnalyzeAt(safari, place.domain, place.path, &run, &error)) << error;
    std::map<std::string, const BookmarkRecord*> live;
    for (const BookmarkRecord* r : OfKind(run, kBookmarkKindHistoryItem, false))
      EXPECT_TRUE(live.emplace(r->url, r).second) << "twice: " << r->url;
    std::set<std::string> deleted;
    for (const BookmarkRecord* r : OfKind(run, kBookmarkKindHistoryItem, true)) deleted.insert(r->url);
    for (const auto& h : safari.history) {
      if (h.deleted) {
        EXPECT_TRUE(deleted.count(h.url)) << "deleted item not recovered: " << h.url;
        continue;
      }
      ASSERT_TRUE(live.count(h.url)) << h.url;
      EXPECT_EQ(live[h.url]->lastVisited, TimeText(h.visits.back().time)) << h.url;
      EXPECT_EQ(live[h.url]->visitCount, int32_t(h.visits.size())) << h.url;
    }
    EXPECT_EQ(live.size(), 2u);
    // Each live visit is an event of its own, with the item's address.
    std::multiset<std::pair<std::string, std::string>> visits, expected;
    for (const BookmarkRecord* r : OfKind(run, kBookmarkKindVisit, false)) visits.insert({r->url, r->lastVisited});
    for (const auto& h : safari.history)
      if (!h.deleted)
        for (const auto& v : h.visits) expected.insert({h.url, TimeText(v.time)});
    EXPECT_EQ(visits, expected);
    EXPECT_EQ(OfKind(run, kBookmarkKindBookmark, false).size(), 1u);
  }
}

TEST(SafariPlaces, TwoHistoryStoresReportEachItemAndVisitOnce) {
  const auto shared = Item("https://github.com/login", {{kT0, "Sign in to GitHub"}, {kT0 + 60, "GitHub"}});
  mkbackup::SafariSpec first, second;
  first.history = {Item("https://www.bbc.co.uk/news", {{kT0 + 10, "BBC News"}}), shared};
  second.history = {shared, Item("https://example.com/", {{kT0 + 20, "Example Domain"}})};
  mkbackup::CategoryFiles a, b;
  std::string error;
  first.historyDomain = "HomeDomain";
  ASSERT_TRUE(mkbackup::BuildSafariDbs(first, &a, &error)) << error;
  ASSERT_TRUE(mkbackup::BuildSafariDbs(second, &b, &error)) << error;
  ASSERT_TRUE(mkbackup::PlaceCategoryFile(&b, mkbackup::kHistoryPath, "HomeDomain",
                                          "Library/Safari/Profiles/0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0/History.db"));
  mkbackup::BackupSpec spec;
  mkbackup::AddCategoryFiles(a, &spec);
  spec.files.push_back(b.files[1]);  // the profile's History.db alone
  BackupRun run;
  ASSERT_TRUE(run.Analyze(spec, 1 << Bookmark, &error)) << error;

  std::multiset<std::string> items, visits;
  for (const BookmarkRecord* r : OfKind(run, kBookmarkKindHistoryItem, false)) items.insert(r->url);
  for (const BookmarkRecord* r : OfKind(run, kBookmarkKindVisit, false)) visits.insert(r->url + " " + r->lastVisited);
  EXPECT_EQ(items, (std::multiset<std::string>{"https://www.bbc.co.uk/news", "https://github.com/login",
                                               "https://example.com/"}));
  EXPECT_EQ(visits.size(), 4u);
  EXPECT_EQ(visits.count("https://github.com/login " + TimeText(kT0)), 1u);
  for (const BookmarkRecord* r : run.Records<BookmarkRecord>(Bookmark, true))
    EXPECT_NE(r->url, "https://github.com/login") << "a second store's copy reported as deleted";
}

// Deleted visits: pruned alone from live items (their address is known) and
// gone with their deleted items (only their title and time survive).
TEST(SafariPlaces, DeletedVisitsPrecisionBesideRecall) {
  mkbackup::SafariSpec safari;
  std::set<std::tuple<std::string, std::string, std::string>> pruned;  // url, title, time
  std::set<std::pair<std::string, std::string>> withItem;              // title, time
  for (int i = 0; i < 60; ++i) {
    const std::string url = "https://site" + std::to_string(i % 9) + ".example.com/articles/" + std::to_string(i);
    std::vector<mkbackup::SafariVisit> visits;
    for (int v = 0; v < 3; ++v) {
      mkbackup::SafariVisit visit{kT0 + i * 3600 + v * 300, "Article " + std::to_string(i) + " part " + std::to_string(v)};
      visit.deleted = i % 4 == 0 && v == 0;
      visits.push_back(visit);
    }
    const bool itemDeleted = i % 7 == 3;
    for (const auto& v : visits) {
      if (itemDeleted) withItem.insert({v.title, TimeText(v.time)});
      else if (v.deleted) pruned.insert({url, v.title, TimeText(v.time)});
    }
    safari.history.push_back(Item(url, visits, itemDeleted));
  }
  BackupRun run;
  std::string error;
  ASSERT_TRUE(AnalyzeAt(safari, "HomeDomain", "Library/Safari/History.db", &run, &error)) << error;

  size_t found = 0, right = 0, prunedFound = 0, withItemFound = 0;
  for (const BookmarkRecord* r : OfKind(run, kBookmarkKindVisit, true)) {
    ++found;
    if (pruned.count({r->url, r->title, r->lastVisited})) ++right, ++prunedFound;
    else if (r->url.empty() && withItem.count({r->title, r->lastVisited})) ++right, ++withItemFound;
    else ADD_FAILURE() << "not a deleted visit: " << r->url << " | " << r->title << " | " << r->lastVisited;
  }
  const size_t known = pruned.size() + withItem.size();
  printf("deleted Safari visits: precision %zu/%zu, recall %zu/%zu (pruned alone %zu/%zu, with their item %zu/%zu)\n",
         right, found, right, known, prunedFound, pruned.size(), withItemFound, withItem.size());
  EXPECT_EQ(right, found);
  EXPECT_GE(prunedFound * 10, pruned.size() * 9) << "pruned visits: at least 90% recall";
  // No live visit comes back as deleted.
  for (const BookmarkRecord* r : OfKind(run, kBookmarkKindVisit, false))
    EXPECT_FALSE(pruned.count({r->url, r->title, r->lastVisited}));
}

TEST(SafariPlaces, OpenTabsWithTheirTimesAndPrivateFlagAndClosedOnesRecovered) {
  mkbackup::SafariSpec safari;
  safari.tabs = {
      {"Bouldering - Wikipedia", "https://en.wikipedia.org/wiki/Bouldering", kT0 + 100, false, false},
      {"Your accounts", "https://www.examplebank.co.uk/accounts", kT0 + 200, true, false},
      {"Train times", "https://www.nationalrail.co.uk/times?from=LDS&to=YRK", kT0 + 300, false, true},
      {"Flat to rent", "https://www.rightmove.co.uk/properties/123", kT0 + 400, true, true},
  };
  BackupRun run;
  std::string error;
  ASSERT_TRUE(AnalyzeAt(safari, "HomeDomain", "Library/Safari/History.db", &run, &error)) << error;
  using Tab = std::tuple<std::string, std::string, std::string, bool>;
  std::set<Tab> open, closed, gotOpen, gotClosed;
  for (const auto& t : safari.tabs)
    (t.closed ? closed : open).insert({t.title, t.url, TimeText(t.lastViewed), t.privateBrowsing});
  for (const BookmarkRecord* r : OfKind(run, kBookmarkKindOpenTab, false))
    gotOpen.insert({r->title, r->url, r->lastVisited, r->isPrivate});
  for (const BookmarkRecord* r : OfKind(run, kBookmarkKindOpenTab, true))
    gotClosed.insert({r->title, r->url, r->lastVisited, r->isPrivate});
  EXPECT_EQ(gotOpen, open);
  size_t recovered = 0;
  for (const Tab& t : gotClosed) {
    EXPECT_TRUE(closed.count(t)) << "not a closed tab: " << std::get<1>(t);
    recovered += closed.count(t);
  }
  printf("closed Safari tabs: precision %zu/%zu, recall %zu/%zu\n", recovered, gotClosed.size(), recovered,
         closed.size());
  EXPECT_GT(recovered, 0u);
}

}  // namespace
