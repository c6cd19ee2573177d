// Safari's bookmarks and history:
//   HomeDomain Library/Safari/Bookmarks.db (file id
//     d1f062e2da26192a6625d968274bfda8d07821e4): table bookmarks, folders
//     (type 1, no url) and bookmarks (type 0) under the root, the bar, the
//     menu and the reading list, each with an external_uuid;
//   AppDomain-com.apple.mobilesafari Library/Safari/History.db (file id
//     e74113c185fd8297e140cfcf9c99436c5cc06b57): history_items with
//     domain_expansion and history_visits with the page titles; times are
//     REAL seconds since 2001.  Deleting an item (clearing it from the
//     history) removes its visits and leaves a history_tombstones row.
//     iOS 13 and later keep it at HomeDomain Library/Safari/History.db, and
//     iOS 17 one more per profile (Library/Safari/Profiles/<id>/History.db):
//     SafariSpec::historyDomain and historyPath place it;
//   HomeDomain Library/Safari/BrowserState.db, when tabs are given: table
//     tabs, one row per open tab of the one window (closing a tab deletes
//     its row).
#ifndef VELMORIA_TOOLS_MKBACKUP_CATEGORIES_SAFARIDB_H
#define VELMORIA_TOOLS_MKBACKUP_CATEGORIES_SAFARIDB_H

#include <cstdint>
#include <string>
#include <vector>

#include "CategoryDb.h"

namespace mkbackup {

constexpr const char* kBookmarksDomain = "HomeDomain";
constexpr const char* kBookmarksPath = "Library/Safari/Bookmarks.db";
constexpr const char* kHistoryDomain = "AppDomain-com.apple.mobilesafari";
constexpr const char* kHistoryPath = "Library/Safari/History.db";

struct SafariBookmark {
  std::string title;
  std::string url;
  std::string folder;       // a user folder under the menu (created once); "" the menu itself
  bool readingList = false; // in com.apple.ReadingList instead
  int64_t modified = 0;     // unix seconds
  bool deleted = false;
  bool writtenAfterDeletes = false;
};

struct SafariVisit {
  int64_t time = 0;         // unix seconds
  std::string title;        // page title; "" for a visit without one (redirects)
  bool deleted = false;     // removed alone, its item kept (history pruning)
};

struct SafariTab {
  std::string title;
  std::string url;
  int64_t lastViewed = 0;   // unix seconds
  bool privateBrowsing = false;
  bool closed = false;      // its row deleted after it was written
};

constexpr const char* kBrowserStateDomain = "HomeDomain";
constexpr const char* kBrowserStatePath = "Library/Safari/BrowserState.db";

struct SafariHistoryItem {
  std::string url;
  std::vector<SafariVisit> visits;  // at least one
  bool deleted = false;
};

struct SafariSpec {
  DbOptions db;
  // The id of the first bookmark or folder after the four fixed folders
  // (root 0, bar 1, menu 2, reading list 3); a browser in use is far past 4.
  int64_t firstBookmarkId = 4;
  std::vector<SafariBookmark> bookmarks;
  std::vector<SafariHistoryItem> history;
  std::string historyDomain = kHistoryDomain;
  std::string historyPath = kHistoryPath;
  std::vector<SafariTab> tabs;  // none: no BrowserState.db
};

// The host without "www." and without its last label
// ("https://www.example.com/a" -> "example", "http://start.ubuntu.com/" ->
// "start.ubuntu"), as the history stores it.
std::string SafariDomainExpansion(const std::string& url);

// out->files: Bookmarks.db, then History.db, then BrowserState.db when
// SafariSpec::tabs is not empty (out->database is Bookmarks.db);
// *historyDb, when given, gets History.db's bytes.
bool BuildSafariDbs(const SafariSpec& spec, CategoryFiles* out, std::string* error, std::string* historyDb = nullptr);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_CATEGORIES_SAFARIDB_H
