/*
 * Builds a messages database from a small set of conversations and checks it in two ways: SQL
 * queries show which rows are live, and searches through the raw bytes of the file show what
 * deleted rows left behind. SampleSms supplies the conversations, RecentSms lays the features of
 * the recent layout over them, and Build turns either into bytes and row ids. A test changes its
 * spec before building, since the result is a finished file. Expected counts and keys follow from
 * the order of the sample's chats and messages, so a change there reaches most tests. A few tests
 * pass a bad spec and expect an error text.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <set>

#include "ArchivedBody.h"
#include "CategoryTestSupport.h"
#include "FileId.h"
#include "SmsDb.h"

namespace {

using mkbackup::SmsSpec;

// These texts are searched for in the raw file and also pasted between single quotes in queries,
// so they must hold no apostrophe and must not occur in another message.
const char kDeletedText[] = "Deleted: the locker code is 7431, keep it to yourself";
const char kDeletedChatText[] = "Deleted chat: dinner at Rosas on Friday?";
const char kRewrittenText[] = "Written after the deletions";

// Ten messages in four chats. Messages 2 and 4 are deleted themselves and message 8 goes with its
// chat, which leaves seven live. Tests and RecentSms address messages by position, so add new ones
// with care: an insertion in the middle shifts the later indexes and row ids.
SmsSpec SampleSms() {
  SmsSpec spec;
  spec.handles = {{"+447700900456", "SMS"}, {"lena@example.com", "iMessage"}, {"+447700900789", "SMS"},
                  {"+14155550143", "iMessage"}};
  spec.chats.resize(4);
  spec.chats[0].members = {0};
  spec.chats[1].members = {1};
  spec.chats[1].service = "iMessage";
  spec.chats[2].members = {1, 3};
  spec.chats[2].service = "iMessage";
  spec.chats[2].displayName = "Climbing";
  // Handle 2 belongs to this chat alone, which is why deleting the chat can take the handle's row
  // with it.
  spec.chats[3].members = {2};
  spec.chats[3].deleted = true;
  // The returned reference points into spec.messages and holds only until the next add, whose
  // push_back may move the vector. Finish setting up one message before adding another.
  auto add = [&](int chat, std::string text, int64_t date, bool fromMe) -> mkbackup::SmsMessage& {
    mkbackup::SmsMessage m;
    m.chat = chat;
    m.text = std::move(text);
    m.date = date;
    m.fromMe = fromMe;
    spec.messages.push_back(m);
    return spec.messages.back();
  };
  add(0, "Are you coming tonight?", 1611900000, false);
  add(0, "Yes, leaving now", 1611900120, true);
  add(0, kDeletedText, 1611900300, false).deleted = true;
  auto& photo = add(1, "Look at this", 1611990000, false);
  photo.attachments.push_back({"IMG_0042.PNG", "image/png", "public.png", mkbackup::MakePng(40, 30, 7)});
  auto& gonePhoto = add(1, "Deleted with its picture", 1611990100, false);
  // This picture differs from the first in name and in the last MakePng argument, so the two can
  // be told apart once one is deleted.
  gonePhoto.attachments.push_back({"IMG_0043.PNG", "image/png", "public.png", mkbackup::MakePng(40, 30, 8)});
  gonePhoto.deleted = true;
  add(2, "Wall at 7?", 1612000000, false).sender = 1;
  add(2, "Count me in", 1612000060, false).sender = 3;
  add(2, "See you there", 1612000100, true);
  add(3, kDeletedChatText, 1611800000, false);
  // Inserted once the deletions are done, so it can reuse the space they freed.
  add(0, kRewrittenText, 1612100000, true).writtenAfterDeletes = true;
  return spec;
}

struct Built {
  mkbackup::CategoryFiles files;
  mkbackup::SmsRowIds ids;
};

// A failed build is reported but doesn't end the test; callers go on to check db.ok() or the size
// of the database.
Built Build(const SmsSpec& spec) {
  Built b;
  std::string error;
  EXPECT_TRUE(mkbackup::BuildSmsDb(spec, &b.files, &error, &b.ids)) << error;
  return b;
}

TEST(CategorySmsDb, SchemaIsTheDevicesSchema) {
  auto reference = ReferenceSchemaDb("sms.db.sql");
  ASSERT_TRUE(reference) << "tests/data/ios-schemas/sms.db.sql missing";
  Built b = Build(SampleSms());
  OpenedDb db(b.files.database);
  ASSERT_TRUE(db.ok());
  // Gathers entries such as "table message" in a set, so the order in which the two databases list
  // their objects plays no part.
  auto names = [](sqlite3* handle) {
    std::set<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, "SELECT type || ' ' || name FROM sqlite_master", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return out;
  };
  // The reference lists sqlite_stat1 too, which only ANALYZE can create.
  std::set<std::string> expected = names(reference.get());
  expected.insert("table sqlite_stat1");
  EXPECT_EQ(names(db.db()), expected);
  for (const char* table : {"message", "handle", "chat", "chat_handle_join", "chat_message_join",
                            "message_attachment_join", "attachment"})
    EXPECT_EQ(ColumnNames(db.db(), table), ColumnNames(reference.get(), table)) << table;
  // The message table starts with the integer key and the guid text.
  auto columns = ColumnNames(db.db(), "message");
  ASSERT_GE(columns.size(), 2u);
  EXPECT_EQ(columns[0], "ROWID");
  EXPECT_EQ(columns[1], "guid");
}

TEST(CategorySmsDb, LiveRowsReadBack) {
  SmsSpec spec = SampleSms();
  Built b = Build(spec);
  OpenedDb db(b.files.database);
  ASSERT_TRUE(db.ok());
  // Ten messages less the two deleted ones and the one in the deleted chat.
  EXPECT_EQ(db.Integer("SELECT count(*) FROM message"), 7);
  EXPECT_EQ(db.Text("SELECT h.id FROM message m JOIN handle h ON h.ROWID = m.handle_id "
                    "WHERE m.text = 'Are you coming tonight?'"),
            "+447700900456");
  // A group message carries the chat's room name, which is its identifier,
  // and a sent group message names no handle.
  EXPECT_EQ(db.Text("SELECT cache_roomnames FROM message WHERE text = 'Count me in'"), b.ids.chatIdentifier[2]);
  EXPECT_EQ(db.Text("SELECT chat_identifier FROM chat WHERE display_name = 'Climbing'").substr(0, 4), "chat");
  EXPECT_EQ(db.Integer("SELECT handle_id FROM message WHERE text = 'See you there'"), 0);
  EXPECT_EQ(db.Text("SELECT h.id FROM message m JOIN handle h ON h.ROWID = m.handle_id WHERE m.text = 'Count me in'"),
            "+14155550143");
  EXPECT_EQ(db.Rows("SELECT a.id FROM handle a, chat b, chat_handle_join c WHERE c.chat_id = b.rowid AND "
                    "c.handle_id = a.rowid AND b.display_name = 'Climbing' ORDER BY a.ROWID")
                .size(),
            2u);
  EXPECT_EQ(db.Integer("SELECT is_from_me FROM message WHERE text = 'Yes, leaving now'"), 1);
  // A GUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(db.Integer("SELECT length(guid) FROM message WHERE text = 'Look at this'"), 36);
  // Four although three chats are left: an AUTOINCREMENT sequence keeps the highest key given out,
  // even after its row is deleted.
  EXPECT_EQ(db.Integer("SELECT seq FROM sqlite_sequence WHERE name = 'chat'"), 4);

  // The attachment row names a home-relative file that the backup holds in
  // MediaDomain.
  auto att = db.Rows("SELECT b.filename, b.mime_type, b.total_bytes, b.transfer_name FROM message_attachment_join a "
                     "JOIN attachment b ON b.ROWID = a.attachment_id");
  // One row, as the other picture was deleted along with its message.
  ASSERT_EQ(att.size(), 1u);
  EXPECT_EQ(att[0][0].rfind("~/Library/SMS/Attachments/", 0), 0u);
  EXPECT_GT(att[0][0].size(), 32u);
  EXPECT_EQ(att[0][1], "image/png");
  EXPECT_EQ(att[0][3], "IMG_0042.PNG");
  bool found = false;
  for (const auto& f : b.files.files)
    if (f.domain == "MediaDomain" && "~/" + f.relativePath == att[0][0]) {
      found = true;
      EXPECT_EQ(std::to_string(f.content.size()), att[0][2]);
      // A PNG file starts with one byte that isn't text, followed by the letters PNG.
      EXPECT_EQ(f.content.substr(1, 3), "PNG");
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(db.Integer("SELECT cache_has_attachments FROM message WHERE text = 'Look at this'"), 1);

  ASSERT_FALSE(b.files.files.empty());
  // The database is the first entry of files, ahead of the attachments. An iOS backup names a file
  // by the SHA-1 of its domain, a hyphen and its path, so a change to either would give another id
  // below.
  EXPECT_EQ(b.files.files[0].domain, "HomeDomain");
  EXPECT_EQ(b.files.files[0].relativePath, "Library/SMS/sms.db");
  EXPECT_EQ(mkbackup::FileId(b.files.files[0].domain, b.files.files[0].relativePath),
            "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
}

TEST(CategorySmsDb, DeletedRowsLeaveTheirBytes) {
  SmsSpec spec = SampleSms();
  Built b = Build(spec);
  OpenedDb db(b.files.database);
  ASSERT_TRUE(db.ok());
  // Gone for SQL, which sees live rows only; the byte searches below look for the same texts in
  // free space.
  for (const char* text : {kDeletedText, kDeletedChatText, "Deleted with its picture"})
    EXPECT_EQ(db.Integer(std::string("SELECT count(*) FROM message WHERE text = '") + text + "'"), 0) << text;
  // The message written after the deletions takes the space the last freed
  // cell left; the earlier ones survive in free space.
  EXPECT_GE(CountOccurrences(b.files.database, kDeletedText), 1u);
  EXPECT_GE(CountOccurrences(b.files.database, kDeletedChatText), 1u);
  // Now the last message goes in before the deletions, so nothing is written into the freed cells
  // afterwards and the text of message 4 can be found.
  spec.messages.back().writtenAfterDeletes = false;
  spec.messages.back().deleted = false;
  Built untouched = Build(spec);
  EXPECT_GE(CountOccurrences(untouched.files.database, "Deleted with its picture"), 1u);
  // The device's triggers ran: the deleted messages are listed by guid, the
  // picture's rows are gone, and so is the handle of the deleted chat.
  EXPECT_EQ(db.Integer("SELECT count(*) FROM deleted_messages"), 3);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM attachment"), 1);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM handle WHERE id = '+447700900789'"), 0);
  // The handle's row is gone for queries, yet its number can still be read in the file.
  EXPECT_GE(CountOccurrences(b.files.database, "+447700900789"), 1u);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM chat"), 3);
  // The deleted picture is left out of the backup's files too, not just out of the attachment
  // table.
  for (const auto& f : b.files.files) EXPECT_EQ(f.relativePath.find("IMG_0043"), std::string::npos);
  // The message written after the deletions has the next key.
  EXPECT_EQ(db.Integer(std::string("SELECT ROWID FROM message WHERE text = '") + kRewrittenText + "'"), 10);
}

// divisor is the number of stored units in one second, which brings either form back to whole
// seconds.
struct TimeCase {
  bool nanoseconds;
  int64_t divisor;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << (c.nanoseconds ? "nanoseconds" : "seconds"); }

class CategorySmsTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(CategorySmsTimes, DatesCountFrom2001InTheStoredUnit) {
  SmsSpec spec = SampleSms();
  spec.nanosecondDates = GetParam().nanoseconds;
  Built b = Build(spec);
  OpenedDb db(b.files.database);
  ASSERT_TRUE(db.ok());
  int64_t date = db.Integer("SELECT date FROM message WHERE text = 'Are you coming tonight?'");
  // kAppleEpoch is the Unix time of 1 January 2001, 978307200, so the date is 633592800 seconds;
  // in nanoseconds the column holds that times 1000000000, which still fits in 64 bits.
  EXPECT_EQ(date / GetParam().divisor, 1611900000 - kAppleEpoch);
  EXPECT_EQ(db.Integer("SELECT typeof(date) = 'integer' FROM message LIMIT 1"), 1);
  int64_t read = db.Integer("SELECT date_read FROM message WHERE text = 'Are you coming tonight?'");
  // The message was received, and its reading has to come after its arrival in either unit.
  EXPECT_GT(read, date);
}

INSTANTIATE_TEST_SUITE_P(Units, CategorySmsTimes, ::testing::Values(TimeCase{true, 1000000000}, TimeCase{false, 1}),
                         [](const auto& info) { return std::string(info.param.nanoseconds ? "Nanoseconds" : "Seconds"); });

TEST(CategorySmsDb, FileLayoutFollowsOptions) {
  SmsSpec spec = SampleSms();
  spec.db.pageSize = 1024;
  Built b = Build(spec);
  ASSERT_GT(b.files.database.size(), 100u);
  // The length is given because the header's 16th byte is a zero, at which a plain C string would
  // end after 15.
  EXPECT_EQ(b.files.database.substr(0, 16), std::string("SQLite format 3\0", 16));
  // SQLite stores the page size with the high byte first: 1024 is 4 * 256 + 0.
  EXPECT_EQ(uint8_t(b.files.database[16]) * 256 + uint8_t(b.files.database[17]), 1024);
  EXPECT_EQ(b.files.database[18], 2);  // write-ahead log, as the device keeps it
  // A database file is made of whole pages.
  EXPECT_EQ(b.files.database.size() % 1024, 0u);
}

TEST(CategorySmsDb, KeysContinueAPhonesSequence) {
  SmsSpec spec = SampleSms();
  // The base is the last key already used, so the first message gets 4101 and the tenth 4110, the
  // value the sequence ends on. Deleted messages use up keys as well.
  spec.messageKeyBase = 4100;
  spec.attachmentKeyBase = 310;
  Built b = Build(spec);
  OpenedDb db(b.files.database);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Integer("SELECT min(ROWID) FROM message"), 4101);
  EXPECT_EQ(b.ids.message[0], 4101);
  EXPECT_EQ(db.Integer("SELECT min(ROWID) FROM attachment"), 311);
  EXPECT_EQ(db.Integer("SELECT seq FROM sqlite_sequence WHERE name = 'message'"), 4110);
}

TEST(CategorySmsDb, ScratchFilesGoWhereAskedAndAreRemoved) {
  TempDir scratch;
  SmsSpec spec = SampleSms();
  spec.db.scratchParent = scratch.path();
  Built b = Build(spec);
  EXPECT_FALSE(b.files.database.empty());
  // The build puts its scratch files below this directory and has to remove them before it
  // returns.
  EXPECT_TRUE(ListFiles(scratch.path()).empty());
  // This directory is never created, so the build can't place its scratch files and must fail with
  // an error that says so.
  spec.db.scratchParent = scratch / "missing";
  mkbackup::CategoryFiles files;
  std::string error;
  EXPECT_FALSE(mkbackup::BuildSmsDb(spec, &files, &error));
  EXPECT_NE(error.find("scratch"), std::string::npos) << error;
}

// The recent layout: the tables of a recent device, bodies archived, and the
// rows of Recently Deleted, unsent and edited messages as the device keeps them.
SmsSpec RecentSms() {
  // The indexes are those of SampleSms; the text each one stands for is noted beside it. The times
  // are Unix seconds, as in the sample, and the build turns them into the database's own dates.
  SmsSpec spec = SampleSms();
  spec.layout = mkbackup::SmsLayout::kRecent;
  spec.messages[0].bodyOnly = true;                    // "Are you coming tonight?"
  spec.messages[1].recentlyDeleted = 1611950000;       // "Yes, leaving now"
  spec.messages[5].unsent = 1612000030;                // "Wall at 7?"
  spec.messages[6].edited = 1612000500;                // "Count me in"
  spec.messages[6].earlierTexts = {"Count me out", "Maybe"};
  spec.messages[7].deletedParts = {"and bring rope"};  // "See you there"
  spec.messages[7].partsDeleted = 1612001000;
  return spec;
}

TEST(CategorySmsDb, RecentLayoutKeepsBodiesRecentlyDeletedAndEdits) {
  Built b = Build(RecentSms());
  OpenedDb db(b.files.database);
  ASSERT_TRUE(db.ok());
  auto reference = ReferenceSchemaDb("sms.db-recent.sql");
  ASSERT_TRUE(reference) << "tests/data/ios-schemas/sms.db-recent.sql missing";
  for (const char* table : {"message", "chat", "handle", "chat_message_join", "chat_recoverable_message_join",
                            "recoverable_message_part", "attachment"})
    EXPECT_EQ(ColumnNames(db.db(), table), ColumnNames(reference.get(), table)) << table;
  // Every message carries its archived body; a body-only one has no text.
  auto rows = db.Rows("SELECT text, attributedBody FROM message WHERE guid = '" + b.ids.messageGuid[0] + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "<null>");
  EXPECT_EQ(rows[0][1], mkbackup::ArchiveMessageText("Are you coming tonight?"));
  // The other rows all have a body, the message with deleted parts among them.
  EXPECT_EQ(db.Integer("SELECT count(*) FROM message WHERE attributedBody IS NULL"), 1);  // the unsent one
  // Recently Deleted: the row stays, its join moved, with the deletion time.
  const std::string moved = std::to_string(b.ids.message[1]);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM message WHERE ROWID = " + moved), 1);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM chat_message_join WHERE message_id = " + moved), 0);
  // Chat index 0 has key 1, as keys start at 1.
  EXPECT_EQ(db.Integer("SELECT chat_id FROM chat_recoverable_message_join WHERE message_id = " + moved), 1);
  // The recent layout stores nanoseconds, so the division gives seconds since 2001 to compare
  // with.
  EXPECT_EQ(db.Integer("SELECT delete_date / 1000000000 FROM chat_recoverable_message_join"), 1611950000 - kAppleEpoch);
  rows = db.Rows("SELECT part_index, part_text FROM recoverable_message_part WHERE message_id = " +
                 std::to_string(b.ids.message[7]));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], mkbackup::ArchiveMessageText("and bring rope"));
  // Unsent: no text, no body, the retraction time; edited: the time of the
  // last edit and every version in message_summary_info.
  const std::string unsent = std::to_string(b.ids.message[5]), edited = std::to_string(b.ids.message[6]);
  EXPECT_EQ(db.Text("SELECT coalesce(text, '<null>') FROM message WHERE ROWID = " + unsent), "<null>");
  EXPECT_EQ(db.Integer("SELECT date_retracted / 1000000000 FROM message WHERE ROWID = " + unsent),
            1612000030 - kAppleEpoch);
  EXPECT_EQ(db.Integer("SELECT date_edited / 1000000000 FROM message WHERE ROWID = " + edited),
            1612000500 - kAppleEpoch);
  // Parses the column's property list and returns its root, freed with the pointer. If parsing
  // fails root stays null, which the ASSERT_TRUE after each call catches. Items fetched from the
  // root belong to it, so the pointer must outlive them.
  auto summary = [&](const std::string& rowid) {
    std::string bytes = db.Rows("SELECT message_summary_info FROM message WHERE ROWID = " + rowid)[0][0];
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
    return std::unique_ptr<void, void (*)(plist_t)>(root, plist_free);
  };
  auto retracted = summary(unsent);
  ASSERT_TRUE(retracted);
  plist_t rp = plist_dict_get_item(retracted.get(), "rp");
  ASSERT_EQ(plist_array_get_size(rp), 1u);
  auto edits = summary(edited);
  ASSERT_TRUE(edits);
  plist_t versions = plist_dict_get_item(plist_dict_get_item(edits.get(), "ec"), "0");
  // The two earlier texts and the current one, oldest first: "Count me out" at 0, "Maybe" at 1,
  // "Count me in" at 2.
  ASSERT_EQ(plist_array_get_size(versions), 3u);
  const char* bytes = nullptr;
  uint64_t length = 0;
  // The pointer leads into the property list and the data has no terminator to rely on, so the
  // string is made with the length.
  bytes = plist_get_data_ptr(plist_dict_get_item(plist_array_get_item(versions, 0), "t"), &length);
  EXPECT_EQ(std::string(bytes, size_t(length)), mkbackup::ArchiveMessageText("Count me out"));
  bytes = plist_get_data_ptr(plist_dict_get_item(plist_array_get_item(versions, 2), "t"), &length);
  EXPECT_EQ(std::string(bytes, size_t(length)), mkbackup::ArchiveMessageText("Count me in"));
  // Deleted for good: the row and its picture go as the device's triggers
  // take them, the words stay in free space.
  EXPECT_EQ(db.Integer(std::string("SELECT count(*) FROM message WHERE text = '") + kDeletedText + "'"), 0);
  EXPECT_GE(CountOccurrences(b.files.database, kDeletedText), 1u);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM deleted_messages"), 3);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM attachment"), 1);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM handle WHERE id = '+447700900789'"), 0);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM chat"), 3);
  // A group message names its chat while it has its join.
  EXPECT_EQ(db.Text("SELECT cache_roomnames FROM message WHERE ROWID = " + edited), b.ids.chatIdentifier[2]);
}

// Only the layout differs from the spec that builds above. The unsent, edited and recently deleted
// messages need the recent layout, and the build must refuse rather than drop them.
TEST(CategorySmsDb, RefusesRecentMessagesInTheOlderLayout) {
  SmsSpec spec = RecentSms();
  spec.layout = mkbackup::SmsLayout::kIos13;
  mkbackup::CategoryFiles files;
  std::string error;
  EXPECT_FALSE(mkbackup::BuildSmsDb(spec, &files, &error));
  EXPECT_NE(error.find("recent layout"), std::string::npos) << error;
}

TEST(CategorySmsDb, RefusesDanglingIndexes) {
  SmsSpec spec = SampleSms();
  // The sample has chats 0 to 3, so 9 points past the end.
  spec.messages[0].chat = 9;
  mkbackup::CategoryFiles files;
  std::string error;
  EXPECT_FALSE(mkbackup::BuildSmsDb(spec, &files, &error));
  EXPECT_NE(error.find("chat"), std::string::npos);
}

}  // namespace
