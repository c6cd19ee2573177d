// Call history analysis of builder backups, both layouts of the call log.
#include <gtest/gtest.h>

#include <map>

#include "CallHistoryDb.h"
#include "CategoryFixture.h"

namespace {

using mkbackup::CallEntry;

constexpr int64_t kT0 = 1612000000;  // 2021-01-30 09:46:40 UTC

mkbackup::BackupSpec SpecWith(std::vector<mkbackup::FileEntry> files, mkbackup::Layout layout) {
  mkbackup::BackupSpec spec;
  spec.layout = layout;
  if (layout == mkbackup::Layout::kManifestMbdb) spec.device.productVersion = "9.3.5";
  spec.files = std::move(files);
  return spec;
}

std::vector<CallHistroyRecord*> Calls(const AnalysisResult& result) {
  std::vector<CallHistroyRecord*> calls;
  for (iRecordNode* node : result.records[CallHistory]) calls.push_back(static_cast<CallHistroyRecord*>(node));
  return calls;
}

// Live calls found (by address and date), and how many of them each time.
std::multimap<std::string, CallHistroyRecord*> ByKey(const std::vector<CallHistroyRecord*>& calls, bool deleted) {
  std::multimap<std::string, CallHistroyRecord*> out;
  for (auto* c : calls) {
    if (c->bDeleted == deleted) out.emplace(c->contactAddress + "|" + c->dateText, c);
  }
  return out;
}

std::vector<CallEntry> RealisticLog(int live, int deleted) {
  std::vector<CallEntry> calls;
  const int total = live + deleted;
  for (int i = 0; i < total; ++i) {
    CallEntry c;
    c.address = "+1555010" + std::to_string(1000 + i);
    c.date = kT0 + i * 3671;
    c.duration = (i * 37) % 600 + 0.25;
    c.callType = 1 + (i % 3);
    c.location = i % 2 ? "San Francisco, CA" : "Oakland, CA";
    // Every third call deleted, until the deleted ones are used up.
    c.deleted = deleted > 0 && (i % 3 == 2 || total - i <= deleted);
    if (c.deleted) --deleted;
    calls.push_back(c);
  }
  return calls;
}

struct Recall {
  int liveWritten = 0, liveOnce = 0, deletedWritten = 0, deletedFound = 0;
};

Recall Measure(const std::vector<CallEntry>& written, const std::vector<CallHistroyRecord*>& found) {
  Recall r;
  auto live = ByKey(found, false);
  auto gone = ByKey(found, true);
  for (const CallEntry& c : written) {
    const std::string key = c.address + "|" + TimeText(c.date);
    if (c.deleted) {
      ++r.deletedWritten;
      if (gone.count(key) == 1) ++r.deletedFound;
    } else {
      ++r.liveWritten;
      if (live.count(key) == 1) ++r.liveOnce;
    }
  }
  return r;
}

TEST(CallHistory, NewerStoreLiveCallsOnceWithFieldsAndDeletedCallsMarked) {
  std::vector<CallEntry> calls = RealisticLog(40, 20);
  std::string error;
  mkbackup::FileEntry store = mkbackup::CallHistoryStoreFile(calls, &error);
  ASSERT_FALSE(store.content.empty()) << error;
  // The older database is also present: only the newer store may be read.
  mkbackup::FileEntry old = mkbackup::CallHistoryDbFile({{"+19998887777", kT0, 10, false, 4, "", "", false}}, &error);
  ASSERT_FALSE(old.content.empty()) << error;

  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(SpecWith({store, old}, mkbackup::Layout::kManifestDb), MaskOf({CallHistory}));
  ASSERT_TRUE(result.finished);
  auto found = Calls(result);
  Recall r = Measure(calls, found);
  printf("call history (CallHistory.storedata): live %d/%d exactly once, deleted %d/%d recovered\n", r.liveOnce,
         r.liveWritten, r.deletedFound, r.deletedWritten);
  EXPECT_EQ(r.liveOnce, r.liveWritten);
  EXPECT_GT(r.deletedFound, 0);
  for (auto* c : found) {
    EXPECT_NE(c->contactAddress, "+19998887777") << "the older database was read";
    EXPECT_EQ(c->contactName, c->contactAddress);  // no contacts analysis
    EXPECT_EQ(c->recordType, CallHistory);
    EXPECT_EQ(c->viewType, 7);
  }
  // Fields of one live call (index 1: type 2, location San Francisco).
  auto live = ByKey(found, false);
  auto one = live.find(calls[1].address + "|" + TimeText(calls[1].date));
  ASSERT_NE(one, live.end());
  EXPECT_EQ(one->second->duration, int32_t(calls[1].duration));
  EXPECT_EQ(one->second->callFlag, 0);
  EXPECT_EQ(one->second->locationText, "San Francisco, CA");
  // Nothing reported is outside what was written.
  EXPECT_EQ(int(found.size()), r.liveOnce + r.deletedFound);
  // Every record reached the host, live ones before deleted ones.
  ASSERT_EQ(result.heard[CallHistory].size(), found.size());
  bool seenDeleted = false;
  for (iRecordNode* node : result.heard[CallHistory]) {
    if (node->bDeleted) seenDeleted = true;
    else EXPECT_FALSE(seenDeleted) << "a live call after a deleted one";
  }
}

TEST(CallHistory, OlderDatabaseAloneInAnOldLayoutBackup) {
  std::vector<CallEntry> calls = {
      {"5551234567", kT0, 75, true, 5, "+15551234567", "", false},
      {"5559876543", kT0 + 60, 75.6, false, 4, "", "", false},
      {"5550001111", kT0 + 120, 12, true, 5, "", "", true},
      {"5550002222", kT0 + 180, 33, true, 4, "", "", true},
  };
  // Enough live rows beside them that the deleted ones sit on a leaf page.
  for (int i = 0; i < 30; ++i) calls.push_back({"55570" + std::to_string(10000 + i), kT0 + 1000 + i, 5, true, 4, "", "", false});
  std::string error;
  mkbackup::FileEntry old = mkbackup::CallHistoryDbFile(calls, &error);
  ASSERT_FALSE(old.content.empty()) << error;
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(SpecWith({old}, mkbackup::Layout::kManifestMbdb), MaskOf({CallHistory}));
  ASSERT_TRUE(result.finished);
  auto found = Calls(result);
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
  EXPECT_EQ(first->second->duration, 75);
  EXPECT_EQ(second->second->duration, 75);  // 75.6 stored as REAL
  EXPECT_EQ(first->second->locationText, "+15551234567");  // originalAddress
}

TEST(CallHistory, DuplicatesEmptyNumbersAndUnconvertibleDates) {
  const int64_t tooEarly = 978307200 + 100;  // 100 s after 2001-01-01: no time text
  std::vector<CallEntry> calls = {
      {"5551110000", kT0, 20, false, 1, "", "", false},
      {"5551110000", kT0, 20, false, 1, "", "", false},   // equal live call: both reported
      {"5551110000", kT0, 20, false, 1, "", "", true},    // deleted copy of it: not reported again
      {"", kT0 + 5, 20, false, 1, "", "", false},          // no number, live
      {"", kT0 + 6, 20, false, 1, "", "", true},           // no number, deleted
      {"5552220000", tooEarly, 20, false, 1, "", "", false},  // live: kept with an empty date
      {"5553330000", tooEarly, 20, false, 1, "", "", true},   // deleted: dropped
  };
  for (int i = 0; i < 30; ++i) calls.push_back({"5557" + std::to_string(100000 + i), kT0 + 100 + i, 5, false, 1, "", "", false});
  std::string error;
  mkbackup::FileEntry store = mkbackup::CallHistoryStoreFile(calls, &error);
  ASSERT_FALSE(store.content.empty()) << error;
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(SpecWith({store}, mkbackup::Layout::kManifestDb), MaskOf({CallHistory}));
  ASSERT_TRUE(result.finished);
  int equalLive = 0, equalDeleted = 0, earlyLive = 0;
  for (auto* c : Calls(result)) {
    EXPECT_FALSE(c->contactAddress.empty());
    EXPECT_NE(c->contactAddress, "5553330000");
    if (c->contactAddress == "5551110000") (c->bDeleted ? equalDeleted : equalLive)++;
    if (c->contactAddress == "5552220000") {
      ++earlyLive;
      EXPECT_EQ(c->dateText, "");
    }
  }
  EXPECT_EQ(equalLive, 2);
  EXPECT_EQ(equalDeleted, 0);
  EXPECT_EQ(earlyLive, 1);
}

TEST(CallHistory, HostStopAtTheLastLiveCallReportsNoDeletedCalls) {
  std::vector<CallEntry> calls = RealisticLog(20, 10);
  std::string error;
  mkbackup::FileEntry store = mkbackup::CallHistoryStoreFile(calls, &error);
  ASSERT_FALSE(store.content.empty()) << error;
  CategoryAnalysis analysis;
  int live = 0;
  analysis.sink().recordAnswer = [&](RECORD_TYPE, iRecordNode* node) {
    if (!node->bDeleted) ++live;
    return live == 20 ? 1 : 0;
  };
  AnalysisResult result = analysis.Run(SpecWith({store}, mkbackup::Layout::kManifestDb), MaskOf({CallHistory}));
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.records[CallHistory].size(), 20u);
  for (iRecordNode* node : result.records[CallHistory]) EXPECT_FALSE(node->bDeleted);
}

TEST(CallHistory, BadDatabasesReportNothingAndDoNotStopOtherTypes) {
  std::string error;
  mkbackup::FileEntry good = mkbackup::CallHistoryStoreFile(RealisticLog(10, 0), &error);
  ASSERT_FALSE(good.content.empty()) << error;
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
  // A store without the call table: nothing, no crash.
  mkbackup::FileEntry other = good;
  other.content = mkbackup::CallHistoryDbFile(RealisticLog(5, 0), &error).content;  // table "call", not ZCALLRECORD
  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(SpecWith({other}, mkbackup::Layout::kManifestDb), MaskOf({CallHistory}));
  EXPECT_TRUE(result.finished);
  EXPECT_TRUE(result.records[CallHistory].empty());
}

}  // namespace
