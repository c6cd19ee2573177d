#include "backup/BackupSession.h"

#include <atomic>

#include "runtime/CatchExeception.h"

namespace {

// Answers every report as a sink without a host does.
class NoHostSink : public iTunesBackupCallbackSink {
 public:
  int OnGotBackupFile(iTunesBackupFile*) override { return kNoHost; }
  int OnDecryptFinished() override { return kNoHost; }
  int AnalyzeProgress(long long, long long) override { return kNoHost; }
  int OnGotiRecordNode(RECORD_TYPE, iRecordNode*) override { return kNoHost; }

 private:
  static constexpr int kNoHost = -1;
};

// Constant-initialised, so an accessor installed by a static initialiser of
// another file is never overwritten.
std::atomic<iTunesBackupCallbackSink* (*)()> g_sinkAccessor{nullptr};

}  // namespace

void ReportUnreadableFile(BackupSession* session, const std::string& path, const std::string& reason, int typeMask) {
  CatchExeception::WriteLog("%s:%d:%s:%s\r\n", "SourceUnreadable", typeMask, path.c_str(), reason.c_str());
  if (session) session->AddUnreadableFile(path, reason, typeMask);
}

iTunesBackupCallbackSink* GetLibrarySink() {
  static NoHostSink noHost;
  iTunesBackupCallbackSink* (*accessor)() = g_sinkAccessor.load(std::memory_order_acquire);
  iTunesBackupCallbackSink* sink = accessor ? accessor() : nullptr;
  return sink ? sink : &noHost;
}

void InstallLibrarySink(iTunesBackupCallbackSink* (*accessor)()) {
  g_sinkAccessor.store(accessor, std::memory_order_release);
}
