#include "CallHistoryDb.h"

#include "CategoryDb.h"

namespace mkbackup {

namespace {

constexpr int64_t kCoreDataEpoch = 978307200;

// Statements of a device-made CallHistory.storedata.
const char* const kStoreSchema = R"SQL(
PRAGMA page_size=4096;
CREATE TABLE ZCALLDBPROPERTIES ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZTIMER_ALL FLOAT, ZTIMER_INCOMING FLOAT, ZTIMER_LAST FLOAT, ZTIMER_LIFETIME FLOAT, ZTIMER_OUTGOING FLOAT );
CREATE TABLE ZCALLRECORD ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZANSWERED INTEGER, ZCALL_CATEGORY INTEGER, ZCALLTYPE INTEGER, ZDISCONNECTED_CAUSE INTEGER, ZFACE_TIME_DATA INTEGER, ZFILTERED_OUT_REASON INTEGER, ZHANDLE_TYPE INTEGER, ZJUNKCONFIDENCE INTEGER, ZNUMBER_AVAILABILITY INTEGER, ZORIGINATED INTEGER, ZREAD INTEGER, ZVERIFICATIONSTATUS INTEGER, ZDATE TIMESTAMP, ZDURATION FLOAT, ZADDRESS VARCHAR, ZISO_COUNTRY_CODE VARCHAR, ZLOCATION VARCHAR, ZNAME VARCHAR, ZSERVICE_PROVIDER VARCHAR, ZUNIQUE_ID VARCHAR, ZLOCALPARTICIPANTUUID BLOB, ZOUTGOINGLOCALPARTICIPANTUUID BLOB, ZPARTICIPANTGROUPUUID BLOB , ZIMAGEURL VARCHAR, ZHASMESSAGE INTEGER, ZJUNKIDENTIFICATIONCATEGORY VARCHAR, ZCONVERSATIONID BLOB);
CREATE TABLE Z_2REMOTEPARTICIPANTHANDLES ( Z_2REMOTEPARTICIPANTCALLS INTEGER, Z_3REMOTEPARTICIPANTHANDLES INTEGER, PRIMARY KEY (Z_2REMOTEPARTICIPANTCALLS, Z_3REMOTEPARTICIPANTHANDLES) );
CREATE TABLE ZHANDLE ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZTYPE INTEGER, ZNORMALIZEDVALUE VARCHAR, ZVALUE VARCHAR );
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB);
CREATE INDEX Z_2REMOTEPARTICIPANTHANDLES_Z_3REMOTEPARTICIPANTHANDLES_INDEX ON Z_2REMOTEPARTICIPANTHANDLES (Z_3REMOTEPARTICIPANTHANDLES, Z_2REMOTEPARTICIPANTCALLS);
CREATE INDEX Z_Handle_normalizedValue ON ZHANDLE (ZNORMALIZEDVALUE COLLATE BINARY ASC);
CREATE INDEX Z_Handle_value ON ZHANDLE (ZVALUE COLLATE BINARY ASC);
CREATE INDEX Z_CallRecord_date ON ZCALLRECORD (ZDATE COLLATE BINARY ASC);
CREATE INDEX Z_CallRecord_localParticipantUUID ON ZCALLRECORD (ZLOCALPARTICIPANTUUID COLLATE BINARY ASC);
CREATE UNIQUE INDEX Z_CallRecord_UNIQUE_unique_id ON ZCALLRECORD (ZUNIQUE_ID COLLATE BINARY ASC);
INSERT INTO Z_PRIMARYKEY VALUES (1, 'CallDBProperties', 0, 1), (2, 'CallRecord', 0, 0), (3, 'Handle', 0, 0);
INSERT INTO ZCALLDBPROPERTIES VALUES (1, 1, 1, 0, 0, 0, 0, 0);
)SQL";

// Statements of the older call_history.db.
const char* const kOldSchema = R"SQL(
PRAGMA page_size=4096;
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE call (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, address TEXT, date INTEGER, duration INTEGER, flags INTEGER, id INTEGER, name TEXT, country_code TEXT, network_code TEXT, read INTEGER, assisted INTEGER, face_time_data BLOB, originalAddress TEXT);
CREATE INDEX date_index on call(date);
INSERT INTO _SqliteDatabaseProperties VALUES ('_ClientVersion', '9'), ('_UniqueIdentifier', 'B3C7A7A1-55C5-4A53-8E36-4B2B0B4AA7E1');
)SQL";

SqlValue Duration(const CallEntry& call) {
  return call.integerDuration ? SqlValue::Int(int64_t(call.duration)) : SqlValue::Real(call.duration);
}

SqlValue TextOrNull(const std::string& text) { return text.empty() ? SqlValue::Null() : SqlValue::Text(text); }

}  // namespace

FileEntry CallHistoryStoreFile(const std::vector<CallEntry>& calls, std::string* error) {
  FileEntry entry;
  entry.domain = "HomeDomain";
  entry.relativePath = "Library/CallHistoryDB/CallHistory.storedata";
  CategoryDb db;
  db.Exec(kStoreSchema);
  std::vector<int64_t> deleted;
  int64_t pk = 0;
  for (const CallEntry& call : calls) {
    ++pk;
    db.Run("INSERT INTO ZCALLRECORD (Z_PK, Z_ENT, Z_OPT, ZANSWERED, ZCALL_CATEGORY, ZCALLTYPE, ZDISCONNECTED_CAUSE, "
           "ZFACE_TIME_DATA, ZFILTERED_OUT_REASON, ZHANDLE_TYPE, ZJUNKCONFIDENCE, ZNUMBER_AVAILABILITY, ZORIGINATED, "
           "ZREAD, ZVERIFICATIONSTATUS, ZDATE, ZDURATION, ZADDRESS, ZISO_COUNTRY_CODE, ZLOCATION, ZNAME, "
           "ZSERVICE_PROVIDER, ZUNIQUE_ID, ZHASMESSAGE) VALUES (?, 2, 1, ?, 1, ?, NULL, 6, 0, 2, 0, 0, ?, 1, 0, ?, ?, "
           "?, 'us', ?, ?, 'com.apple.Telephony', ?, 0)",
           {SqlValue::Int(pk), SqlValue::Int(call.duration > 0 ? 1 : 0), SqlValue::Int(call.callType),
            SqlValue::Int(call.callType & 1 ? 0 : 1), SqlValue::Real(double(call.date - kCoreDataEpoch)),
            Duration(call), TextOrNull(call.address), SqlValue::Text(call.location), TextOrNull(call.name),
            SqlValue::Text(GuidFromSeed(uint64_t(call.date) * 31 + uint64_t(pk)))});
    if (call.deleted) deleted.push_back(pk);
  }
  db.Run("UPDATE Z_PRIMARYKEY SET Z_MAX = ? WHERE Z_ENT = 2", {SqlValue::Int(pk)});
  for (int64_t id : deleted) db.Run("DELETE FROM ZCALLRECORD WHERE Z_PK = ?", {SqlValue::Int(id)});
  entry.content = db.Finish(error);
  return entry;
}

FileEntry CallHistoryDbFile(const std::vector<CallEntry>& calls, std::string* error) {
  FileEntry entry;
  entry.domain = "WirelessDomain";
  entry.relativePath = "Library/CallHistory/call_history.db";
  CategoryDb db;
  db.Exec(kOldSchema);
  std::vector<int64_t> deleted;
  for (const CallEntry& call : calls) {
    db.Run("INSERT INTO call (address, date, duration, flags, id, name, country_code, network_code, read, assisted, "
           "face_time_data, originalAddress) VALUES (?, ?, ?, ?, -1, '', '310', '410', 1, 0, NULL, ?)",
           {TextOrNull(call.address), SqlValue::Int(call.date),
            call.integerDuration ? SqlValue::Int(int64_t(call.duration)) : Duration(call), SqlValue::Int(call.callType),
            SqlValue::Text(call.location)});
    if (call.deleted) deleted.push_back(db.LastRowId());
  }
  for (int64_t id : deleted) db.Run("DELETE FROM call WHERE ROWID = ?", {SqlValue::Int(id)});
  entry.content = db.Finish(error);
  return entry;
}

}  // namespace mkbackup
