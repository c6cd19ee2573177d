#include "SafariDb.h"

#include <algorithm>
#include <map>

#include "Schemas.h"

namespace mkbackup {

namespace {

// Bookmarks.db as the iOS 13 Safari creates it.
const char kBookmarksSchema[] = R"SQL(
CREATE TABLE bookmarks (id INTEGER PRIMARY KEY AUTOINCREMENT, special_id INTEGER DEFAULT 0, parent INTEGER, type INTEGER, title TEXT, url TEXT COLLATE NOCASE, num_children INTEGER DEFAULT 0, editable INTEGER DEFAULT 1, deletable INTEGER DEFAULT 1, hidden INTEGER DEFAULT 0, hidden_ancestor_count INTEGER DEFAULT 0, order_index INTEGER NOT NULL, external_uuid TEXT, read INTEGER DEFAULT NULL, last_modified REAL DEFAULT NULL, server_id TEXT, sync_key TEXT, sync_data BLOB, added INTEGER DEFAULT 1, deleted INTEGER DEFAULT 0, extra_attributes BLOB DEFAULT NULL, local_attributes BLOB DEFAULT NULL, fetched_icon BOOL DEFAULT 0, icon BLOB DEFAULT NULL, dav_generation INTEGER DEFAULT 0, locally_added BOOL DEFAULT 0, archive_status INTEGER DEFAULT 0, syncable BOOL DEFAULT 1, web_filter_status INTEGER DEFAULT 0, modified_attributes UNSIGNED BIG INT DEFAULT 0);
CREATE TABLE bookmark_title_words (id INTEGER PRIMARY KEY, bookmark_id INTEGER NOT NULL CONSTRAINT fk_bookmark_id REFERENCES bookmarks(id) ON DELETE CASCADE, word TEXT, word_index INTEGER);
CREATE TABLE generations (generation INTEGER);
CREATE TABLE sync_properties (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE folder_ancestors (id INTEGER PRIMARY KEY, folder_id INTEGER NOT NULL CONSTRAINT fk_folder_id REFERENCES bookmarks(id) ON DELETE CASCADE, ancestor_id INTEGER NOT NULL CONSTRAINT fk_ancestor_id REFERENCES bookmarks(id) ON DELETE CASCADE);
CREATE INDEX parent_index ON bookmarks (parent, order_index);
CREATE INDEX external_uuid_index ON bookmarks (external_uuid);
CREATE INDEX title_word_index ON bookmark_title_words (word);
CREATE INDEX folder_ancestors_folder_id_index ON folder_ancestors (folder_id);
CREATE INDEX folder_ancestors_ancestor_id_index ON folder_ancestors (ancestor_id);
)SQL";

SqlValue AppleTime(int64_t unixSeconds) { return double(AppleSeconds(unixSeconds)); }

std::vector<std::string> Words(const std::string& title) {
  std::vector<std::string> words;
  std::string word;
  for (char c : title + " ") {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
  }
  return words;
}

bool BuildBookmarks(const SafariSpec& spec, std::string* bytes, std::string* error) {
  DbWriter w;
  w.Open(spec.db);
  w.Exec(kBookmarksSchema);
  w.Exec("BEGIN");
  w.Run("INSERT INTO generations (generation) VALUES (1)", {});
  w.Run("INSERT INTO sync_properties (key, value) VALUES ('_ck_local_migration_state', '2')", {});
  // The root, the bookmarks bar, the menu and the reading list.
  const char* roots[][3] = {{"0", "", "0"}, {"1", "BookmarksBar", "1"}, {"2", "BookmarksMenu", "2"},
                            {"3", "com.apple.ReadingList", "3"}};
  for (int i = 0; i < 4; ++i)
    w.Run("INSERT INTO bookmarks (id, special_id, parent, type, title, url, num_children, editable, deletable, hidden, "
          "hidden_ancestor_count, order_index, external_uuid, syncable) VALUES (?, ?, ?, 1, ?, NULL, 0, 0, 0, ?, 0, "
          "?, ?, ?)",
          {int64_t(i), int64_t(std::stoi(roots[i][2])), i == 0 ? kNull : SqlValue(0), roots[i][1], i == 3 ? 1 : 0,
           int64_t(i == 0 ? 0 : i - 1), i == 0 ? kNull : SqlValue(UuidFromSeed(roots[i][1])), i != 0});
  std::map<std::string, int64_t> folders;
  std::map<int64_t, int64_t> children;
  std::vector<int64_t> keys(spec.bookmarks.size());
  int64_t nextId = std::max<int64_t>(4, spec.firstBookmarkId);
  auto insert = [&](size_t i) {
    const SafariBookmark& b = spec.bookmarks[i];
    int64_t parent = b.readingList ? 3 : 2;
    if (!b.folder.empty() && !b.readingList) {
      auto it = folders.find(b.folder);
      if (it == folders.end()) {
        int64_t id = nextId++;
        w.Run("INSERT INTO bookmarks (id, special_id, parent, type, title, url, num_children, editable, deletable, "
              "hidden, hidden_ancestor_count, order_index, external_uuid, last_modified) "
              "VALUES (?, 0, 2, 1, ?, NULL, 0, 1, 1, 0, 0, ?, ?, ?)",
              {id, b.folder, children[2]++, UuidFromSeed("folder " + b.folder), AppleTime(b.modified)});
        w.Run("INSERT INTO folder_ancestors (folder_id, ancestor_id) VALUES (?, 2), (?, 0)", {id, id});
        it = folders.emplace(b.folder, id).first;
      }
      parent = it->second;
    }
    int64_t id = nextId++;
    keys[i] = id;
    w.Run("INSERT INTO bookmarks (id, special_id, parent, type, title, url, num_children, editable, deletable, hidden, "
          "hidden_ancestor_count, order_index, external_uuid, read, last_modified, web_filter_status) "
          "VALUES (?, 0, ?, 0, ?, ?, 0, 1, 1, 0, 0, ?, ?, ?, ?, 0)",
          {id, parent, b.title, b.url, children[parent]++, UuidFromSeed("bookmark " + std::to_string(i) + b.url),
           b.readingList ? SqlValue(0) : kNull, AppleTime(b.modified)});
    std::vector<std::string> words = Words(b.title);
    for (size_t n = 0; n < words.size(); ++n)
      w.Run("INSERT INTO bookmark_title_words (bookmark_id, word, word_index) VALUES (?, ?, ?)",
            {id, words[n], int64_t(n)});
  };
  for (size_t i = 0; i < spec.bookmarks.size(); ++i)
    if (!spec.bookmarks[i].writtenAfterDeletes) insert(i);
  for (const auto& [parent, count] : children)
    w.Run("UPDATE bookmarks SET num_children = ? WHERE id = ?", {count, parent});
  w.Exec("COMMIT");
  for (size_t i = 0; i < spec.bookmarks.size(); ++i)
    if (spec.bookmarks[i].deleted && !spec.bookmarks[i].writtenAfterDeletes)
      w.Run("DELETE FROM bookmarks WHERE id = ?", {keys[i]});
  for (size_t i = 0; i < spec.bookmarks.size(); ++i)
    if (spec.bookmarks[i].writtenAfterDeletes) insert(i);
  return w.Finish(bytes, error);
}

bool BuildHistory(const SafariSpec& spec, std::string* bytes, std::string* error) {
  DbWriter w;
  w.Open(spec.db);
  w.Exec(SafariHistorySchema());
  w.Exec("BEGIN");
  int64_t generation = 1;
  std::vector<int64_t> keys(spec.history.size());
  std::vector<int64_t> prunedVisits;
  for (size_t i = 0; i < spec.history.size(); ++i) {
    const SafariHistoryItem& h = spec.history[i];
    uint32_t visits = uint32_t(h.visits.size());
    std::string daily(4, '\0');  // little-endian visit count of the day, times 100
    for (int b = 0; b < 4; ++b) daily[size_t(b)] = char(((visits * 100) >> (8 * b)) & 0xFF);
    w.Run("INSERT INTO history_items (url, domain_expansion, visit_count, daily_visit_counts, weekly_visit_counts, "
          "autocomplete_triggers, should_recompute_derived_visit_counts, visit_count_score) "
          "VALUES (?, ?, ?, ?, NULL, NULL, 0, ?)",
          {h.url, SqlValue::TextOrNull(SafariDomainExpansion(h.url)), int64_t(visits), SqlValue::Blob(daily),
           int64_t(visits * 100)},
          &keys[i]);
    for (const SafariVisit& v : h.visits) {
      int64_t visitId = 0;
      w.Run("INSERT INTO history_visits (history_item, visit_time, title, load_successful, http_non_get, synthesized, "
            "origin, generation, attributes, score) VALUES (?, ?, ?, 1, 0, 0, 0, ?, 0, 100)",
            {keys[i], double(AppleSeconds(v.time)) + 0.25, SqlValue::TextOrNull(v.title), generation++}, &visitId);
      if (v.deleted) prunedVisits.push_back(visitId);
    }
  }
  w.Run("INSERT INTO metadata (key, value) VALUES ('current_generation', ?), ('last_maintenance_date', ?)",
        {generation, spec.history.empty() || spec.history[0].visits.empty()
                         ? SqlValue(0.0)
                         : AppleTime(spec.history[0].visits[0].time)});
  w.Exec("COMMIT");
  // Pruning old visits keeps the item, with its count brought down.
  for (int64_t visit : prunedVisits) {
    w.Exec("BEGIN");
    w.Run("UPDATE history_items SET visit_count = visit_count - 1 WHERE id = "
          "(SELECT history_item FROM history_visits WHERE id = ?)",
          {visit});
    w.Run("DELETE FROM history_visits WHERE id = ?", {visit});
    w.Exec("COMMIT");
  }
  for (size_t i = 0; i < spec.history.size(); ++i) {
    const SafariHistoryItem& h = spec.history[i];
    if (!h.deleted) continue;
    w.Exec("BEGIN");
    w.Run("DELETE FROM history_items WHERE id = ?", {keys[i]});  // the visits go by their foreign key
    int64_t first = h.visits.empty() ? 0 : h.visits.front().time, last = h.visits.empty() ? 0 : h.visits.back().time;
    w.Run("INSERT INTO history_tombstones (start_time, end_time, url, generation) VALUES (?, ?, ?, ?)",
          {AppleTime(first), AppleTime(last + 1), h.url, generation});
    w.Exec("COMMIT");
  }
  return w.Finish(bytes, error);
}

const char kBrowserStateSchema[] = R"SQL(
CREATE TABLE browser_windows (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT UNIQUE NOT NULL, active_document_index INTEGER NOT NULL DEFAULT 0, active_private_document_index INTEGER NOT NULL DEFAULT 0, date_closed REAL DEFAULT NULL, extra_attributes BLOB DEFAULT NULL);
CREATE TABLE tabs (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT UNIQUE NOT NULL, title TEXT NOT NULL, url TEXT NOT NULL, user_visible_url TEXT NOT NULL, order_index INTEGER NOT NULL, last_viewed_time REAL NOT NULL, opened_from_link BOOLEAN NOT NULL DEFAULT 0, showing_reader BOOLEAN NOT NULL DEFAULT 0, reader_view_top_scroll_offset INTEGER NOT NULL DEFAULT 0, private_browsing BOOLEAN NOT NULL DEFAULT 0, browser_window_id INTEGER NOT NULL, browser_window_uuid TEXT NOT NULL, displaying_standalone_image BOOLEAN NOT NULL DEFAULT 0, wasOpenedFromLink BOOLEAN NOT NULL DEFAULT 0, FOREIGN KEY(browser_window_id) REFERENCES browser_windows(id) ON DELETE CASCADE);
CREATE TABLE tab_sessions (tab_uuid TEXT UNIQUE NOT NULL, session_data BLOB, FOREIGN KEY(tab_uuid) REFERENCES tabs(uuid) ON DELETE CASCADE);
CREATE INDEX tabs_browser_window_id_index ON tabs (browser_window_id);
)SQL";

bool BuildBrowserState(const SafariSpec& spec, std::string* bytes, std::string* error) {
  DbWriter w;
  w.Open(spec.db);
  w.Exec(kBrowserStateSchema);
  w.Exec("BEGIN");
  const std::string window = UuidFromSeed("browser window");
  int64_t windowId = 0;
  w.Run("INSERT INTO browser_windows (uuid, active_document_index) VALUES (?, 0)", {window}, &windowId);
  std::vector<int64_t> keys(spec.tabs.size());
  for (size_t i = 0; i < spec.tabs.size(); ++i) {
    const SafariTab& tab = spec.tabs[i];
    const std::string uuid = UuidFromSeed("tab " + std::to_string(i) + tab.url);
    w.Run("INSERT INTO tabs (uuid, title, url, user_visible_url, order_index, last_viewed_time, private_browsing, "
          "browser_window_id, browser_window_uuid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {uuid, tab.title, tab.url, tab.url, int64_t(i), double(AppleSeconds(tab.lastViewed)) + 0.5,
           tab.privateBrowsing, windowId, window},
          &keys[i]);
    w.Run("INSERT INTO tab_sessions (tab_uuid, session_data) VALUES (?, ?)",
          {uuid, SqlValue::Blob(std::string(64, char(i)))});
  }
  w.Exec("COMMIT");
  for (size_t i = 0; i < spec.tabs.size(); ++i)
    if (spec.tabs[i].closed) w.Run("DELETE FROM tabs WHERE id = ?", {keys[i]});
  return w.Finish(bytes, error);
}

}  // namespace

std::string SafariDomainExpansion(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/:?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  size_t dot = host.rfind('.');
  return dot == std::string::npos ? host : host.substr(0, dot);
}

bool BuildSafariDbs(const SafariSpec& spec, CategoryFiles* out, std::string* error, std::string* historyDb) {
  std::string bookmarks, history;
  if (!BuildBookmarks(spec, &bookmarks, error)) {
    *error = "Bookmarks.db: " + *error;
    return false;
  }
  if (!BuildHistory(spec, &history, error)) {
    *error = "History.db: " + *error;
    return false;
  }
  int64_t last = 0;
  for (const SafariBookmark& b : spec.bookmarks) last = std::max(last, b.modified);
  for (const SafariHistoryItem& h : spec.history)
    for (const SafariVisit& v : h.visits) last = std::max(last, v.time);
  out->database = bookmarks;
  out->files = {CategoryFile(kBookmarksDomain, kBookmarksPath, bookmarks, last),
                CategoryFile(spec.historyDomain, spec.historyPath, history, last)};
  if (!spec.tabs.empty()) {
    std::string tabs;
    if (!BuildBrowserState(spec, &tabs, error)) {
      *error = "BrowserState.db: " + *error;
      return false;
    }
    for (const SafariTab& tab : spec.tabs) last = std::max(last, tab.lastViewed);
    out->files.push_back(CategoryFile(kBrowserStateDomain, kBrowserStatePath, tabs, last));
  }
  if (historyDb) *historyDb = history;
  return true;
}

}  // namespace mkbackup
