// The media discovery walk over a backup folder of 50,000 unindexed files of
// 20-200 kB in the 256 two-character subfolders, against
//   find FOLDER -type f -size +20k -exec head -c 512 {} +
// over the same folder in the same run.  The files carry picture heads (JPEG,
// PNG, GIF, TIFF; 60 %) or bytes of no known signature, and are sparse past
// their first 4 KiB so that the fixture does not take gigabytes of disk; both
// sides read only the heads.  Prints both times and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "analyzers/PhotoAnalyzer.h"
#include "session/DetourUISink.h"
#include "session/iTunesBackupImpl.h"

namespace {

constexpr int kFileCount = 50000;
constexpr int kMinSize = 20 * 1024;
constexpr int kMaxSize = 200 * 1024;

std::string g_folder;
double g_walkSeconds = 0, g_findSeconds = 0;
int g_found = 0;

class AcceptAll : public iTunesBackupCallbackSink {
 public:
  int OnGotBackupFile(iTunesBackupFile*) override { return 0; }
  int OnDecryptFinished() override { return 0; }
  int AnalyzeProgress(long long, long long) override { return 0; }
  int OnGotiRecordNode(RECORD_TYPE, iRecordNode*) override { return 0; }
};

void MakeFixture(const std::string& folder) {
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> size(kMinSize, kMaxSize);
  char head[4096];
  for (int sub = 0; sub < 256; ++sub) {
    char name[8];
    snprintf(name, sizeof name, "%02x", sub);
    mkdir((folder + "/" + name).c_str(), 0755);
  }
  for (int i = 0; i < kFileCount; ++i) {
    for (char& c : head) c = char(random());
    static const char* const heads[] = {"\xFF\xD8\xFF\xE1", "\x89PNG", "GIF89a", "MM\x00\x2A"};
    int kind = i % 10;
    if (kind < 6) memcpy(head, heads[kind % 4], 4);
    if (kind >= 6 && (unsigned char)head[0] == 0xFF) head[0] = 0;  // no signature by chance
    char id[48];
    snprintf(id, sizeof id, "%08x%08x%08x%08x%08x", unsigned(random()), unsigned(random()), unsigned(random()),
             unsigned(random()), unsigned(i));
    std::string path = folder + "/" + std::string(id, 2) + "/" + id;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) continue;
    if (write(fd, head, sizeof head) != ssize_t(sizeof head) || ftruncate(fd, size(random)) != 0) perror(path.c_str());
    close(fd);
  }
}

// Runs fn on a thread that is the library sink's current analysis, as the
// walk runs in an analysis.
void OnAnalysisThread(const std::function<void()>& fn) {
  struct Job {
    std::function<void()> fn;
    std::atomic<bool> done{false};
  } job{fn};
  pthread_t thread;
  pthread_create(
      &thread, nullptr,
      [](void* arg) -> void* {
        DetourUISink::Instance()->OnStartAnalyze(nullptr, pthread_self());
        auto* j = static_cast<Job*>(arg);
        j->fn();
        DetourUISink::Instance()->OnFinishAnalyze(nullptr, pthread_self());
        j->done = true;
        return nullptr;
      },
      &job);
  // The sink joins finished analysis threads (at the next start); here the
  // work's end is awaited.
  while (!job.done) usleep(200);
}

void BM_DiscoveryWalk(benchmark::State& state) {
  AcceptAll host;
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(&host);
  SetAnalyzerFactory(Video, nullptr);
  iTunesBackupImpl impl;
  impl.GetiTunesBackup()->folderPath = g_folder;
  impl.CreateAnalyzer();
  auto* photos = dynamic_cast<PhotoAnalyzer*>(impl.GetAnalyzer(Photo));
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    OnAnalysisThread([&] {
      photos->BeginMagicFiles();
      std::string folder = g_folder;
      impl.UseMediaMagic2FindFile(&folder[0]);
      g_found = photos->GetRecordCount();
    });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (seconds < best) best = seconds;
  }
  g_walkSeconds = best;
  state.counters["found"] = g_found;
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(nullptr);
}

void BM_FindHead(benchmark::State& state) {
  std::string command = "find '" + g_folder + "' -type f -size +20k -exec head -c 512 {} + > /dev/null";
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (system(command.c_str()) != 0) state.SkipWithError("find failed");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (seconds < best) best = seconds;
  }
  g_findSeconds = best;
}

}  // namespace

BENCHMARK(BM_FindHead)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoveryWalk)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  char pattern[] = "/tmp/velmoria-media-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  g_folder = pattern;
  MakeFixture(g_folder);
  // One pass of each first, so that both start from a warm cache.
  std::string warm = "find '" + g_folder + "' -type f -exec head -c 512 {} + > /dev/null";
  if (system(warm.c_str()) != 0) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("files: %d of %d-%d bytes; pictures found by the walk: %d\n", kFileCount, kMinSize, kMaxSize, g_found);
  printf("discovery walk (best of 5): %.1f ms\n", g_walkSeconds * 1000);
  printf("find -exec head (best of 5): %.1f ms\n", g_findSeconds * 1000);
  if (g_findSeconds > 0) printf("ratio walk / find: %.2f\n", g_walkSeconds / g_findSeconds);
  std::filesystem::remove_all(g_folder);
  return 0;
}
