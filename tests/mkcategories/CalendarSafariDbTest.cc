/*
 * Builds calendar and Safari databases from small samples and checks them both through SQL and by
 * searching their raw bytes. Live items must read back with the right links, types and dates,
 * while deleted ones must vanish from the queries but leave their text in the file. Every test
 * that builds a database makes its own from the sample, so no state passes between tests. The last
 * test calls the domain shortening on its own, which the history rows also depend on.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "CalendarDb.h"
#include "CategoryTestSupport.h"
#include "FileId.h"
#include "SafariDb.h"

namespace {

using namespace mkbackup;

// An event lasts one hour and counts as created one day before it starts, so callers only choose
// the start.
CalendarItemSpec Event(const char* summary, int64_t start, const char* location) {
  CalendarItemSpec e;
  e.summary = summary;
  e.start = start;
  e.end = start + 3600;
  e.location = location;
  e.created = e.modified = start - 86400;
  return e;
}

CalendarItemSpec Reminder(const char* summary, const char* notes, int64_t created) {
  CalendarItemSpec r;
  r.entityType = kCalendarReminder;
  r.summary = summary;
  r.description = notes;
  r.created = r.modified = created;
  return r;
}

CalendarSpec SampleCalendar() {
  CalendarSpec spec;
  spec.items = {Event("Lunch with Lena", 1612180800, "Dishoom, Kings Cross"), Event("Dentist", 1612267200, ""),
                Event("Cancelled: interview at Fenwick", 1612353600, "Fenwick Tower, floor 12"),
                Reminder("Buy milk", "semi-skimmed", 1612000000), Reminder("Renew passport", "", 1611000000)};
  // These lines address items by position, so inserting or reordering entries above would move the
  // alarm, completion and deletion to other items.
  spec.items[0].alarmMinutesBefore = 15;
  spec.items[2].deleted = true;
  spec.items[4].completed = 1611500000;
  spec.items[4].deleted = true;
  return spec;
}

TEST(CategoryCalendarDb, ItemsLocationsAndDeletedItems) {
  CategoryFiles files;
  std::string error;
  ASSERT_TRUE(BuildCalendarDb(SampleCalendar(), &files, &error)) << error;
  EXPECT_EQ(FileId(files.files[0].domain, files.files[0].relativePath), "2041457d5fe04d39d0ab481178355df6781e6858");
  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  // The sample has three events and two reminders. One of each is deleted, which leaves two rows
  // of type 2 and one of type 3.
  EXPECT_EQ(db.Rows("SELECT entity_type, count(*) FROM CalendarItem GROUP BY entity_type"),
            (std::vector<std::vector<std::string>>{{"2", "2"}, {"3", "1"}}));
  EXPECT_EQ(db.Text("SELECT l.title FROM CalendarItem c JOIN Location l ON l.ROWID = c.location_id "
                    "WHERE c.summary = 'Lunch with Lena'"),
            "Dishoom, Kings Cross");
  // An empty location must give NULL, not a link to a location row with an empty title.
  EXPECT_EQ(db.Text("SELECT typeof(location_id) FROM CalendarItem WHERE summary = 'Dentist'"), "null");
  EXPECT_EQ(db.Integer("SELECT item_owner_id FROM Location WHERE title = 'Dishoom, Kings Cross'"), 1);
  // Dates are stored as floating point, so the checks below read them with Real and cut them to
  // whole seconds before comparing.
  EXPECT_EQ(db.Text("SELECT typeof(start_date) FROM CalendarItem WHERE summary = 'Dentist'"), "real");
  EXPECT_EQ(int64_t(db.Real("SELECT start_date FROM CalendarItem WHERE summary = 'Dentist'")),
            1612267200 - kAppleEpoch);
  EXPECT_EQ(int64_t(db.Real("SELECT creation_date FROM CalendarItem WHERE summary = 'Buy milk'")),
            1612000000 - kAppleEpoch);
  // 36 is the length of a UUID in text form: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(db.Integer("SELECT length(unique_identifier) FROM CalendarItem WHERE summary = 'Dentist'"), 36);
  // The columns from organizer_id to privacy_level hold the integer 0.
  EXPECT_EQ(db.Integer("SELECT count(*) FROM CalendarItem WHERE organizer_id = 0 AND self_attendee_id = 0 AND "
                       "status = 0 AND invitation_status = 0 AND availability = 0 AND privacy_level = 0"),
            3);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM Alarm"), 1);
  // Deleted: the item and, through the trigger, its location.
  EXPECT_EQ(db.Integer("SELECT count(*) FROM CalendarItem WHERE summary LIKE 'Cancelled%' OR summary = 'Renew passport'"),
            0);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM Location WHERE title = 'Fenwick Tower, floor 12'"), 0);
  EXPECT_GE(CountOccurrences(files.database, "Cancelled: interview at Fenwick"), 1u);
  // The location row is removed by the trigger rather than directly, and its text must survive in
  // the file just the same.
  EXPECT_GE(CountOccurrences(files.database, "Fenwick Tower, floor 12"), 1u);
  EXPECT_GE(CountOccurrences(files.database, "Renew passport"), 1u);
}

SafariSpec SampleSafari() {
  SafariSpec spec;
  // The third field names the folder and the fourth puts the entry on the reading list; the
  // queries below check both through the parent row. Only the third entry sets the last field,
  // which marks it as deleted.
  spec.bookmarks = {{"BBC News", "https://www.bbc.co.uk/news", "", false, 1610000000},
                    {"Rust book", "https://doc.rust-lang.org/book/", "Reading", false, 1610100000},
                    {"Deleted bookmark of the chess club", "https://chessclub.example.org/members", "", false,
                     1610200000, true},
                    {"Long read", "https://example.com/long-read", "", true, 1610300000}};
  spec.history = {{"https://www.example.com/", {{1611000000, "Example Domain"}, {1611000500, "Example Domain, again"}}},
                  {"http://start.ubuntu.com/current/", {{1611100000, ""}}},
                  {"https://secret-clinic.example.net/appointments", {{1611200000, "Appointments - Clinic"}}, true}};
  return spec;
}

TEST(CategorySafariDbs, BookmarksFoldersAndDeletedRows) {
  CategoryFiles files;
  std::string error;
  ASSERT_TRUE(BuildSafariDbs(SampleSafari(), &files, &error)) << error;
  ASSERT_EQ(files.files.size(), 2u);
  EXPECT_EQ(FileId(files.files[0].domain, files.files[0].relativePath), "d1f062e2da26192a6625d968274bfda8d07821e4");
  EXPECT_EQ(FileId(files.files[1].domain, files.files[1].relativePath), "e74113c185fd8297e140cfcf9c99436c5cc06b57");
  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  auto columns = ColumnNames(db.db(), "bookmarks");
  // The checks below read columns by position, the highest being index 12, so at least 13 must
  // exist before any is accessed.
  ASSERT_GE(columns.size(), 13u);
  EXPECT_EQ(columns[4], "title");
  EXPECT_EQ(columns[5], "url");
  EXPECT_EQ(columns[12], "external_uuid");
  EXPECT_EQ(columns.back(), "modified_attributes");
  EXPECT_EQ(db.Integer("SELECT count(*) FROM bookmarks WHERE type = 0"), 3);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM bookmarks WHERE type = 1 AND url IS NULL"), 5);
  // Folders and bookmarks share one table, so the parent is found by joining the table to itself.
  EXPECT_EQ(db.Text("SELECT f.title FROM bookmarks b JOIN bookmarks f ON f.id = b.parent WHERE b.title = 'Rust book'"),
            "Reading");
  EXPECT_EQ(db.Text("SELECT f.title FROM bookmarks b JOIN bookmarks f ON f.id = b.parent WHERE b.title = 'Long read'"),
            "com.apple.ReadingList");
  EXPECT_EQ(db.Integer("SELECT length(external_uuid) FROM bookmarks WHERE title = 'BBC News'"), 36);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM bookmarks WHERE url LIKE '%chessclub%'"), 0);
  EXPECT_GE(CountOccurrences(files.database, "https://chessclub.example.org/members"), 1u);
}

TEST(CategorySafariDbs, HistoryItemsVisitsAndDeletedItems) {
  CategoryFiles files;
  std::string error, history;
  // The optional fourth argument receives the history database; files.database holds the
  // bookmarks.
  ASSERT_TRUE(BuildSafariDbs(SampleSafari(), &files, &error, &history)) << error;
  OpenedDb db(history);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Rows("SELECT url, domain_expansion, visit_count FROM history_items ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"https://www.example.com/", "example", "2"},
                                                   {"http://start.ubuntu.com/current/", "start.ubuntu", "1"}}));
  // In SQL a comparison with NULL is not true, so this condition leaves out visits with a NULL
  // title as well as those with an empty one.
  EXPECT_EQ(db.Rows("SELECT title FROM history_visits WHERE history_item = 1 AND title != '' ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"Example Domain"}, {"Example Domain, again"}}));
  // An empty title in the sample must be stored as NULL, not as an empty string.
  EXPECT_EQ(db.Text("SELECT typeof(title) FROM history_visits WHERE history_item = 2"), "null");
  EXPECT_EQ(int64_t(db.Real("SELECT visit_time FROM history_visits ORDER BY id LIMIT 1")), 1611000000 - kAppleEpoch);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM history_items WHERE url LIKE '%clinic%'"), 0);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM history_visits WHERE title LIKE '%Clinic%'"), 0);
  // Deleting a history item leaves a live tombstone row that still carries its address.
  EXPECT_EQ(db.Integer("SELECT count(*) FROM history_tombstones WHERE url LIKE '%clinic%'"), 1);
  EXPECT_GE(CountOccurrences(history, "Appointments - Clinic"), 1u);
  // One occurrence is accounted for by the tombstone, so a second one is needed to show that bytes
  // of the deleted item remain too.
  EXPECT_GE(CountOccurrences(history, "https://secret-clinic.example.net/appointments"), 2u);
}

TEST(CategorySafariDbs, DomainExpansion) {
  const std::pair<const char*, const char*> cases[] = {{"https://www.facebook.com/", "facebook"},
                                                       {"http://start.ubuntu.com/current/Google/", "start.ubuntu"},
                                                       {"http://yahoo.com", "yahoo"},
                                                       {"https://localhost:8080/x", "localhost"}};
  for (const auto& [url, expansion] : cases) EXPECT_EQ(SafariDomainExpansion(url), expansion) << url;
}

}  // namespace
