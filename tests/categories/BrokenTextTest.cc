// Texts with broken UTF-8: a deleted row whose text is not valid UTF-8 is
// not reported (its bytes are not a text the phone wrote), a live one keeps
// its text as stored, cut by the conversion rules, and neither is passed on
// as invalid UTF-8 in the CLI's JSON lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "CategoryFixture.h"
#include "SmsDb.h"

namespace {

// True when text is well-formed UTF-8 (no overlongs or surrogates checked:
// the JSON writer's escaping is what is tested, not a validator).
bool ValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const uint8_t b = uint8_t(text[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((uint8_t(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

const std::string kTabbed = "\xE4\xBD\xA0" "ab\tcd";  // valid lead sequence, then a tab
const std::string kBrokenTail = "ok \xFF\xFE broken tail";  // plain start, invalid bytes later
const std::string kControlStart = "\x01\x02hidden words here";

mkbackup::SmsSpec Spec() {
  mkbackup::SmsSpec s;
  s.handles = {{"+447700900456", "SMS", "gb", false}};
  mkbackup::SmsChat chat;
  chat.members = {0};
  s.chats.push_back(chat);
  for (int i = 0; i < 40; ++i) {
    mkbackup::SmsMessage m;
    m.text = "filler message number " + std::to_string(i);
    m.date = 1612000000 + i * 97;
    const int kind = i % 4;
    if (kind == 1) m.text = kTabbed + " " + std::to_string(i);
    if (kind == 2) m.text = kBrokenTail + " " + std::to_string(i);
    if (kind == 3) m.text = kControlStart + " " + std::to_string(i);
    // Half of the broken texts stay live.
    m.deleted = kind != 0 && !(kind == 2 && i % 8 == 6);
    s.messages.push_back(m);
  }
  return s;
}

TEST(BrokenText, DeletedTextsCutByTheRulesAndEscapedInJson) {
  mkbackup::CategoryFiles files;
  std::string error;
  ASSERT_TRUE(mkbackup::BuildSmsDb(Spec(), &files, &error)) << error;
  mkbackup::BackupSpec spec;
  spec.files = files.files;
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(spec, MaskOf({SMS}));
  ASSERT_TRUE(result.finished);
  int tabbed = 0, broken = 0, brokenDeleted = 0;
  for (iRecordNode* node : result.records[SMS]) {
    auto* m = static_cast<SMSRecord*>(node);
    if (m->messageText.rfind("ok ", 0) == 0) {
      if (m->bDeleted) {
        ++brokenDeleted;
        continue;
      }
      ++broken;
      EXPECT_EQ(m->messageText.find("\xFF\xFE"), 3u);  // a plain start is kept as stored
    }
    if (!m->bDeleted) continue;
    EXPECT_NE(m->messageText.find("hidden"), 0u);  // a control byte first: cut to nothing, dropped
    if (m->messageText.rfind("\xE4\xBD\xA0", 0) == 0) {
      ++tabbed;
      EXPECT_EQ(m->messageText, "\xE4\xBD\xA0" "ab");  // cut at the tab
    }
  }
  printf("broken texts: %d deleted cut at the tab (of 10), %d live kept with invalid bytes (of 5), %d deleted "
         "with invalid bytes reported (of 5)\n",
         tabbed, broken, brokenDeleted);
  EXPECT_GT(tabbed, 0);
  EXPECT_EQ(broken, 5);
  EXPECT_EQ(brokenDeleted, 0);

  // The CLI's JSON lines stay valid UTF-8.
  TempDir out;
  const std::string backup = analysis.root().path() + "/backups/" + spec.device.uniqueId;
  const std::string jsonl = out / "records.jsonl";
  const std::string command = std::string(VELMORIA_CLI) + " analyze '" + backup + "' --types sms --out '" +
                              out.path() + "' --jsonl '" + jsonl + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(jsonl);
  std::string line;
  int lines = 0, escaped = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(ValidUtf8(line)) << line;
    if (line.find("\"messageText\":\"ok ") != std::string::npos && line.find("broken tail") != std::string::npos) ++escaped;
    else if (line.find("broken tail") != std::string::npos) printf("other: %s\n", line.c_str());
  }
  EXPECT_GE(lines, int(result.records[SMS].size()));
  EXPECT_EQ(escaped, broken);
}

}  // namespace
