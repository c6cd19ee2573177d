// Messages of the recent sms.db layout (iOS 16 and later) on a builder
// backup: texts kept only in the archived body, Recently Deleted messages and
// parts, unsent and edited messages, next to ordinary deleted rows.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sqlite3.h>

#include <map>
#include <set>

#include "ArchivedBody.h"
#include "CategoryFixture.h"
#include "SmsDb.h"

namespace {

using mkbackup::SmsMessage;

constexpr int64_t kT0 = 1700000000;  // November 2023
// The backup was made a month after the first message.
constexpr int64_t kBackupDate = kT0 + 30 * 86400;

// chatAddress runs parallel to spec.chats: MakePhone pushes to both for each chat, and the test
// indexes both with the message's chat number.
struct Phone {
  mkbackup::SmsSpec spec;
  std::vector<std::string> chatAddress;  // the address the messages of each chat carry
};

// Chats 0-4 one-to-one (chat 3 deleted as a whole), chat 5 a group of
// handles 0, 2 and 4.  A third of the texts only in the body, some messages
// deleted for good, some in Recently Deleted, one unsent, one edited twice,
// one with a deleted second part.
Phone MakePhone() {
  Phone p;
  auto& s = p.spec;
  s.layout = mkbackup::SmsLayout::kRecent;
  s.messageKeyBase = 52000;
  s.handles = {{"+447700900456", "SMS", "gb", false},
               {"tom.brown@example.com", "iMessage", "gb", false},
               {"+447700900789", "iMessage", "gb", false},
               {"+447700900321", "SMS", "gb", true},
               {"+447700900654", "SMS", "gb", false}};
  for (int i = 0; i < 5; ++i) {
    mkbackup::SmsChat chat;
    chat.members = {i};
    chat.service = s.handles[size_t(i)].service;
    chat.deleted = i == 3;
    s.chats.push_back(chat);
    p.chatAddress.push_back(s.handles[size_t(i)].id);
  }
  mkbackup::SmsChat group;
  group.members = {0, 2, 4};
  group.service = "iMessage";
  group.displayName = "Weekend";
  s.chats.push_back(group);
  // The group's address is the ids of handles 0, 2 and 4 joined by commas, in the order of
  // group.members.
  p.chatAddress.push_back("+447700900456,+447700900789,+447700900654");
  int n = 0;
  for (int chat = 0; chat < 6; ++chat) {
    for (int k = 0; k < 12; ++k, ++n) {
      SmsMessage m;
      m.chat = chat;
      // n makes each text unique, so a record can be traced back to one message. The hex escapes
      // spell curly quotes in UTF-8; the "s" and the space after them are no hex digits, which is
      // what ends each escape.
      m.text = "Recent " + std::to_string(n) + " in chat " + std::to_string(chat) +
               ": \xE2\x80\x9Csee you\xE2\x80\x9D at " + std::to_string(8 + k % 10);
      // 617 s apart gives each message its own time, the first half of the key that the records
      // are looked up by.
      m.date = kT0 + n * 617;
      m.fromMe = k % 3 == 1;
      // Only the group needs a sender: k % 3 of 0, 1, 2 picks handle 0, 2 or 4, and the k % 3 == 1
      // ones are also marked as sent from this phone.
      m.sender = chat == 5 ? s.chats[5].members[size_t(k % 3)] : -1;
      m.bodyOnly = n % 3 == 0;
      // k = 4 and 9 in each chat are deleted for good. Neither is k = 6, so outside chat 3 no
      // message is both deleted for good and in Recently Deleted.
      m.deleted = k % 5 == 4;
      if (k == 6) m.recentlyDeleted = m.date + 7200;
      s.messages.push_back(m);
    }
  }
  // With 12 messages per chat, index 14 is chat 1, k = 2 and index 17 is chat 1, k = 5. Neither is
  // deleted or in Recently Deleted, so both reach the full field checks. These references into the
  // vector hold only while nothing more is pushed.
  SmsMessage& unsent = s.messages[12 + 2];
  unsent.unsent = unsent.date + 60;
  SmsMessage& edited = s.messages[12 + 5];
  edited.edited = edited.date + 300;
  edited.earlierTexts = {"First draft", "Second draft"};
  // Index 7 is chat 0, k = 7: the message itself stays live while its second part is reported as
  // deleted.
  SmsMessage& parts = s.messages[7];
  parts.deletedParts = {"and a second bubble"};
  parts.partsDeleted = parts.date + 900;
  return p;
}

// record is the last one seen under the key, so it stands for the message only when live + deleted
// is 1.
struct Seen {
  int live = 0, deleted = 0;
  SMSRecord* record = nullptr;
};

TEST(RecentMessages, EveryMessageOnceWithItsTextAndState) {
  Phone phone = MakePhone();
  mkbackup::CategoryFiles files;
  std::string error;
  ASSERT_TRUE(mkbackup::BuildSmsDb(phone.spec, &files, &error)) << error;
  mkbackup::BackupSpec spec;
  spec.device.lastBackupDate = kBackupDate;
  spec.files = files.files;
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(spec, MaskOf({SMS}));
  ASSERT_TRUE(result.finished);

  // Records by time and text (an unsent message has no text; a deleted part
  // has its message's time).
  std::map<std::pair<std::string, std::string>, Seen> seen;
  for (iRecordNode* node : result.records[SMS]) {
    auto* r = static_cast<SMSRecord*>(node);
    Seen& s = seen[{r->dateText, r->messageText}];
    (r->bDeleted ? s.deleted : s.live)++;
    s.record = r;
  }
  // A key that no record had is inserted with zero counts and a null record, so the counts must be
  // asserted before record is used. Inserting into a std::map leaves earlier references valid, so
  // s survives the later lookups of parts.
  auto find = [&](int64_t date, const std::string& text) -> const Seen& { return seen[{TimeText(date), text}]; };

  int kept = 0, bodyOnly = 0, gone = 0, goneFound = 0, goneBodyOnlyFound = 0;
  for (const SmsMessage& m : phone.spec.messages) {
    const std::string& address = phone.chatAddress[size_t(m.chat)];
    // Chat 3 gives 12 such messages and the five other chats 2 each, 22 in all. They are counted,
    // not asserted one by one, since a deleted row may have been overwritten; the message in
    // Recently Deleted of chat 3 falls here too.
    if (m.deleted || phone.spec.chats[size_t(m.chat)].deleted) {
      ++gone;
      const Seen& s = find(m.date, m.text);
      if (s.deleted == 1 && s.live == 0) {
        ++goneFound;
        goneBodyOnlyFound += m.bodyOnly;
      }
      continue;
    }
    ++kept;
    bodyOnly += m.bodyOnly;
    const std::string text = m.unsent ? "" : m.text;
    const Seen& s = find(m.date, text);
    const bool recentlyDeleted = m.recentlyDeleted != 0;
    // Exactly one record, live or deleted: this catches both a lost message and one reported
    // twice, and guarantees that s.record is set.
    ASSERT_EQ(s.live + s.deleted, 1) << m.text;
    ASSERT_EQ(s.deleted, recentlyDeleted ? 1 : 0) << m.text;
    const SMSRecord& r = *s.record;
    EXPECT_EQ(r.contactAddress, address) << m.text;
    EXPECT_EQ(r.isFromMe, m.fromMe) << m.text;
    EXPECT_EQ(r.deleteDateText, recentlyDeleted ? TimeText(m.recentlyDeleted) : "") << m.text;
    EXPECT_EQ(r.isUnsent, m.unsent != 0) << m.text;
    EXPECT_EQ(r.unsentDateText, m.unsent ? TimeText(m.unsent) : "") << m.text;
    EXPECT_EQ(r.isEdited, m.edited != 0) << m.text;
    EXPECT_EQ(r.editedDateText, m.edited ? TimeText(m.edited) : "") << m.text;
    EXPECT_EQ(r.earlierTexts, m.earlierTexts) << m.text;
    for (const std::string& part : m.deletedParts) {
      // A deleted part is a record of its own, found by the message's date and the part's text,
      // with partsDeleted as its deletion time.
      const Seen& p = find(m.date, part);
      ASSERT_EQ(p.deleted, 1) << part;
      EXPECT_EQ(p.live, 0) << part;
      EXPECT_EQ(p.record->contactAddress, address);
      EXPECT_EQ(p.record->deleteDateText, TimeText(m.partsDeleted));
    }
  }
  printf("recent layout: %d messages kept (%d with the text only in the body) each reported once; deleted %d/%d "
         "recovered, %d of them from the body alone\n",
         kept, bodyOnly, goneFound, gone, goneBodyOnlyFound);
  // Body-only texts have k = 0, 3, 6 or 9; k = 9 is deleted, which leaves 3 in each of the five
  // kept chats, 15 in all.
  EXPECT_GT(bodyOnly, 10);
  EXPECT_GT(goneFound, 0);
  EXPECT_GT(goneBodyOnlyFound, 0);
  // Nothing, live or deleted, that was not written.
  std::set<std::string> texts;
  // Texts of deleted messages go in as well, so a recovered row counts as written.
  for (const SmsMessage& m : phone.spec.messages) {
    texts.insert(m.unsent ? "" : m.text);
    for (const std::string& part : m.deletedParts) texts.insert(part);
  }
  int unmatched = 0;
  for (iRecordNode* node : result.records[SMS]) {
    auto* r = static_cast<SMSRecord*>(node);
    if (texts.count(r->messageText)) continue;
    // ADD_FAILURE does not end the test, so each stray record is listed before the total is
    // printed.
    ADD_FAILURE() << (r->bDeleted ? "made-up deleted message " : "made-up live message ") << r->messageText;
    ++unmatched;
  }
  printf("recent layout: %d records that match no written message\n", unmatched);
}

// A message whose two parts were edited, its body lost (a damaged row or a
// device that kept none): its text is the last version of each part, its
// earlier versions those of both parts, part by part.
TEST(RecentMessages, EditsOfSeveralPartsWithoutABody) {
  mkbackup::SmsSpec sms;
  sms.layout = mkbackup::SmsLayout::kRecent;
  sms.handles = {{"+447700900456", "iMessage", "gb", false}};
  sms.chats.resize(1);
  sms.chats[0].members = {0};
  sms.chats[0].service = "iMessage";
  SmsMessage m;
  m.text = "Meet at the north gate";
  m.date = kT0;
  m.fromMe = true;
  m.edited = kT0 + 120;
  m.earlierTexts = {"Meet at the gate"};
  sms.messages = {m};
  mkbackup::CategoryFiles files;
  std::string error;
  ASSERT_TRUE(mkbackup::BuildSmsDb(sms, &files, &error)) << error;

  // Part 0 edited once, part 1 twice; no body.
  auto versions = [](std::initializer_list<const char*> texts) {
    plist_t list = plist_new_array();
    int64_t d = 700000000;
    for (const char* text : texts) {
      plist_t version = plist_new_dict();
      plist_dict_set_item(version, "d", plist_new_uint(uint64_t(d += 30)));
      const std::string body = mkbackup::ArchiveMessageText(text);
      plist_dict_set_item(version, "t", plist_new_data(body.data(), body.size()));
      plist_array_append_item(list, version);
    }
    return list;
  };
  plist_t edits = plist_new_dict();
  plist_dict_set_item(edits, "0", versions({"Meet at the gate", "Meet at the north gate"}));
  plist_dict_set_item(edits, "1", versions({"at 6", "at 7", "at 7:30"}));
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "ec", edits);
  char* summary = nullptr;
  uint32_t summaryLength = 0;
  plist_to_bin(root, &summary, &summaryLength);
  plist_free(root);
  ASSERT_NE(summary, nullptr);

  TempDir scratch;
  // Points into files.files, so the changed database must be written back through it before the
  // files are copied into the spec.
  mkbackup::FileEntry* db = nullptr;
  for (auto& f : files.files)
    if (f.relativePath == mkbackup::kSmsDbPath) db = &f;
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(WriteFile(scratch / "sms.db", db->content));
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open((scratch / "sms.db").c_str(), &handle), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // No WHERE is needed, as the database holds a single message. The row's own text knows nothing
  // of part 1, so "at 7:30" in the result can only come from the summary.
  ASSERT_EQ(sqlite3_prepare_v2(handle, "UPDATE message SET attributedBody = NULL, message_summary_info = ?", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(stmt, 1, summary, int(summaryLength), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  // The statement has to be finalized first, as sqlite3_close refuses to close a connection that
  // still has one. The file is read back only after the close.
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  plist_to_bin_free(summary);
  db->content = ReadFile(scratch / "sms.db");

  mkbackup::BackupSpec spec;
  spec.device.lastBackupDate = kBackupDate;
  spec.files = files.files;
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(spec, MaskOf({SMS}));
  ASSERT_TRUE(result.finished);
  ASSERT_EQ(result.records[SMS].size(), 1u);
  const auto* r = static_cast<SMSRecord*>(result.records[SMS][0]);
  EXPECT_FALSE(r->bDeleted);
  EXPECT_EQ(r->messageText, "Meet at the north gate\nat 7:30");
  // Part 0 gives its first version, part 1 its first two; the last version of each went into
  // messageText.
  EXPECT_EQ(r->earlierTexts, (std::vector<std::string>{"Meet at the gate", "at 6", "at 7"}));
  EXPECT_TRUE(r->isEdited);
  // The edit time expected is the row's own, kT0 + 120, not one of the "d" dates in the summary.
  EXPECT_EQ(r->editedDateText, TimeText(m.edited));
}

}  // namespace
