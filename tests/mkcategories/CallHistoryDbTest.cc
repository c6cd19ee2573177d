#include <gtest/gtest.h>

#include <cmath>

#include "CallHistoryDb.h"
#include "CategoryTestSupport.h"
#include "FileId.h"

namespace {

using namespace mkbackup;

CallEntry Call(const char* address, int64_t date, double duration, bool outgoing) {
  CallEntry c;
  c.address = address;
  c.date = date;
  c.duration = duration;
  c.outgoing = outgoing;
  c.location = "United Kingdom";
  return c;
}

CallHistorySpec SampleCalls() {
  CallHistorySpec spec;
  spec.calls = {Call("+447700900456", 1611910000, 75.6, true), Call("+14155550143", 1611920000, 12, false),
                Call("+447700900999", 1611930000, 301, false), Call("+447700900456", 1611940000, 0, false)};
  spec.calls[2].deleted = true;
  spec.calls[2].location = "Reykjavik, Iceland";
  spec.calls[3].answered = false;
  CallEntry late = Call("+447700900321", 1612000000, 44, true);
  late.writtenAfterDeletes = true;
  spec.calls.push_back(late);
  return spec;
}

struct Layout {
  const char* name;
  bool (*build)(const CallHistorySpec&, CategoryFiles*, std::string*);
  const char* table;
  const char* key;
  const char* address;
  const char* date;
  const char* duration;
  const char* fileId;
  int64_t epoch;  // what the stored date counts from
  // Bytes only the deleted call's row holds (the store keeps the number in a
  // live handle row, the legacy table keeps no location).
  const char* deletedMarker;
};

const Layout kLayouts[] = {
    {"Store", BuildCallHistoryStore, "ZCALLRECORD", "Z_PK", "ZADDRESS", "ZDATE",
     "ZDURATION", "5a4935c78a5255723f707230a451d79c540d2741", kAppleEpoch, "Reykjavik, Iceland"},
    {"Legacy", BuildLegacyCallHistory, "call", "ROWID", "address", "date", "duration",
     "2b2b0084a1bc3a5ac8c27afdf14afb42c61a19ca", 0, "+447700900999"},
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

class CategoryCallHistoryLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(CategoryCallHistoryLayouts, LiveAndDeletedCalls) {
  const Layout& l = GetParam();
  CategoryFiles files;
  std::string error;
  ASSERT_TRUE(l.build(SampleCalls(), &files, &error)) << error;
  ASSERT_EQ(files.files.size(), 1u);
  EXPECT_EQ(FileId(files.files[0].domain, files.files[0].relativePath), l.fileId);
  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  std::string table = l.table;
  EXPECT_EQ(db.Integer("SELECT count(*) FROM " + table), 4);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM " + table + " WHERE " + l.address + " = '+447700900999'"), 0);
  // The call written after the deletion may take the freed cell (in the
  // legacy table it does, being of the same size); without it the deleted
  // call's bytes stay.
  CallHistorySpec noLate = SampleCalls();
  noLate.calls.pop_back();
  CategoryFiles untouched;
  ASSERT_TRUE(l.build(noLate, &untouched, &error)) << error;
  EXPECT_GE(CountOccurrences(untouched.database, l.deletedMarker), 1u);
  EXPECT_EQ(CountOccurrences(untouched.database, "+447700900321"), 0u);
  // The call written after the deletion takes the next key.
  EXPECT_EQ(db.Integer(std::string("SELECT ") + l.key + " FROM " + table + " WHERE " + l.address +
                       " = '+447700900321'"),
            5);
  double date = db.Real(std::string("SELECT ") + l.date + " FROM " + table + " WHERE " + l.address +
                        " = '+14155550143'");
  EXPECT_EQ(int64_t(std::floor(date)), 1611920000 - l.epoch);
  EXPECT_EQ(int64_t(db.Real(std::string("SELECT ") + l.duration + " FROM " + table + " ORDER BY " + l.key +
                            " LIMIT 1")),
            75);
}

INSTANTIATE_TEST_SUITE_P(Both, CategoryCallHistoryLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CategoryCallHistoryStore, CoreDataBookkeeping) {
  CategoryFiles files;
  std::string error;
  ASSERT_TRUE(BuildCallHistoryStore(SampleCalls(), &files, &error)) << error;
  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Integer("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = 'CallRecord'"), 5);
  EXPECT_EQ(db.Integer("SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'CallRecord'"), 2);
  EXPECT_EQ(db.Integer("SELECT count(DISTINCT Z_ENT) FROM ZCALLRECORD"), 1);
  EXPECT_EQ(db.Integer("SELECT Z_ENT FROM ZCALLRECORD LIMIT 1"), 2);
  EXPECT_EQ(db.Text("SELECT substr(Z_PLIST, 1, 8) FROM Z_METADATA"), "bplist00");
  EXPECT_EQ(db.Integer("PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(db.Integer("SELECT length(ZUNIQUE_ID) FROM ZCALLRECORD LIMIT 1"), 36);
  EXPECT_EQ(db.Integer("SELECT ZORIGINATED FROM ZCALLRECORD WHERE Z_PK = 1"), 1);
  EXPECT_EQ(db.Integer("SELECT ZANSWERED FROM ZCALLRECORD WHERE Z_PK = 4"), 0);
  EXPECT_EQ(db.Text("SELECT h.ZVALUE FROM Z_2REMOTEPARTICIPANTHANDLES j JOIN ZHANDLE h ON "
                    "h.Z_PK = j.Z_3REMOTEPARTICIPANTHANDLES WHERE j.Z_2REMOTEPARTICIPANTCALLS = 2"),
            "+14155550143");
  EXPECT_EQ(db.Integer("SELECT count(*) FROM Z_2REMOTEPARTICIPANTHANDLES WHERE Z_2REMOTEPARTICIPANTCALLS = 3"), 0);
}

TEST(CategoryLegacyCallHistory, FlagsMarkOutgoingCalls) {
  CategoryFiles files;
  std::string error;
  ASSERT_TRUE(BuildLegacyCallHistory(SampleCalls(), &files, &error)) << error;
  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Integer("SELECT flags FROM call WHERE ROWID = 1"), 5);
  EXPECT_EQ(db.Integer("SELECT flags FROM call WHERE ROWID = 2"), 4);
  EXPECT_EQ(db.Text("SELECT originalAddress FROM call WHERE ROWID = 2"), "+14155550143");
  EXPECT_EQ(db.Text("SELECT typeof(date) FROM call LIMIT 1"), "integer");
}

}  // namespace
