// Plays another program that updates a backup in place while it is being
// read: on a thread of its own it cuts files to 4 KiB and writes them back,
// empties and rewrites them, and deletes and re-creates them, over and over,
// with short pauses.  Stop() ends the thread and puts every file back whole.
#ifndef VELMORIA_TESTS_RELIABILITY_SOURCEMUTATOR_H
#define VELMORIA_TESTS_RELIABILITY_SOURCEMUTATOR_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

class SourceMutator {
 public:
  SourceMutator(const std::vector<std::string>& paths, unsigned seed) : m_random(seed) {
    for (const std::string& path : paths) m_files.push_back({path, ReadFile(path)});
  }
  ~SourceMutator() { Stop(); }
  SourceMutator(const SourceMutator&) = delete;
  SourceMutator& operator=(const SourceMutator&) = delete;

  void Start() {
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
  }
  // Joins the thread and restores every file; the number of changes made.
  int Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (const File& file : m_files) Rewrite(file, O_CREAT | O_TRUNC);
    return m_changes;
  }

 private:
  struct File {
    std::string path;
    std::string bytes;
  };
  // Longest pauses, in microseconds: with a file cut, gone or empty, and
  // between two changes.
  static constexpr size_t kWhileChanged = 3000;
  static constexpr size_t kAtRest = 15000;

  void Run() {
    while (!m_stop) {
      const File& file = m_files[Pick(m_files.size())];
      switch (Pick(3)) {
        case 0:  // cut to 4 KiB, then copied back in place
          if (truncate(file.path.c_str(), 4096) == 0) ++m_changes;
          Pause(kWhileChanged);
          Rewrite(file, 0);
          break;
        case 1:  // emptied, then rewritten in place
          if (truncate(file.path.c_str(), 0) == 0) ++m_changes;
          Pause(kWhileChanged);
          Rewrite(file, 0);
          break;
        default:  // removed, then written anew under the same name
          if (unlink(file.path.c_str()) == 0) ++m_changes;
          Pause(kWhileChanged);
          Rewrite(file, O_CREAT | O_EXCL);
          break;
      }
      Pause(kAtRest);
    }
  }

  // Writes the original bytes from the start, in 64 KiB pieces (a copying
  // program's writes).
  static void Rewrite(const File& file, int flags) {
    int fd = open(file.path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0) return;
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < file.bytes.size();) {
      const size_t n = std::min(kPiece, file.bytes.size() - at);
      const ssize_t written = pwrite(fd, file.bytes.data() + at, n, off_t(at));
      if (written <= 0) break;
      at += size_t(written);
    }
    close(fd);
  }

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }
  void Pause(size_t maxMicroseconds) { std::this_thread::sleep_for(std::chrono::microseconds(Pick(maxMicroseconds))); }

  std::vector<File> m_files;
  std::mt19937 m_random;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_changes{0};
};

#endif  // VELMORIA_TESTS_RELIABILITY_SOURCEMUTATOR_H
