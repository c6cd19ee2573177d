#include "RemindersDb.h"

#include <algorithm>
#include <map>
#include <utility>

namespace mkbackup {

namespace {

using Row = std::vector<std::pair<const char*, SqlValue>>;

// ZREMCDOBJECT of iOS 13 to 15: the columns of every entity, grouped by
// type as Core Data lays them out; kIos14 adds the attachment entities.
std::string ObjectTableSchema(bool attachments) {
  std::string sql =
      "CREATE TABLE ZREMCDOBJECT ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCKDIRTYFLAGS INTEGER, "
      "ZMARKEDFORDELETION INTEGER, ZACCOUNT INTEGER, ZINACTIVE INTEGER, ZTYPE INTEGER, ZREMINDER INTEGER, "
      "ZPROXIMITY INTEGER, ZALARM INTEGER, ";
  if (attachments) sql += "ZFILESIZE INTEGER, ZREMINDER1 INTEGER, ";
  sql +=
      "ZISGROUP INTEGER, ZPARENTLIST INTEGER, ZALLDAY INTEGER, ZCOMPLETED INTEGER, ZFLAGGED INTEGER, "
      "ZPRIORITY INTEGER, ZLIST INTEGER, ZPARENTREMINDER INTEGER, ZLATITUDE FLOAT, ZLONGITUDE FLOAT, ZRADIUS FLOAT, "
      "ZCOMPLETIONDATE TIMESTAMP, ZCREATIONDATE TIMESTAMP, ZDISPLAYDATEDATE TIMESTAMP, ZDUEDATE TIMESTAMP, "
      "ZLASTMODIFIEDDATE TIMESTAMP, ZSTARTDATE TIMESTAMP, ZCKIDENTIFIER VARCHAR, ZNAME VARCHAR, ZADDRESS VARCHAR, "
      "ZTITLE VARCHAR, ";
  if (attachments) sql += "ZFILENAME VARCHAR, ZUTI VARCHAR, ZURL VARCHAR, ";
  sql +=
      "ZBADGEEMBLEM VARCHAR, ZNAME1 VARCHAR, ZDACALENDARITEMUNIQUEIDENTIFIER VARCHAR, ZNOTES VARCHAR, "
      "ZTIMEZONE VARCHAR, ZTITLE1 VARCHAR, ZIDENTIFIER BLOB, ZCOLOR BLOB, ZNOTESDOCUMENT BLOB, ZTITLEDOCUMENT BLOB );\n"
      "CREATE INDEX ZREMCDOBJECT_ZACCOUNT_INDEX ON ZREMCDOBJECT (ZACCOUNT);\n"
      "CREATE INDEX ZREMCDOBJECT_ZREMINDER_INDEX ON ZREMCDOBJECT (ZREMINDER);\n"
      "CREATE INDEX ZREMCDOBJECT_ZALARM_INDEX ON ZREMCDOBJECT (ZALARM);\n"
      "CREATE INDEX ZREMCDOBJECT_ZPARENTLIST_INDEX ON ZREMCDOBJECT (ZPARENTLIST);\n"
      "CREATE INDEX ZREMCDOBJECT_ZLIST_INDEX ON ZREMCDOBJECT (ZLIST);\n"
      "CREATE INDEX ZREMCDOBJECT_ZPARENTREMINDER_INDEX ON ZREMCDOBJECT (ZPARENTREMINDER);\n"
      "CREATE INDEX Z_REMCDObject_ckIdentifier ON ZREMCDOBJECT (ZCKIDENTIFIER COLLATE BINARY ASC);\n";
  return sql;
}

// iOS 16 and later: reminders and lists in tables of their own.
const char kSplitTablesSchema[] =
    "CREATE TABLE ZREMCDOBJECT ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCKDIRTYFLAGS INTEGER, "
    "ZMARKEDFORDELETION INTEGER, ZINACTIVE INTEGER, ZTYPE INTEGER, ZREMINDER INTEGER, ZPROXIMITY INTEGER, "
    "ZALARM INTEGER, ZLATITUDE FLOAT, ZLONGITUDE FLOAT, ZRADIUS FLOAT, ZCKIDENTIFIER VARCHAR, ZNAME VARCHAR, "
    "ZADDRESS VARCHAR, ZTITLE VARCHAR, ZIDENTIFIER BLOB );\n"
    "CREATE TABLE ZREMCDBASELIST ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCKDIRTYFLAGS INTEGER, "
    "ZISGROUP INTEGER, ZMARKEDFORDELETION INTEGER, ZACCOUNT INTEGER, ZPARENTLIST INTEGER, ZCKIDENTIFIER VARCHAR, "
    "ZNAME VARCHAR, ZBADGEEMBLEM VARCHAR, ZIDENTIFIER BLOB, ZCOLOR BLOB );\n"
    "CREATE TABLE ZREMCDREMINDER ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZALLDAY INTEGER, "
    "ZCKDIRTYFLAGS INTEGER, ZCOMPLETED INTEGER, ZFLAGGED INTEGER, ZMARKEDFORDELETION INTEGER, ZPRIORITY INTEGER, "
    "ZACCOUNT INTEGER, ZLIST INTEGER, ZPARENTREMINDER INTEGER, ZCOMPLETIONDATE TIMESTAMP, ZCREATIONDATE TIMESTAMP, "
    "ZDISPLAYDATEDATE TIMESTAMP, ZDUEDATE TIMESTAMP, ZLASTMODIFIEDDATE TIMESTAMP, ZSTARTDATE TIMESTAMP, "
    "ZCKIDENTIFIER VARCHAR, ZDACALENDARITEMUNIQUEIDENTIFIER VARCHAR, ZNOTES VARCHAR, ZTIMEZONE VARCHAR, "
    "ZTITLE VARCHAR, ZIDENTIFIER BLOB, ZNOTESDOCUMENT BLOB, ZTITLEDOCUMENT BLOB );\n"
    "CREATE INDEX ZREMCDOBJECT_ZREMINDER_INDEX ON ZREMCDOBJECT (ZREMINDER);\n"
    "CREATE INDEX ZREMCDOBJECT_ZALARM_INDEX ON ZREMCDOBJECT (ZALARM);\n"
    "CREATE INDEX ZREMCDBASELIST_ZACCOUNT_INDEX ON ZREMCDBASELIST (ZACCOUNT);\n"
    "CREATE INDEX ZREMCDBASELIST_ZPARENTLIST_INDEX ON ZREMCDBASELIST (ZPARENTLIST);\n"
    "CREATE INDEX ZREMCDREMINDER_ZACCOUNT_INDEX ON ZREMCDREMINDER (ZACCOUNT);\n"
    "CREATE INDEX ZREMCDREMINDER_ZLIST_INDEX ON ZREMCDREMINDER (ZLIST);\n"
    "CREATE INDEX ZREMCDREMINDER_ZPARENTREMINDER_INDEX ON ZREMCDREMINDER (ZPARENTREMINDER);\n"
    "CREATE INDEX Z_REMCDReminder_ckIdentifier ON ZREMCDREMINDER (ZCKIDENTIFIER COLLATE BINARY ASC);\n";

const char kBookkeepingSchema[] =
    "CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);\n"
    "CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);\n"
    "CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB);\n";

// The entities of a release in Z_ENT order (Z_ENT = position + 1); super is
// the parent's Z_ENT.
std::vector<CoreDataEntity> Entities(ReminderStoreRelease release) {
  switch (release) {
    case ReminderStoreRelease::kIos13:
      return {{"REMCDObject", 0, 0},        {"REMCDAccount", 0, 1}, {"REMCDAlarm", 0, 1},
              {"REMCDAlarmLocationTrigger", 0, 1}, {"REMCDList", 0, 1},    {"REMCDReminder", 0, 1}};
    case ReminderStoreRelease::kIos14:
      return {{"REMCDObject", 0, 0},          {"REMCDAccount", 0, 1},        {"REMCDAlarm", 0, 1},
              {"REMCDAlarmLocationTrigger", 0, 1}, {"REMCDAttachment", 0, 1}, {"REMCDFileAttachment", 0, 5},
              {"REMCDImageAttachment", 0, 6}, {"REMCDList", 0, 1},           {"REMCDReminder", 0, 1},
              {"REMCDURLAttachment", 0, 5}};
    case ReminderStoreRelease::kIos16:
      break;
  }
  return {{"REMCDBaseList", 0, 0}, {"REMCDList", 0, 1},     {"REMCDObject", 0, 0},
          {"REMCDAccount", 0, 3},  {"REMCDAlarm", 0, 3},    {"REMCDAlarmLocationTrigger", 0, 3},
          {"REMCDHashtag", 0, 3},  {"REMCDReminder", 0, 0}, {"REMCDSmartList", 0, 1}};
}

int EntityOf(const std::vector<CoreDataEntity>& entities, const char* name) {
  for (size_t i = 0; i < entities.size(); ++i)
    if (entities[i].name == name) return int(i + 1);
  return 0;
}

void SetMaxKey(std::vector<CoreDataEntity>& entities, const char* name, int64_t key) {
  for (CoreDataEntity& e : entities)
    if (e.name == name) e.maxKey = std::max(e.maxKey, key);
}

// Seconds since 2001 with a fraction, as the app stores times it takes from
// the clock.
SqlValue ClockTime(int64_t unixSeconds, size_t i) {
  return double(AppleSeconds(unixSeconds)) + double((i * 137 + 61) % 1000) / 1000.0;
}
SqlValue OptionalTime(const std::optional<int64_t>& t) { return t ? SqlValue(double(AppleSeconds(*t))) : kNull; }

// The 16 bytes of an 8-4-4-4-12 UUID text.
std::string UuidBytes(const std::string& uuid) {
  std::string bytes;
  int high = -1;
  for (char c : uuid) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(char(high << 4 | v));
      high = -1;
    }
  }
  return bytes;
}

void Insert(DbWriter& w, const char* table, const Row& row) {
  std::string names, marks;
  std::vector<SqlValue> values;
  for (const auto& column : row) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += column.first;
    marks += "?";
    values.push_back(column.second);
  }
  w.Run(std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ")", values);
}

}  // namespace

ReminderItemSpec ReminderItem(const std::string& title, const std::string& notes, const std::string& list,
                              int64_t created, int64_t modified) {
  ReminderItemSpec r;
  r.title = title;
  r.notes = notes;
  r.list = list;
  r.created = created;
  r.modified = modified;
  return r;
}

int ReminderEntity(ReminderStoreRelease release) { return EntityOf(Entities(release), "REMCDReminder"); }

std::string ReminderStorePath(const ReminderStoreSpec& spec) {
  return std::string(spec.appGroup ? kRemindersGroupFolder : kRemindersHomeFolder) + "Data-" + spec.name + ".sqlite";
}

bool BuildReminderStore(const ReminderStoreSpec& spec, CategoryFiles* out, std::string* error) {
  const bool objectTable = spec.release != ReminderStoreRelease::kIos16;
  std::vector<CoreDataEntity> entities = Entities(spec.release);
  const char* objects = "ZREMCDOBJECT";
  const char* listTable = objectTable ? objects : "ZREMCDBASELIST";
  const char* reminderTable = objectTable ? objects : "ZREMCDREMINDER";
  const char* listName = objectTable ? "ZNAME1" : "ZNAME";
  const char* titleName = objectTable ? "ZTITLE1" : "ZTITLE";
  // Keys per table: the object table numbers every entity in one sequence.
  int64_t nextObject = 1, nextList = 1, nextReminder = 1;
  auto& listKeys = objectTable ? nextObject : nextList;
  auto& reminderKeys = objectTable ? nextObject : nextReminder;

  DbWriter w;
  w.Open(spec.db);
  w.Exec(kBookkeepingSchema);
  w.Exec(objectTable ? ObjectTableSchema(spec.release == ReminderStoreRelease::kIos14) : kSplitTablesSchema);
  w.Exec("BEGIN");
  const std::string seed = "reminders " + spec.name;
  const int64_t account = nextObject++;
  const std::string accountId = UuidFromSeed(seed + " account");
  Insert(w, objects, {{"Z_PK", account}, {"Z_ENT", EntityOf(entities, "REMCDAccount")}, {"Z_OPT", 1},
                      {"ZCKDIRTYFLAGS", 0}, {"ZMARKEDFORDELETION", 0}, {"ZINACTIVE", 0}, {"ZTYPE", 2},
                      {"ZCKIDENTIFIER", accountId}, {"ZNAME", spec.accountName},
                      {"ZIDENTIFIER", SqlValue::Blob(UuidBytes(accountId))}});
  std::map<std::string, int64_t> lists;
  for (size_t i = 0; i < spec.lists.size(); ++i) {
    const int64_t key = listKeys++;
    lists[spec.lists[i]] = key;
    const std::string id = UuidFromSeed(seed + " list " + spec.lists[i]);
    Insert(w, listTable, {{"Z_PK", key}, {"Z_ENT", EntityOf(entities, "REMCDList")}, {"Z_OPT", 1},
                          {"ZCKDIRTYFLAGS", 0}, {"ZISGROUP", 0}, {"ZMARKEDFORDELETION", 0}, {"ZACCOUNT", account},
                          {"ZCKIDENTIFIER", id}, {listName, spec.lists[i]}, {"ZIDENTIFIER", SqlValue::Blob(UuidBytes(id))},
                          {"ZCOLOR", SqlValue::Blob(std::string("\x1b\xad\xf8\xff", 4))}});
  }

  struct Keys {
    int64_t reminder = 0, alarm = 0, trigger = 0;
  };
  std::vector<Keys> keys(spec.reminders.size());
  auto insert = [&](size_t i) {
    const ReminderItemSpec& r = spec.reminders[i];
    Keys& k = keys[i];
    k.reminder = reminderKeys++;
    const std::string id = UuidFromSeed(seed + " reminder " + std::to_string(i) + " " + r.title);
    auto list = lists.find(r.list);
    Row row = {{"Z_PK", k.reminder},
               {"Z_ENT", EntityOf(entities, "REMCDReminder")},
               {"Z_OPT", r.modified > r.created ? 3 : 1},
               {"ZALLDAY", 0},
               {"ZCKDIRTYFLAGS", 0},
               {"ZCOMPLETED", r.completed.has_value()},
               {"ZFLAGGED", r.flagged},
               {"ZMARKEDFORDELETION", r.markedForDeletion},
               {"ZPRIORITY", 0},
               {"ZACCOUNT", account},
               {"ZLIST", list != lists.end() ? SqlValue(list->second) : kNull},
               {"ZCOMPLETIONDATE", OptionalTime(r.completed)},
               {"ZCREATIONDATE", ClockTime(r.created, i)},
               {"ZDISPLAYDATEDATE", OptionalTime(r.due)},
               {"ZDUEDATE", OptionalTime(r.due)},
               {"ZLASTMODIFIEDDATE", ClockTime(r.modified, i + 1)},
               {"ZCKIDENTIFIER", id},
               {"ZNOTES", SqlValue::TextOrNull(r.notes)},
               {"ZTIMEZONE", r.due ? SqlValue("Europe/London") : kNull},
               {titleName, SqlValue::TextOrNull(r.title)},
               {"ZIDENTIFIER", SqlValue::Blob(UuidBytes(id))}};
    Insert(w, reminderTable, row);
    if (r.locationAlarm.empty()) return;
    k.alarm = nextObject++;
    k.trigger = nextObject++;
    Insert(w, objects, {{"Z_PK", k.alarm}, {"Z_ENT", EntityOf(entities, "REMCDAlarm")}, {"Z_OPT", 1},
                        {"ZCKDIRTYFLAGS", 0}, {"ZMARKEDFORDELETION", 0}, {"ZREMINDER", k.reminder},
                        {"ZCKIDENTIFIER", UuidFromSeed(id + " alarm")}});
    Insert(w, objects, {{"Z_PK", k.trigger}, {"Z_ENT", EntityOf(entities, "REMCDAlarmLocationTrigger")},
                        {"Z_OPT", 1}, {"ZCKDIRTYFLAGS", 0}, {"ZMARKEDFORDELETION", 0}, {"ZPROXIMITY", 1},
                        {"ZALARM", k.alarm}, {"ZLATITUDE", 51.5072}, {"ZLONGITUDE", -0.1276}, {"ZRADIUS", 100.0},
                        {"ZADDRESS", "London"}, {"ZTITLE", r.locationAlarm}});
  };
  auto writeKeys = [&] {
    const int64_t objectsMax = nextObject - 1;
    for (CoreDataEntity& e : entities) e.maxKey = 0;
    SetMaxKey(entities, "REMCDObject", objectsMax);
    if (!objectTable) {
      SetMaxKey(entities, "REMCDBaseList", nextList - 1);
      SetMaxKey(entities, "REMCDReminder", nextReminder - 1);
    }
    WriteCoreDataMetadata(w, entities, seed);
  };
  for (size_t i = 0; i < spec.reminders.size(); ++i)
    if (!spec.reminders[i].writtenAfterDeletes) insert(i);
  writeKeys();
  w.Exec("COMMIT");
  for (size_t i = 0; i < spec.reminders.size(); ++i) {
    if (!spec.reminders[i].deleted || spec.reminders[i].writtenAfterDeletes) continue;
    w.Exec("BEGIN");
    for (int64_t key : {keys[i].trigger, keys[i].alarm})
      if (key) w.Run("DELETE FROM ZREMCDOBJECT WHERE Z_PK = ?", {key});
    w.Run(std::string("DELETE FROM ") + reminderTable + " WHERE Z_PK = ?", {keys[i].reminder});
    w.Exec("COMMIT");
  }
  w.Exec("BEGIN");
  for (size_t i = 0; i < spec.reminders.size(); ++i)
    if (spec.reminders[i].writtenAfterDeletes) insert(i);
  writeKeys();
  w.Exec("COMMIT");

  std::string bytes;
  if (!w.Finish(&bytes, error)) {
    *error = ReminderStorePath(spec) + ": " + *error;
    return false;
  }
  int64_t last = 0;
  for (const ReminderItemSpec& r : spec.reminders) last = std::max(last, r.modified);
  out->database = bytes;
  out->files = {CategoryFile(spec.appGroup ? kRemindersGroupDomain : kRemindersHomeDomain, ReminderStorePath(spec),
                             bytes, last)};
  return true;
}

}  // namespace mkbackup
