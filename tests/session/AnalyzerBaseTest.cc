// The analyzer base: keeping, dropping and reporting records, the stop flag
// and reading by index.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "RecordingSink.h"
#include "analyzers/IRecordAnalyzer.h"
#include "session/DetourUISink.h"

namespace {

// Content hash = the record's size field; size 999 marks invalid content.
class HashBySize : public IRecordAnalyzer {
 public:
  uint64_t CalcContentHash(iRecordNode* record) override { return uint64_t(record->size); }
  bool CheckContentValid(iRecordNode* record) override { return record->size != 999; }
  using IRecordAnalyzer::m_hashIndex;
};

iRecordNode* Rec(int64_t hash) {
  auto* record = new BookmarkRecord();
  record->size = hash;
  return record;
}

class AnalyzerBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { DetourUISink::Instance()->SetiTunesBackupCallbackSink(&host); }
  void TearDown() override { DetourUISink::Instance()->SetiTunesBackupCallbackSink(nullptr); }
  RecordingSink host;
};

TEST_F(AnalyzerBaseTest, DeletedRecordsAreDeDuplicatedAgainstEverythingKept) {
  HashBySize analyzer;
  std::vector<iRecordNode*> kept;
  RunAsAnalysisThread([&] {
    struct Step {
      int64_t hash;
      bool existed;
      bool kept;
    };
    const Step steps[] = {
        {1, false, true},    // deleted: kept and marked
        {1, false, false},   // deleted, same hash: freed, not reported
        {2, true, true},     // live
        {2, false, false},   // deleted with the hash of a live one: dropped
        {1, true, true},     // live with the hash of a deleted one: kept too
        {999, false, false}, // deleted and invalid: dropped
        {999, true, true},   // live is kept whatever the validity test says
    };
    for (const Step& step : steps) {
      iRecordNode* record = Rec(step.hash);
      size_t before = host.records.size();
      EXPECT_EQ(analyzer.OnGotContent(0, record, step.existed), 0);
      EXPECT_EQ(host.records.size(), before + (step.kept ? 1 : 0)) << step.hash << " " << step.existed;
      if (step.kept) {
        EXPECT_EQ(record->bDeleted, !step.existed);
        kept.push_back(record);
      }
    }
  });
  ASSERT_EQ(analyzer.GetRecordCount(), 4);
  ASSERT_EQ(analyzer.m_hashIndex.size(), 1u);
  EXPECT_EQ(analyzer.m_hashIndex.at(1), kept[0]);
  // Index order: ascending hash, insertion order among equal hashes.
  const iRecordNode* expected[] = {kept[0], kept[2], kept[1], kept[3]};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(analyzer.GetRecordNode(i), expected[i]) << i;
  EXPECT_EQ(host.records[0].first, Bookmark);
}

TEST_F(AnalyzerBaseTest, RecordsAddedBetweenReadsKeepHashThenArrivalOrder) {
  HashBySize analyzer;
  // Live records in batches, the index read after each batch: equal hashes
  // within a batch and across batches stay in the order they came.
  const std::vector<std::vector<int64_t>> batches = {{3, 1, 2, 1}, {1, 3, 0}, {}, {2, 2, 5, 0}, {4}};
  std::vector<std::pair<int64_t, iRecordNode*>> arrived;
  for (const std::vector<int64_t>& batch : batches) {
    RunAsAnalysisThread([&] {
      for (int64_t hash : batch) {
        iRecordNode* record = Rec(hash);
        analyzer.OnGotContent(0, record, true);
        arrived.emplace_back(hash, record);
      }
    });
    std::vector<std::pair<int64_t, iRecordNode*>> expected = arrived;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(analyzer.GetRecordCount(), int(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(analyzer.GetRecordNode(int(i)), expected[i].second) << i;
  }
  // A deleted record repeating any of them is dropped; a new hash is kept,
  // and repeating one kept since the last read is dropped as well.
  RunAsAnalysisThread([&] {
    EXPECT_EQ(analyzer.OnGotContent(0, Rec(5), false), 0);
    analyzer.OnGotContent(0, Rec(6), false);
    analyzer.OnGotContent(0, Rec(6), false);
    analyzer.OnGotContent(0, Rec(7), false);
    analyzer.OnGotContent(0, Rec(7), false);
  });
  ASSERT_EQ(analyzer.GetRecordCount(), int(arrived.size()) + 2);
  EXPECT_EQ(analyzer.GetRecordNode(int(arrived.size()))->size, 6);
  EXPECT_EQ(analyzer.GetRecordNode(int(arrived.size()) + 1)->size, 7);
}

TEST_F(AnalyzerBaseTest, HostAnswerSetsTheStopFlagAndKeepsTheRecord) {
  IRecordAnalyzer analyzer;
  host.recordAnswer = [](RECORD_TYPE, iRecordNode*) { return 1; };
  RunAsAnalysisThread([&] {
    EXPECT_FALSE(analyzer.IsStopped());
    EXPECT_EQ(analyzer.OnGotContent(0, new SMSRecord(), true), 1);
  });
  EXPECT_TRUE(analyzer.IsStopped());
  EXPECT_EQ(analyzer.GetRecordCount(), 1);
  // A later answer of 0 does not undo a stop.
  host.recordAnswer = nullptr;
  RunAsAnalysisThread([&] { analyzer.OnGotContent(0, new SMSRecord(), true); });
  EXPECT_TRUE(analyzer.IsStopped());
  // Outside the current analysis the sink answers -2: the record is kept,
  // the host does not hear of it, and the analyzer stops.
  IRecordAnalyzer stale;
  size_t heard = host.records.size();
  EXPECT_EQ(stale.OnGotContent(0, new SMSRecord(), true), kSinkNotCurrent);
  EXPECT_TRUE(stale.IsStopped());
  EXPECT_EQ(host.records.size(), heard);
  EXPECT_EQ(stale.StopAnalyze(), kAnalyzerStopped);
  EXPECT_EQ(stale.StartAnalyze(), kAnalyzerNotImplemented);
}

TEST_F(AnalyzerBaseTest, ReadingByIndexInAnyOrder) {
  IRecordAnalyzer analyzer;  // hashes by address: every record distinct
  RunAsAnalysisThread([&] {
    for (int i = 0; i < 20; ++i) analyzer.OnGotContent(0, new CalendarRecord(), true);
  });
  const int n = analyzer.GetRecordCount();
  ASSERT_EQ(n, 20);
  EXPECT_EQ(analyzer.GetRecordNode(-1), nullptr);
  EXPECT_EQ(analyzer.GetRecordNode(n), nullptr);
  std::vector<iRecordNode*> inOrder;
  std::set<iRecordNode*> distinct;
  for (int i = 0; i < n; ++i) {
    inOrder.push_back(analyzer.GetRecordNode(i));
    distinct.insert(inOrder.back());
  }
  EXPECT_EQ(distinct.size(), size_t(n));
  EXPECT_EQ(distinct.count(nullptr), 0u);
  // Backwards, repeated and skipping reads give the same records.
  for (int i = n - 1; i >= 0; --i) EXPECT_EQ(analyzer.GetRecordNode(i), inOrder[i]);
  for (int i : {5, 5, 6, 2, 19, 0, 1}) EXPECT_EQ(analyzer.GetRecordNode(i), inOrder[i]);
  // A record added after a read does not leave the cursor pointing wrong.
  EXPECT_EQ(analyzer.GetRecordNode(19), inOrder[19]);
  RunAsAnalysisThread([&] { analyzer.OnGotContent(0, new CalendarRecord(), true); });
  ASSERT_EQ(analyzer.GetRecordCount(), 21);
  std::set<iRecordNode*> after;
  for (int i = 0; i < 21; ++i) after.insert(analyzer.GetRecordNode(i));
  EXPECT_EQ(after.size(), 21u);
  // PreAnalyze frees everything (a sanitizer build sees any leak or reuse).
  EXPECT_EQ(analyzer.PreAnalyze(), 0);
  EXPECT_EQ(analyzer.GetRecordCount(), 0);
  EXPECT_EQ(analyzer.GetRecordNode(0), nullptr);
}

}  // namespace
