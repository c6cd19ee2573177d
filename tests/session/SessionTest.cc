// The analysis session: start, progress, stop, record access, the queue and
// superseded analyses, driven with test analyzers on a backup whose walker
// finds no manifest (or a small Manifest.mbdb).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "RecordingSink.h"
#include "TestAnalyzer.h"
#include "entry/EnumiTunesBackupImpl.h"
#include "session/DetourUISink.h"
#include "session/iTunesBackupImpl.h"
#include "support/TempDir.h"

namespace {

using SmsAnalyzer = TestAnalyzer<SMS, SMSRecord>;
using NotesAnalyzer = TestAnalyzer<Notes, NotesRecord>;
using ContactsAnalyzer = TestAnalyzer<AddressBook, AddressBookRecord>;

constexpr int kAll = -1;
constexpr int kSmsMask = 1 << SMS;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestAnalyzerLog::Get().Reset();
    // Only the test analyzers: the categories' own analyzers are left out.
    for (int type = 0; type < kAllRecordTypeCount; ++type) m_all[type] = SetAnalyzerFactory(RECORD_TYPE(type), nullptr);
    m_saved[0] = SetAnalyzerFactory(SMS, &SmsAnalyzer::Make);
    m_saved[1] = SetAnalyzerFactory(Notes, &NotesAnalyzer::Make);
    m_saved[2] = SetAnalyzerFactory(AddressBook, &ContactsAnalyzer::Make);
    DetourUISink::Instance()->SetiTunesBackupCallbackSink(&host);
  }
  void TearDown() override {
    for (auto* impl : {&backupA, &backupB}) WaitIdle(*impl);
    // Joins every analysis thread: none is still inside the host's sink when
    // the fixture goes away.
    DetourUISink::Instance()->OnQuitProcess();
    SetAnalyzerFactory(SMS, m_saved[0]);
    SetAnalyzerFactory(Notes, m_saved[1]);
    SetAnalyzerFactory(AddressBook, m_saved[2]);
    for (int type = 0; type < kAllRecordTypeCount; ++type) SetAnalyzerFactory(RECORD_TYPE(type), m_all[type]);
  }
  iTunesBackupImpl& Prepare(iTunesBackupImpl& impl, const char* uniqueId, int majorVersion = 14) {
    iTunesBackup* handle = impl.GetiTunesBackup();
    handle->folderPath = source.path();
    handle->uniqueId = uniqueId;
    handle->majorVersion = majorVersion;
    return impl;
  }
  static void WaitIdle(iTunesBackupImpl& impl) {
    for (int i = 0; i < 2000 && impl.IsAnalyzing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(impl.IsAnalyzing());
  }
  // Starts an analysis and waits for the host to hear its end.
  void Analyze(iTunesBackupImpl& impl, int mask) {
    int ends = host.ends;
    ASSERT_EQ(impl.StartAnalyze(mask, out.path().c_str()), kStartOk);
    ASSERT_TRUE(host.WaitForEnds(ends + 1));
    WaitIdle(impl);
  }

  TempDir source, out;
  RecordingSink host;
  iTunesBackupImpl backupA, backupB;
  AnalyzerFactory m_saved[3];
  AnalyzerFactory m_all[kAllRecordTypeCount];
};

TEST_F(SessionTest, RecordAccessBeforeAnyAnalysis) {
  for (int type = 0; type <= kRecordTypeCount; ++type) {
    EXPECT_EQ(backupA.GetRecordCount(RECORD_TYPE(type)), 0);
    EXPECT_EQ(backupA.GetRecordNode(RECORD_TYPE(type), 0), nullptr);
  }
  EXPECT_EQ(backupA.GetRecordCount(RECORD_TYPE(-1)), 0);
  std::string password = "x";
  EXPECT_EQ(backupA.DecrypteNotes(password, nullptr), kNoNotesAnalyzer);
  EXPECT_EQ(backupA.ClearMemory(), 0);
}

TEST_F(SessionTest, LockedEncryptedBackupStartsNothing) {
  Prepare(backupA, "locked").GetiTunesBackup()->encrypted = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(backupA.StartAnalyze(kAll, out.path().c_str()), kStartLocked);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "pls run try decrypted key first\n");
  EXPECT_FALSE(backupA.IsAnalyzing());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(host.Progress().empty());
  EXPECT_FALSE(FileExists(out / "locked"));
  // Without a keybag the unlock fails; an unencrypted backup needs none.
  EXPECT_EQ(backupA.TryDecryptKey(const_cast<char*>("pw"), nullptr), kUnlockNoKeybag);
  EXPECT_EQ(backupB.TryDecryptKey(const_cast<char*>("pw"), nullptr), 0);
}

TEST_F(SessionTest, OutputFolderIsTheRootAndTheUniqueId) {
  struct Case {
    const char* uniqueId;
    const char* folderName;
  };
  // The id comes from the backup: it never names a folder outside the root.
  const Case cases[] = {{"00008030-001A", "00008030-001A"}, {"../../escape", ".._.._escape"}, {"..", "__"}};
  EnumiTunesBackupImpl::Instance()->SetTempPath((out / "root").c_str());
  for (const Case& c : cases) {
    iTunesBackupImpl impl;
    Prepare(impl, c.uniqueId);
    int ends = host.ends;
    ASSERT_EQ(impl.StartAnalyze(kAll, nullptr), kStartOk);
    ASSERT_TRUE(host.WaitForEnds(ends + 1));
    WaitIdle(impl);
    EXPECT_EQ(std::string(impl.GetOutFolder()), out / "root" + "/" + c.folderName);
    struct stat st;
    EXPECT_EQ(stat(impl.GetOutFolder(), &st), 0) << c.uniqueId;
  }
  EXPECT_FALSE(FileExists(out / "escape"));
  EnumiTunesBackupImpl::Instance()->SetTempPath("./");
}

TEST_F(SessionTest, ProgressStepsAndAnalyzersOfTheMask) {
  Prepare(backupA, "dev");
  Analyze(backupA, kAll);
  // 35 after indexing, +5 per analyzer that exists, 100 at the end.
  EXPECT_EQ(host.Progress(), (std::vector<long long>{35, 40, 45, 50, 100}));
  EXPECT_EQ(host.decryptFinished, 1);
  EXPECT_EQ(backupA.GetRecordCount(SMS), 2);
  EXPECT_EQ(backupA.GetRecordCount(Notes), 2);
  EXPECT_EQ(backupA.GetRecordCount(AddressBook), 2);
  EXPECT_EQ(host.records.size(), 6u);
  // The contacts analyzer is created before the messages analyzer, which
  // gets it.
  TestAnalyzerLog& log = TestAnalyzerLog::Get();
  ASSERT_EQ(log.made.size(), 3u);
  EXPECT_EQ(log.made[0].type, AddressBook);
  EXPECT_EQ(log.made[1].type, SMS);
  EXPECT_EQ(log.made[1].contacts, backupA.GetAnalyzer(AddressBook));
  EXPECT_EQ(log.made[2].type, Notes);

  // Mask 0x8 on another backup: only the messages analyzer, without contacts.
  host.Reset();
  Prepare(backupB, "dev2");
  Analyze(backupB, kSmsMask);
  EXPECT_EQ(host.Progress(), (std::vector<long long>{35, 40, 100}));
  ASSERT_EQ(log.made.size(), 4u);
  EXPECT_EQ(log.made[3].type, SMS);
  EXPECT_EQ(log.made[3].contacts, nullptr);
  EXPECT_EQ(backupB.GetAnalyzer(AddressBook), nullptr);
  EXPECT_EQ(backupB.GetAnalyzer(Notes), nullptr);
}

TEST_F(SessionTest, NarrowerSecondAnalysisFreesEveryOtherType) {
  Prepare(backupA, "dev");
  Analyze(backupA, kAll);
  ASSERT_EQ(backupA.GetRecordCount(Notes), 2);
  TestAnalyzerLog::Get().recordsPerRun = 3;
  Analyze(backupA, kSmsMask);
  EXPECT_EQ(backupA.GetRecordCount(SMS), 3);
  EXPECT_EQ(backupA.GetRecordCount(Notes), 0);
  EXPECT_EQ(backupA.GetRecordCount(AddressBook), 0);
  EXPECT_EQ(TestAnalyzerLog::Get().RunsOf(&backupA), 4);  // three, then one
  // Reading in order gives every record once.
  std::set<iRecordNode*> seen;
  for (int i = 0; i < 3; ++i) seen.insert(backupA.GetRecordNode(SMS, i));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.count(nullptr), 0u);
  EXPECT_EQ(backupA.ClearMemory(), 0);
  EXPECT_EQ(backupA.GetRecordCount(SMS), 0);
}

TEST_F(SessionTest, StopThenStartRunsTheSelectedAnalyzersAgain) {
  Prepare(backupA, "dev");
  TestAnalyzerLog& log = TestAnalyzerLog::Get();
  log.blockInStart = true;
  ASSERT_EQ(backupA.StartAnalyze(kSmsMask, out.path().c_str()), kStartOk);
  for (int i = 0; i < 2000 && log.waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(log.waiting.load(), 1);
  // The host hears 100 from the stop itself, on its own thread.
  EXPECT_EQ(backupA.StopAnalyze(), 0);
  EXPECT_EQ(host.ends, 1);
  WaitIdle(backupA);
  EXPECT_EQ(backupA.GetRecordCount(SMS), 0);
  EXPECT_EQ(host.ends, 1);  // the stopped thread is no longer current

  log.blockInStart = false;
  Analyze(backupA, kSmsMask);
  EXPECT_EQ(log.RunsOf(&backupA), 2);
  EXPECT_EQ(backupA.GetRecordCount(SMS), 2);
}

TEST_F(SessionTest, HostAnswersEndTheAnalysis) {
  Prepare(backupA, "dev");
  // A refused end of indexing: no analyzer runs.
  host.decryptAnswer = -1;
  Analyze(backupA, kAll);
  EXPECT_EQ(TestAnalyzerLog::Get().RunsOf(&backupA), 0);
  // A refused first progress report: no analyzer runs either.
  host.decryptAnswer = 0;
  host.progressAnswer = [](long long current) { return current == 35 ? 1 : 0; };
  Analyze(backupA, kAll);
  EXPECT_EQ(TestAnalyzerLog::Get().RunsOf(&backupA), 0);
  // A refused report after the contacts analyzer: the rest do not run.
  host.progressAnswer = [](long long current) { return current == 40 ? 1 : 0; };
  Analyze(backupA, kAll);
  EXPECT_EQ(TestAnalyzerLog::Get().RunsOf(&backupA), 1);
  // A host answer of 1 to a record keeps it and stops that analyzer.
  host.progressAnswer = nullptr;
  host.recordAnswer = [](RECORD_TYPE, iRecordNode*) { return 1; };
  Analyze(backupA, kSmsMask);
  EXPECT_EQ(backupA.GetRecordCount(SMS), 1);
}

TEST_F(SessionTest, WithoutAHostSinkNoAnalyzerRuns) {
  Prepare(backupA, "dev");
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(nullptr);
  ASSERT_EQ(backupA.StartAnalyze(kAll, out.path().c_str()), kStartOk);
  WaitIdle(backupA);
  EXPECT_EQ(TestAnalyzerLog::Get().RunsOf(&backupA), 0);
  EXPECT_TRUE(host.Progress().empty());
}

TEST_F(SessionTest, ANewerAnalysisSupersedesTheRunningOne) {
  Prepare(backupA, "devA");
  Prepare(backupB, "devB");
  TestAnalyzerLog& log = TestAnalyzerLog::Get();
  log.blockInStart = true;
  ASSERT_EQ(backupA.StartAnalyze(kSmsMask, out.path().c_str()), kStartOk);
  for (int i = 0; i < 2000 && log.waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(log.waiting.load(), 1);
  log.blockInStart = false;
  Analyze(backupB, kSmsMask);
  EXPECT_EQ(backupB.GetRecordCount(SMS), 2);
  // A's records are answered -2 and never reach the host: A keeps the first
  // (its stop flag is then set) and ends without a 100 of its own.
  log.release = true;
  WaitIdle(backupA);
  EXPECT_EQ(backupA.GetRecordCount(SMS), 1);
  EXPECT_EQ(host.records.size(), 2u);
  for (auto& record : host.records) {
    EXPECT_NE(record.second, backupA.GetRecordNode(SMS, 0));
  }
  EXPECT_EQ(host.ends, 1);
}

TEST_F(SessionTest, QueueRunsOnlyTheLastAffairOfOnePoll) {
  Prepare(backupA, "devA");
  Prepare(backupB, "devB");
  EnumiTunesBackupImpl* enumerator = EnumiTunesBackupImpl::Instance();
  enumerator->PushAnalyzeAffair(&backupA);
  enumerator->PushAnalyzeAffair(&backupB);
  ASSERT_TRUE(host.WaitForEnds(1));
  WaitIdle(backupB);
  // Another poll passes: A still never ran, and the queue thread is free to
  // take the next affair.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(TestAnalyzerLog::Get().RunsOf(&backupA), 0);
  EXPECT_EQ(TestAnalyzerLog::Get().RunsOf(&backupB), 3);
  enumerator->PushAnalyzeAffair(&backupA);
  ASSERT_TRUE(host.WaitForEnds(2));
  WaitIdle(backupA);
  EXPECT_EQ(TestAnalyzerLog::Get().RunsOf(&backupA), 3);
}

TEST_F(SessionTest, WalkerFollowsTheMajorVersion) {
  // A Manifest.mbdb with one file: read for iOS 9, not looked at for iOS 10.
  std::string record = std::string("\x00\x0aHomeDomain\x00\x01" "a", 15) + std::string("\xff\xff\xff\xff\xff\xff", 6) +
                       std::string(30, '\0') + std::string("\x00\x00\x00\x00\x00\x00\x00\x09", 8) +
                       std::string("\x03\x00", 2);
  ASSERT_EQ(record.size(), 15u + 6 + 40);
  ASSERT_TRUE(WriteFile(source / "Manifest.mbdb", std::string("mbdb\x05\x00", 6) + record));
  Prepare(backupA, "dev9", 9);
  Analyze(backupA, kSmsMask);
  ASSERT_EQ(backupA.GetiTunesBackup()->files.size(), 1u);
  EXPECT_EQ(host.files.size(), 1u);
  EXPECT_EQ(host.files[0].relativePath, "a");
  EXPECT_EQ(host.files[0].size, 9);
  Prepare(backupB, "dev10", 10);
  Analyze(backupB, kSmsMask);
  EXPECT_TRUE(backupB.GetiTunesBackup()->files.empty());
}

}  // namespace
