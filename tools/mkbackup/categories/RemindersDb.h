// The reminder stores of iOS 13 and later: one Core Data store per account,
// Container_v1/Stores/Data-<account>.sqlite, in HomeDomain under
// Library/Reminders/ up to iOS 16 and in the Reminders app group
// (AppDomainGroup-group.com.apple.reminders) from iOS 17 on.  Times are REAL
// seconds since 2001 (a whole second comes back as INTEGER).
//
// Two table layouts:
//   iOS 13 to 15: every entity in the one table ZREMCDOBJECT, told apart by
//     Z_ENT, whose numbers Z_PRIMARYKEY gives (they differ between releases:
//     kIos13 and kIos14 below have different entity lists).  Attributes that
//     several entities share a name for get a number: the location alarm's
//     title is ZTITLE, the reminder's ZTITLE1; the account's name ZNAME, the
//     list's ZNAME1.
//   iOS 16 and later: reminders in ZREMCDREMINDER (ZTITLE, ZNOTES, ZDUEDATE,
//     ZCOMPLETED, ZCOMPLETIONDATE, ZCREATIONDATE, ZLASTMODIFIEDDATE,
//     ZFLAGGED, ZMARKEDFORDELETION, ZLIST), lists in ZREMCDBASELIST (ZNAME),
//     accounts and alarms in ZREMCDOBJECT.
// A reminder in Recently Deleted keeps its row with ZMARKEDFORDELETION 1;
// a deleted one is purged, each in its own transaction, after every row was
// written, leaving its bytes in free space.
#ifndef VELMORIA_TOOLS_MKBACKUP_CATEGORIES_REMINDERSDB_H
#define VELMORIA_TOOLS_MKBACKUP_CATEGORIES_REMINDERSDB_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CategoryDb.h"

namespace mkbackup {

constexpr const char* kRemindersHomeDomain = "HomeDomain";
constexpr const char* kRemindersHomeFolder = "Library/Reminders/Container_v1/Stores/";
constexpr const char* kRemindersGroupDomain = "AppDomainGroup-group.com.apple.reminders";
constexpr const char* kRemindersGroupFolder = "Container_v1/Stores/";

enum class ReminderStoreRelease {
  kIos13,  // ZREMCDOBJECT; REMCDReminder is entity 6
  kIos14,  // ZREMCDOBJECT with the attachment entities; REMCDReminder is entity 9
  kIos16,  // ZREMCDREMINDER and ZREMCDBASELIST
};

struct ReminderItemSpec {
  std::string title;  // "" leaves ZTITLE NULL (the title only in the title document)
  std::string notes;
  std::string list;   // a name of ReminderStoreSpec::lists; "" for none
  int64_t created = 0;                   // unix seconds
  int64_t modified = 0;
  std::optional<int64_t> due;
  std::optional<int64_t> completed;      // completion time: ZCOMPLETED 1 and ZCOMPLETIONDATE
  bool flagged = false;
  bool markedForDeletion = false;        // in Recently Deleted: ZMARKEDFORDELETION 1
  std::string locationAlarm;             // a location alarm with this title; "" none
  bool deleted = false;                  // purged after the writes
  bool writtenAfterDeletes = false;
};

// An open reminder with the usual fields set.
ReminderItemSpec ReminderItem(const std::string& title, const std::string& notes, const std::string& list,
                              int64_t created, int64_t modified);

struct ReminderStoreSpec {
  DbOptions db = CoreDataOptions();
  ReminderStoreRelease release = ReminderStoreRelease::kIos16;
  bool appGroup = false;                 // iOS 17 and later
  std::string name = "local";            // Data-<name>.sqlite
  std::string accountName = "iCloud";
  std::vector<std::string> lists;        // in the order of their keys
  std::vector<ReminderItemSpec> reminders;
};

// Z_ENT of REMCDReminder in a release's stores.
int ReminderEntity(ReminderStoreRelease release);

// The store's relative path in its domain.
std::string ReminderStorePath(const ReminderStoreSpec& spec);

bool BuildReminderStore(const ReminderStoreSpec& spec, CategoryFiles* out, std::string* error);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_CATEGORIES_REMINDERSDB_H
