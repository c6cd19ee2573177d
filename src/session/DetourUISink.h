// The library-side callback sink.  All library code reports to the host
// through this singleton; it forwards a call only when it comes from the
// thread of the current analysis, so a superseded or stopped analysis hears
// -2 and ends.  It also tracks every analysis thread so that shutdown can
// wait for all of them.
#ifndef VELMORIA_SESSION_DETOURUISINK_H
#define VELMORIA_SESSION_DETOURUISINK_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "iTunesBackup_Interface.h"
#include "runtime/SimpleCs.h"

// Answers of the forwarding operations when the host is not reached.
constexpr int kSinkNoHost = -1;
constexpr int kSinkNotCurrent = -2;

class DetourUISink : public iTunesBackupCallbackSink {
 public:
  static DetourUISink* Instance();
  ~DetourUISink() override;

  int OnGotBackupFile(iTunesBackupFile* file) override;
  int OnDecryptFinished() override;
  int AnalyzeProgress(long long total, long long current) override;
  int OnGotiRecordNode(RECORD_TYPE type, iRecordNode* record) override;

  bool CanCallback2UI() const;
  void SetiTunesBackupCallbackSink(iTunesBackupCallbackSink* sink);

  // Called on the analysis thread it concerns: that thread becomes the one
  // allowed to call back.
  int OnStartAnalyze(iTunesBackupImpl* impl, pthread_t thread);
  // Called by the finishing analysis thread.
  int OnFinishAnalyze(iTunesBackupImpl* impl, pthread_t thread);
  // Called on the host's thread when it stops an analysis.
  int OnStopAnalyze(iTunesBackupImpl* impl);
  // Stops the current analysis, forgets the host sink and joins every
  // analysis thread.
  int OnQuitProcess();
  // Frees the records of the current analysis.
  void ClearLastMemory();
  // Called by an implementation object that goes away, so that neither
  // OnQuitProcess nor ClearLastMemory reaches it afterwards.
  void ForgetImpl(iTunesBackupImpl* impl);

  // Registers a joinable analysis thread right after it was created, so that
  // OnQuitProcess waits for it even before it has run OnStartAnalyze.
  void TrackThread(pthread_t thread);

 private:
  DetourUISink() = default;
  // Joins threads that have finished; never the calling thread.
  void JoinFinished();

  std::atomic<iTunesBackupCallbackSink*> m_pSink{nullptr};
  std::atomic<iTunesBackupImpl*> m_pCurrent{nullptr};
  std::atomic<pthread_t> m_currentThread{0};
  SimpleCs m_threadLock;
  std::map<uint64_t, pthread_t> m_threads;  // started and not yet finished
  std::vector<pthread_t> m_finished;         // finished, not yet joined
};

#endif  // VELMORIA_SESSION_DETOURUISINK_H
