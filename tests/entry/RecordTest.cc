/*
 * Checks the record types a host receives, without any backup or analysis. The first test builds
 * one record of each category through the common base and compares its defaults and its export
 * methods, which do nothing here. The second copies a message with an attachment and a contact
 * with repeated phone labels, and reads the values back from the copies.
 */
#include <gtest/gtest.h>

#include <memory>

#include "iTunesBackup_Interface.h"

TEST(Records, FreshRecordsCarryTheirCategoryAndHostDefaults) {
  struct Case {
    std::unique_ptr<iRecordNode> record;
    RECORD_TYPE type;
    int32_t viewType;
  };
  // View types 1 and 3 do not occur here: a fresh photo starts at 0 and a fresh video at 2, and
  // other values are set later from the album.
  Case cases[] = {
      {std::make_unique<PhotoRecord>(), Photo, 0},          {std::make_unique<VideoRecord>(), Video, 2},
      {std::make_unique<AddressBookRecord>(), AddressBook, 4}, {std::make_unique<SMSRecord>(), SMS, 5},
      {std::make_unique<WhatsAppRecord>(), WhatsApp, 6},    {std::make_unique<CallHistroyRecord>(), CallHistory, 7},
      {std::make_unique<ReminderRecord>(), Reminder, 8},    {std::make_unique<NotesRecord>(), Notes, 9},
      {std::make_unique<BookmarkRecord>(), Bookmark, 10},   {std::make_unique<CalendarRecord>(), Calendar, 11},
      {std::make_unique<VoiceMemoRecord>(), VoiceMemo, 12},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.record->recordType, c.type);
    EXPECT_EQ(c.record->viewType, c.viewType);
    EXPECT_EQ(c.record->size, 0);
    EXPECT_FALSE(c.record->bDeleted);
    EXPECT_FALSE(c.record->hostFlag1);
    EXPECT_TRUE(c.record->hostFlag2);
    EXPECT_EQ(c.record->hostValue, 0);
    char buffer[4] = {1, 2, 3, 4};
    int length = 4;
    // An export that is not carried out returns 0 and must leave the buffer and the length as they
    // were, so a caller cannot mistake old bytes for a result.
    EXPECT_EQ(c.record->Export2Data(buffer, length), 0);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(buffer[0], 1);
    // The folder does not exist, so 0 here does not mean that a file was written.
    EXPECT_EQ(c.record->Export2File("/nonexistent/x"), 0);
  }
}

TEST(Records, CopiesCarryEveryField) {
  SMSRecord message;
  message.bDeleted = true;
  message.hostValue = 9;
  message.messageText = "hello";
  Attatchment picture;
  picture.localPath = "/out/a.jpg";
  picture.kind = 1;
  message.attachments.push_back(picture);
  SMSRecord copy(message);
  EXPECT_TRUE(copy.bDeleted);
  EXPECT_EQ(copy.hostValue, 9);
  EXPECT_EQ(copy.messageText, "hello");
  ASSERT_EQ(copy.attachments.size(), 1u);
  EXPECT_EQ(copy.attachments[0].localPath, "/out/a.jpg");
  EXPECT_EQ(copy.attachments[0].kind, 1);

  AddressBookRecord person;
  person.phones.emplace("Mobile", "+1 555 0100");
  person.phones.emplace("Mobile", "+1 555 0101");
  person.phones.emplace("Home", "+1 555 0102");
  AddressBookRecord personCopy = person;
  ASSERT_EQ(personCopy.phones.size(), 3u);
  EXPECT_EQ(personCopy.phones.begin()->first, "Home");  // ordered by label
  // The labels form a multimap: both "Mobile" numbers survive the copy, and equal_range gives them
  // in the order they were added.
  auto mobiles = personCopy.phones.equal_range("Mobile");
  EXPECT_EQ(mobiles.first->second, "+1 555 0100");  // equal labels keep insertion order
}
