#include "DeviceStores.h"

#include <algorithm>
#include <map>

#include "PlistWriter.h"

namespace mkbackup {

namespace {

// The account store of iOS 11 and later (Core Data).
const char kAccountsSchema[] = R"SQL(
CREATE TABLE ZACCOUNT ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZACTIVE INTEGER, ZAUTHENTICATED INTEGER, ZSUPPORTSAUTHENTICATION INTEGER, ZVISIBLE INTEGER, ZWARMINGUP INTEGER, ZACCOUNTTYPE INTEGER, ZPARENTACCOUNT INTEGER, ZDATE TIMESTAMP, ZLASTCREDENTIALRENEWALREJECTIONDATE TIMESTAMP, ZACCOUNTDESCRIPTION VARCHAR, ZAUTHENTICATIONTYPE VARCHAR, ZCREDENTIALTYPE VARCHAR, ZIDENTIFIER VARCHAR, ZMODIFICATIONID VARCHAR, ZOWNINGBUNDLEID VARCHAR, ZUSERNAME VARCHAR, ZDATACLASSPROPERTIES BLOB );
CREATE TABLE ZACCOUNTTYPE ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZENCRYPTACCOUNTPROPERTIES INTEGER, ZOBSOLETE INTEGER, ZSUPPORTSAUTHENTICATION INTEGER, ZSUPPORTSMULTIPLEACCOUNTS INTEGER, ZVISIBILITY INTEGER, ZACCOUNTTYPEDESCRIPTION VARCHAR, ZCREDENTIALPROTECTIONPOLICY VARCHAR, ZCREDENTIALTYPE VARCHAR, ZIDENTIFIER VARCHAR, ZOWNINGBUNDLEID VARCHAR );
CREATE INDEX ZACCOUNT_ZACCOUNTTYPE_INDEX ON ZACCOUNT (ZACCOUNTTYPE);
CREATE INDEX ZACCOUNT_ZPARENTACCOUNT_INDEX ON ZACCOUNT (ZPARENTACCOUNT);
CREATE INDEX ZACCOUNT_ZIDENTIFIER_INDEX ON ZACCOUNT (ZIDENTIFIER);
CREATE INDEX ZACCOUNTTYPE_ZIDENTIFIER_INDEX ON ZACCOUNTTYPE (ZIDENTIFIER);
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB);
)SQL";

// The permission store of iOS 14 and later.
const char kTccSchema[] = R"SQL(
CREATE TABLE admin (key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);
CREATE TABLE policies (id INTEGER NOT NULL PRIMARY KEY, bundle_id TEXT NOT NULL, uuid TEXT NOT NULL, display TEXT NOT NULL, UNIQUE (bundle_id, uuid));
CREATE TABLE active_policy (client TEXT NOT NULL, client_type INTEGER NOT NULL, policy_id INTEGER NOT NULL, PRIMARY KEY (client, client_type), FOREIGN KEY (policy_id) REFERENCES policies(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE access (service TEXT NOT NULL, client TEXT NOT NULL, client_type INTEGER NOT NULL, auth_value INTEGER NOT NULL, auth_reason INTEGER NOT NULL, auth_version INTEGER NOT NULL, csreq BLOB, policy_id INTEGER, indirect_object_identifier_type INTEGER, indirect_object_identifier TEXT NOT NULL DEFAULT 'UNUSED', indirect_object_code_identity BLOB, flags INTEGER, last_modified INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)), PRIMARY KEY (service, client, client_type, indirect_object_identifier), FOREIGN KEY (policy_id) REFERENCES policies(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE access_overrides (service TEXT NOT NULL PRIMARY KEY);
CREATE TABLE expired (service TEXT NOT NULL, client TEXT NOT NULL, client_type INTEGER NOT NULL, csreq BLOB, last_modified INTEGER NOT NULL, expired_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)), PRIMARY KEY (service, client, client_type));
CREATE INDEX active_policy_id ON active_policy(policy_id);
)SQL";

// The same store before iOS 14: an allowed flag and a prompt count.
const char kLegacyTccSchema[] = R"SQL(
CREATE TABLE admin (key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);
CREATE TABLE policies (id INTEGER NOT NULL PRIMARY KEY, bundle_id TEXT NOT NULL, uuid TEXT NOT NULL, display TEXT NOT NULL, UNIQUE (bundle_id, uuid));
CREATE TABLE access (service TEXT NOT NULL, client TEXT NOT NULL, client_type INTEGER NOT NULL, allowed INTEGER NOT NULL, prompt_count INTEGER NOT NULL, csreq BLOB, policy_id INTEGER, indirect_object_identifier_type INTEGER, indirect_object_identifier TEXT, indirect_object_code_identity BLOB, flags INTEGER, last_modified INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)), PRIMARY KEY (service, client, client_type, indirect_object_identifier), FOREIGN KEY (policy_id) REFERENCES policies(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE access_overrides (service TEXT NOT NULL PRIMARY KEY);
)SQL";

const char kDataUsageSchema[] = R"SQL(
CREATE TABLE ZPROCESS ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZFIRSTTIMESTAMP TIMESTAMP, ZTIMESTAMP TIMESTAMP, ZPROCNAME VARCHAR, ZBUNDLENAME VARCHAR );
CREATE TABLE ZLIVEUSAGE ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZKIND INTEGER, ZMETADATA INTEGER, ZTAG INTEGER, ZHASPROCESS INTEGER, ZBILLCELLIN FLOAT, ZBILLCELLOUT FLOAT, ZTIMESTAMP TIMESTAMP, ZWIFIIN FLOAT, ZWIFIOUT FLOAT, ZWIREDIN FLOAT, ZWIREDOUT FLOAT, ZWWANIN FLOAT, ZWWANOUT FLOAT );
CREATE INDEX ZLIVEUSAGE_ZHASPROCESS_INDEX ON ZLIVEUSAGE (ZHASPROCESS);
CREATE INDEX ZPROCESS_ZPROCNAME_INDEX ON ZPROCESS (ZPROCNAME);
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB);
)SQL";

const char kInteractionsSchema[] = R"SQL(
CREATE TABLE ZATTACHMENT ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZSIZEINBYTES INTEGER, ZCREATIONDATE TIMESTAMP, ZCONTENTTEXT VARCHAR, ZCONTENTURL VARCHAR, ZIDENTIFIER VARCHAR, ZPERSONINCONTEXT VARCHAR, ZTYPE VARCHAR, ZUTI VARCHAR );
CREATE TABLE ZCONTACTS ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZINCOMINGRECIPIENTCOUNT INTEGER, ZINCOMINGSENDERCOUNT INTEGER, ZOUTGOINGRECIPIENTCOUNT INTEGER, ZTYPE INTEGER, ZCREATIONDATE TIMESTAMP, ZFIRSTINCOMINGRECIPIENTDATE TIMESTAMP, ZFIRSTINCOMINGSENDERDATE TIMESTAMP, ZFIRSTOUTGOINGRECIPIENTDATE TIMESTAMP, ZLASTINCOMINGRECIPIENTDATE TIMESTAMP, ZLASTINCOMINGSENDERDATE TIMESTAMP, ZLASTOUTGOINGRECIPIENTDATE TIMESTAMP, ZCUSTOMIDENTIFIER VARCHAR, ZDISPLAYNAME VARCHAR, ZIDENTIFIER VARCHAR, ZPERSONID VARCHAR, ZPERSONIDTYPE INTEGER );
CREATE TABLE ZINTERACTIONS ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZDIRECTION INTEGER, ZISRESPONSE INTEGER, ZMECHANISM INTEGER, ZRECIPIENTCOUNT INTEGER, ZSENDER INTEGER, ZCREATIONDATE TIMESTAMP, ZENDDATE TIMESTAMP, ZSTARTDATE TIMESTAMP, ZUPDATEDATE TIMESTAMP, ZACCOUNT VARCHAR, ZBUNDLEID VARCHAR, ZDERIVEDINTENTIDENTIFIER VARCHAR, ZDOMAINIDENTIFIER VARCHAR, ZGROUPNAME VARCHAR, ZTARGETBUNDLEID VARCHAR, ZUUID VARCHAR, ZCONTENTURL VARCHAR, ZLOCATIONUUID VARCHAR );
CREATE TABLE Z_1INTERACTIONS ( Z_1ATTACHMENTS INTEGER, Z_3INTERACTIONS INTEGER, PRIMARY KEY (Z_1ATTACHMENTS, Z_3INTERACTIONS) );
CREATE TABLE Z_2INTERACTIONRECIPIENT ( Z_2RECIPIENTS INTEGER, Z_3INTERACTIONRECIPIENT INTEGER, PRIMARY KEY (Z_2RECIPIENTS, Z_3INTERACTIONRECIPIENT) );
CREATE INDEX ZINTERACTIONS_ZSENDER_INDEX ON ZINTERACTIONS (ZSENDER);
CREATE INDEX ZINTERACTIONS_ZBUNDLEID_INDEX ON ZINTERACTIONS (ZBUNDLEID);
CREATE INDEX ZCONTACTS_ZIDENTIFIER_INDEX ON ZCONTACTS (ZIDENTIFIER);
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB);
)SQL";

const char kVoicemailSchema[] = R"SQL(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE voicemail (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, remote_uid INTEGER, date INTEGER, token TEXT, sender TEXT, callback_num TEXT, duration INTEGER, expiration INTEGER, trashed_date INTEGER, flags INTEGER);
CREATE INDEX date_index on voicemail(date);
CREATE INDEX remote_uid_index on voicemail(remote_uid);
)SQL";

bool FinishStore(DbWriter& w, const char* domain, const char* path, BackupSpec* spec, std::string* error,
                 int64_t modified) {
  std::string bytes;
  if (!w.Finish(&bytes, error)) return false;
  spec->files.push_back(CategoryFile(domain, path, bytes, modified));
  return true;
}

bool AddAccounts(const std::vector<AccountEntry>& accounts, BackupSpec* spec, std::string* error) {
  DbWriter w;
  w.Open(CoreDataOptions());
  w.Exec(kAccountsSchema);
  w.Exec("BEGIN");
  std::map<std::string, int64_t> types;
  int64_t pk = 0, last = 0;
  std::vector<int64_t> deleted;
  for (size_t i = 0; i < accounts.size(); ++i) {
    const AccountEntry& a = accounts[i];
    auto type = types.find(a.typeId);
    if (type == types.end()) {
      const int64_t typePk = int64_t(types.size() + 1);
      w.Run("INSERT INTO ZACCOUNTTYPE (Z_PK, Z_ENT, Z_OPT, ZENCRYPTACCOUNTPROPERTIES, ZOBSOLETE, "
            "ZSUPPORTSAUTHENTICATION, ZSUPPORTSMULTIPLEACCOUNTS, ZVISIBILITY, ZACCOUNTTYPEDESCRIPTION, "
            "ZCREDENTIALTYPE, ZIDENTIFIER) VALUES (?, 2, 1, 0, 0, 1, 1, 0, ?, 'password', ?)",
            {typePk, a.typeDescription, a.typeId});
      type = types.emplace(a.typeId, typePk).first;
    }
    w.Run("INSERT INTO ZACCOUNT (Z_PK, Z_ENT, Z_OPT, ZACTIVE, ZAUTHENTICATED, ZSUPPORTSAUTHENTICATION, ZVISIBLE, "
          "ZWARMINGUP, ZACCOUNTTYPE, ZDATE, ZACCOUNTDESCRIPTION, ZAUTHENTICATIONTYPE, ZCREDENTIALTYPE, ZIDENTIFIER, "
          "ZMODIFICATIONID, ZOWNINGBUNDLEID, ZUSERNAME) VALUES (?, 1, 3, 1, 1, 1, 1, 0, ?, ?, ?, NULL, 'password', ?, ?, "
          "?, ?)",
          {++pk, type->second, double(AppleSeconds(a.created)) + 0.25, SqlValue::TextOrNull(a.description),
           UuidFromSeed("account " + std::to_string(i) + a.username), UuidFromSeed("modification " + std::to_string(i)),
           SqlValue::TextOrNull(a.owningBundle), SqlValue::TextOrNull(a.username)});
    if (a.deleted) deleted.push_back(pk);
    last = std::max(last, a.created);
  }
  WriteCoreDataMetadata(w, {{"Account", pk}, {"AccountType", int64_t(types.size())}}, "accounts");
  w.Exec("COMMIT");
  for (int64_t key : deleted) w.Run("DELETE FROM ZACCOUNT WHERE Z_PK = ?", {key});
  return FinishStore(w, "HomeDomain", "Library/Accounts/Accounts3.sqlite", spec, error, last);
}

bool AddPermissions(const std::vector<PermissionEntry>& permissions, bool legacy, BackupSpec* spec,
                    std::string* error) {
  DbWriter w;
  DbOptions options;
  w.Open(options);
  w.Exec(legacy ? kLegacyTccSchema : kTccSchema);
  w.Run("INSERT INTO admin (key, value) VALUES ('version', ?)", {legacy ? 15 : 19});
  int64_t last = 0;
  std::vector<int64_t> deleted;
  for (const PermissionEntry& p : permissions) {
    int64_t rowid = 0;
    if (legacy) {
      w.Run("INSERT INTO access (service, client, client_type, allowed, prompt_count, csreq, policy_id, "
            "indirect_object_identifier_type, indirect_object_identifier, flags, last_modified) "
            "VALUES (?, ?, 0, ?, 1, NULL, NULL, NULL, 'UNUSED', 0, ?)",
            {p.service, p.client, p.authValue, p.lastModified}, &rowid);
    } else {
      w.Run("INSERT INTO access (service, client, client_type, auth_value, auth_reason, auth_version, csreq, "
            "policy_id, indirect_object_identifier_type, indirect_object_identifier, flags, last_modified) "
            "VALUES (?, ?, 0, ?, 2, 1, NULL, NULL, 0, 'UNUSED', 0, ?)",
            {p.service, p.client, p.authValue, p.lastModified}, &rowid);
    }
    if (p.deleted) deleted.push_back(rowid);
    last = std::max(last, p.lastModified);
  }
  for (int64_t rowid : deleted) w.Run("DELETE FROM access WHERE rowid = ?", {rowid});
  return FinishStore(w, "HomeDomain", "Library/TCC/TCC.db", spec, error, last);
}

bool AddDataUsage(const std::vector<DataUsageEntry>& usage, BackupSpec* spec, std::string* error) {
  DbWriter w;
  w.Open(CoreDataOptions());
  w.Exec(kDataUsageSchema);
  w.Exec("BEGIN");
  std::map<std::string, int64_t> processes;
  int64_t usagePk = 0, last = 0;
  std::vector<int64_t> deleted;
  for (const DataUsageEntry& u : usage) {
    auto process = processes.find(u.process + "/" + u.bundle);
    if (process == processes.end()) {
      const int64_t pk = int64_t(processes.size() + 1);
      w.Run("INSERT INTO ZPROCESS (Z_PK, Z_ENT, Z_OPT, ZFIRSTTIMESTAMP, ZTIMESTAMP, ZPROCNAME, ZBUNDLENAME) "
            "VALUES (?, 2, 1, ?, ?, ?, ?)",
            {pk, double(AppleSeconds(u.firstUse)), double(AppleSeconds(u.lastUse)), u.process,
             SqlValue::TextOrNull(u.bundle)});
      process = processes.emplace(u.process + "/" + u.bundle, pk).first;
    }
    w.Run("INSERT INTO ZLIVEUSAGE (Z_PK, Z_ENT, Z_OPT, ZKIND, ZMETADATA, ZTAG, ZHASPROCESS, ZBILLCELLIN, ZBILLCELLOUT, "
          "ZTIMESTAMP, ZWIFIIN, ZWIFIOUT, ZWIREDIN, ZWIREDOUT, ZWWANIN, ZWWANOUT) "
          "VALUES (?, 1, 1, 0, 0, 0, ?, 0.0, 0.0, ?, ?, ?, 0.0, 0.0, ?, ?)",
          {++usagePk, process->second, double(AppleSeconds(u.lastUse)), double(u.wifiIn), double(u.wifiOut),
           double(u.cellIn), double(u.cellOut)});
    if (u.deleted) deleted.push_back(usagePk);
    last = std::max(last, u.lastUse);
  }
  WriteCoreDataMetadata(w, {{"LiveUsage", usagePk}, {"Process", int64_t(processes.size())}}, "data usage");
  w.Exec("COMMIT");
  for (int64_t key : deleted) w.Run("DELETE FROM ZLIVEUSAGE WHERE Z_PK = ?", {key});
  return FinishStore(w, "WirelessDomain", "Library/Databases/DataUsage.sqlite", spec, error, last);
}

bool AddInteractions(const std::vector<InteractionEntry>& interactions, BackupSpec* spec, std::string* error) {
  DbWriter w;
  w.Open(CoreDataOptions());
  w.Exec(kInteractionsSchema);
  w.Exec("BEGIN");
  std::map<std::string, int64_t> contacts;
  auto contact = [&](const InteractionContact& c, int64_t when) {
    auto found = contacts.find(c.identifier + "/" + c.name);
    if (found != contacts.end()) return found->second;
    const int64_t pk = int64_t(contacts.size() + 1);
    w.Run("INSERT INTO ZCONTACTS (Z_PK, Z_ENT, Z_OPT, ZINCOMINGRECIPIENTCOUNT, ZINCOMINGSENDERCOUNT, "
          "ZOUTGOINGRECIPIENTCOUNT, ZTYPE, ZCREATIONDATE, ZDISPLAYNAME, ZIDENTIFIER, ZPERSONID, ZPERSONIDTYPE) "
          "VALUES (?, 2, 1, 0, 0, 0, 1, ?, ?, ?, ?, 3)",
          {pk, double(AppleSeconds(when)), SqlValue::TextOrNull(c.name), c.identifier,
           UuidFromSeed("person " + c.identifier) + ":ABPerson"});
    contacts.emplace(c.identifier + "/" + c.name, pk);
    return pk;
  };
  int64_t pk = 0, last = 0;
  std::vector<int64_t> deleted;
  for (size_t i = 0; i < interactions.size(); ++i) {
    const InteractionEntry& in = interactions[i];
    const int64_t sender = contact(in.sender, in.start);
    std::vector<int64_t> recipients;
    for (const InteractionContact& r : in.recipients) recipients.push_back(contact(r, in.start));
    w.Run("INSERT INTO ZINTERACTIONS (Z_PK, Z_ENT, Z_OPT, ZDIRECTION, ZISRESPONSE, ZMECHANISM, ZRECIPIENTCOUNT, "
          "ZSENDER, ZCREATIONDATE, ZENDDATE, ZSTARTDATE, ZUPDATEDATE, ZACCOUNT, ZBUNDLEID, ZDOMAINIDENTIFIER, "
          "ZUUID) VALUES (?, 3, 1, ?, 0, 4, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {++pk, in.direction, int64_t(recipients.size()), sender, double(AppleSeconds(in.start)),
           double(AppleSeconds(in.end)), double(AppleSeconds(in.start)), double(AppleSeconds(in.end)),
           SqlValue::TextOrNull(in.account), in.bundle, UuidFromSeed("domain " + std::to_string(i)),
           UuidFromSeed("interaction " + std::to_string(i))});
    for (int64_t r : recipients)
      w.Run("INSERT INTO Z_2INTERACTIONRECIPIENT (Z_2RECIPIENTS, Z_3INTERACTIONRECIPIENT) VALUES (?, ?)", {r, pk});
    if (in.deleted) deleted.push_back(pk);
    last = std::max(last, in.end);
  }
  WriteCoreDataMetadata(w, {{"Attachment", 0}, {"Contacts", int64_t(contacts.size())}, {"Interactions", pk}},
                        "interactions");
  w.Exec("COMMIT");
  for (int64_t key : deleted) {
    w.Run("DELETE FROM Z_2INTERACTIONRECIPIENT WHERE Z_3INTERACTIONRECIPIENT = ?", {key});
    w.Run("DELETE FROM ZINTERACTIONS WHERE Z_PK = ?", {key});
  }
  return FinishStore(w, "HomeDomain", "Library/CoreDuet/People/interactionC.db", spec, error, last);
}

bool AddVoicemails(const std::vector<VoicemailEntry>& voicemails, BackupSpec* spec, std::string* error) {
  DbWriter w;
  DbOptions options;
  w.Open(options);
  w.Exec(kVoicemailSchema);
  w.Run("INSERT INTO _SqliteDatabaseProperties (key, value) VALUES ('__CPRecordSequenceNumber', ?)",
        {std::to_string(voicemails.size())});
  int64_t last = 0;
  std::vector<int64_t> deleted;
  for (size_t i = 0; i < voicemails.size(); ++i) {
    const VoicemailEntry& v = voicemails[i];
    int64_t rowid = 0;
    w.Run("INSERT INTO voicemail (remote_uid, date, token, sender, callback_num, duration, expiration, trashed_date, "
          "flags) VALUES (?, ?, 'Complete', ?, ?, ?, ?, ?, ?)",
          {int64_t(100 + i), v.date, v.sender, SqlValue::TextOrNull(v.callbackNumber), v.duration, v.expiration,
           v.trashed ? AppleSeconds(v.trashed) : int64_t(0), v.flags},
          &rowid);
    // The phone removes a deleted message's recording with its row.
    if (v.withRecording && !v.deleted) {
      spec->files.push_back(CategoryFile("HomeDomain", "Library/Voicemail/" + std::to_string(rowid) + ".amr",
                                         MakeAmr(v.duration, uint32_t(rowid)), v.date));
    }
    if (v.deleted) deleted.push_back(rowid);
    last = std::max(last, v.date);
  }
  for (int64_t rowid : deleted) w.Run("DELETE FROM voicemail WHERE ROWID = ?", {rowid});
  return FinishStore(w, "HomeDomain", "Library/Voicemail/voicemail.db", spec, error, last);
}

void SetDate(plist_t dict, const char* key, int64_t unixSeconds) {
  if (unixSeconds) plist_dict_set_item(dict, key, NewPlistDate(unixSeconds));
}

void AddWiFi(const std::vector<WiFiEntry>& networks, bool legacy, BackupSpec* spec) {
  PlistPtr root(plist_new_dict());
  int64_t last = 0;
  if (legacy) {
    plist_t list = plist_new_array();
    for (const WiFiEntry& n : networks) {
      plist_t entry = plist_new_dict();
      plist_dict_set_item(entry, "SSID_STR", plist_new_string(n.ssid.c_str()));
      plist_dict_set_item(entry, "SSID", plist_new_data(n.ssid.data(), n.ssid.size()));
      if (!n.bssids.empty()) plist_dict_set_item(entry, "BSSID", plist_new_string(n.bssids[0].c_str()));
      plist_dict_set_item(entry, "SecurityMode", plist_new_string(n.securityMode.c_str()));
      SetDate(entry, "addedAt", n.added);
      SetDate(entry, "lastJoined", n.joinedByUser);
      SetDate(entry, "lastAutoJoined", n.joinedBySystem);
      plist_dict_set_item(entry, "enabled", plist_new_bool(1));
      plist_array_append_item(list, entry);
      last = std::max({last, n.joinedByUser, n.joinedBySystem});
    }
    plist_dict_set_item(root.get(), "List of known networks", list);
    plist_dict_set_item(root.get(), "Version", plist_new_uint(14));
  } else {
    for (const WiFiEntry& n : networks) {
      plist_t entry = plist_new_dict();
      plist_dict_set_item(entry, "SSID", plist_new_data(n.ssid.data(), n.ssid.size()));
      plist_dict_set_item(entry, "SupportedSecurityTypes", plist_new_uint(uint64_t(n.supportedSecurityTypes)));
      SetDate(entry, "AddedAt", n.added);
      SetDate(entry, "UpdatedAt", std::max(n.joinedByUser, n.joinedBySystem));
      SetDate(entry, "JoinedByUserAt", n.joinedByUser);
      SetDate(entry, "JoinedBySystemAt", n.joinedBySystem);
      plist_t bss = plist_new_array();
      for (const std::string& bssid : n.bssids) {
        plist_t b = plist_new_dict();
        plist_dict_set_item(b, "BSSID", plist_new_string(bssid.c_str()));
        SetDate(b, "LastAssociatedAt", std::max(n.joinedByUser, n.joinedBySystem));
        plist_array_append_item(bss, b);
      }
      plist_dict_set_item(entry, "BSSList", bss);
      plist_t os = plist_new_dict();
      plist_dict_set_item(os, "AddReason", plist_new_string("Manually Added"));
      plist_dict_set_item(entry, "__OSSpecific__", os);
      plist_dict_set_item(root.get(), ("wifi.network.ssid." + n.ssid).c_str(), entry);
      last = std::max({last, n.joinedByUser, n.joinedBySystem});
    }
  }
  spec->files.push_back(CategoryFile("SystemPreferencesDomain",
                                     legacy ? "SystemConfiguration/com.apple.wifi.plist"
                                            : "SystemConfiguration/com.apple.wifi.known-networks.plist",
                                     SerializePlist(root.get(), false), last));
}

// Store metadata of an app, as the desktop app keeps it for every app it
// backs up.
std::string StoreMetadata(const AppEntry& app) {
  PlistPtr root(plist_new_dict());
  plist_dict_set_item(root.get(), "itemName", plist_new_string(app.name.c_str()));
  plist_dict_set_item(root.get(), "bundleShortVersionString", plist_new_string(app.version.c_str()));
  plist_dict_set_item(root.get(), "bundleVersion", plist_new_string(app.version.c_str()));
  plist_dict_set_item(root.get(), "softwareVersionBundleId", plist_new_string(app.bundleId.c_str()));
  plist_dict_set_item(root.get(), "artistName", plist_new_string(app.seller.c_str()));
  plist_dict_set_item(root.get(), "sellerName", plist_new_string(app.seller.c_str()));
  plist_dict_set_item(root.get(), "genre", plist_new_string(app.genre.c_str()));
  plist_t download = plist_new_dict();
  SetDate(download, "purchaseDate", app.purchased);
  plist_dict_set_item(root.get(), "com.apple.iTunesStore.downloadInfo", download);
  SetDate(root.get(), "purchaseDate", app.purchased);
  return SerializePlist(root.get(), false);
}

void AddApps(const std::vector<AppEntry>& apps, BackupSpec* spec) {
  for (const AppEntry& app : apps) {
    std::vector<std::string>& listed = spec->device.installedApps;
    if (app.listedInstalled && std::find(listed.begin(), listed.end(), app.bundleId) == listed.end())
      listed.push_back(app.bundleId);
    spec->infoPlist.Set("Applications/" + app.bundleId + "/iTunesMetadata", PlistValue::Data(StoreMetadata(app)));
    for (const FileEntry& f : app.files) spec->files.push_back(f);
  }
}

}  // namespace

std::string MakeAmr(int seconds, uint32_t seed) {
  // Frame header of mode 7 (12.2 kbit/s), quality bit set: 31 bytes follow.
  constexpr unsigned char kFrameHeader = 0x3C;
  constexpr int kFrameBytes = 31;
  constexpr int kFramesPerSecond = 50;
  std::string bytes = "#!AMR\n";
  uint32_t state = seed * 2654435761u + 1;
  for (int frame = 0; frame < seconds * kFramesPerSecond; ++frame) {
    bytes += char(kFrameHeader);
    for (int i = 0; i < kFrameBytes; ++i) {
      state = state * 1103515245u + 12345u;
      bytes += char(state >> 24);
    }
  }
  return bytes;
}

bool AddDeviceStores(const DeviceStoresSpec& s, BackupSpec* spec, std::string* error) {
  if (!s.accounts.empty() && !AddAccounts(s.accounts, spec, error)) return false;
  if (!s.permissions.empty() && !AddPermissions(s.permissions, s.legacyPermissions, spec, error)) return false;
  if (!s.usage.empty() && !AddDataUsage(s.usage, spec, error)) return false;
  if (!s.interactions.empty() && !AddInteractions(s.interactions, spec, error)) return false;
  if (!s.voicemails.empty() && !AddVoicemails(s.voicemails, spec, error)) return false;
  if (!s.networks.empty()) AddWiFi(s.networks, s.legacyWiFi, spec);
  AddApps(s.apps, spec);
  return true;
}

DeviceStoresSpec SampleDeviceStores() {
  constexpr int64_t kDay = 86400;
  constexpr int64_t kJan = 1609459200;  // 2021-01-01T00:00:00Z
  DeviceStoresSpec s;
  s.accounts = {
      {"com.apple.account.AppleAccount", "iCloud", "anna.becker@example.org", "iCloud", kJan - 200 * kDay,
       "com.apple.Preferences"},
      {"com.apple.account.IMAP", "IMAP", "anna@mail.example.net", "Work mail", kJan - 40 * kDay,
       "com.apple.mobilemail"},
      {"com.apple.account.Google", "Gmail", "anna.becker.example@gmail.com", "Gmail", kJan - 20 * kDay,
       "com.apple.mobilemail"},
      {"com.apple.account.IMAP", "IMAP", "old.address@mail.example.net", "Old mail", kJan - 300 * kDay,
       "com.apple.mobilemail", true},
  };
  s.permissions = {
      {"kTCCServiceCamera", "net.whatsapp.WhatsApp", 2, kJan - 100 * kDay},
      {"kTCCServiceMicrophone", "net.whatsapp.WhatsApp", 2, kJan - 100 * kDay},
      {"kTCCServiceAddressBook", "net.whatsapp.WhatsApp", 2, kJan - 99 * kDay},
      {"kTCCServicePhotos", "com.example.weather", 0, kJan - 60 * kDay},
      {"kTCCServicePhotos", "net.whatsapp.WhatsApp", 3, kJan - 10 * kDay},
      {"kTCCServiceCamera", "com.example.scanner", 2, kJan - 50 * kDay, true},
  };
  s.usage = {
      {"WhatsApp", "net.whatsapp.WhatsApp", kJan - 100 * kDay, kJan + 20 * kDay, 52428800, 10485760, 7340032, 1048576},
      {"Weather", "com.example.weather", kJan - 60 * kDay, kJan + 25 * kDay, 2097152, 131072, 524288, 65536},
      {"mDNSResponder", "", kJan - 300 * kDay, kJan + 30 * kDay, 409600, 204800, 0, 0},
      {"Scanner", "com.example.scanner", kJan - 50 * kDay, kJan - 45 * kDay, 1048576, 8192, 0, 0, true},
  };
  const InteractionContact me{"Anna Becker", "+447700900123"};
  const InteractionContact lena{"Lena Fischer", "+447700900456"};
  const InteractionContact tom{"Tom Wright", "tom.wright@example.com"};
  s.interactions = {
      {"com.apple.MobileSMS", 1, kJan + 20 * kDay + 3600, kJan + 20 * kDay + 3600, me, {lena}, "", false},
      {"com.apple.MobileSMS", 0, kJan + 21 * kDay + 7200, kJan + 21 * kDay + 7200, lena, {me}, "", false},
      {"net.whatsapp.WhatsApp", 1, kJan + 22 * kDay, kJan + 22 * kDay + 60, me, {tom}, "", false},
      {"com.apple.mobilephone", 1, kJan + 23 * kDay, kJan + 23 * kDay + 300, me, {lena}, "", false},
      {"com.apple.mobilemail", 1, kJan + 15 * kDay, kJan + 15 * kDay, me, {tom}, "anna@mail.example.net", true},
  };
  s.voicemails = {
      {"+447700900456", "+447700900456", kJan + 24 * kDay, 3, kJan + 54 * kDay, 0, 3},
      {"+447700900789", "", kJan + 26 * kDay, 2, kJan + 56 * kDay, kJan + 27 * kDay, 3},
      {"+447700900321", "+447700900321", kJan + 18 * kDay, 2, kJan + 48 * kDay, 0, 3, true},
  };
  s.networks = {
      {"HomeNet-5G", {"a4:2b:b0:11:22:33", "a4:2b:b0:11:22:34"}, "WPA2 Personal", 4, kJan - 300 * kDay,
       kJan - 300 * kDay, kJan + 30 * kDay},
      {"Lighthouse Cafe", {"f0:9f:c2:44:55:66"}, "None", 0, kJan + 5 * kDay, kJan + 5 * kDay, kJan + 12 * kDay},
      {"Office-Guest", {"00:1d:7e:77:88:99"}, "WPA2 Enterprise", 6, kJan - 40 * kDay, kJan - 40 * kDay,
       kJan + 28 * kDay},
  };
  AppEntry weather{"com.example.weather", "Weather Now", "3.2.1", "Example Apps Ltd", "Weather", kJan - 60 * kDay,
                   true, {}};
  AppEntry whatsapp{"net.whatsapp.WhatsApp", "WhatsApp Messenger", "2.21.20", "WhatsApp Inc.", "Social Networking",
                    kJan - 100 * kDay, true, {}};
  AppEntry scanner{"com.example.scanner", "Doc Scanner", "1.0", "Example Apps Ltd", "Business", kJan - 50 * kDay,
                   true, {}};
  scanner.files.push_back(CategoryFile("AppDomain-com.example.scanner", "Documents/scan-001.pdf",
                                       "%PDF-1.4\n% scanned page\n", kJan - 48 * kDay));
  scanner.files.push_back(CategoryFile("AppDomainPlugin-com.example.scanner.share", "Library/Preferences/share.plist",
                                       "bplist00", kJan - 48 * kDay));
  s.apps = {weather, whatsapp, scanner};
  return s;
}

}  // namespace mkbackup
