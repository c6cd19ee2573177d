// The CREATE statements of real iOS databases (tables, indexes, triggers),
// generated into Schemas.cc by gen_schemas.py.  Each text runs as one
// sqlite3_exec script on an empty database.
#ifndef VELMORIA_TOOLS_MKBACKUP_CATEGORIES_SCHEMAS_H
#define VELMORIA_TOOLS_MKBACKUP_CATEGORIES_SCHEMAS_H

namespace mkbackup {

const char* SmsDbSchema();              // Library/SMS/sms.db (iOS 13)
const char* SmsDbRecentSchema();        // Library/SMS/sms.db of iOS 16 and later (tables only)
const char* AddressBookSchema();        // Library/AddressBook/AddressBook.sqlitedb (iOS 15)
const char* AddressBookImagesSchema();  // Library/AddressBook/AddressBookImages.sqlitedb
const char* CallHistoryStoreSchema();   // Library/CallHistoryDB/CallHistory.storedata
const char* CalendarSchema();           // Library/Calendar/Calendar.sqlitedb
const char* SafariHistorySchema();      // Library/Safari/History.db
const char* NoteStoreSchema();          // NoteStore.sqlite of the notes app group (iOS 14)
const char* ChatStorageSchema();        // ChatStorage.sqlite of the messenger app group (iOS 15)

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_CATEGORIES_SCHEMAS_H
