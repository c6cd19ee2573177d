// Another program rewrites the backup in place while it is analysed (a
// desktop backup being updated, a copy coming back from a drive): a helper
// thread cuts files to 4 KiB and writes them back, empties and rewrites
// them, deletes and re-creates them, through a few hundred analyses of every
// type.  No analysis kills the process or hangs, and every one ends with a
// result: each category either has the records a quiet analysis finds, or
// the file it missed is named to the host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BackupBuilder.h"
#include "SampleRoot.h"
#include "categories/RealisticPhone.h"
#include "iTunesBackup_Interface.h"
#include "reliability/SourceMutator.h"
#include "session/RecordingSink.h"
#include "sqlitefile/SqliteFileAnalyze.h"
#include "support/TempDir.h"

namespace {

constexpr int kAllTypes = 0x7FF;
constexpr int kEndSeconds = 60;

// Rounds of runs: in each round every category of both phones is changed
// and analysed once.  Under ThreadSanitizer the recovery engine runs about
// fifteen times slower, and a third of the rounds keeps the test within two
// minutes.
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kRounds = 4;
#else
constexpr int kRounds = 12;
#endif
#else
constexpr int kRounds = 12;
#endif

// The files that a category reads, by a part of their relative paths in the
// backup, in the order they are taken (the first part the backup holds).
struct CategoryFiles {
  RECORD_TYPE type;
  std::vector<const char*> parts;
};
const CategoryFiles kCategoryFiles[] = {
    {Photo, {".JPG", ".PNG"}},
    {Video, {".MOV"}},
    {AddressBook, {"Library/AddressBook/AddressBook.sqlitedb"}},
    {SMS, {"Library/SMS/sms.db"}},
    {WhatsApp, {"ChatStorage.sqlite"}},
    {CallHistory, {"CallHistory.storedata", "call_history.db"}},
    {Reminder, {"Container_v1/Stores/Data-", "Library/Calendar/Calendar.sqlitedb"}},  // a store, else the calendar
    {Notes, {"NoteStore.sqlite", "notes.sqlite"}},
    {Bookmark, {"Safari/Bookmarks.db"}},
    {Calendar, {"Library/Calendar/Calendar.sqlitedb"}},
    {VoiceMemo, {"CloudRecordings.db", "Recordings.db"}},
};

struct Phone {
  std::string root, manifest;
  std::string files[kRecordTypeCount];  // the file of each category that is changed
  int quietCounts[kRecordTypeCount] = {0};
};

struct Analysis {
  bool ended = false;
  int startResult = -1;
  int counts[kRecordTypeCount] = {0};
  int namedTypes = 0;     // categories that missed a file
  bool namedIndex = false;  // the manifest (or a file of the index) was not read
};

// Lists root, analyses the types of mask in its backup and waits for the end.
Analysis Analyse(const std::string& root, const std::string& out, int mask, iTunesBackup** handle = nullptr) {
  Analysis result;
  // Freed only after the end: a hung analysis keeps calling it.
  auto* sink = new RecordingSink;
  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  enumerator->SetiTunesBackupCallbackSink(sink);
  iTunesBackup* backup = nullptr;
  for (int i = 0, n = enumerator->SetiTunesFolderPath(root.c_str()); i < n; ++i) {
    iTunesBackup* item = enumerator->GetiTunesBackupItem(i);
    if (item && item->folderPath.compare(0, root.size() + 1, root + "/") == 0) backup = item;
  }
  if (backup) result.startResult = backup->StartAnalyze(mask, out.c_str());
  if (result.startResult == 0) result.ended = sink->WaitForEnds(1, kEndSeconds);
  if (!result.ended) return result;  // the test fails here
  enumerator->SetiTunesBackupCallbackSink(nullptr);
  delete sink;
  for (int type = 0; type < kRecordTypeCount; ++type) result.counts[type] = backup->GetRecordCount(RECORD_TYPE(type));
  for (int i = 0; i < GetUnreadableFileCount(backup); ++i) {
    int mask = 0;
    if (GetUnreadableFile(backup, i, nullptr, nullptr, &mask) != 0) continue;
    result.namedTypes |= mask;
    if (mask == 0) result.namedIndex = true;
  }
  if (handle) *handle = backup;
  return result;
}

class RewrittenSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // The carving pool runs with two engines: a pool all the same, without
    // one engine per core for databases of a few pages.
    SqliteFileAnalyze::SetDefaultCarvingThreads(2);
    ASSERT_TRUE(getcwd(m_previous, sizeof m_previous));
    ASSERT_EQ(chdir(m_tree.path().c_str()), 0);  // the diagnostic log goes here
  }
  void TearDown() override {
    SqliteFileAnalyze::SetDefaultCarvingThreads(0);
    ASSERT_EQ(chdir(m_previous), 0);
  }

  // Writes a backup into a root of its own; finds its manifest, the file of
  // each category, and the records an analysis finds while nothing changes.
  void WritePhone(const mkbackup::BackupSpec& spec, Phone* phone) {
    phone->root = m_tree / ("root-" + spec.device.uniqueId);
    ASSERT_EQ(mkdir(phone->root.c_str(), 0755), 0);
    const std::string folder = phone->root + "/" + spec.device.uniqueId;
    std::string error;
    ASSERT_TRUE(mkbackup::WriteBackup(spec, folder, &error)) << error;
    phone->manifest = folder + (FileExists(folder + "/Manifest.db") ? "/Manifest.db" : "/Manifest.mbdb");
    iTunesBackup* backup = nullptr;
    const Analysis quiet = Analyse(phone->root, m_tree / "quiet", kAllTypes, &backup);
    ASSERT_TRUE(quiet.ended);
    ASSERT_EQ(quiet.namedTypes, 0);
    ASSERT_FALSE(quiet.namedIndex);
    for (const CategoryFiles& category : kCategoryFiles) {
      phone->quietCounts[category.type] = quiet.counts[category.type];
      for (const char* part : category.parts) {
        // The largest one (a movie that is thumbnailed, not a stub).
        int64_t largest = -1;
        for (const auto& entry : backup->files) {
          const iTunesBackupFile& file = entry.second;
          if (file.relativePath.find(part) == std::string::npos || !FileExists(file.localPath)) continue;
          if (file.size <= largest) continue;
          largest = file.size;
          phone->files[category.type] = file.localPath;
        }
        if (!phone->files[category.type].empty()) break;
      }
    }
  }

  TempDir m_tree;
  char m_previous[4096];
};

}  // namespace

// The iOS 14 sample phone (Manifest.db, every category) and an iOS 9 phone
// (Manifest.mbdb) in turn.  In each run the helper thread changes the
// messages database, the manifest and the file of one more category, every
// category in turn, while the messages and that category are analysed.
TEST_F(RewrittenSource, EveryAnalysisEndsWithAResultWhileTheBackupIsRewritten) {
  constexpr int kRuns = kRounds * 2 * kRecordTypeCount;
  const std::vector<mkbackup::SampleBackup> samples = mkbackup::SampleBackups();
  const mkbackup::SampleBackup* modern = nullptr;
  for (const mkbackup::SampleBackup& sample : samples) {
    if (!modern && !sample.spec.encryption.isEncrypted && sample.spec.layout == mkbackup::Layout::kManifestDb)
      modern = &sample;
  }
  ASSERT_NE(modern, nullptr);
  mkbackup::BackupSpec legacy;
  legacy.layout = mkbackup::Layout::kManifestMbdb;
  legacy.device.productVersion = "9.3.5";
  std::string error;
  ASSERT_TRUE(mkbackup::AddRealisticCategories(&legacy, &error, mkbackup::PhoneEra::kLegacy)) << error;
  Phone phones[2];
  WritePhone(modern->spec, &phones[0]);
  WritePhone(legacy, &phones[1]);
  ASSERT_FALSE(HasFatalFailure());
  // What there is to change and to find: the modern phone has every
  // category, the older one its databases.
  for (int type = 0; type < kRecordTypeCount; ++type) {
    EXPECT_FALSE(phones[0].files[type].empty()) << "no file of type " << type;
    EXPECT_GT(phones[0].quietCounts[type], 0) << "type " << type;
  }
  for (RECORD_TYPE type : {AddressBook, SMS, CallHistory, Reminder, Notes, Bookmark, Calendar}) {
    EXPECT_FALSE(phones[1].files[type].empty()) << "no file of type " << type;
    EXPECT_GT(phones[1].quietCounts[type], 0) << "type " << type;
  }
  ASSERT_FALSE(HasFailure());

  const std::string out = m_tree / "out";
  int changes = 0, complete = 0, named = 0;
  for (int run = 0; run < kRuns; ++run) {
    const Phone& phone = phones[run % 2];
    const int type = run / 2 % kRecordTypeCount;
    std::vector<std::string> changed = {phone.files[SMS], phone.manifest};
    if (type != SMS && !phone.files[type].empty()) changed.push_back(phone.files[type]);
    SourceMutator mutator(changed, unsigned(run));
    mutator.Start();
    const int mask = 1 << SMS | 1 << type;
    const Analysis analysis = Analyse(phone.root, out, mask);
    changes += mutator.Stop();
    ASSERT_EQ(analysis.startResult, 0) << "run " << run;
    ASSERT_TRUE(analysis.ended) << "run " << run << " did not end";
    if (analysis.namedIndex) {
      ++named;  // the index itself is incomplete: every category may miss files
      continue;
    }
    // A picture or movie is listed from the index whatever its bytes: one
    // that was cut or gone when it was looked at is not named, and the
    // category may find one fewer.
    bool same = true;
    for (int t = 0; t < kRecordTypeCount; ++t) {
      if ((mask & (1 << t)) == 0) continue;
      const bool missed = (analysis.namedTypes & (1 << t)) != 0;
      const bool media = (t == Photo || t == Video) && t == type;
      if (missed || media) continue;
      same &= analysis.counts[t] == phone.quietCounts[t];
      EXPECT_EQ(analysis.counts[t], phone.quietCounts[t]) << "run " << run << ", type " << t;
    }
    if (analysis.namedTypes != 0) {
      ++named;
    } else if (same) {
      ++complete;
    }
  }
  printf("%d analyses during %d changes of the files: %d found every record, %d named files they could not read\n",
         kRuns, changes, complete, named);
  EXPECT_GT(complete, 0);
  EXPECT_GT(changes, kRuns);
}
