// The reminder stores of the backup builder: where each release keeps its
// rows, Core Data's bookkeeping, and deleted rows gone from SELECT with their
// bytes left in the file.
#include <gtest/gtest.h>

#include "CategoryTestSupport.h"
#include "RemindersDb.h"

namespace {

using namespace mkbackup;

struct Release {
  const char* name;
  ReminderStoreRelease release;
  bool appGroup;
  const char* domain;
  const char* reminderTable;  // where reminders live
  const char* title;          // the reminder's title column
  const char* listTable;
  const char* listName;
};

const Release kReleases[] = {
    {"iOS13", ReminderStoreRelease::kIos13, false, "HomeDomain", "ZREMCDOBJECT", "ZTITLE1", "ZREMCDOBJECT", "ZNAME1"},
    {"iOS14", ReminderStoreRelease::kIos14, false, "HomeDomain", "ZREMCDOBJECT", "ZTITLE1", "ZREMCDOBJECT", "ZNAME1"},
    {"iOS17", ReminderStoreRelease::kIos16, true, "AppDomainGroup-group.com.apple.reminders", "ZREMCDREMINDER",
     "ZTITLE", "ZREMCDBASELIST", "ZNAME"},
};

void PrintTo(const Release& r, std::ostream* os) { *os << r.name; }

class ReminderStores : public ::testing::TestWithParam<Release> {};

TEST_P(ReminderStores, RowsBookkeepingAndDeletedBytes) {
  const Release& r = GetParam();
  ReminderStoreSpec spec;
  spec.release = r.release;
  spec.appGroup = r.appGroup;
  spec.name = "ABC";
  spec.lists = {"Groceries"};
  ReminderItemSpec milk;
  milk.title = "Oat milk";
  milk.list = "Groceries";
  milk.created = 1611900000;
  milk.modified = 1611900600;
  milk.due = 1612000000;
  milk.locationAlarm = "Home";
  ReminderItemSpec gone = milk;
  gone.title = "Cancel the gym membership";
  gone.deleted = true;
  spec.reminders = {milk, gone};
  CategoryFiles files;
  std::string error;
  ASSERT_TRUE(BuildReminderStore(spec, &files, &error)) << error;
  ASSERT_EQ(files.files.size(), 1u);
  EXPECT_EQ(files.files[0].domain, r.domain);
  EXPECT_EQ(files.files[0].relativePath, std::string(r.appGroup ? "" : "Library/Reminders/") +
                                             "Container_v1/Stores/Data-ABC.sqlite");

  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  const int64_t entity = ReminderEntity(r.release);
  EXPECT_EQ(db.Integer("SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'REMCDReminder'"), entity);
  const std::string reminders = std::string("SELECT ") + r.title + " FROM " + r.reminderTable +
                                " WHERE Z_ENT = " + std::to_string(entity);
  EXPECT_EQ(db.Rows(reminders), (std::vector<std::vector<std::string>>{{"Oat milk"}}));
  EXPECT_EQ(db.Text(std::string("SELECT l.") + r.listName + " FROM " + r.reminderTable + " AS m JOIN " + r.listTable +
                    " AS l ON l.Z_PK = m.ZLIST WHERE m.Z_ENT = " + std::to_string(entity)),
            "Groceries");
  EXPECT_EQ(db.Real(std::string("SELECT ZDUEDATE FROM ") + r.reminderTable + " WHERE Z_ENT = " +
                    std::to_string(entity)),
            double(1612000000 - kAppleEpoch));
  // Z_MAX of each table's root entity is its largest key, the deleted
  // reminder's included (the object table also numbers alarms and triggers).
  const char* root = r.release == ReminderStoreRelease::kIos16 ? "REMCDReminder" : "REMCDObject";
  EXPECT_EQ(db.Integer(std::string("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = '") + root + "'"),
            r.release == ReminderStoreRelease::kIos16 ? 2 : 8);
  EXPECT_EQ(db.Text("SELECT substr(Z_PLIST, 1, 8) FROM Z_METADATA"), "bplist00");
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ZREMCDOBJECT WHERE ZTITLE = 'Home'"), 1);
  EXPECT_EQ(CountOccurrences(files.database, "Cancel the gym membership"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Releases, ReminderStores, ::testing::ValuesIn(kReleases),
                         [](const ::testing::TestParamInfo<Release>& info) { return std::string(info.param.name); });

}  // namespace
