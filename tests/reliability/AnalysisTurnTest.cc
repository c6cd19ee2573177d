// A host that starts the analyses of two backups in turn hears only the newer
// one from the moment it starts, and OnQuitProcess returns with every thread
// of the library joined.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "BackupBuilder.h"
#include "categories/RealisticPhone.h"
#include "iTunesBackup_Interface.h"
#include "session/RecordingSink.h"
#include "support/TempDir.h"

namespace {

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (struct dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// The names of the process's threads, for a failure message.
std::string ThreadNames() {
  std::string names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char comm[64] = {};
      const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
      if (FILE* file = fopen(path.c_str(), "r")) {
        if (fgets(comm, sizeof comm, file)) comm[strcspn(comm, "\n")] = 0;
        fclose(file);
      }
      names += std::string(names.empty() ? "" : ", ") + entry->d_name + " " + comm;
    }
    closedir(dir);
  }
  return names;
}

}  // namespace

TEST(AnalysisTurn, OnlyTheNewerAnalysisIsHeardAndQuitJoinsEveryThread) {
  // A first thread made and joined before counting: ThreadSanitizer starts
  // its own background thread with the first thread of the process.
  std::thread([] {}).join();
  const int threadsBefore = ThreadCount();
  TempDir tree;
  std::string root = tree / "backups", out = tree / "out";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  char previous[4096];
  ASSERT_TRUE(getcwd(previous, sizeof previous));
  ASSERT_EQ(chdir(out.c_str()), 0);
  for (const char* id : {"6161616161616161616161616161616161616161", "6262626262626262626262626262626262626262"}) {
    mkbackup::BackupSpec spec;
    spec.device.uniqueId = id;
    std::string error;
    ASSERT_TRUE(mkbackup::AddRealisticCategories(&spec, &error)) << error;
    ASSERT_TRUE(mkbackup::WriteBackup(spec, root + "/" + id, &error)) << error;
  }

  RecordingSink sink;
  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  enumerator->SetiTunesBackupCallbackSink(&sink);
  ASSERT_EQ(enumerator->SetiTunesFolderPath(root.c_str()), 2);
  iTunesBackup* older = enumerator->GetiTunesBackupItem(0);
  iTunesBackup* newer = enumerator->GetiTunesBackupItem(1);
  ASSERT_NE(older, newer);

  // The older analysis is held in its first callback until the newer one
  // has been heard, so that it goes on while the newer one runs.
  std::mutex lock;
  std::condition_variable changed;
  bool olderHeld = false, newerHeard = false;
  sink.fileAnswer = [&](int, iTunesBackupFile* file) {
    std::unique_lock<std::mutex> guard(lock);
    if (file->pBackup == older && !olderHeld) {
      olderHeld = true;
      changed.notify_all();
      changed.wait_for(guard, std::chrono::seconds(30), [&] { return newerHeard; });
    } else if (file->pBackup == newer && !newerHeard) {
      newerHeard = true;
      changed.notify_all();
    }
    return 0;
  };
  ASSERT_EQ(older->StartAnalyze(0x7FF, out.c_str()), 0);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return olderHeld; }));
  }
  ASSERT_EQ(newer->StartAnalyze(0x7FF, out.c_str()), 0);
  ASSERT_TRUE(sink.WaitForEnds(1, 60));
  // The older analysis, released, runs on to its end unheard.
  for (int i = 0; i < 100 && ThreadCount() > threadsBefore + 2; ++i) usleep(50000);
  const int endsBeforeQuit = sink.ends;  // quitting stops the current one: one more end
  // OnQuitProcess joins the older analysis too, wherever it is.
  enumerator->OnQuitProcess();
  // A joined thread's entry leaves /proc a moment after the join returns
  // (the kernel wakes the joiner before it has reaped the thread): a thread
  // that still runs stays listed, one that ended is gone within a few ms.
  for (int i = 0; i < 200 && ThreadCount() > threadsBefore; ++i) usleep(10000);
  EXPECT_LE(ThreadCount(), threadsBefore) << "a thread of the library outlived OnQuitProcess: " << ThreadNames();
  ASSERT_EQ(chdir(previous), 0);

  EXPECT_TRUE(newerHeard);
  EXPECT_EQ(endsBeforeQuit, 1) << "the older analysis reported its end";
  ASSERT_FALSE(sink.files.empty());
  EXPECT_EQ(sink.files.front().pBackup, older);
  size_t olderFiles = 0;
  for (const iTunesBackupFile& file : sink.files) olderFiles += file.pBackup == older;
  EXPECT_EQ(olderFiles, 1u) << "the older analysis was heard after the newer one started";
  EXPECT_EQ(sink.decryptFinished, 1);
  std::set<iRecordNode*> newerRecords;
  for (int type = 0; type <= VoiceMemo; ++type)
    for (int i = 0; i < newer->GetRecordCount(RECORD_TYPE(type)); ++i)
      newerRecords.insert(newer->GetRecordNode(RECORD_TYPE(type), i));
  EXPECT_FALSE(sink.records.empty());
  for (const auto& [type, record] : sink.records) EXPECT_TRUE(newerRecords.count(record)) << "record of type " << type;
}
