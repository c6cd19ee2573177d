// The reminder analyzer on builder backups analysed through the public
// interface.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "BackupRun.h"
#include "CalendarTestData.h"
#include "analyzers/ReminderAnalyzer.h"

namespace {

using Shown = std::tuple<std::string, std::string, std::string, std::string, int>;

Shown Of(const ReminderRecord& r) { return {r.title, r.creationDate, r.lastModified, r.description, r.completed}; }

Shown Expected(const mkbackup::CalendarItemSpec& item) {
  return {item.summary, TimeText(item.created), TimeText(item.modified), item.description, item.completed ? 1 : 0};
}

TEST(ReminderAnalyzerTest, BackupGivesEveryLiveReminderOnceAndRecoversDeletedOnes) {
  mkbackup::CalendarSpec calendar = SampleCalendar();
  // A reminder without summary is no reminder to show, live or deleted.
  calendar.items.push_back(Task("", "Nothing to call it", 1611900000, false));
  calendar.items.push_back(Deleted(Task("", "Untitled and deleted", 1611900500, false)));
  // Without a creation time a deleted reminder is not shown.
  mkbackup::CalendarItemSpec undated = Deleted(Task("Water the plants", "", 1611900900, false));
  undated.created = 0;
  calendar.items.push_back(undated);
  mkbackup::BackupSpec spec;
  std::string error;
  ASSERT_TRUE(CalendarBackup(calendar, &spec, &error)) << error;
  BackupRun run;
  ASSERT_TRUE(run.Analyze(spec, (1 << Reminder) | (1 << Calendar), &error)) << error;

  std::multiset<Shown> expectedLive;
  std::set<Shown> writtenDeleted;
  size_t deletedReminders = 0;
  for (const auto& item : calendar.items) {
    if (item.entityType != mkbackup::kCalendarReminder || item.summary.empty()) continue;
    if (item.deleted) {
      if (!item.created) continue;
      writtenDeleted.insert(Expected(item));
      ++deletedReminders;
    } else {
      expectedLive.insert(Expected(item));
    }
  }
  std::multiset<Shown> live;
  for (const ReminderRecord* r : run.Records<ReminderRecord>(Reminder, false)) {
    EXPECT_EQ(r->recordType, Reminder);
    EXPECT_EQ(r->viewType, 8);
    live.insert(Of(*r));
  }
  // Events never become reminders; "Call the landlord" is the one done.
  EXPECT_EQ(live, expectedLive);

  size_t found = 0;
  for (const ReminderRecord* r : run.Records<ReminderRecord>(Reminder, true)) {
    EXPECT_EQ(live.count(Of(*r)), 0u) << "a live reminder reported again: " << r->title;
    EXPECT_TRUE(writtenDeleted.count(Of(*r))) << "not a reminder the builder deleted: " << r->title << " | "
                                              << r->creationDate << " | " << r->description;
    found += writtenDeleted.count(Of(*r));
  }
  printf("reminder recall: %zu of %zu deleted reminders\n", found, deletedReminders);
  EXPECT_EQ(found, deletedReminders);

  // The calendar analyzer of the same analysis lists the reminders too,
  // titled by their notes.
  std::set<std::string> calendarTitles;
  for (const CalendarRecord* r : run.Records<CalendarRecord>(Calendar, false)) calendarTitles.insert(r->title);
  EXPECT_TRUE(calendarTitles.count("Semi-skimmed, two pints"));
  EXPECT_TRUE(calendarTitles.count("Nothing to call it"));
}

}  // namespace
