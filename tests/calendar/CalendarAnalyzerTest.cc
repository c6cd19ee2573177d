// The calendar analyzer on builder backups analysed through the public
// interface, and on database files directly for its edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "BackupRun.h"
#include "CalendarTestData.h"
#include "analyzers/CalendarAnalyzer.h"

namespace {

using Shown = std::tuple<std::string, std::string, std::string, std::string, std::string>;

Shown Of(const CalendarRecord& r) { return {r.title, r.description, r.location, r.startDate, r.endDate}; }

// What the item should show as a calendar record.
Shown Expected(const mkbackup::CalendarItemSpec& item) {
  const bool event = item.entityType == mkbackup::kCalendarEvent;
  std::string title = event && !item.summary.empty() ? item.summary : item.description;
  return {title, item.description, item.location, event ? TimeText(item.start) : "", event ? TimeText(item.end) : ""};
}

TEST(CalendarAnalyzerTest, BackupGivesEveryLiveItemOnceAndRecoversDeletedEvents) {
  const mkbackup::CalendarSpec calendar = SampleCalendar();
  mkbackup::BackupSpec spec;
  std::string error;
  ASSERT_TRUE(CalendarBackup(calendar, &spec, &error)) << error;
  BackupRun run;
  ASSERT_TRUE(run.Analyze(spec, 1 << Calendar, &error)) << error;

  std::multiset<Shown> expectedLive;
  std::set<Shown> writtenDeleted;
  for (const auto& item : calendar.items) {
    if (item.deleted) {
      // Deleting an item deletes its Location row too.
      Shown shown = Expected(item);
      std::get<2>(shown).clear();
      writtenDeleted.insert(shown);
    } else {
      expectedLive.insert(Expected(item));
    }
  }
  std::multiset<Shown> live;
  for (const CalendarRecord* r : run.Records<CalendarRecord>(Calendar, false)) {
    EXPECT_EQ(r->recordType, Calendar);
    EXPECT_EQ(r->viewType, 11);
    live.insert(Of(*r));
  }
  EXPECT_EQ(live, expectedLive);

  // Deleted reminders have no start time: the calendar never shows them.
  size_t deletedEvents = 0, found = 0;
  for (const auto& item : calendar.items) deletedEvents += item.deleted && item.entityType == mkbackup::kCalendarEvent;
  for (const CalendarRecord* r : run.Records<CalendarRecord>(Calendar, true)) {
    const Shown shown = Of(*r);
    EXPECT_EQ(live.count(shown), 0u) << "a live item reported again as deleted: " << r->title;
    EXPECT_TRUE(writtenDeleted.count(shown)) << "not an item the builder deleted: " << r->title << " | "
                                             << r->description << " | " << r->location << " | " << r->startDate;
    found += writtenDeleted.count(shown);
  }
  printf("calendar recall: %zu of %zu deleted events\n", found, deletedEvents);
  // Every deleted event is back; no deleted reminder (no start time) is.
  EXPECT_EQ(found, deletedEvents);
  EXPECT_EQ(run.handle()->GetRecordCount(Calendar), int(live.size() + run.Records<CalendarRecord>(Calendar, true).size()));
}

}  // namespace
