// An analyzer for session tests: hands over a set number of live records,
// can wait inside StartAnalyze until released or stopped, and notes how the
// session drove it.
#ifndef VELMORIA_TESTS_SESSION_TESTANALYZER_H
#define VELMORIA_TESTS_SESSION_TESTANALYZER_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"
#include "session/iTunesBackupImpl.h"

struct TestAnalyzerLog {
  std::mutex lock;
  struct Made {
    RECORD_TYPE type;
    AnalysisSession* impl;
    IRecordAnalyzer* contacts;
    IRecordAnalyzer* photos;
  };
  std::vector<Made> made;
  std::vector<std::pair<RECORD_TYPE, AnalysisSession*>> runs;  // StartAnalyze calls
  int recordsPerRun = 2;
  std::atomic<bool> blockInStart{false};  // wait in StartAnalyze for release or stop
  std::atomic<bool> release{false};
  std::atomic<int> waiting{0};            // analyzers now waiting in StartAnalyze

  static TestAnalyzerLog& Get() {
    static TestAnalyzerLog log;
    return log;
  }
  void Reset() {
    std::lock_guard<std::mutex> guard(lock);
    made.clear();
    runs.clear();
    recordsPerRun = 2;
    blockInStart = false;
    release = false;
  }
  int RunsOf(AnalysisSession* impl) {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (auto& run : runs) n += run.second == impl;
    return n;
  }
};

template <RECORD_TYPE kType, class RecordClass>
class TestAnalyzer : public IRecordAnalyzer {
 public:
  TestAnalyzer(AnalysisSession* impl, iTunesBackup* backup) { SetBackup(impl, backup); }

  static IRecordAnalyzer* Make(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                               IRecordAnalyzer* photos) {
    TestAnalyzerLog& log = TestAnalyzerLog::Get();
    std::lock_guard<std::mutex> guard(log.lock);
    log.made.push_back({kType, impl, contacts, photos});
    return new TestAnalyzer(impl, backup);
  }

  int StartAnalyze() override {
    TestAnalyzerLog& log = TestAnalyzerLog::Get();
    int count;
    {
      std::lock_guard<std::mutex> guard(log.lock);
      log.runs.push_back({kType, m_pBackupImpl});
      count = log.recordsPerRun;
    }
    if (log.blockInStart) {
      ++log.waiting;
      while (!log.release && !IsStopped()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --log.waiting;
    }
    for (int i = 0; i < count && !IsStopped(); ++i) OnGotContent(0, new RecordClass(), true);
    return 0;
  }
};

#endif  // VELMORIA_TESTS_SESSION_TESTANALYZER_H
