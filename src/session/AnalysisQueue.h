// The queue that runs the analyses one after another belongs to the
// enumerator, above the session; a session that stops reaches it only
// through this interface.
#ifndef VELMORIA_SESSION_ANALYSISQUEUE_H
#define VELMORIA_SESSION_ANALYSISQUEUE_H

class AnalysisQueue {
 public:
  // Drops every analysis waiting in the queue.
  virtual int ClearAffair() = 0;

 protected:
  ~AnalysisQueue() = default;
};

// The queue of the process.  The enumerator installs the accessor of its
// queue once, before main runs; without one there is no queue (null).
AnalysisQueue* GetAnalysisQueue();
void InstallAnalysisQueue(AnalysisQueue* (*accessor)());

#endif  // VELMORIA_SESSION_ANALYSISQUEUE_H
