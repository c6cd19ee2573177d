// Shared pieces of the benchmarks: a scratch folder, a host sink that waits
// for the end of an analysis, and timing of external commands.
#ifndef VELMORIA_BENCH_BENCHSUPPORT_H
#define VELMORIA_BENCH_BENCHSUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "iTunesBackup_Interface.h"

namespace bench {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmoria-bench-XXXXXX";
    path = mkdtemp(&pattern[0]) ? pattern : std::string();
  }
  ~ScratchDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

class WaitingSink : public iTunesBackupCallbackSink {
 public:
  int OnGotBackupFile(iTunesBackupFile*) override {
    ++files;
    return 0;
  }
  int OnDecryptFinished() override { return 0; }
  int AnalyzeProgress(long long total, long long current) override {
    if (total == 100 && current == 100) {
      std::lock_guard<std::mutex> hold(m_lock);
      m_done = true;
      m_changed.notify_all();
    }
    return 0;
  }
  int OnGotiRecordNode(RECORD_TYPE, iRecordNode*) override { return 0; }
  void Wait() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return m_done; });
    m_done = false;
  }
  long files = 0;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_done = false;
};

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Wall time of a shell command; negative when it fails.
inline double TimeCommand(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  double t = Seconds(start);
  return rc == 0 ? t : -1;
}

}  // namespace bench

#endif  // VELMORIA_BENCH_BENCHSUPPORT_H
