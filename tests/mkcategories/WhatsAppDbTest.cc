/*
 * Builds WhatsApp chat stores from a description of chats, members and messages and checks their
 * rows, the media files that go with them and the backup ids of the store. SampleChats provides a
 * one-to-one chat, a group and a deleted chat, and the tests read the result through SQL or search
 * its bytes for what was deleted. Messages refer to chats, and group messages to members, by
 * zero-based index, so the expected keys and counts follow the order of the sample.
 */
#include <gtest/gtest.h>

#include "CategoryTestSupport.h"
#include "FileId.h"
#include "WhatsAppDb.h"

namespace {

using namespace mkbackup;

// The member is an index into the members of the chat, not into a list shared by all chats. The
// default of -1 means none, as for one-to-one chats.
WaMessage Msg(int chat, const char* text, int64_t date, bool fromMe, int member = -1) {
  WaMessage m;
  m.chat = chat;
  m.text = text;
  m.date = date;
  m.fromMe = fromMe;
  m.member = member;
  return m;
}

WaMedia Picture(std::string content, const char* title) {
  WaMedia m;
  m.content = std::move(content);
  m.title = title;
  return m;
}

// Seven messages, two of which are lost: the one in the deleted chat and the last, which is marked
// itself. Five rows and one picture remain.
WhatsAppSpec SampleChats() {
  WhatsAppSpec spec;
  WaChat lena;
  lena.jid = "447700900456@s.whatsapp.net";
  lena.partnerName = "Lena Fischer";
  // No JID is set for the group, so the builder has to supply one; the test checks how it begins.
  WaChat climbing;
  climbing.partnerName = "Climbing crew";
  // The second member leaves out the last value and gets its default, which the test reads back as
  // ZISADMIN 0.
  climbing.members = {{"447700900456@s.whatsapp.net", "Lena Fischer", true}, {"14155550143@s.whatsapp.net", "+1 415 555 0143"}};
  WaChat gone;
  gone.jid = "447700900999@s.whatsapp.net";
  gone.partnerName = "Deleted Chat Partner";
  gone.deleted = true;
  spec.chats = {lena, climbing, gone};
  spec.messages = {Msg(0, "Morning! Coffee later?", 1612000000, false), Msg(0, "Sure, 11 at the usual place", 1612000100, true),
                   Msg(1, "Rain tomorrow, indoor wall instead", 1612100000, false, 0),
                   Msg(1, "Fine by me", 1612100200, false, 1), Msg(2, "Deleted chat: the spare key is under the mat", 1611000000, false)};
  spec.messages[3].pushName = "Omar";
  // Has no text, only a picture, so the test reaches it through its media item.
  WaMessage photo = Msg(0, "", 1612000200, false);
  photo.media = Picture(MakePng(60, 40, 5), "the view");
  spec.messages.push_back(photo);
  WaMessage gonePhoto = Msg(0, "Deleted message: call me about the contract", 1612000300, false);
  gonePhoto.media = Picture(MakePng(60, 40, 6), "");
  gonePhoto.deleted = true;
  spec.messages.push_back(gonePhoto);
  return spec;
}

TEST(CategoryChatStorage, SchemaChatsMembersAndMedia) {
  WhatsAppSpec spec = SampleChats();
  CategoryFiles files;
  WhatsAppKeys keys;
  std::string error;
  // Fatal, because files.files[0] is read straight after.
  ASSERT_TRUE(BuildChatStorage(spec, &files, &error, &keys)) << error;
  EXPECT_EQ(FileId(files.files[0].domain, files.files[0].relativePath), "7c7fba66680ef796b916b067077cc246adacf01d");
  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  // Two rows, as the third chat is deleted. The session type is 1 for the group and 0 for the
  // one-to-one chat.
  EXPECT_EQ(db.Rows("SELECT Z_PK, ZPARTNERNAME, ZSESSIONTYPE FROM ZWACHATSESSION ORDER BY Z_PK"),
            (std::vector<std::vector<std::string>>{{"1", "Lena Fischer", "0"}, {"2", "Climbing crew", "1"}}));
  EXPECT_EQ(db.Text("SELECT ZCONTACTJID FROM ZWACHATSESSION WHERE Z_PK = 2").substr(0, 6), "120363");
  EXPECT_EQ(db.Rows("SELECT ZCONTACTNAME, ZMEMBERJID, ZISADMIN FROM ZWAGROUPMEMBER WHERE ZCHATSESSION = 2 ORDER BY Z_PK"),
            (std::vector<std::vector<std::string>>{{"Lena Fischer", "447700900456@s.whatsapp.net", "1"},
                                                   {"+1 415 555 0143", "14155550143@s.whatsapp.net", "0"}}));
  // A group message names its member; a one-to-one one its partner's JID.
  EXPECT_EQ(db.Text("SELECT g.ZMEMBERJID FROM ZWAMESSAGE m JOIN ZWAGROUPMEMBER g ON g.Z_PK = m.ZGROUPMEMBER "
                    "WHERE m.ZTEXT = 'Fine by me'"),
            "14155550143@s.whatsapp.net");
  EXPECT_EQ(db.Text("SELECT ZPUSHNAME FROM ZWAMESSAGE WHERE ZTEXT = 'Fine by me'"), "Omar");
  EXPECT_EQ(db.Text("SELECT ZFROMJID FROM ZWAMESSAGE WHERE ZTEXT = 'Morning! Coffee later?'"),
            "447700900456@s.whatsapp.net");
  // Joins two checks in one string: the word "null" from typeof, then the recipient's JID. It
  // relies on the sample having a single sent message.
  EXPECT_EQ(db.Text("SELECT typeof(ZFROMJID) || ZTOJID FROM ZWAMESSAGE WHERE ZISFROMME = 1"),
            "null447700900456@s.whatsapp.net");
  // The stored time has a fraction, which the cast drops before the comparison: 1612100200 becomes
  // 633793000 seconds since 2001.
  EXPECT_EQ(int64_t(db.Real("SELECT ZMESSAGEDATE FROM ZWAMESSAGE WHERE ZTEXT = 'Fine by me'")), 1612100200 - kAppleEpoch);
  // Core Data time stamps: REAL with a fraction, an INTEGER when the time is
  // whole seconds (the column's numeric affinity), as in real stores.
  EXPECT_EQ(db.Text("SELECT typeof(ZMESSAGEDATE) FROM ZWAMESSAGE WHERE ZTEXT = 'Fine by me'"), "real");
  EXPECT_EQ(db.Text("SELECT typeof(ZMESSAGEDATE) FROM ZWAMESSAGE WHERE Z_PK = 1"), "integer");
  // Messages are the most numerous entity in the sample, so the largest Z_MAX is theirs. It stays
  // at 7 although two of them are deleted.
  EXPECT_EQ(db.Integer("SELECT max(Z_MAX) FROM Z_PRIMARYKEY"), 7);  // messages, deleted ones included

  auto media = db.Rows("SELECT i.ZMEDIALOCALPATH, i.ZVCARDSTRING, i.ZFILESIZE, i.ZTITLE FROM ZWAMESSAGE m JOIN "
                       "ZWAMEDIAITEM i ON i.Z_PK = m.ZMEDIAITEM");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0][0].rfind("Media/447700900456@s.whatsapp.net/", 0), 0u);
  // Picture sets no type, so this is the value given when none is named; it does not come from the
  // content, which is a PNG.
  EXPECT_EQ(media[0][1], "image/jpeg");
  EXPECT_EQ(media[0][3], "the view");
  // Hashes domain, hyphen and path by hand. The stored path starts at "Media/", below Library in
  // the app's own domain, so "Library/" has to be added to get the path in the backup.
  std::string mediaId = HexLower(Sha1("AppDomain-net.whatsapp.WhatsApp-Library/" + media[0][0]));
  bool found = false;
  for (const FileEntry& f : files.files)
    if (FileId(f.domain, f.relativePath) == mediaId) {
      found = true;
      EXPECT_EQ(std::to_string(f.content.size()), media[0][2]);
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(files.files.size(), 2u);  // the store and the one live picture
}

TEST(CategoryChatStorage, DeletedMessagesAndChatsLeaveTheirBytes) {
  CategoryFiles files;
  std::string error;
  ASSERT_TRUE(BuildChatStorage(SampleChats(), &files, &error)) << error;
  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ZWAMESSAGE"), 5);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ZWAMEDIAITEM"), 1);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ZWACHATSESSION WHERE ZPARTNERNAME = 'Deleted Chat Partner'"), 0);
  // SQL no longer finds these, so the raw bytes are searched: a deleted message, a message lost
  // with its chat and the chat's own name must all still be there.
  for (const char* text : {"Deleted chat: the spare key is under the mat", "Deleted message: call me about the contract",
                           "Deleted Chat Partner"})
    EXPECT_GE(CountOccurrences(files.database, text), 1u) << text;
}

TEST(CategoryChatStorage, OlderAppLocation) {
  WhatsAppSpec spec = SampleChats();
  // Moves the store to another domain or path, which shows in an id that differs from the one
  // expected for the default location.
  spec.appGroupLocation = false;
  CategoryFiles files;
  std::string error;
  ASSERT_TRUE(BuildChatStorage(spec, &files, &error)) << error;
  EXPECT_EQ(FileId(files.files[0].domain, files.files[0].relativePath), "1b6b187a1b60b9ae8b720c79e2c67f472bab09c0");
  // Message 0 is in a one-to-one chat without members, so any member index is out of range and the
  // build has to fail.
  spec.messages[0].member = 3;
  EXPECT_FALSE(BuildChatStorage(spec, &files, &error));
}

}  // namespace
