// Reminders of iOS 13 and later: the Core Data stores of each release,
// written by the backup builder and analysed through the public interface,
// and the plausibility rules that deleted reminders must pass.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "BackupRun.h"
#include "CalendarTestData.h"
#include "RemindersDb.h"
#include "analyzers/ReminderAnalyzer.h"
#include "support/TempDir.h"

namespace {

using mkbackup::ReminderItemSpec;
using mkbackup::ReminderStoreRelease;
using mkbackup::ReminderStoreSpec;

// What the host sees of a reminder.
using Shown = std::tuple<std::string, std::string, std::string, std::string, int, std::string, std::string,
                         std::string, int, bool>;

Shown Of(const ReminderRecord& r) {
  return {r.title, r.description, r.listName, r.dueDate, r.completed, r.completionDate, r.creationDate,
          r.lastModified, r.flagged, r.bDeleted};
}

Shown Expected(const ReminderItemSpec& r, const std::string& list, bool deleted) {
  return {r.title,
          r.notes,
          list,
          r.due ? TimeText(*r.due) : "",
          r.completed ? 1 : 0,
          r.completed ? TimeText(*r.completed) : "",
          TimeText(r.created),
          TimeText(r.modified),
          r.flagged ? 1 : 0,
          deleted};
}

const int64_t kDay = 86400, kT = 1611914400;  // 2021-01-29 10:00 UTC

ReminderItemSpec Item(const std::string& title, const std::string& notes, const std::string& list, int64_t created) {
  return mkbackup::ReminderItem(title, notes, list, created, created + 1800);
}

// An account's store with reminders of every kind.
ReminderStoreSpec AccountStore(ReminderStoreRelease release, bool appGroup) {
  ReminderStoreSpec s;
  s.release = release;
  s.appGroup = appGroup;
  s.name = "09A21391-B907-4915-92E7-E320392C0DA5";
  s.lists = {"Reminders", "Groceries", "Work"};
  ReminderItemSpec boiler = Item("Book the boiler service", "Ask for a morning slot", "Reminders", kT - 3 * kDay);
  boiler.due = kT + 2 * kDay;
  boiler.flagged = true;
  boiler.locationAlarm = "Home";  // ZTITLE of another entity in the older layouts
  ReminderItemSpec books = Item("Return the library books", "", "Reminders", kT - 5 * kDay);
  books.completed = kT - kDay;
  books.modified = kT - kDay;
  ReminderItemSpec deposit = Item("Send the deposit", "To the landlord", "Reminders", kT - 4 * kDay);
  deposit.markedForDeletion = true;
  ReminderItemSpec untitled = Item("", "Title only in its document", "Work", kT - 2 * kDay);
  ReminderItemSpec gym = Item("Cancel the gym membership", "Before the 1st", "Reminders", kT - 6 * kDay);
  gym.deleted = true;
  ReminderItemSpec report = Item("Quarterly report draft", "Figures from Priya", "Work", kT - 7 * kDay);
  report.deleted = true;
  report.due = kT - kDay;
  ReminderItemSpec bread = Item("Sourdough loaf", "", "Groceries", kT - kDay);
  bread.deleted = true;
  bread.completed = kT - 3600;
  ReminderItemSpec later = Item("Pick up the dry cleaning", "Ticket 4417", "", kT - 3600);
  later.writtenAfterDeletes = true;
  s.reminders = {boiler, Item("Oat milk", "Two cartons", "Groceries", kT - kDay), books, deposit, untitled,
                 gym,    report, bread, later, Item("Expenses for January", "Train tickets", "Work", kT - 2 * kDay)};
  return s;
}

ReminderStoreSpec LocalStore(ReminderStoreRelease release, bool appGroup) {
  ReminderStoreSpec s;
  s.release = release;
  s.appGroup = appGroup;
  s.accountName = "On My iPhone";
  s.lists = {"Errands"};
  ReminderItemSpec gone = Item("Post the birthday card", "First class", "Errands", kT - 2 * kDay);
  gone.deleted = true;
  s.reminders = {Item("Renew the parking permit", "", "Errands", kT - 8 * kDay), gone};
  return s;
}

bool AddStore(const ReminderStoreSpec& store, mkbackup::BackupSpec* spec, std::string* error) {
  mkbackup::CategoryFiles files;
  if (!mkbackup::BuildReminderStore(store, &files, error)) return false;
  mkbackup::AddCategoryFiles(files, spec);
  return true;
}

struct Release {
  const char* name;
  ReminderStoreRelease release;
  bool appGroup;
};

class ReminderStoreTest : public ::testing::TestWithParam<Release> {};

TEST_P(ReminderStoreTest, EveryReminderOnceWithItsFieldsAndDeletedOnesBack) {
  const Release& r = GetParam();
  const ReminderStoreSpec stores[] = {AccountStore(r.release, r.appGroup), LocalStore(r.release, r.appGroup)};
  mkbackup::BackupSpec spec;
  std::string error;
  for (const ReminderStoreSpec& store : stores) ASSERT_TRUE(AddStore(store, &spec, &error)) << error;
  BackupRun run;
  ASSERT_TRUE(run.Analyze(spec, 1 << Reminder, &error)) << error;

  std::multiset<Shown> expectedLive, got;
  std::set<Shown> purged;
  for (const ReminderStoreSpec& store : stores) {
    for (const ReminderItemSpec& item : store.reminders) {
      if (item.title.empty()) continue;
      if (item.deleted) purged.insert(Expected(item, item.list, true));
      else expectedLive.insert(Expected(item, item.list, item.markedForDeletion));
    }
  }
  // The local store's deleted reminder lies alone in its page's free space,
  // where no later write reached it.
  const Shown lone = Expected(stores[1].reminders[1], "Errands", true);
  // Live rows, those in Recently Deleted with the deleted flag; no alarm
  // title and no untitled reminder among them.
  for (bool deleted : {false, true})
    for (const ReminderRecord* rec : run.Records<ReminderRecord>(Reminder, deleted)) {
      EXPECT_EQ(rec->viewType, 8);
      if (!purged.count(Of(*rec))) got.insert(Of(*rec));
    }
  EXPECT_EQ(got, expectedLive);

  std::set<Shown> recovered;
  for (const ReminderRecord* rec : run.Records<ReminderRecord>(Reminder, true)) {
    if (expectedLive.count(Of(*rec))) continue;
    EXPECT_TRUE(purged.count(Of(*rec))) << "not a reminder the builder deleted: " << rec->title << " | "
                                        << rec->description << " | " << rec->creationDate;
    EXPECT_TRUE(recovered.insert(Of(*rec)).second) << "reported twice: " << rec->title;
  }
  // The others share merged free blocks or were overwritten by the reminder
  // written after the deletions; how many of them come back is the
  // engine's recall.
  printf("%s: %zu of %zu purged reminders recovered\n", r.name, recovered.size(), purged.size());
  EXPECT_TRUE(recovered.count(lone));
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ReminderStoreTest,
    ::testing::Values(Release{"iOS13", ReminderStoreRelease::kIos13, false},
                      Release{"iOS14", ReminderStoreRelease::kIos14, false},
                      Release{"iOS16", ReminderStoreRelease::kIos16, false},
                      Release{"iOS17", ReminderStoreRelease::kIos16, true}),
    [](const ::testing::TestParamInfo<Release>& info) { return std::string(info.param.name); });

// In the one-table layout nothing live tells which title column is the
// reminder's when every reminder is gone; the deleted ones still come back
// with their titles, and the other entities' rows (the location alarm's
// trigger, titled "Home") never become reminders.
TEST(ReminderStores, DeletedRemindersOfAStoreWithoutLiveOnes) {
  for (ReminderStoreRelease release : {ReminderStoreRelease::kIos13, ReminderStoreRelease::kIos14}) {
    SCOPED_TRACE(mkbackup::ReminderEntity(release));
    ReminderStoreSpec store = AccountStore(release, false);
    std::set<std::string> expected;
    for (ReminderItemSpec& item : store.reminders) {
      item.markedForDeletion = false;
      item.writtenAfterDeletes = false;
      item.deleted = !item.title.empty();
      if (item.deleted) expected.insert(item.title);
    }
    store.reminders.back().locationAlarm = "Home";
    store.reminders.back().deleted = false;  // untitled in its list, with a live alarm
    store.reminders.back().title.clear();
    expected.erase("Expenses for January");
    mkbackup::BackupSpec spec;
    std::string error;
    ASSERT_TRUE(AddStore(store, &spec, &error)) << error;
    BackupRun run;
    ASSERT_TRUE(run.Analyze(spec, 1 << Reminder, &error)) << error;
    EXPECT_TRUE(run.Records<ReminderRecord>(Reminder, false).empty());
    std::set<std::string> got;
    for (const ReminderRecord* rec : run.Records<ReminderRecord>(Reminder, true)) {
      EXPECT_TRUE(expected.count(rec->title)) << "not a deleted reminder: " << rec->title;
      got.insert(rec->title);
    }
    // Freed neighbours merge into blocks the engine cannot always split.
    printf("%zu of %zu deleted reminders recovered\n", got.size(), expected.size());
    EXPECT_GE(got.size(), expected.size() / 2);
  }
}

// Files named like stores that are none are skipped; the real store beside
// them is read, and the calendar database is not needed.
// A store in the home domain and the same store again in the app group, as
// a phone upgraded across the move can keep them: each reminder once.
TEST(ReminderStores, AReminderTwoStoresHoldIsReportedOnce) {
  mkbackup::BackupSpec spec;
  std::string error;
  ASSERT_TRUE(AddStore(LocalStore(ReminderStoreRelease::kIos16, false), &spec, &error)) << error;
  ASSERT_TRUE(AddStore(LocalStore(ReminderStoreRelease::kIos16, true), &spec, &error)) << error;
  BackupRun run;
  ASSERT_TRUE(run.Analyze(spec, 1 << Reminder, &error)) << error;
  std::multiset<std::string> live, deleted;
  for (const ReminderRecord* r : run.Records<ReminderRecord>(Reminder, false)) live.insert(r->title);
  for (const ReminderRecord* r : run.Records<ReminderRecord>(Reminder, true)) deleted.insert(r->title);
  EXPECT_EQ(live, std::multiset<std::string>{"Renew the parking permit"});
  EXPECT_EQ(deleted, std::multiset<std::string>{"Post the birthday card"});
}

TEST(ReminderStores, FilesThatAreNoStoreAreSkipped) {
  TempDir dir;
  mkbackup::CategoryFiles store, calendar;
  std::string error;
  ASSERT_TRUE(mkbackup::BuildReminderStore(LocalStore(ReminderStoreRelease::kIos16, false), &store, &error)) << error;
  ASSERT_TRUE(mkbackup::BuildCalendarDb(SampleCalendar(), &calendar, &error)) << error;
  ASSERT_TRUE(WriteFile(dir / "garbage.sqlite", std::string(8192, 'x')));
  ASSERT_TRUE(WriteFile(dir / "calendar.sqlite", calendar.database));
  ASSERT_TRUE(WriteFile(dir / "store.sqlite", store.database));
  HostScope scope;
  ReminderAnalyzer analyzer(nullptr, nullptr);
  for (const char* name : {"garbage.sqlite", "missing.sqlite", "calendar.sqlite"}) {
    EXPECT_EQ(analyzer.AnalyzeStore(dir / name), kReminderNoDatabase) << name;
    analyzer.AddStorePath(dir / name);
  }
  analyzer.AddStorePath(dir / "store.sqlite");
  const int result = RunAnalysis(analyzer, /*preAnalyze=*/false);
  EXPECT_EQ(result, 2);  // the live reminder and the deleted one
  EXPECT_EQ(result, analyzer.GetRecordCount());
  ASSERT_EQ(KeptRecords<ReminderRecord>(analyzer, false).size(), 1u);
  EXPECT_EQ(KeptRecords<ReminderRecord>(analyzer, false)[0]->title, "Renew the parking permit");
}

// Reminders of Calendar.sqlitedb get their due and completion times and
// their calendar's title as list too.
TEST(ReminderStores, CalendarRemindersCarryDueDateCompletionAndList) {
  mkbackup::CalendarSpec calendar = SampleCalendar();
  mkbackup::BackupSpec spec;
  std::string error;
  ASSERT_TRUE(CalendarBackup(calendar, &spec, &error)) << error;
  BackupRun run;
  ASSERT_TRUE(run.Analyze(spec, 1 << Reminder, &error)) << error;
  size_t checked = 0;
  for (const ReminderRecord* rec : run.Records<ReminderRecord>(Reminder, false)) {
    for (const mkbackup::CalendarItemSpec& item : calendar.items) {
      if (item.summary != rec->title || item.entityType != mkbackup::kCalendarReminder) continue;
      EXPECT_EQ(rec->dueDate, item.due ? TimeText(*item.due) : "") << rec->title;
      EXPECT_EQ(rec->completionDate, item.completed ? TimeText(*item.completed) : "") << rec->title;
      EXPECT_EQ(rec->listName, "Reminders") << rec->title;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3u);
}

// The rules a reminder from deleted data must pass (the backup was made on
// 2021-02-01).
TEST(ReminderStores, DeletedRemindersMustBePlausible) {
  iTunesBackup backup;
  backup.lastBackupDate = double(1612180800 - 978307200);
  ReminderAnalyzer analyzer(nullptr, &backup);
  struct Case {
    const char* rule;
    std::string title, notes, created, modified;
    bool valid;
  };
  const Case cases[] = {
      {"plausible", "Buy milk", "Two pints\n\tsemi-skimmed", "01-28-2021 10:00:00", "01-28-2021 10:30:00", true},
      {"no modification time", "Buy milk", "", "01-28-2021 10:00:00", "", true},
      {"non-ASCII text", "Café au lait \xe2\x98\x95", "Straße", "01-28-2021 10:00:00", "", true},
      {"undated", "Buy milk", "", "", "01-28-2021 10:30:00", false},
      {"guid-title", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "", "01-28-2021 10:00:00", "", false},
      {"control character in the title", "Buy\x01milk", "", "01-28-2021 10:00:00", "", false},
      {"carriage return in the notes", "Buy milk", "Two\rpints", "01-28-2021 10:00:00", "", false},
      {"C1 control character", "Buy milk", "Two\xc2\x85pints", "01-28-2021 10:00:00", "", false},
      {"broken UTF-8", "Buy milk\xc3", "", "01-28-2021 10:00:00", "", false},
      {"overlong UTF-8", "Buy \xc0\xafmilk", "", "01-28-2021 10:00:00", "", false},
      {"surrogate", "Buy \xed\xa0\x80milk", "", "01-28-2021 10:00:00", "", false},
      {"before 2001", "Buy milk", "", "12-31-2000 23:59:59", "", false},
      {"a year after the backup", "Buy milk", "", "01-28-2021 10:00:00", "02-02-2022 12:00:00", false},
      {"within a year of the backup", "Buy milk", "", "01-30-2022 12:00:00", "", true},
      {"unreadable time", "Buy milk", "", "2021-01-28 10:00:00", "", false},
  };
  for (const Case& c : cases) {
    ReminderRecord record;
    record.title = c.title;
    record.description = c.notes;
    record.creationDate = c.created;
    record.lastModified = c.modified;
    EXPECT_EQ(analyzer.CheckContentValid(&record), c.valid) << c.rule;
  }
}

}  // namespace
