// Every written database against the schema of the real device database:
// the tables the readers use have the device's columns in the device's order.
#include <gtest/gtest.h>

#include <functional>

#include "CategoryTestSupport.h"
#include "RealisticPhone.h"

namespace {

using namespace mkbackup;

// One parameter of the suite. build is a function, not a finished database, so listing the cases
// builds nothing and a failed EXPECT inside it counts against the test that called it. It returns
// the raw bytes of a database file; tables names those whose columns are compared.
struct SchemaCase {
  const char* name;
  const char* reference;  // ios-schemas/<reference>
  std::function<std::string()> build;
  std::vector<const char*> tables;
};

// files and error have to stay references: callers fill both in the call that makes the first
// argument, and copies might be taken before that call has run. EXPECT_TRUE doesn't stop here, so
// after a failed build the caller still gets whatever database holds.
std::string Built(bool ok, const CategoryFiles& files, const std::string& error) {
  EXPECT_TRUE(ok) << error;
  return files.database;
}

// The static is made on the first call, from within a build function, and shared by the later
// cases; it is const so that one case can't change the input of the next.
const RealisticPhone& Phone() {
  static const RealisticPhone phone = RealisticPhoneSpecs();
  return phone;
}

std::vector<SchemaCase> Cases() {
  return {
      {"Sms", "sms.db.sql",
       [] {
         CategoryFiles f;
         std::string e;
         return Built(BuildSmsDb(MessagesForEra(Phone().sms, PhoneEra::kLegacy), &f, &e), f, e);
       },
       {"message", "handle", "chat", "chat_handle_join", "chat_message_join", "message_attachment_join", "attachment",
        "deleted_messages"}},
      {"SmsRecent", "sms.db-recent.sql",
       [] {
         CategoryFiles f;
         std::string e;
         return Built(BuildSmsDb(MessagesForEra(Phone().sms, PhoneEra::kModern), &f, &e), f, e);
       },
       {"message", "handle", "chat", "chat_handle_join", "chat_message_join", "message_attachment_join", "attachment",
        "deleted_messages", "chat_recoverable_message_join", "recoverable_message_part"}},
      {"AddressBook", "AddressBook.sqlitedb.sql",
       [] {
         CategoryFiles f;
         std::string e;
         return Built(BuildAddressBook(Phone().contacts, &f, &e), f, e);
       },
       {"ABPerson", "ABMultiValue", "ABMultiValueLabel", "ABMultiValueEntry", "ABMultiValueEntryKey",
        "ABPersonFullTextSearch_content", "ABStore", "ABPhoneLastFour", "ABPersonMultiValueDeletes"}},
      {"AddressBookImages", "AddressBookImages.sqlitedb.sql",
       [] {
         CategoryFiles f;
         std::string e, images;
         // Built would return f.database, the contacts; the pictures are a separate database that
         // comes back through the last argument.
         EXPECT_TRUE(BuildAddressBook(Phone().contacts, &f, &e, &images)) << e;
         return images;
       },
       {"ABFullSizeImage", "ABThumbnailImage"}},
      {"CallHistory", "CallHistory.storedata.sql",
       [] {
         CategoryFiles f;
         std::string e;
         return Built(BuildCallHistoryStore(Phone().calls, &f, &e), f, e);
       },
       {"ZCALLRECORD", "ZHANDLE", "Z_2REMOTEPARTICIPANTHANDLES", "Z_PRIMARYKEY", "Z_METADATA"}},
      {"Calendar", "Calendar.sqlitedb.sql",
       [] {
         CategoryFiles f;
         std::string e;
         return Built(BuildCalendarDb(Phone().calendar, &f, &e), f, e);
       },
       {"CalendarItem", "Location", "Calendar", "Store", "Alarm", "OccurrenceCache"}},
      {"History", "History.db.sql",
       [] {
         CategoryFiles f;
         std::string e, history;
         // As with the pictures, the history comes back through the last argument and not in
         // f.database.
         EXPECT_TRUE(BuildSafariDbs(Phone().safari, &f, &e, &history)) << e;
         return history;
       },
       {"history_items", "history_visits", "history_tombstones", "metadata"}},
      {"NoteStore", "NoteStore.sqlite.sql",
       [] {
         CategoryFiles f;
         std::string e;
         return Built(BuildNoteStore(Phone().noteStore, &f, &e), f, e);
       },
       {"ZICCLOUDSYNCINGOBJECT", "ZICNOTEDATA", "Z_PRIMARYKEY", "Z_METADATA"}},
      {"ChatStorage", "ChatStorage.sqlite.sql",
       [] {
         CategoryFiles f;
         std::string e;
         return Built(BuildChatStorage(Phone().whatsApp, &f, &e), f, e);
       },
       {"ZWACHATSESSION", "ZWAGROUPMEMBER", "ZWAGROUPINFO", "ZWAMEDIAITEM", "ZWAMESSAGE", "ZWAPROFILEPUSHNAME",
        "Z_PRIMARYKEY"}},
  };
}

class CategoryDeviceSchema : public ::testing::TestWithParam<SchemaCase> {};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// SchemaCase; otherwise a failure would print the struct's bytes.
void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.name; }

TEST_P(CategoryDeviceSchema, TablesHaveTheDevicesColumns) {
  const SchemaCase& c = GetParam();
  auto reference = ReferenceSchemaDb(c.reference);
  ASSERT_TRUE(reference) << "tests/data/ios-schemas/" << c.reference << " missing";
  OpenedDb db(c.build());
  ASSERT_TRUE(db.ok());
  for (const char* table : c.tables) {
    std::vector<std::string> expected = ColumnNames(reference.get(), table);
    // Without this check a misspelt table name would pass, as two empty column lists are equal.
    ASSERT_FALSE(expected.empty()) << table << " is not in " << c.reference;
    EXPECT_EQ(ColumnNames(db.db(), table), expected) << table;
  }
  // Indexes and triggers of the device's schema are there as well.
  auto objects = [](sqlite3* handle) {
    // Lists each index and trigger as type, name and SQL text, sorted so that the order of
    // creation doesn't matter.
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have a null sql; the filter
    // skips them, and a std::string can't be made from null either.
    sqlite3_prepare_v2(handle,
                       "SELECT type, name, sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
                       "ORDER BY type, name",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      // SQLite's text pointer is good only until the next step, so the string copies it.
      for (int i = 0; i < 3; ++i) row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
  };
  // Covers the whole database, not just c.tables, and compares the SQL as text: even a changed
  // space in a CREATE statement fails.
  EXPECT_EQ(objects(db.db()), objects(reference.get()));
}

// The name becomes the end of the test's name, so it must be unique and of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Categories, CategoryDeviceSchema, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
