// Runs one analyzer as the analysis thread would, with a recording host
// sink, and sorts what the host heard into live and deleted records.
#ifndef VELMORIA_TESTS_CALENDAR_ANALYZERHARNESS_H
#define VELMORIA_TESTS_CALENDAR_ANALYZERHARNESS_H

#include <string>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"
#include "session/DetourUISink.h"
#include "session/RecordingSink.h"

class HostScope {
 public:
  HostScope() { DetourUISink::Instance()->SetiTunesBackupCallbackSink(&host); }
  ~HostScope() { DetourUISink::Instance()->SetiTunesBackupCallbackSink(nullptr); }
  RecordingSink host;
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
