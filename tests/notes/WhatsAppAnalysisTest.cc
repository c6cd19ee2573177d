// The WhatsApp analyzer on builder backups: every live message exactly once
// with chat, sender, text, time, direction and media; deleted messages as far
// as the recovery finds them (recall printed), without attachments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "AnalysisHarness.h"
#include "WhatsAppDb.h"
#include "analyzers/TableUtility.h"

namespace {

using namespace mkbackup;

// Takes a spec's Unix time to the text form that records carry, so that the tests can compare it
// with dateText directly.
std::string TimeText(int64_t unixSeconds) { return TableUtility::ConvertIntTime2Text(long(AppleSeconds(unixSeconds))); }

// A one-second MPEG-4 video made with the system's ffmpeg ("" without it).
std::string MakeVideo(const TempDir& dir) {
  const std::string path = dir / "clip.mp4";
  // The quotes keep a path with spaces in one piece, and the empty standard input stops ffmpeg
  // from reading the terminal of the test run.
  const std::string command = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v mpeg4 '" +
                              path + "' </dev/null";
  // Without ffmpeg the shell ends with a non-zero status, so the result is "" and the caller
  // leaves out its video case.
  return system(command.c_str()) == 0 ? ReadFile(path) : std::string();
}

// chat is an index into the chats of the spec, not a database key. The sender's member index and
// push name keep their defaults and are set by the caller for group messages.
WaMessage Message(int chat, const std::string& text, int64_t date, bool fromMe = false) {
  WaMessage m;
  m.chat = chat;
  m.text = text;
  m.date = date;
  m.fromMe = fromMe;
  return m;
}

WaMedia Media(const std::string& mime, const std::string& extension, const std::string& content) {
  WaMedia media;
  media.mimeType = mime;
  media.extension = extension;
  media.content = content;
  return media;
}

class WhatsAppAnalysis : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { GetEnumiTunesBackup()->OnQuitProcess(); }

  // Builds the store (and, when given, an older copy in the app's own
  // folder), analyses it and sorts the records by text.
  void Run(const WhatsAppSpec& wa, const WhatsAppSpec* older = nullptr) {
    // Results go into the fixture's fields because the ASSERT_ macros need a function that returns
    // void.
    BackupSpec spec;
    spec.device.uniqueId =
        older ? "5741000000000000000000000000000000000c02" : "5741000000000000000000000000000000000c01";
    CategoryFiles files;
    std::string error;
    // keys keeps what the builder reports for the main store, such as the media paths that the
    // tests compare with. The older store gets its own oldKeys below so that it does not overwrite
    // them.
    ASSERT_TRUE(BuildChatStorage(wa, &files, &error, &keys)) << error;
    AddCategoryFiles(files, &spec);
    if (older) {
      CategoryFiles oldFiles;
      WhatsAppKeys oldKeys;
      ASSERT_TRUE(BuildChatStorage(*older, &oldFiles, &error, &oldKeys)) << error;
      AddCategoryFiles(oldFiles, &spec);
    }
    // Both stores must be in spec before this call, since the backup is opened from it once and
    // then analyzed.
    backup = harness.Open(spec);
    ASSERT_NE(backup, nullptr);
    ASSERT_TRUE(harness.Analyze(backup, 1 << WhatsApp));
    for (iRecordNode* node : harness.Records(backup, WhatsApp)) {
      ASSERT_EQ(node->recordType, WhatsApp);
      auto* record = static_cast<WhatsAppRecord*>(node);
      (record->bDeleted ? deleted : live)[record->messageText].push_back(record);
    }
  }

  AnalysisHarness harness;
  WhatsAppKeys keys;
  iTunesBackup* backup = nullptr;
  // Keyed by message text, so a test must give each message its own text. The value is a list so
  // that a message reported twice shows as size 2 instead of replacing the first.
  std::map<std::string, std::vector<WhatsAppRecord*>> live, deleted;
};

TEST_F(WhatsAppAnalysis, MessagesChatsSendersAndMedia) {
  TempDir scratch;
  const std::string video = MakeVideo(scratch);
  WhatsAppSpec wa;
  wa.chats.push_back({"447700900456@s.whatsapp.net", "Lena Fischer", {}, false});
  wa.chats.push_back({"", "Climbing club",
                      {{"447700900111@s.whatsapp.net", "Alice"}, {"447700900222@s.whatsapp.net", "+44 7700 900222"}},
                      false});
  wa.chats.push_back({"447700900789@s.whatsapp.net", "Omar", {}, true});  // deleted with its messages

  const int64_t t0 = 1612500000;
  wa.messages.push_back(Message(0, "Are we still on for Friday?", t0));
  wa.messages.push_back(Message(0, "Yes, 7pm at the usual place", t0 + 60, true));
  WaMessage photo = Message(0, "", t0 + 120);
  photo.media = Media("image/jpeg", "jpg", MakePng(32, 24, 5));
  photo.media->title = "the view";
  photo.text = "photo caption";
  wa.messages.push_back(photo);
  WaMessage missing = Message(0, "photo not backed up", t0 + 180);
  missing.media = Media("image/jpeg", "jpg", MakePng(16, 16, 6));
  missing.media->stored = false;
  wa.messages.push_back(missing);
  WaMessage card = Message(0, "contact card", t0 + 240);
  card.media = WaMedia();
  card.media->vcardName = "Sam Okafor";
  card.media->vcard = "BEGIN:VCARD\nVERSION:3.0\nFN:Sam Okafor\nTEL:+447700900333\nEND:VCARD";
  wa.messages.push_back(card);
  // A picture not downloaded: no bytes, only the thumbnail the server sent.
  WaMessage preview = Message(0, "picture not downloaded", t0 + 270);
  preview.media = Media("image/jpeg", "jpg", "");
  wa.messages.push_back(preview);
  WaMessage voice = Message(1, "voice note", t0 + 300);
  voice.member = 0;
  voice.pushName = "Ali";
  voice.media = Media("audio/ogg", "opus", std::string("OggS\x00\x02", 6) + std::string(900, 'v'));
  wa.messages.push_back(voice);
  WaMessage plus = Message(1, "member name with a plus", t0 + 360);
  plus.member = 1;
  plus.pushName = "Bee";
  wa.messages.push_back(plus);
  if (!video.empty()) {
    WaMessage clip = Message(1, "video clip", t0 + 420);
    clip.member = 0;
    clip.media = Media("video/mp4", "mp4", video);
    wa.messages.push_back(clip);
  }
  // Deleted: one-to-one and group messages, one with media, and the
  // messages of the deleted chat.
  for (int i = 0; i < 8; ++i) {
    WaMessage gone = Message(i % 2, "deleted message number " + std::to_string(i) + " with some text", t0 + 1000 + i);
    if (i % 2) gone.member = 0;
    if (i == 3) gone.media = Media("image/jpeg", "jpg", MakePng(20, 20, 9));
    gone.deleted = true;
    wa.messages.push_back(gone);
  }
  for (int i = 0; i < 3; ++i) wa.messages.push_back(Message(2, "chat gone " + std::to_string(i), t0 + 2000 + i));
  Run(wa);

  size_t expectedLive = 0, deletedWritten = 0, deletedFound = 0;
  for (const WaMessage& m : wa.messages) {
    const bool gone = m.deleted || wa.chats[size_t(m.chat)].deleted;
    if (gone) {
      ++deletedWritten;
      EXPECT_EQ(live.count(m.text), 0u) << m.text;
      if (deleted.count(m.text)) {
        ++deletedFound;
        const WhatsAppRecord* r = deleted[m.text][0];
        EXPECT_EQ(r->dateText, TimeText(m.date));
        EXPECT_TRUE(r->attachments.empty()) << "deleted messages carry no attachments";
        if (!wa.chats[size_t(m.chat)].deleted) EXPECT_EQ(r->chatName, wa.chats[size_t(m.chat)].partnerName);
        // The deleted chat's key is within the store's keys: its name is unknown.
        else EXPECT_EQ(r->chatName, "[Unknown3]");
      }
      continue;
    }
    ++expectedLive;
    ASSERT_EQ(live[m.text].size(), 1u) << m.text << " exactly once";
    const WhatsAppRecord* r = live[m.text][0];
    EXPECT_EQ(r->chatName, wa.chats[size_t(m.chat)].partnerName);
    EXPECT_EQ(r->dateText, TimeText(m.date));
    EXPECT_EQ(r->isFromMe, m.fromMe);
  }
  size_t gotLive = 0;
  for (auto& entry : live) gotLive += entry.second.size();
  EXPECT_EQ(gotLive, expectedLive);
  // Carved fragments that are no written message are counted, not hidden.
  std::map<std::string, int> written;
  for (const WaMessage& m : wa.messages) ++written[m.text];
  size_t spurious = 0;
  for (auto& entry : deleted) {
    if (written.count(entry.first)) {
      EXPECT_EQ(entry.second.size(), 1u) << entry.first;
      continue;
    }
    spurious += entry.second.size();
    printf("spurious deleted message: [%s] %s\n", entry.first.c_str(), entry.second[0]->dateText.c_str());
  }
  printf("recall whatsapp: live %zu/%zu, deleted %zu/%zu, spurious deleted %zu\n", gotLive, expectedLive, deletedFound,
         deletedWritten, spurious);
  EXPECT_EQ(spurious, 0u);

  // Senders: one-to-one, the partner of the chat whose id the message
  // names (never the raw id); in a group the member's contact name beats
  // the push name, unless that name holds a "+".
  EXPECT_EQ(live["Are we still on for Friday?"][0]->senderName, "Lena Fischer");
  EXPECT_EQ(live["voice note"][0]->senderName, "Alice");
  EXPECT_EQ(live["member name with a plus"][0]->senderName, "Bee");
  EXPECT_EQ(live["Are we still on for Friday?"][0]->memberNames, std::vector<std::string>{"Lena Fischer"});
  EXPECT_EQ(live["voice note"][0]->memberNames, (std::vector<std::string>{"Alice", "+44 7700 900222"}));

  // Media: picture, contact card, audio; a missing file is not attached.
  const auto& pictures = live["photo caption"][0]->attachments;
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].kind, 1);
  EXPECT_EQ(ReadFile(pictures[0].localPath), photo.media->content);
  EXPECT_EQ(pictures[0].thumbPath, pictures[0].localPath);
  EXPECT_EQ(pictures[0].transferName, "the view");
  EXPECT_EQ(pictures[0].size, int64_t(photo.media->content.size()));
  EXPECT_EQ(pictures[0].fileName, keys.mediaPath[2]);
  EXPECT_TRUE(live["photo not backed up"][0]->attachments.empty());
  const auto& cards = live["contact card"][0]->attachments;
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].kind, 4);
  EXPECT_EQ(cards[0].extraName, "Sam Okafor");
  EXPECT_EQ(cards[0].extraText, card.media->vcard);
  const auto& previews = live["picture not downloaded"][0]->attachments;
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].kind, 5);
  EXPECT_EQ(previews[0].extraText, keys.mediaPath[5]);
  EXPECT_TRUE(previews[0].localPath.empty() || previews[0].localPath.rfind(backup->folderPath, 0) == 0);
  const auto& audio = live["voice note"][0]->attachments;
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].kind, 3);
  EXPECT_EQ(ReadFile(audio[0].localPath), voice.media->content);
  if (!video.empty()) {
    const auto& clips = live["video clip"][0]->attachments;
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].kind, 2);
    EXPECT_EQ(ReadFile(clips[0].localPath), video) << "the video is only read";
    EXPECT_EQ(clips[0].thumbPath.rfind(harness.OutFolder(backup) + "/", 0), 0u) << clips[0].thumbPath;
    EXPECT_NE(ReadFile(clips[0].thumbPath).find("PNG"), std::string::npos);
  } else {
    printf("ffmpeg absent: the video attachment case did not run\n");
  }
}

TEST_F(WhatsAppAnalysis, BothStoresAreReadAndAMessageBothHoldIsReportedOnce) {
  WhatsAppSpec current, older;
  current.chats.push_back({"447700900456@s.whatsapp.net", "Lena", {}, false});
  older.chats = current.chats;
  older.appGroupLocation = false;
  current.messages.push_back(Message(0, "from the app group store", 1612600000));
  older.messages.push_back(Message(0, "from the old Documents store", 1612500000));
  older.messages.push_back(Message(0, "from the app group store", 1612600000));
  Run(current, &older);
  EXPECT_EQ(live["from the app group store"].size(), 1u);
  EXPECT_EQ(live["from the old Documents store"].size(), 1u);
  EXPECT_EQ(deleted.count("from the app group store"), 0u);
}

// The counterpart of the test above: the same older location, but with no app-group store beside
// it, has to be read.
TEST_F(WhatsAppAnalysis, OlderAppStoreIsReadWhenAlone) {
  WhatsAppSpec older;
  older.appGroupLocation = false;
  older.chats.push_back({"447700900456@s.whatsapp.net", "Lena", {}, false});
  older.messages.push_back(Message(0, "kept in Documents", 1612500000));
  Run(older);
  ASSERT_EQ(live.count("kept in Documents"), 1u);
  EXPECT_EQ(live["kept in Documents"][0]->chatName, "Lena");
}

}  // namespace

namespace {

// A larger store: many chats and messages, a third of them deleted, and new
// messages written after the deletions into the freed space.  Live messages
// are all found once; the deleted ones as far as their bytes survive.
TEST_F(WhatsAppAnalysis, RecallOnALargerStore) {
  WhatsAppSpec wa;
  for (int c = 0; c < 6; ++c) {
    WaChat chat{"4477009005" + std::to_string(10 + c) + "@s.whatsapp.net", "Friend " + std::to_string(c), {}, false};
    // The last chat becomes a group with two named members; the other five are one-to-one chats.
    if (c == 5) chat = {"", "Family", {{"447700900601@s.whatsapp.net", "Mum"}, {"447700900602@s.whatsapp.net", "Dad"}}};
    wa.chats.push_back(chat);
  }
  const int64_t t0 = 1615000000;
  for (int i = 0; i < 300; ++i) {
    // The filler runs from 5 to 44 characters, so the records differ in size, and the number in
    // front keeps each text unique.
    WaMessage m = Message(i % 6, "message " + std::to_string(i) + " about " + std::string(size_t(5 + i % 40), 'x'),
                          t0 + i * 37, i % 4 == 0);
    if (i % 6 == 5 && !m.fromMe) m.member = i % 2;
    // Deletes 1, 4, 7 and so on. As the chat is i % 6, these all fall into chats 1 and 4.
    m.deleted = i % 3 == 1;
    m.writtenAfterDeletes = i >= 260;
    // The last 40 messages are written after the deletions and must stay live. That leaves 87
    // deleted messages (1 to 259 in steps of 3) and 213 live ones.
    if (m.writtenAfterDeletes) m.deleted = false;
    wa.messages.push_back(m);
  }
  Run(wa);
  size_t expectedLive = 0, deletedWritten = 0, deletedFound = 0;
  for (const WaMessage& m : wa.messages) {
    if (m.deleted) {
      ++deletedWritten;
      EXPECT_EQ(live.count(m.text), 0u) << m.text;
      auto found = deleted.find(m.text);
      // Its space may have been reused by the later messages, so a loss is allowed and only lowers
      // the recall.
      if (found == deleted.end()) continue;
      ++deletedFound;
      EXPECT_EQ(found->second[0]->dateText, TimeText(m.date)) << m.text;
      continue;
    }
    ++expectedLive;
    ASSERT_EQ(live[m.text].size(), 1u) << m.text;
    EXPECT_EQ(live[m.text][0]->dateText, TimeText(m.date));
  }
  size_t spurious = 0;
  for (auto& entry : deleted) {
    bool written = false;
    for (const WaMessage& m : wa.messages) written = written || m.text == entry.first;
    if (!written) spurious += entry.second.size();
  }
  printf("recall whatsapp (larger store): live %zu/%zu, deleted %zu/%zu, spurious deleted %zu\n", live.size(),
         expectedLive, deletedFound, deletedWritten, spurious);
  // live.size() counts distinct texts. Each written one was seen to have one record, so equality
  // means there is no live record with an unknown text.
  EXPECT_EQ(live.size(), expectedLive);
  EXPECT_EQ(spurious, 0u);
}

}  // namespace
