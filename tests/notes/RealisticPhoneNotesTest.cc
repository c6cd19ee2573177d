// Recall of notes and WhatsApp messages on the builder's realistic phone, in
// the iOS 10+ layout (note store, app-group chat store) and the iOS 9 layout
// (legacy notes beside the note store, the chat store in the app's
// Documents): every live note and message exactly once, how many deleted
// ones come back, and the protected note unlocked with its password.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "AnalysisHarness.h"
#include "RealisticPhone.h"
#include "analyzers/TableUtility.h"

namespace {

using namespace mkbackup;

struct Tally {
  int liveWritten = 0, liveOnce = 0, deletedWritten = 0, deletedFound = 0;
  void Count(bool deleted, const std::multimap<std::string, bool>& found, const std::string& key) {
    int live = 0, gone = 0;
    auto range = found.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) (it->second ? gone : live)++;
    if (deleted) {
      ++deletedWritten;
      deletedFound += gone >= 1 && live == 0;
    } else {
      ++liveWritten;
      liveOnce += live == 1;
    }
  }
};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class RealisticPhoneNotes : public testing::TestWithParam<PhoneEra> {
 protected:
  static void TearDownTestSuite() { GetEnumiTunesBackup()->OnQuitProcess(); }
  AnalysisHarness harness;
};

TEST_P(RealisticPhoneNotes, LiveOnceDeletedRecallAndUnlock) {
  const bool legacy = GetParam() == PhoneEra::kLegacy;
  BackupSpec spec;
  spec.device.uniqueId =
      legacy ? "5245414c4e4f544553000000000000000000a009" : "5245414c4e4f544553000000000000000000a010";
  if (legacy) {
    spec.layout = Layout::kManifestMbdb;
    spec.device.productVersion = "9.3.5";
  }
  RealisticPhone phone = RealisticPhoneSpecs();
  std::string error;
  ASSERT_TRUE(AddCategories(phone, GetParam(), &spec, &error)) << error;
  iTunesBackup* backup = harness.Open(spec);
  ASSERT_NE(backup, nullptr);
  ASSERT_TRUE(harness.Analyze(backup, (1 << Notes) | (1 << WhatsApp)));
  const char* era = legacy ? "iOS 9 layout" : "iOS 10+ layout";

  std::multimap<std::string, bool> notes;
  std::map<std::string, NotesRecord*> liveNotes;
  for (iRecordNode* n : harness.Records(backup, Notes)) {
    auto* r = static_cast<NotesRecord*>(n);
    notes.emplace(r->title, r->bDeleted);
    if (!r->bDeleted) liveNotes[r->title] = r;
  }
  Tally store, old;
  int locked = 0;
  for (const StoreNote& n : phone.noteStore.notes) {
    // A note in "Recently Deleted" is reported from its kept row as deleted.
    store.Count(n.deleted || n.markedForDeletion, notes, FirstLine(n.text));
    locked += !n.password.empty() && !n.deleted && !n.markedForDeletion;
  }
  if (legacy) {
    for (const LegacyNote& n : phone.legacyNotes.notes) old.Count(n.deleted || n.deletedFlag, notes, n.title);
  }

  std::multimap<std::string, bool> messages;
  for (iRecordNode* n : harness.Records(backup, WhatsApp)) {
    auto* r = static_cast<WhatsAppRecord*>(n);
    messages.emplace(r->messageText + "|" + r->dateText, r->bDeleted);
  }
  Tally wa;
  for (const WaMessage& m : phone.whatsApp.messages) {
    const bool gone = m.deleted || phone.whatsApp.chats[size_t(m.chat)].deleted;
    wa.Count(gone, messages, m.text + "|" + TableUtility::ConvertIntTime2Text(long(AppleSeconds(m.date))));
  }

  printf("%s: note store live %d/%d, deleted %d/%d\n", era, store.liveOnce, store.liveWritten, store.deletedFound,
         store.deletedWritten);
  if (legacy) {
    printf("%s: legacy notes live %d/%d, deleted %d/%d\n", era, old.liveOnce, old.liveWritten, old.deletedFound,
           old.deletedWritten);
  }
  printf("%s: whatsapp live %d/%d, deleted %d/%d\n", era, wa.liveOnce, wa.liveWritten, wa.deletedFound,
         wa.deletedWritten);
  EXPECT_EQ(store.liveOnce, store.liveWritten);
  EXPECT_EQ(old.liveOnce, old.liveWritten);
  EXPECT_EQ(wa.liveOnce, wa.liveWritten);

  // The protected note opens with the phone's notes password.
  ASSERT_GT(locked, 0);
  std::string password = kRealisticNotesPassword;
  EXPECT_EQ(backup->DecrypteNotes(password, nullptr), locked);
  for (const StoreNote& n : phone.noteStore.notes) {
    if (n.password.empty() || n.deleted || n.markedForDeletion) continue;
    ASSERT_TRUE(liveNotes.count(FirstLine(n.text)));
    const NotesRecord* r = liveNotes[FirstLine(n.text)];
    EXPECT_FALSE(r->isLocked);
    EXPECT_EQ(r->content.rfind(n.text, 0), 0u) << r->content;
  }
}

INSTANTIATE_TEST_SUITE_P(Eras, RealisticPhoneNotes, testing::Values(PhoneEra::kModern, PhoneEra::kLegacy));

}  // namespace
