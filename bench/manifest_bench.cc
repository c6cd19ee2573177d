// Indexing a 200,000-file Manifest.db through DecryptToPath, against the
// sqlite3 shell selecting the same rows in the same run.  Prints figures;
// asserts nothing about time.
//
//   manifest_bench [FILES]        (default 200000)
#include <fcntl.h>
#include <spawn.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "BackupBuilder.h"
#include "backup/DecryptIOS10.h"
#include "backup/UnlockPassword.h"
#include "session/DetourUISink.h"

extern char** environ;

namespace {

// Counts announced files, as a host's sink would see them.
class CountingSink : public iTunesBackupCallbackSink {
 public:
  int OnGotBackupFile(iTunesBackupFile*) override { return ++files, 0; }
  int OnDecryptFinished() override { return 0; }
  int AnalyzeProgress(long long, long long) override { return 0; }
  int OnGotiRecordNode(RECORD_TYPE, iRecordNode*) override { return 0; }
  long files = 0;
};

long StatusKb(const char* key) {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long value = -1;
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, key, strlen(key)) == 0) value = atol(line + strlen(key));
  }
  fclose(status);
  return value;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs the sqlite3 shell on the query, output to /dev/null; seconds taken.
double TimeSqliteShell(const std::string& db) {
  const char* query = "select * from Files where relativePath != ''";
  std::string program = "sqlite3";
  char* argv[] = {&program[0], const_cast<char*>(db.c_str()), const_cast<char*>(query), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Seconds(start) : -1;
}

bool WriteBenchBackup(const std::string& folder, long count) {
  // The files are listed in the manifest, not stored.
  mkbackup::BackupSpec spec;
  spec.layout = mkbackup::Layout::kManifestDb;
  spec.manifestDbWal = false;
  const char* domains[] = {"HomeDomain", "CameraRollDomain", "MediaDomain", "AppDomain-net.example.weather",
                           "AppDomainGroup-group.com.apple.notes"};
  for (long i = 0; i < count; ++i) {
    mkbackup::FileEntry f;
    f.domain = domains[i % 5];
    f.relativePath = "Library/Caches/com.example/" + std::to_string(i / 100) + "/item-" + std::to_string(i) + ".dat";
    f.stored = false;
    f.recordSize = 1000 + i;
    spec.files.push_back(std::move(f));
  }
  auto start = std::chrono::steady_clock::now();
  std::string error;
  if (!mkbackup::WriteBackup(spec, folder, &error)) {
    fprintf(stderr, "cannot write the bench backup: %s\n", error.c_str());
    return false;
  }
  printf("manifest of %ld files written in %.2f s\n", count, Seconds(start));
  fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? atol(argv[1]) : 200000;
  char folderTemplate[] = "/tmp/velmoria-manifest-bench-XXXXXX";
  if (!mkdtemp(folderTemplate)) return 1;
  const std::string folder = std::string(folderTemplate) + "/backup";

  // Throwaway bench data, written by a child process so that this process's
  // peak memory is the walk's own.
  pid_t writer = fork();
  if (writer == 0) _exit(WriteBenchBackup(folder, count) ? 0 : 1);
  int writerStatus = 0;
  waitpid(writer, &writerStatus, 0);
  if (writer < 0 || !WIFEXITED(writerStatus) || WEXITSTATUS(writerStatus) != 0) return 1;

  CountingSink host;
  DetourUISink* sink = DetourUISink::Instance();
  sink->SetiTunesBackupCallbackSink(&host);
  sink->OnStartAnalyze(nullptr, pthread_self());

  const int kRounds = 3;
  double best = 1e9, bestShell = 1e9;
  long rssBefore = 0, rssAfter = 0;
  size_t heapBefore = 0, heapAfter = 0;
  size_t indexed = 0;
  size_t mapAlone = 0;
  long peakKb = -1;
  for (int round = 0; round < kRounds; ++round) {
    double shell = TimeSqliteShell(folder + "/Manifest.db");
    if (shell >= 0 && shell < bestShell) bestShell = shell;

    iTunesBackup backup;
    UnlockPassword unlock;
    if (round == 0) {
      rssBefore = StatusKb("VmRSS:");
      heapBefore = mallinfo2().uordblks;
    }
    auto start = std::chrono::steady_clock::now();
    DecryptIOS10 walker(&backup, &unlock);
    int result = walker.DecryptToPath(folder, std::string(folderTemplate) + "/out");
    double took = Seconds(start);
    if (round == 0) {
      rssAfter = StatusKb("VmRSS:");
      heapAfter = mallinfo2().uordblks;
    }
    indexed = backup.files.size();
    if (round == kRounds - 1) {
      // The peak is read first: the copy below is no part of the walk.
      peakKb = StatusKb("VmHWM:");
      // What the public header's map of these entries takes by itself: a
      // copy holds the same nodes and strings and nothing of the walk.
      const size_t before = mallinfo2().uordblks;
      std::map<std::string, iTunesBackupFile> copy(backup.files);
      mapAlone = mallinfo2().uordblks - before;
    }
    if (result != kWalkDone || long(indexed) != count) {
      fprintf(stderr, "walk result %d, %zu files indexed of %ld\n", result, indexed, count);
      return 1;
    }
    if (took < best) best = took;
    printf("round %d: indexed %zu files in %.3f s; sqlite3 shell %.3f s\n", round + 1, indexed, took, shell);
  }
  // Where the time goes: the file records alone, parsed through the
  // property-list layer.
  {
    sqlite3* db = nullptr;
    sqlite3_open_v2((folder + "/Manifest.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "select file from Files where relativePath != ''", -1, &statement, nullptr);
    std::vector<std::string> records;
    auto rowsStart = std::chrono::steady_clock::now();
    while (sqlite3_step(statement) == SQLITE_ROW) {
      records.emplace_back(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                           size_t(sqlite3_column_bytes(statement, 0)));
    }
    printf("rows alone           %.3f s (step and copy of each record)\n", Seconds(rowsStart));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    auto start = std::chrono::steady_clock::now();
    for (const std::string& record : records) {
      iTunesBackupFile entry;
      DecryptIOS10::AnalyzeFileBPList(record.data(), int(record.size()), entry);
    }
    printf("file records alone   %.3f s for %zu\n", Seconds(start), records.size());
  }
  sink->OnStopAnalyze(nullptr);
  sink->SetiTunesBackupCallbackSink(nullptr);

  printf("\nfiles per second     %.0f\n", double(indexed) / best);
  printf("sqlite3 shell        %.3f s (best of %d)\n", bestShell, kRounds);
  printf("index / shell ratio  %.2fx   (aim: under 5x)\n", best / bestShell);
  printf("index resident size  %.0f bytes per file   (aim: under 400; first walk, fresh process)\n",
         double(rssAfter - rssBefore) * 1024.0 / double(indexed));
  printf("index heap in use    %.0f bytes per file\n", double(heapAfter - heapBefore) / double(indexed));
  printf("files map alone      %.0f bytes per file   (a copy of the header's std::map: its floor)\n",
         double(mapAlone) / double(indexed));
  printf("peak resident size   %ld kB\n", peakKb);

  std::string cleanup = std::string("rm -rf '") + folderTemplate + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", folderTemplate);
  return 0;
}
