#include "session/AnalysisQueue.h"

#include <atomic>

namespace {
// Constant-initialised, so an accessor installed by a static initialiser of
// another file is never overwritten.
std::atomic<AnalysisQueue* (*)()> g_queueAccessor{nullptr};
}  // namespace

AnalysisQueue* GetAnalysisQueue() {
  AnalysisQueue* (*accessor)() = g_queueAccessor.load(std::memory_order_acquire);
  return accessor ? accessor() : nullptr;
}

void InstallAnalysisQueue(AnalysisQueue* (*accessor)()) { g_queueAccessor.store(accessor, std::memory_order_release); }
