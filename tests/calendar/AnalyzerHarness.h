// Runs one analyzer as the analysis thread would, with a recording host
// sink, and sorts what the host heard into live and deleted records.
#ifndef VELMORIA_TESTS_CALENDAR_ANALYZERHARNESS_H
#define VELMORIA_TESTS_CALENDAR_ANALYZERHARNESS_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"
#include "session/DetourUISink.h"
#include "session/RecordingSink.h"

// A recording host that counts the calls in progress, so that it is not
// destroyed while an analysis thread is still inside one: the thread reports
// the end of an analysis from within its last progress call.
class GuardedSink : public RecordingSink {
 public:
  int OnGotBackupFile(iTunesBackupFile* file) override {
    Busy busy(m_inFlight);
    return RecordingSink::OnGotBackupFile(file);
  }
  int OnDecryptFinished() override {
    Busy busy(m_inFlight);
    return RecordingSink::OnDecryptFinished();
  }
  int AnalyzeProgress(long long total, long long current) override {
    Busy busy(m_inFlight);
    return RecordingSink::AnalyzeProgress(total, current);
  }
  int OnGotiRecordNode(RECORD_TYPE type, iRecordNode* record) override {
    Busy busy(m_inFlight);
    return RecordingSink::OnGotiRecordNode(type, record);
  }
  void WaitUntilIdle() {
    while (m_inFlight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

 private:
  struct Busy {
    explicit Busy(std::atomic<int>& count) : count_(count) { count_.fetch_add(1, std::memory_order_acq_rel); }
    ~Busy() { count_.fetch_sub(1, std::memory_order_release); }
    std::atomic<int>& count_;
  };
  std::atomic<int> m_inFlight{0};
};

class HostScope {
 public:
  HostScope() { DetourUISink::Instance()->SetiTunesBackupCallbackSink(&host); }
  ~HostScope() {
    DetourUISink::Instance()->SetiTunesBackupCallbackSink(nullptr);
    host.WaitUntilIdle();
  }
  GuardedSink host;
};

// PreAnalyze (unless skipped) and StartAnalyze on an analysis thread; returns
// the result of StartAnalyze.
inline int RunAnalysis(IRecordAnalyzer& analyzer, bool preAnalyze = true, int* preResult = nullptr) {
  int result = -100;
  RunAsAnalysisThread([&] {
    if (preAnalyze) {
      int pre = analyzer.PreAnalyze();
      if (preResult) *preResult = pre;
    }
    result = analyzer.StartAnalyze();
  });
  return result;
}

template <class RecordT>
std::vector<const RecordT*> KeptRecords(IRecordAnalyzer& analyzer, bool deleted) {
  std::vector<const RecordT*> out;
  for (int i = 0; i < analyzer.GetRecordCount(); ++i) {
    const auto* record = static_cast<const RecordT*>(analyzer.GetRecordNode(i));
    if (record->bDeleted == deleted) out.push_back(record);
  }
  return out;
}

#endif  // VELMORIA_TESTS_CALENDAR_ANALYZERHARNESS_H
