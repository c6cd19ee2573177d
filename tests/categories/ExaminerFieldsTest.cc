// The fields examiners read beside a record's main ones, as the builder
// writes them where the phone's stores keep them: one table of cases per
// category.  Every record also names the row it came from.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CallHistoryDb.h"
#include "CategoryFixture.h"

namespace {

constexpr int64_t kT0 = 1612000000;  // 2021-01-30 09:46:40 UTC

mkbackup::BackupSpec SpecWith(std::vector<mkbackup::FileEntry> files) {
  mkbackup::BackupSpec spec;
  spec.layout = mkbackup::Layout::kManifestDb;
  spec.files = std::move(files);
  return spec;
}

TEST(ExaminerFields, CallsCarryServiceDirectionAnswerAndEnd) {
  struct Case {
    const char* address;
    int callType;
    const char* provider;
    bool outgoing, answered, deleted;
    double duration;
    const char* service;
  };
  const Case cases[] = {
      {"+447700900456", mkbackup::kCallPhone, "", true, true, false, 95.5, "phone"},
      {"+447700900457", mkbackup::kCallPhone, "", false, false, false, 0, "phone"},
      {"omar@example.net", mkbackup::kCallFaceTimeVideo, "", true, true, false, 1260, "FaceTime video"},
      {"+447700900458", mkbackup::kCallFaceTimeAudio, "", false, true, false, 61, "FaceTime audio"},
      // An app's call through the phone's call screen: named by the app.
      {"+447700900459", mkbackup::kCallPhone, "net.whatsapp.WhatsApp", false, true, false, 30, "net.whatsapp.WhatsApp"},
      {"+447700900460", mkbackup::kCallPhone, "", true, true, true, 12, "phone"},
  };
  std::vector<mkbackup::CallEntry> calls;
  for (size_t i = 0; i < std::size(cases); ++i) {
    mkbackup::CallEntry e;
    e.address = cases[i].address;
    e.date = kT0 + int64_t(i) * 3600;
    e.duration = cases[i].duration;
    e.outgoing = cases[i].outgoing;
    e.answered = cases[i].answered;
    e.callType = cases[i].callType;
    e.serviceProvider = cases[i].provider;
    e.deleted = cases[i].deleted;
    calls.push_back(e);
  }
  mkbackup::CallHistorySpec spec;
  spec.calls = calls;
  mkbackup::CategoryFiles out;
  std::string error;
  ASSERT_TRUE(mkbackup::BuildCallHistoryStore(spec, &out, &error)) << error;

  CategoryAnalysis analysis;
  AnalysisResult result = analysis.Run(SpecWith(out.files), MaskOf({CallHistory}));
  ASSERT_TRUE(result.finished);
  std::map<std::string, const CallHistroyRecord*> byAddress;
  for (iRecordNode* node : result.records[CallHistory]) {
    auto* call = static_cast<const CallHistroyRecord*>(node);
    byAddress[call->contactAddress] = call;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.address);
    auto found = byAddress.find(c.address);
    ASSERT_NE(found, byAddress.end());
    const CallHistroyRecord& r = *found->second;
    EXPECT_EQ(r.bDeleted, c.deleted);
    EXPECT_EQ(r.service, c.service);
    EXPECT_EQ(r.direction, c.outgoing ? "outgoing" : "incoming");
    EXPECT_EQ(r.answered, c.answered);
    EXPECT_EQ(r.endDateText, TimeText(kT0 + int64_t(i) * 3600 + int64_t(c.duration)));
    EXPECT_EQ(r.source.file, "HomeDomain/Library/CallHistoryDB/CallHistory.storedata");
    EXPECT_EQ(r.source.table, "ZCALLRECORD");
    // The deleted call is the last one written: its cell began the content
    // area, which now starts after it.
    EXPECT_EQ(r.source.how, c.deleted ? "unallocated" : "live");
    // Calls get Z_PK in the order written.
    if (!c.deleted) EXPECT_EQ(r.source.rowid, int64_t(i + 1));
  }
}

}  // namespace
