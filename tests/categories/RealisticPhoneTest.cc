// Recall on the builder's realistic phone, in the iOS 10+ layout (modern
// databases) and the iOS 9 layout (legacy call log, whole-second message
// times): every live call, contact and message exactly once; how many of the
// deleted ones come back.
#include <gtest/gtest.h>

#include <map>

#include "CategoryFixture.h"
#include "RealisticPhone.h"

namespace {

struct Tally {
  int liveWritten = 0, liveOnce = 0, deletedWritten = 0, deletedFound = 0;
};

template <typename Key>
void Count(Tally* t, bool deleted, const std::multimap<Key, bool>& found, const Key& key) {
  int live = 0, gone = 0;
  auto range = found.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) (it->second ? gone : live)++;
  if (deleted) {
    ++t->deletedWritten;
    if (gone >= 1 && live == 0) ++t->deletedFound;
  } else {
    ++t->liveWritten;
    if (live == 1) ++t->liveOnce;
  }
}

class RealisticPhoneTest : public testing::TestWithParam<mkbackup::PhoneEra> {};

TEST_P(RealisticPhoneTest, LiveRecordsOnceAndDeletedRecall) {
  const bool legacy = GetParam() == mkbackup::PhoneEra::kLegacy;
  mkbackup::BackupSpec spec;
  if (legacy) {
    spec.layout = mkbackup::Layout::kManifestMbdb;
    spec.device.productVersion = "9.3.5";
  }
  mkbackup::RealisticPhone phone = mkbackup::RealisticPhoneSpecs();
  std::string error;
  ASSERT_TRUE(mkbackup::AddCategories(phone, GetParam(), &spec, &error)) << error;
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(spec, MaskOf({AddressBook, SMS, CallHistory}));
  ASSERT_TRUE(result.finished);
  const char* era = legacy ? "iOS 9 layout" : "iOS 10+ layout";

  // Calls by number and time.
  std::multimap<std::string, bool> calls;
  for (iRecordNode* n : result.records[CallHistory]) {
    auto* c = static_cast<CallHistroyRecord*>(n);
    calls.emplace(c->contactAddress + "|" + c->dateText, c->bDeleted);
  }
  Tally callTally;
  for (const auto& c : phone.calls.calls) Count(&callTally, c.deleted, calls, c.address + "|" + TimeText(c.date));

  // Contacts by name.
  std::multimap<std::string, bool> contacts;
  for (iRecordNode* n : result.records[AddressBook]) {
    auto* c = static_cast<AddressBookRecord*>(n);
    // A company card has no names: its organization names it.
    const std::string key = c->firstName.empty() && c->lastName.empty() ? "|" + c->organization
                                                                        : c->firstName + "|" + c->lastName;
    contacts.emplace(key, c->bDeleted);
  }
  Tally contactTally;
  for (const auto& p : phone.contacts.people) {
    const std::string key = p.first.empty() && p.last.empty() ? "|" + p.organization : p.first + "|" + p.last;
    Count(&contactTally, p.deleted, contacts, key);
  }

  // Messages by text: an unsent one has none, one in Recently Deleted or a
  // deleted part of a message is reported deleted.
  std::multimap<std::string, bool> messages;
  for (iRecordNode* n : result.records[SMS]) {
    auto* m = static_cast<SMSRecord*>(n);
    messages.emplace(m->messageText, m->bDeleted);
  }
  Tally smsTally;
  const mkbackup::SmsSpec sms = mkbackup::MessagesForEra(phone.sms, GetParam());
  for (const auto& m : sms.messages) {
    if (m.text.empty()) continue;
    const bool deleted =
        (m.deleted || sms.chats[size_t(m.chat)].deleted || m.recentlyDeleted) && !m.writtenAfterDeletes;
    Count(&smsTally, deleted, messages, m.unsent ? std::string() : m.text);
    for (const std::string& part : m.deletedParts) Count(&smsTally, true, messages, part);
    // A deleted row whose words are only in its body is carved with them.
    if (deleted && m.bodyOnly) {
      auto [at, end] = messages.equal_range(m.text);
      EXPECT_TRUE(at != end && at->second && std::next(at) == end) << m.text;
    }
  }

  // Every live call and message is named: by its contact (a company card
  // by its organisation), else by its number; never by an empty name.
  int calledDentist = 0;
  for (iRecordNode* n : result.records[CallHistory]) {
    auto* c = static_cast<CallHistroyRecord*>(n);
    if (c->bDeleted) continue;
    EXPECT_FALSE(c->contactName.empty()) << c->contactAddress;
    if (c->contactAddress == "+441134960555") {
      EXPECT_EQ(c->contactName, "Kirkgate Dental Care");
      ++calledDentist;
    }
  }
  EXPECT_EQ(calledDentist, 1);
  for (iRecordNode* n : result.records[SMS]) {
    auto* m = static_cast<SMSRecord*>(n);
    if (!m->bDeleted) EXPECT_FALSE(m->contactName.empty()) << m->contactAddress;
  }

  for (auto [name, t] : {std::pair<const char*, Tally>{"calls", callTally}, {"contacts", contactTally},
                         {"messages", smsTally}}) {
    printf("realistic phone, %s, %s: live %d/%d exactly once, deleted %d/%d recovered\n", era, name, t.liveOnce,
           t.liveWritten, t.deletedFound, t.deletedWritten);
    EXPECT_EQ(t.liveOnce, t.liveWritten) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Eras, RealisticPhoneTest,
                         testing::Values(mkbackup::PhoneEra::kModern, mkbackup::PhoneEra::kLegacy));

}  // namespace
