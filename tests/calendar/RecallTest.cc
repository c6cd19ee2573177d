// Recall on larger stores: several hundred items over many pages, a quarter
// of them deleted, and later items written into the freed space, as a phone
// in use leaves its databases.  Live items must come out exactly once; the
// share of deleted items found is printed (and must not collapse).
#include <gtest/gtest.h>

#include "analyzers/BookmarkAnalyzer.h"

#include <set>
#include <string>
#include <tuple>

#include "BackupRun.h"
#include "CalendarTestData.h"
#include "SafariDb.h"

namespace {

const char* const kPlaces[] = {"", "Kings Cross", "Office", "Gym on Pentonville Road", "", "Home"};
const char* const kWords[] = {"Review", "Dinner", "Call", "Workshop", "Pick up", "Meet", "Plan", "Visit"};

mkbackup::CalendarSpec BusyCalendar(int count) {
  mkbackup::CalendarSpec spec;
  const int64_t base = 1609459200;  // 2021-01-01
  for (int i = 0; i < count; ++i) {
    std::string name = std::string(kWords[i % 8]) + " " + std::to_string(i);
    mkbackup::CalendarItemSpec item =
        i % 5 == 4 ? Task(name, "Note " + std::to_string(i), base + i * 3600, i % 3 == 0)
                   : Event(name, i % 2 ? "Details of " + name : "", kPlaces[i % 6], base + i * 5400, 30 + i % 90);
    item.deleted = i % 4 == 1;
    item.writtenAfterDeletes = i % 10 == 9 && !item.deleted;
    spec.items.push_back(item);
  }
  return spec;
}

struct Recall {
  size_t found = 0, written = 0;
};

TEST(RecallTest, CalendarAndRemindersOnABusyStore) {
  const mkbackup::CalendarSpec calendar = BusyCalendar(400);
  mkbackup::BackupSpec spec;
  std::string error;
  ASSERT_TRUE(CalendarBackup(calendar, &spec, &error)) << error;
  BackupRun run;
  ASSERT_TRUE(run.Analyze(spec, (1 << Calendar) | (1 << Reminder), &error)) << error;

  using Event = std::tuple<std::string, std::string, std::string>;  // title, description, start
  std::multiset<Event> liveEvents, deletedEvents;
  std::multiset<std::string> liveReminders, deletedReminders;
  for (const auto& item : calendar.items) {
    const bool event = item.entityType == mkbackup::kCalendarEvent;
    Event e{event ? item.summary : item.description, item.description, event ? TimeText(item.start) : ""};
    if (item.deleted) {
      if (event) deletedEvents.insert(e);
      if (!event) deletedReminders.insert(item.summary);
    } else {
      liveEvents.insert(e);
      if (!event) liveReminders.insert(item.summary);
    }
  }

  std::multiset<Event> live;
  for (const CalendarRecord* r : run.Records<CalendarRecord>(Calendar, false))
    live.insert({r->title, r->description, r->startDate});
  EXPECT_EQ(live, liveEvents);
  Recall events;
  events.written = deletedEvents.size();
  size_t strays = 0;
  for (const CalendarRecord* r : run.Records<CalendarRecord>(Calendar, true)) {
    Event e{r->title, r->description, r->startDate};
    EXPECT_EQ(live.count(e), 0u) << "live item again: " << r->title;
    if (deletedEvents.count(e)) {
      ++events.found;
    } else {
      ++strays;
    }
  }

  std::multiset<std::string> liveR;
  for (const ReminderRecord* r : run.Records<ReminderRecord>(Reminder, false)) liveR.insert(r->title);
  EXPECT_EQ(liveR, liveReminders);
  Recall reminders;
  reminders.written = deletedReminders.size();
  size_t reminderStrays = 0;
  for (const ReminderRecord* r : run.Records<ReminderRecord>(Reminder, true)) {
    EXPECT_EQ(liveR.count(r->title), 0u) << "live reminder again: " << r->title;
    if (deletedReminders.count(r->title)) {
      ++reminders.found;
    } else {
      ++reminderStrays;
    }
  }
  printf("busy calendar: %zu of %zu deleted events found (%zu other deleted records); "
         "%zu of %zu deleted reminders found (%zu other)\n",
         events.found, events.written, strays, reminders.found, reminders.written, reminderStrays);
  EXPECT_GT(events.found * 2, events.written);
  EXPECT_GT(reminders.found * 2, reminders.written);
  EXPECT_EQ(strays, 0u);
  EXPECT_EQ(reminderStrays, 0u);
}

TEST(RecallTest, SafariOnABusyStore) {
  mkbackup::SafariSpec safari;
  for (int i = 0; i < 300; ++i) {
    mkbackup::SafariBookmark b;
    b.title = "Page " + std::to_string(i) + " of the reading pile";
    b.url = "https://site" + std::to_string(i % 37) + ".example.com/articles/" + std::to_string(i);
    b.folder = i % 3 ? "" : "Folder " + std::to_string(i % 4);
    b.modified = 1610000000 + i * 60;
    b.deleted = i % 4 == 1;
    b.writtenAfterDeletes = i % 10 == 9 && !b.deleted;
    safari.bookmarks.push_back(b);
    mkbackup::SafariHistoryItem h;
    h.url = "https://www.news" + std::to_string(i % 23) + ".example.org/story/" + std::to_string(i * 7);
    h.visits.push_back({1610000000 + i * 90, "Story " + std::to_string(i)});
    if (i % 3 == 0) h.visits.push_back({1610000000 + i * 90 + 30, "Story " + std::to_string(i) + " (updated)"});
    h.deleted = i % 4 == 2;
    safari.history.push_back(h);
  }
  mkbackup::BackupSpec spec;
  mkbackup::CategoryFiles files;
  std::string error;
  ASSERT_TRUE(mkbackup::BuildSafariDbs(safari, &files, &error)) << error;
  mkbackup::AddCategoryFiles(files, &spec);
  BackupRun run;
  ASSERT_TRUE(run.Analyze(spec, 1 << Bookmark, &error)) << error;

  std::multiset<std::string> liveUrls;
  std::set<std::string> deletedBookmarkUrls, deletedHistoryUrls;
  for (const auto& b : safari.bookmarks) {
    if (b.deleted) {
      deletedBookmarkUrls.insert(b.url);
    } else {
      liveUrls.insert(b.url);
    }
  }
  for (const auto& h : safari.history) {
    if (h.deleted) {
      deletedHistoryUrls.insert(h.url);
    } else {
      liveUrls.insert(h.url);
    }
  }
  std::multiset<std::string> live;
  for (const BookmarkRecord* r : run.Records<BookmarkRecord>(Bookmark, false))
    if (r->kind <= kBookmarkKindHistoryItem) live.insert(r->url);
  EXPECT_EQ(live, liveUrls);
  Recall bookmarks, history;
  bookmarks.written = deletedBookmarkUrls.size();
  history.written = deletedHistoryUrls.size();
  size_t strays = 0;
  for (const BookmarkRecord* r : run.Records<BookmarkRecord>(Bookmark, true)) {
    if (r->kind > kBookmarkKindHistoryItem) continue;
    EXPECT_EQ(live.count(r->url), 0u) << "live item again: " << r->url;
    if (deletedBookmarkUrls.count(r->url)) {
      ++bookmarks.found;
    } else if (deletedHistoryUrls.count(r->url)) {
      ++history.found;
    } else {
      ++strays;
    }
  }
  printf("busy Safari: %zu of %zu deleted bookmarks, %zu of %zu deleted history items found (%zu other)\n",
         bookmarks.found, bookmarks.written, history.found, history.written, strays);
  EXPECT_GT(bookmarks.found * 2, bookmarks.written);
  EXPECT_GT(history.found * 2, history.written);
  EXPECT_EQ(strays, 0u);
}

}  // namespace
