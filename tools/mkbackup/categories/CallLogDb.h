// The two call logs of iOS: the Core Data store CallHistory.storedata
// (HomeDomain, Library/CallHistoryDB/CallHistory.storedata; table
// ZCALLRECORD, dates as REAL seconds since 2001-01-01) and the older
// call_history.db (WirelessDomain, Library/CallHistory/call_history.db;
// table "call", dates as integer seconds since 1970).
#ifndef VELMORIA_TOOLS_MKBACKUP_CATEGORIES_CALLHISTORYDB_H
#define VELMORIA_TOOLS_MKBACKUP_CATEGORIES_CALLHISTORYDB_H

#include <cstdint>
#include <string>
#include <vector>

#include "BackupSpec.h"

namespace mkbackup {

struct CallEntry {
  std::string address;         // ZADDRESS / address
  int64_t date = 0;            // unix seconds
  double duration = 0;         // seconds; ZDURATION is a FLOAT column
  bool integerDuration = false;  // store the duration as an integer value
  int64_t callType = 1;        // ZCALLTYPE / flags
  std::string location;        // ZLOCATION / originalAddress
  std::string name;            // ZNAME / name
  bool deleted = false;        // inserted, then deleted again
};

// The finished database files at their real domain and path.  On failure the
// entry has no content and *error says why.
FileEntry CallHistoryStoreFile(const std::vector<CallEntry>& calls, std::string* error);
FileEntry CallHistoryDbFile(const std::vector<CallEntry>& calls, std::string* error);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_CATEGORIES_CALLHISTORYDB_H
