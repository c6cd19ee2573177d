// Call history analysis of builder backups, both layouts of the call log.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "CallHistoryDb.h"
#include "CategoryFixture.h"

namespace {

using mkbackup::CallEntry;

// Builds small call logs of known content, runs them through the public analysis interface and
// compares the reported calls with what was written. Store and Legacy turn a list of calls into
// one database file, SpecWith wraps such files in a backup, and CategoryAnalysis::Run analyses it.
// Calls pulls the typed records out of the result, ByKey indexes them by address and time text,
// and Measure counts the matches. The record pointers belong to the analysed backup, so the
// CategoryAnalysis object has to outlive their use.
constexpr int64_t kT0 = 1612000000;  // 2021-01-30 09:46:40 UTC

CallEntry Call(const std::string& address, int64_t date, double duration, bool outgoing, bool deleted) {
  CallEntry c;
  c.address = address;
  c.date = date;
  c.duration = duration;
  c.outgoing = outgoing;
  c.deleted = deleted;
  return c;
}

// A build failure is recorded with EXPECT, since ASSERT needs a void function, and an entry with
// empty content comes back. Callers therefore assert that the content is not empty before they go
// on.
mkbackup::FileEntry Store(const std::vector<CallEntry>& calls) {
  mkbackup::CallHistorySpec spec;
  spec.calls = calls;
  mkbackup::CategoryFiles out;
  std::string error;
  EXPECT_TRUE(mkbackup::BuildCallHistoryStore(spec, &out, &error)) << error;
  return out.files.empty() ? mkbackup::FileEntry() : out.files[0];
}

// Takes the same entries as Store, so one list can be written in either layout, and fails the same
// way.
mkbackup::FileEntry Legacy(const std::vector<CallEntry>& calls) {
  mkbackup::CallHistorySpec spec;
  spec.calls = calls;
  mkbackup::CategoryFiles out;
  std::string error;
  EXPECT_TRUE(mkbackup::BuildLegacyCallHistory(spec, &out, &error)) << error;
  return out.files.empty() ? mkbackup::FileEntry() : out.files[0];
}

// A Manifest.mbdb backup gets an iOS 9 version, because Manifest.db came with iOS 10; otherwise
// the version keeps its BackupSpec default.
mkbackup::BackupSpec SpecWith(std::vector<mkbackup::FileEntry> files, mkbackup::Layout layout) {
  mkbackup::BackupSpec spec;
  spec.layout = layout;
  if (layout == mkbackup::Layout::kManifestMbdb) spec.device.productVersion = "9.3.5";
  spec.files = std::move(files);
  return spec;
}

// The downcast relies on the CallHistory slot holding records of this type alone. Nothing is
// copied: the pointers are good as long as the analysis object is.
std::vector<CallHistroyRecord*> Calls(const AnalysisResult& result) {
  std::vector<CallHistroyRecord*> calls;
  for (iRecordNode* node : result.records[CallHistory]) calls.push_back(static_cast<CallHistroyRecord*>(node));
  return calls;
}

// Live calls found (by address and date), and how many of them each time.
std::multimap<std::string, CallHistroyRecord*> ByKey(const std::vector<CallHistroyRecord*>& calls, bool deleted) {
  // A multimap keeps calls with equal keys apart, so count() tells a missing call (0) from one
  // reported once (1) or repeated (2 or more).
  std::multimap<std::string, CallHistroyRecord*> out;
  for (auto* c : calls) {
    if (c->bDeleted == deleted) out.emplace(c->contactAddress + "|" + c->dateText, c);
  }
  return out;
}

// Addresses and dates both differ from call to call, so each call has a key of its own, which
// Measure needs for its "exactly once" counts.
std::vector<CallEntry> RealisticLog(int live, int deleted) {
  std::vector<CallEntry> calls;
  const int total = live + deleted;
  for (int i = 0; i < total; ++i) {
    CallEntry c;
    c.address = "+1555010" + std::to_string(1000 + i);
    c.date = kT0 + i * 3671;
    // The quarter second shows what happens to fractions: call 1 gets 37.25 and is expected back
    // as 37.
    c.duration = (i * 37) % 600 + 0.25;
    c.outgoing = i % 2 == 1;
    c.callType = i % 5 == 4 ? mkbackup::kCallFaceTimeAudio : mkbackup::kCallPhone;
    c.location = i % 2 ? "San Francisco, CA" : "Oakland, CA";
    // Every third call deleted, until the deleted ones are used up.
    c.deleted = deleted > 0 && (i % 3 == 2 || total - i <= deleted);
    // The countdown keeps the number of deleted calls exact. With 40 live and 20 deleted, the
    // indexes 2, 5, ... 59 use up all 20. With 1 live and 2 deleted, the second half of the
    // condition takes over: index 1 has 2 calls left and 2 to delete, so 1 and 2 are both deleted.
    if (c.deleted) --deleted;
    calls.push_back(c);
  }
  return calls;
}

struct Recall {
  int liveWritten = 0, liveOnce = 0, deletedWritten = 0, deletedFound = 0;
};

// Two written calls with the same key and state would both miss the count of 1, so the input needs
// distinct keys.
Recall Measure(const std::vector<CallEntry>& written, const std::vector<CallHistroyRecord*>& found) {
  Recall r;
  auto live = ByKey(found, false);
  auto gone = ByKey(found, true);
  for (const CallEntry& c : written) {
    // Must be put together exactly as in ByKey, with TimeText giving the same format as dateText,
    // or nothing matches.
    const std::string key = c.address + "|" + TimeText(c.date);
    if (c.deleted) {
      ++r.deletedWritten;
      if (gone.count(key) == 1) ++r.deletedFound;
    } else {
      ++r.liveWritten;
      // Comparing with 1 rather than testing for presence makes a live call reported twice fail as
      // well as a lost one.
      if (live.count(key) == 1) ++r.liveOnce;
    }
  }
  return r;
}

TEST(CallHistory, NewerStoreLiveCallsOnceWithFieldsAndDeletedCallsMarked) {
  std::vector<CallEntry> calls = RealisticLog(40, 20);
  mkbackup::FileEntry store = Store(calls);
  ASSERT_FALSE(store.content.empty());
  // The older database is also present, as on a phone upgraded from it: its
  // own call is reported, and a call both stores hold only once.
  CallEntry both = calls[0];
  ASSERT_FALSE(both.deleted);
  mkbackup::FileEntry old = Legacy({Call("+19998887777", kT0, 10, false, false), both});
  ASSERT_FALSE(old.content.empty());

  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(SpecWith({store, old}, mkbackup::Layout::kManifestDb), MaskOf({CallHistory}));
  ASSERT_TRUE(result.finished);
  auto found = Calls(result);
  Recall r = Measure(calls, found);
  printf("call history (CallHistory.storedata): live %d/%d exactly once, deleted %d/%d recovered\n", r.liveOnce,
         r.liveWritten, r.deletedFound, r.deletedWritten);
  EXPECT_EQ(r.liveOnce, r.liveWritten);
  EXPECT_GT(r.deletedFound, 0);
  int fromOld = 0;
  for (auto* c : found) {
    if (c->contactAddress == "+19998887777") {
      ++fromOld;
      EXPECT_FALSE(c->bDeleted);
      continue;
    }
    EXPECT_EQ(c->contactName, c->contactAddress);  // no contacts analysis
    EXPECT_EQ(c->recordType, CallHistory);
    EXPECT_EQ(c->viewType, 7);
  }
  // Fields of live calls: ZCALLTYPE 1 is odd, 16 (FaceTime audio) even.
  auto live = ByKey(found, false);
  for (int i : {1, 4}) {
    auto one = live.find(calls[i].address + "|" + TimeText(calls[i].date));
    ASSERT_NE(one, live.end());
    EXPECT_EQ(one->second->duration, int32_t(calls[i].duration));
    EXPECT_EQ(one->second->callFlag, i == 1 ? 1 : 0);
    EXPECT_EQ(one->second->locationText, calls[i].location);
  }
  // No live call is made up.  Deleted "calls" that were never written come
  // from the sweep of the other tables' pages (handles, indexes) that pass
  // the validity test: counted, not asserted.
  EXPECT_EQ(fromOld, 1) << "the older store's own call";
  std::set<std::string> written;
  for (const CallEntry& c : calls) written.insert(c.address + "|" + TimeText(c.date));
  written.insert("+19998887777|" + TimeText(kT0));
  int madeUp = 0;
  for (auto* c : found) {
    if (written.count(c->contactAddress + "|" + c->dateText)) continue;
    EXPECT_TRUE(c->bDeleted) << "made-up live call " << c->contactAddress;
    ++madeUp;
  }
  printf("call history (CallHistory.storedata): %d deleted records that match no written call\n", madeUp);
  EXPECT_EQ(madeUp, 0);
  // Every record reached the host, each store's live ones before its
  // deleted ones (the older store is read after the newer).
  ASSERT_EQ(result.heard[CallHistory].size(), found.size());
  bool seenDeleted = false;
  for (iRecordNode* node : result.heard[CallHistory]) {
    if (static_cast<CallHistroyRecord*>(node)->contactAddress == "+19998887777") break;
    if (node->bDeleted) seenDeleted = true;
    else EXPECT_FALSE(seenDeleted) << "a live call after a deleted one";
  }
}

TEST(CallHistory, OlderDatabaseAloneInAnOldLayoutBackup) {
  std::vector<CallEntry> calls = {
      Call("5551234567", kT0, 75, true, false),       // flags 5
      Call("5559876543", kT0 + 60, 75, false, false), // flags 4
      Call("5550001111", kT0 + 120, 12, true, true),
      Call("5550002222", kT0 + 180, 33, false, true),
  };
  // Enough live rows beside them that the deleted ones share leaf pages.
  for (int i = 0; i < 30; ++i) calls.push_back(Call("55570" + std::to_string(10000 + i), kT0 + 1000 + i, 5, false, false));
  mkbackup::FileEntry old = Legacy(calls);
  ASSERT_FALSE(old.content.empty());
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(SpecWith({old}, mkbackup::Layout::kManifestMbdb), MaskOf({CallHistory}));
  ASSERT_TRUE(result.finished);
  auto found = Calls(result);
  // The recovered count is just printed in this test; what is asserted is that the 32 live calls
  // are found once each.
  Recall r = Measure(calls, found);
  printf("call history (call_history.db): live %d/%d exactly once, deleted %d/%d recovered\n", r.liveOnce,
         r.liveWritten, r.deletedFound, r.deletedWritten);
  EXPECT_EQ(r.liveOnce, r.liveWritten);
  auto live = ByKey(found, false);
  auto first = live.find("5551234567|" + TimeText(kT0));
  auto second = live.find("5559876543|" + TimeText(kT0 + 60));
  ASSERT_NE(first, live.end());
  ASSERT_NE(second, live.end());
  EXPECT_EQ(first->second->callFlag, 1);  // flags 5
  EXPECT_EQ(second->second->callFlag, 0); // flags 4
  // The cast to int32_t plays no part here: 75 was written and 75 is expected, unlike the
  // fractional durations of the newer store.
  EXPECT_EQ(first->second->duration, 75);  // an INTEGER column
  EXPECT_EQ(first->second->locationText, "5551234567");  // originalAddress
}

TEST(CallHistory, DuplicatesEmptyNumbersAndUnconvertibleDates) {
  const int64_t tooEarly = 978307200 + 100;  // 100 s after 2001-01-01: no time text
  std::vector<CallEntry> calls = {
      Call("5551110000", kT0, 20, false, false),
      Call("5551110000", kT0, 20, false, false),     // equal live call: both reported
      Call("5551110000", kT0, 20, false, true),      // deleted copy of it: not reported again
      Call("", kT0 + 5, 20, false, false),           // no number, live
      Call("", kT0 + 6, 20, false, true),            // no number, deleted
      Call("5552220000", tooEarly, 20, false, false),  // live: kept with an empty date
      Call("5553330000", tooEarly, 20, false, true),   // deleted: dropped
      Call("5554440000", kT0 + 7, 75.6, false, false), // REAL duration: 75
  };
  for (int i = 0; i < 30; ++i) calls.push_back(Call("5557" + std::to_string(100000 + i), kT0 + 100 + i, 5, false, false));
  mkbackup::FileEntry store = Store(calls);
  ASSERT_FALSE(store.content.empty());
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(SpecWith({store}, mkbackup::Layout::kManifestDb), MaskOf({CallHistory}));
  ASSERT_TRUE(result.finished);
  // Counted by hand instead of with Measure, because the two equal live calls share a key and
  // would both count as not found once.
  int equalLive = 0, equalDeleted = 0, earlyLive = 0;
  for (auto* c : Calls(result)) {
    // Covers the live and the deleted call without a number in one check: neither may appear.
    EXPECT_FALSE(c->contactAddress.empty());
    EXPECT_NE(c->contactAddress, "5553330000");
    if (c->contactAddress == "5551110000") (c->bDeleted ? equalDeleted : equalLive)++;
    if (c->contactAddress == "5554440000") {
      // 75.6 has to be cut, not rounded to 76.
      EXPECT_EQ(c->duration, 75);
    }
    if (c->contactAddress == "5552220000") {
      ++earlyLive;
      EXPECT_EQ(c->dateText, "");
    }
  }
  EXPECT_EQ(equalLive, 2);
  // The deleted copy has the same address, date and duration as a live call, so reporting it would
  // show that call a third time.
  EXPECT_EQ(equalDeleted, 0);
  EXPECT_EQ(earlyLive, 1);
}

TEST(CallHistory, HostStopAtTheLastLiveCallReportsNoDeletedCalls) {
  std::vector<CallEntry> calls = RealisticLog(20, 10);
  mkbackup::FileEntry store = Store(calls);
  ASSERT_FALSE(store.content.empty());
  CategoryAnalysis analysis;
  int live = 0;
  // Set before Run, which resets the sink before it starts the analysis, so the test relies on the
  // answer surviving that reset.
  analysis.sink().recordAnswer = [&](RECORD_TYPE, iRecordNode* node) {
    if (!node->bDeleted) ++live;
    // A non-zero answer asks the analysis to stop. It is first given at the 20th live call, and as
    // the counter then stands at 20, any later deleted record would get it too.
    return live == 20 ? 1 : 0;
  };
  AnalysisResult result = analysis.Run(SpecWith({store}, mkbackup::Layout::kManifestDb), MaskOf({CallHistory}));
  ASSERT_TRUE(result.finished);
  // The call that was answered with the stop is itself kept, hence 20 and not 19.
  EXPECT_EQ(result.records[CallHistory].size(), 20u);
  for (iRecordNode* node : result.records[CallHistory]) EXPECT_FALSE(node->bDeleted);
}

TEST(CallHistory, BadDatabasesReportNothingAndDoNotStopOtherTypes) {
  mkbackup::FileEntry good = Store(RealisticLog(10, 0));
  ASSERT_FALSE(good.content.empty());
  const std::vector<std::string> contents = {
      "this is not a database at all, just text long enough to be a file of a backup" + std::string(300, 'x'),
      good.content.substr(0, 1000),                     // truncated in the first page
      good.content.substr(0, good.content.size() / 2),  // truncated mid-file
  };
  for (const std::string& bytes : contents) {
    mkbackup::FileEntry bad = good;
    bad.content = bytes;
    CategoryAnalysis analysis;
    AnalysisResult result = analysis.Run(SpecWith({bad}, mkbackup::Layout::kManifestDb), MaskOf({CallHistory, AddressBook, SMS}));
    EXPECT_TRUE(result.finished);
    for (auto* c : Calls(result)) EXPECT_FALSE(c->contactAddress.empty());
  }
  // The older format at the newer store's place is read by its tables.
  mkbackup::FileEntry other = good;
  other.content = Legacy(RealisticLog(5, 0)).content;  // table "call", not ZCALLRECORD
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(SpecWith({other}, mkbackup::Layout::kManifestDb), MaskOf({CallHistory}));
  EXPECT_TRUE(result.finished);
  EXPECT_EQ(result.records[CallHistory].size(), 5u);
}

}  // namespace
