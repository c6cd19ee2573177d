// A backup of a phone in use (every category database, one cast of people),
// in the iOS 10+ and the iOS 9 layouts: the calendar, reminder and Safari
// records that come out of a full analysis.
#include <gtest/gtest.h>

#include "analyzers/BookmarkAnalyzer.h"

#include <set>
#include <string>

#include "BackupRun.h"
#include "CalendarTestData.h"
#include "RealisticPhone.h"
#include "SafariDb.h"

namespace {

struct Era {
  const char* name;
  mkbackup::PhoneEra era;
  mkbackup::Layout layout;
  const char* version;
};

class RealisticPhoneTest : public ::testing::TestWithParam<Era> {};

TEST_P(RealisticPhoneTest, CalendarRemindersAndSafari) {
  const Era& era = GetParam();
  const mkbackup::RealisticPhone phone = mkbackup::RealisticPhoneSpecs();
  mkbackup::BackupSpec spec;
  spec.layout = era.layout;
  spec.device.productVersion = era.version;
  std::string error;
  ASSERT_TRUE(mkbackup::AddCategories(phone, era.era, &spec, &error)) << error;
  BackupRun run;
  ASSERT_TRUE(run.Analyze(spec, -1, &error)) << error;

  // Calendar: every live item once (events by summary, reminders by notes);
  // deleted events back, deleted reminders not (no start time).
  std::multiset<std::string> expected, deletedEvents, got, gotDeleted;
  for (const auto& item : phone.calendar.items) {
    const bool event = item.entityType == mkbackup::kCalendarEvent;
    const std::string title = (event ? item.summary : item.description) + "@" + (event ? TimeText(item.start) : "");
    if (!item.deleted) expected.insert(title);
    if (item.deleted && event) deletedEvents.insert(title);
  }
  for (const CalendarRecord* r : run.Records<CalendarRecord>(Calendar, false)) got.insert(r->title + "@" + r->startDate);
  for (const CalendarRecord* r : run.Records<CalendarRecord>(Calendar, true))
    gotDeleted.insert(r->title + "@" + r->startDate);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(gotDeleted, deletedEvents);

  std::multiset<std::string> reminders, deletedReminders, gotReminders, gotDeletedReminders;
  for (const auto& item : phone.calendar.items) {
    if (item.entityType != mkbackup::kCalendarReminder) continue;
    (item.deleted ? deletedReminders : reminders).insert(item.summary + (item.completed ? " (done)" : ""));
  }
  for (const ReminderRecord* r : run.Records<ReminderRecord>(Reminder, false))
    gotReminders.insert(r->title + (r->completed ? " (done)" : ""));
  for (const ReminderRecord* r : run.Records<ReminderRecord>(Reminder, true))
    gotDeletedReminders.insert(r->title + (r->completed ? " (done)" : ""));
  EXPECT_EQ(gotReminders, reminders);
  EXPECT_EQ(gotDeletedReminders, deletedReminders);

  // Safari: live bookmarks and history items once; the deleted ones back.
  std::multiset<std::string> urls, deletedUrls, gotUrls, gotDeletedUrls;
  for (const auto& b : phone.safari.bookmarks) (b.deleted ? deletedUrls : urls).insert(b.url);
  for (const auto& h : phone.safari.history) (h.deleted ? deletedUrls : urls).insert(h.url);
  for (const BookmarkRecord* r : run.Records<BookmarkRecord>(Bookmark, false))
    if (r->kind <= kBookmarkKindHistoryItem) gotUrls.insert(r->url);
  for (const BookmarkRecord* r : run.Records<BookmarkRecord>(Bookmark, true))
    if (r->kind <= kBookmarkKindHistoryItem) gotDeletedUrls.insert(r->url);
  EXPECT_EQ(gotUrls, urls);
  EXPECT_EQ(gotDeletedUrls, deletedUrls);
  printf("%s phone: calendar %zu/%zu, reminders %zu/%zu, Safari %zu/%zu deleted found\n", era.name,
         gotDeleted.size(), deletedEvents.size(), gotDeletedReminders.size(), deletedReminders.size(),
         gotDeletedUrls.size(), deletedUrls.size());
}

INSTANTIATE_TEST_SUITE_P(Eras, RealisticPhoneTest,
                         ::testing::Values(Era{"iOS14", mkbackup::PhoneEra::kModern, mkbackup::Layout::kManifestDb, "14.4"},
                                           Era{"iOS9", mkbackup::PhoneEra::kLegacy, mkbackup::Layout::kManifestMbdb, "9.3.5"}),
                         [](const ::testing::TestParamInfo<Era>& info) { return std::string(info.param.name); });

}  // namespace
