// A host sink for tests: records every callback and answers as told.  The
// end of an analysis (progress 100 of 100) can be waited for.
#ifndef VELMORIA_TESTS_SESSION_RECORDINGSINK_H
#define VELMORIA_TESTS_SESSION_RECORDINGSINK_H

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iTunesBackup_Interface.h"
#include "session/DetourUISink.h"

class RecordingSink : public iTunesBackupCallbackSink {
 public:
  // Answers; the index counts calls of that kind from 1.
  std::function<int(int index, iTunesBackupFile*)> fileAnswer;
  std::function<int(long long current)> progressAnswer;
  std::function<int(RECORD_TYPE, iRecordNode*)> recordAnswer;
  int decryptAnswer = 0;

  int OnGotBackupFile(iTunesBackupFile* file) override {
    std::unique_lock<std::mutex> lock(m_lock);
    files.push_back(*file);
    int index = int(files.size());
    lock.unlock();
    return fileAnswer ? fileAnswer(index, file) : 0;
  }
  int OnDecryptFinished() override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++decryptFinished;
    return decryptAnswer;
  }
  int AnalyzeProgress(long long total, long long current) override {
    // Answered and notified under the lock: a waiter may change the answers
    // or destroy this sink as soon as it sees the end.
    std::lock_guard<std::mutex> lock(m_lock);
    progress.push_back(total == 100 ? current : -total);
    if (total == 100 && current == 100) ++ends;
    int answer = progressAnswer ? progressAnswer(current) : 0;
    m_changed.notify_all();
    return answer;
  }
  int OnGotiRecordNode(RECORD_TYPE type, iRecordNode* record) override {
    std::unique_lock<std::mutex> lock(m_lock);
    records.push_back({type, record});
    lock.unlock();
    return recordAnswer ? recordAnswer(type, record) : 0;
  }

  // Waits until `count` ends (progress 100) were heard; false on time-out.
  bool WaitForEnds(int count, int seconds = 20) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return ends >= count; });
  }
  std::vector<long long> Progress() {
    std::lock_guard<std::mutex> lock(m_lock);
    return progress;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    files.clear();
    progress.clear();
    records.clear();
    decryptFinished = 0;
    ends = 0;
  }

  std::vector<iTunesBackupFile> files;
  std::vector<long long> progress;
  std::vector<std::pair<RECORD_TYPE, iRecordNode*>> records;
  int decryptFinished = 0;
  int ends = 0;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
};

// Runs fn on a thread that is the current analysis of the library sink, as
// an analysis thread is, and waits for it.  The thread registers itself with
// OnStartAnalyze and is left to the sink to join, like every analysis thread.
inline void RunAsAnalysisThread(const std::function<void()>& fn) {
  struct Job {
    std::function<void()> fn;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
  };
  auto job = std::make_shared<Job>();
  job->fn = fn;
  auto* owned = new std::shared_ptr<Job>(job);
  pthread_t thread;
  int created = pthread_create(
      &thread, nullptr,
      [](void* arg) -> void* {
        std::shared_ptr<Job> j = *static_cast<std::shared_ptr<Job>*>(arg);
        delete static_cast<std::shared_ptr<Job>*>(arg);
        DetourUISink* sink = DetourUISink::Instance();
        sink->OnStartAnalyze(nullptr, pthread_self());
        j->fn();
        sink->OnFinishAnalyze(nullptr, pthread_self());
        {
          std::lock_guard<std::mutex> guard(j->lock);
          j->finished = true;
        }
        j->done.notify_all();
        return nullptr;
      },
      owned);
  if (created != 0) {
    delete owned;
    return;
  }
  std::unique_lock<std::mutex> lock(job->lock);
  job->done.wait(lock, [&] { return job->finished; });
}

// Analysis threads are joined by the library sink, at the next analysis or
// at OnQuitProcess: the test program quits the library at its end so that
// none is left behind.
class QuitLibraryAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { DetourUISink::Instance()->OnQuitProcess(); }
};
inline ::testing::Environment* const kQuitLibraryAtEnd = ::testing::AddGlobalTestEnvironment(new QuitLibraryAtEnd);

#endif  // VELMORIA_TESTS_SESSION_RECORDINGSINK_H
