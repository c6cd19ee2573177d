// Messages analysis of builder backups: live and deleted messages, handles,
// group chats, attachments with video thumbnails, names from the contacts,
// and the raw searches that name the handles of deleted conversations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "AddressBookDb.h"
#include "CategoryFixture.h"
#include "SmsDb.h"
#include "analyzers/SMSAnalyzer.h"
#include "sqlitefile/SqliteFileAnalyze.h"

namespace {

using mkbackup::SmsMessage;

constexpr int64_t kT0 = 1612000000;

bool MakeVideo(const std::string& path) {
  std::string command = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10 -t 1 -f mov '" + path + "'";
  return std::system(command.c_str()) == 0;
}

// Width and height from a PNG's IHDR chunk; false when bytes are no PNG.
bool PngSize(const std::string& png, uint32_t* width, uint32_t* height) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return false;
  auto be = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
  };
  *width = be(16);
  *height = be(20);
  return true;
}

struct Conversation {
  mkbackup::SmsSpec spec;
  std::vector<std::string> groupMembers;  // addresses of the group chat, in join order
};

// Handles: 0 Lena (SMS), 1 Tom (iMessage mail), 2 Priya, 3 Jonas (whose
// whole chat is deleted), 4 Maria.  Chats: one per handle 0..4, chat 5 is a
// group of 0, 2 and 4.
Conversation MakeConversation(int perChat, const std::string& video) {
  Conversation c;
  auto& s = c.spec;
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
  }
  mkbackup::SmsChat group;
  group.members = {0, 2, 4};
  group.service = "iMessage";
  group.displayName = "Weekend";
  s.chats.push_back(group);
  c.groupMembers = {"+447700900456", "+447700900789", "+447700900654"};
  int n = 0;
  for (int chat = 0; chat < 6; ++chat) {
    for (int k = 0; k < perChat; ++k, ++n) {
      SmsMessage m;
      m.chat = chat;
      m.text = "Message " + std::to_string(n) + " in chat " + std::to_string(chat) + ": see you at " +
               std::to_string(8 + k % 10) + " o'clock";
      m.date = kT0 + n * 617;
      m.fromMe = k % 3 == 1;
      m.sender = chat == 5 ? s.chats[5].members[size_t(k % 3)] : -1;
      m.deleted = k % 4 == 3;
      m.delivered = k % 5 != 2;
      s.messages.push_back(m);
    }
  }
  // Attachments on live messages of chat 0: a picture and a video.
  mkbackup::SmsAttachment picture;
  picture.transferName = "IMG_0042.PNG";
  picture.mimeType = "image/png";
  picture.uti = "public.png";
  picture.content = mkbackup::MakePng(200, 150, 42);
  s.messages[0].attachments.push_back(picture);
  if (!video.empty()) {
    mkbackup::SmsAttachment movie;
    movie.transferName = "IMG_0043.MOV";
    movie.mimeType = "video/quicktime";
    movie.uti = "com.apple.quicktime-movie";
    movie.content = video;
    s.messages[1].attachments.push_back(movie);
  }
  return c;
}

mkbackup::BackupSpec SpecFor(const mkbackup::SmsSpec& sms, bool withContacts) {
  mkbackup::CategoryFiles files;
  std::string error;
  EXPECT_TRUE(mkbackup::BuildSmsDb(sms, &files, &error)) << error;
  mkbackup::BackupSpec spec;
  spec.files = files.files;
  if (withContacts) {
    mkbackup::AddressBookSpec book;
    mkbackup::AbPerson lena;
    lena.first = "Lena";
    lena.last = "Fischer";
    mkbackup::AbMultiValue phone;
    phone.property = mkbackup::kAbPhone;
    phone.label = "_$!<Mobile>!$_";
    phone.value = "+447700900456";
    lena.values.push_back(phone);
    book.people.push_back(lena);
    mkbackup::CategoryFiles contacts;
    EXPECT_TRUE(mkbackup::BuildAddressBook(book, &contacts, &error)) << error;
    for (auto& f : contacts.files) spec.files.push_back(f);
  }
  return spec;
}

std::vector<SMSRecord*> Messages(const AnalysisResult& result) {
  std::vector<SMSRecord*> out;
  for (iRecordNode* n : result.records[SMS]) out.push_back(static_cast<SMSRecord*>(n));
  return out;
}

TEST(SMS, LiveMessagesOnceDeletedRecoveredGroupsAttachmentsAndNames) {
  TempDir scratch;
  std::string video;
  if (MakeVideo(scratch / "clip.mov")) video = ReadFile(scratch / "clip.mov");
  ASSERT_FALSE(video.empty()) << "ffmpeg is needed to make the test video";
  Conversation conv = MakeConversation(16, video);
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(SpecFor(conv.spec, true), MaskOf({AddressBook, SMS}));
  ASSERT_TRUE(result.finished);

  std::multimap<std::string, SMSRecord*> live, gone;
  for (auto* m : Messages(result)) (m->bDeleted ? gone : live).emplace(m->messageText, m);
  int liveWritten = 0, liveOnce = 0, deletedWritten = 0, deletedFound = 0, deletedNamed = 0;
  std::string members;
  for (const std::string& a : conv.groupMembers) members += (members.empty() ? "" : ",") + a;
  for (size_t i = 0; i < conv.spec.messages.size(); ++i) {
    const SmsMessage& m = conv.spec.messages[i];
    const auto& chat = conv.spec.chats[size_t(m.chat)];
    const bool gonedChat = chat.deleted;
    const std::string address = m.chat == 5 ? members : conv.spec.handles[size_t(chat.members[0])].id;
    if (m.deleted || gonedChat) {
      ++deletedWritten;
      auto found = gone.find(m.text);
      if (gone.count(m.text) == 1) {
        ++deletedFound;
        if (found->second->contactAddress == address) ++deletedNamed;
      }
      continue;
    }
    ++liveWritten;
    if (live.count(m.text) != 1) continue;
    ++liveOnce;
    SMSRecord* r = live.find(m.text)->second;
    EXPECT_EQ(r->contactAddress, address) << m.text;
    EXPECT_EQ(r->dateText, TimeText(m.date));
    EXPECT_EQ(r->isFromMe, m.fromMe);
    EXPECT_EQ(r->isUndelivered, !m.delivered);
    // Each member of a group is named on its own: only Lena is a contact.
    std::string named = address;
    for (size_t at = named.find("+447700900456"); at != std::string::npos; at = named.find("+447700900456")) {
      named.replace(at, 13, "LenaFischer");
    }
    EXPECT_EQ(r->contactName, named);
  }
  printf("messages: live %d/%d exactly once, deleted %d/%d recovered (%d of them with their address)\n", liveOnce,
         liveWritten, deletedFound, deletedWritten, deletedNamed);
  std::set<std::string> texts;
  for (const SmsMessage& m : conv.spec.messages) texts.insert(m.text);
  int unmatched = 0;
  for (auto* m : Messages(result)) {
    // An address the raw searches could not read stands as unknown, never
    // as bytes read out of place.
    EXPECT_TRUE(std::none_of(m->contactAddress.begin(), m->contactAddress.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        << m->messageText;
    if (!texts.count(m->messageText)) {
      EXPECT_TRUE(m->bDeleted) << "made-up live message " << m->messageText;
      ++unmatched;
    }
  }
  printf("messages: %d deleted records that match no written message\n", unmatched);
  EXPECT_EQ(unmatched, 0);
  EXPECT_EQ(liveOnce, liveWritten);
  EXPECT_GT(deletedFound, 0);
  // The deleted conversation: its handle row is gone, so its messages are
  // named by the raw searches (or stand as unknown with the handle id).
  int chat3 = 0, chat3Named = 0;
  for (auto* r : Messages(result)) {
    if (r->messageText.find("in chat 3:") == std::string::npos) continue;
    EXPECT_TRUE(r->bDeleted);
    ++chat3;
    if (r->contactAddress == "+447700900321") ++chat3Named;
  }
  printf("messages: deleted conversation %d recovered, %d named through the raw searches\n", chat3, chat3Named);
  EXPECT_GT(chat3Named, 0);

  // Attachments point at readable files; the video has a real thumbnail.
  auto first = live.find(conv.spec.messages[0].text);
  ASSERT_NE(first, live.end());
  ASSERT_EQ(first->second->attachments.size(), 1u);
  const Attatchment& pic = first->second->attachments[0];
  EXPECT_EQ(pic.kind, 1);
  EXPECT_EQ(pic.transferName, "IMG_0042.PNG");
  EXPECT_EQ(ReadFile(pic.localPath), conv.spec.messages[0].attachments[0].content);
  EXPECT_EQ(pic.thumbPath, pic.localPath);
  auto second = live.find(conv.spec.messages[1].text);
  ASSERT_NE(second, live.end());
  ASSERT_EQ(second->second->attachments.size(), 1u);
  const Attatchment& mov = second->second->attachments[0];
  EXPECT_EQ(mov.kind, 2);
  EXPECT_EQ(mov.size, int64_t(video.size()));
  EXPECT_EQ(ReadFile(mov.localPath), video);
  ASSERT_FALSE(mov.thumbPath.empty());
  EXPECT_EQ(mov.thumbPath.rfind(result.outFolder + "/", 0), 0u) << mov.thumbPath;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(PngSize(ReadFile(mov.thumbPath), &w, &h)) << mov.thumbPath;
  EXPECT_GT(w, 0u);
  EXPECT_LE(w, 110u);
  EXPECT_LE(h, 110u);
}

TEST(SMS, HostAnswersAndMissingDatabasesLeaveOtherTypesRunning) {
  Conversation conv = MakeConversation(4, "");
  mkbackup::BackupSpec spec = SpecFor(conv.spec, true);
  for (auto& f : spec.files) {
    if (f.relativePath == mkbackup::kSmsDbPath) f.content = f.content.substr(0, f.content.size() / 3);
  }
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(spec, MaskOf({AddressBook, SMS}));
  ASSERT_TRUE(result.finished);
  EXPECT_FALSE(result.records[AddressBook].empty());
  for (auto* m : Messages(result)) EXPECT_FALSE(m->messageText.empty());
}

// Handles of old conversations outnumber the chats: a deleted conversation
// whose handle id is above the chat limit cannot be named by the raw
// searches, and its one-byte texts are dropped.
TEST(SMS, UnknownHandlesAndOneByteTextsAboveTheChatLimit) {
  mkbackup::SmsSpec s;
  s.handles = {{"+447700900456", "SMS", "gb", false}, {"+447700900111", "SMS", "gb", false},
               {"+447700900222", "SMS", "gb", false}, {"+447700900333", "SMS", "gb", false},
               {"+447700900444", "SMS", "gb", false}};
  mkbackup::SmsChat first;
  first.members = {0};
  mkbackup::SmsChat old;
  old.members = {4};  // handle id 5; the chat limit is 3 (two chats)
  old.deleted = true;
  s.chats = {first, old};
  for (int i = 0; i < 24; ++i) {
    SmsMessage m;
    m.chat = i % 2;
    m.date = kT0 + i * 300;
    m.text = i % 4 < 2 ? "k" : "longer text number " + std::to_string(i);
    m.deleted = m.chat == 1 || i % 4 == 0;
    s.messages.push_back(m);
  }
  for (int i = 0; i < 20; ++i) {
    SmsMessage m;
    m.date = kT0 + 10000 + i;
    m.text = "live filler " + std::to_string(i);
    s.messages.push_back(m);
  }
  mkbackup::CategoryFiles files;
  std::string error;
  ASSERT_TRUE(mkbackup::BuildSmsDb(s, &files, &error)) << error;
  mkbackup::BackupSpec spec;
  spec.files = files.files;
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(spec, MaskOf({SMS}));
  ASSERT_TRUE(result.finished);
  int unknown = 0, shortKept = 0;
  for (auto* m : Messages(result)) {
    if (!m->bDeleted) continue;
    if (m->messageText.rfind("longer text", 0) == 0 && m->contactAddress == "[Unknown5]") ++unknown;
    EXPECT_NE(m->contactAddress, "+447700900444") << "named above the chat limit";
    if (m->messageText == "k") {
      EXPECT_EQ(m->contactAddress, "+447700900456") << "a one-byte text above the chat limit";
      ++shortKept;
    }
  }
  printf("messages above the chat limit: %d unknown, %d one-byte texts kept at or below it\n", unknown, shortKept);
  EXPECT_GT(unknown, 0);
  EXPECT_GT(shortKept, 0);
}

// The raw searches on a database whose handle rows are gone: the handle
// index and the free space still name them, at any page size.
TEST(SMS, RawSearchesNameDeletedHandlesAtEveryPageSize) {
  for (int pageSize : {1024, 4096, 8192}) {
    Conversation conv = MakeConversation(3, "");
    conv.spec.db.pageSize = pageSize;
    mkbackup::CategoryFiles files;
    std::string error;
    ASSERT_TRUE(mkbackup::BuildSmsDb(conv.spec, &files, &error)) << error;
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "sms.db", files.database));
    SqliteFileAnalyze engine;
    ASSERT_GT(engine.AnalyzeFile((dir / "sms.db").c_str()), 0);
    ASSERT_EQ(engine.GetPageSize(), uint32_t(pageSize));
    auto* handleIndex = engine.GetTable("sqlite_autoindex_handle_2");
    ASSERT_NE(handleIndex, nullptr);
    const std::string& bytes = files.database;
    // Only the handle index search, placed by the page size.
    SMSAnalyzer raw(nullptr, nullptr, nullptr);
    raw.SetChatLimit(7);
    raw.SearchTableHandle2(reinterpret_cast<const uint8_t*>(bytes.data()) + size_t(handleIndex->rootPage - 1) * pageSize,
                           std::min<size_t>(10 * size_t(pageSize), bytes.size() - size_t(handleIndex->rootPage - 1) * pageSize));
    // Handle 4 was deleted: its index entry survives in the page's free space.
    std::map<int32_t, std::string> expected;
    for (size_t i = 0; i < conv.spec.handles.size(); ++i) expected[int32_t(i + 1)] = conv.spec.handles[i].id;
    ASSERT_TRUE(conv.spec.handles[3].deleted);
    EXPECT_EQ(raw.HandleMap(), expected) << "page size " << pageSize;
    // The chat guid index alone: chat rowid -> the identifier after the
    // "SMS;-;" or "iMessage;-;" prefix (group chats have other guids).
    auto* chatIndex = engine.GetTable("sqlite_autoindex_chat_1");
    ASSERT_NE(chatIndex, nullptr);
    const size_t chatStart = size_t(chatIndex->rootPage - 1) * size_t(pageSize);
    ASSERT_LT(chatStart, bytes.size());
    SMSAnalyzer chats(nullptr, nullptr, nullptr);
    chats.SetChatLimit(7);
    chats.SearchTableChat1(reinterpret_cast<const uint8_t*>(bytes.data()) + chatStart, bytes.size() - chatStart);
    std::map<int32_t, std::string> oneToOne;
    for (int i = 0; i < 5; ++i) oneToOne[i + 1] = conv.spec.handles[size_t(i)].id;
    for (const auto& entry : chats.HandleMap()) {
      EXPECT_EQ(oneToOne[entry.first], entry.second) << "chat " << entry.first << " page size " << pageSize;
    }
    // Chat 4 was deleted: its entry survives.  Chat 1's rowid is stored as
    // the constant 1 (no rowid bytes to read) and chat 2's guid text ends 32
    // bytes after the prefix, which the search skips: neither is found.
    std::set<int32_t> ids;
    for (const auto& entry : chats.HandleMap()) ids.insert(entry.first);
    EXPECT_EQ(ids, (std::set<int32_t>{3, 4, 5})) << "page size " << pageSize;
    // All searches together never name an id at or above the limit.
    SMSAnalyzer all(nullptr, nullptr, nullptr);
    all.SetChatLimit(7);
    all.SearchMappedDatabase(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), uint32_t(pageSize),
                             handleIndex->rootPage, 0);
    for (const auto& entry : all.HandleMap()) {
      EXPECT_GE(entry.first, 0);
      EXPECT_LE(entry.first, 7);
    }
    for (const auto& entry : expected) EXPECT_EQ(all.HandleMap().count(entry.first), 1u);
  }
}

// A deleted message whose text spanned overflow pages, the first of which
// became the freelist's trunk: the message comes back with the text of its
// cell, marked truncated; the live long message is whole and not marked.
TEST(SMS, DeletedLongMessageWithItsFirstOverflowPageReusedIsMarkedTruncated) {
  mkbackup::SmsSpec s;
  s.handles = {{"+447700900456", "SMS", "gb", false}};
  s.chats.push_back(mkbackup::SmsChat{{0}, "SMS", "", false});
  std::string longText = "A long message about the move:";
  for (int i = 0; longText.size() < 9000; ++i) longText += " paragraph " + std::to_string(i);
  for (int i = 0; i < 6; ++i) {
    SmsMessage m;
    m.text = i == 3 ? longText : i == 4 ? "Kept: " + longText : "short message " + std::to_string(i);
    m.date = kT0 + i * 600;
    m.deleted = i == 3;
    s.messages.push_back(m);
  }
  mkbackup::CategoryFiles files;
  std::string error;
  ASSERT_TRUE(mkbackup::BuildSmsDb(s, &files, &error)) << error;
  mkbackup::BackupSpec spec;
  spec.files = files.files;
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(spec, MaskOf({SMS}));
  ASSERT_TRUE(result.finished);
  int deletedLong = 0;
  for (auto* m : Messages(result)) {
    if (!m->bDeleted) {
      EXPECT_FALSE(m->bTruncated) << m->messageText.substr(0, 40);
      if (m->messageText.rfind("Kept: ", 0) == 0) {
        EXPECT_EQ(m->messageText, "Kept: " + longText);
      }
      continue;
    }
    if (m->messageText.rfind("A long message", 0) != 0) continue;
    ++deletedLong;
    EXPECT_TRUE(m->bTruncated);
    EXPECT_LT(m->messageText.size(), longText.size());
    EXPECT_EQ(longText.compare(0, m->messageText.size(), m->messageText), 0);
  }
  EXPECT_EQ(deletedLong, 1);
}

}  // namespace
