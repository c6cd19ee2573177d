// Runs an analysis of a builder backup through the public interface, as a
// host does: enumerator, sink, handle, StartAnalyze, wait for the end.
#ifndef VELMORIA_TESTS_NOTES_ANALYSISHARNESS_H
#define VELMORIA_TESTS_NOTES_ANALYSISHARNESS_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BackupBuilder.h"
#include "BackupSpec.h"
#include "iTunesBackup_Interface.h"
#include "session/RecordingSink.h"
#include "session/iTunesBackupImpl.h"
#include "support/TempDir.h"

class AnalysisHarness {
 public:
  AnalysisHarness() = default;
  // The enumerator outlives the harness: it must not keep the sink.
  ~AnalysisHarness() { GetEnumiTunesBackup()->SetiTunesBackupCallbackSink(nullptr); }
  AnalysisHarness(const AnalysisHarness&) = delete;
  AnalysisHarness& operator=(const AnalysisHarness&) = delete;

  // Writes spec as <root>/backups/<unique id> and lists it.
  iTunesBackup* Open(const mkbackup::BackupSpec& spec) {
    const std::string backups = m_root / "backups";
    mkdir(backups.c_str(), 0755);
    mkdir(OutRoot().c_str(), 0755);
    std::string error;
    const std::string folder = backups + "/" + spec.device.uniqueId;
    if (!mkbackup::WriteBackup(spec, folder, &error)) {
      ADD_FAILURE() << "builder: " << error;
      return nullptr;
    }
    EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
    enumerator->SetiTunesBackupCallbackSink(&sink);
    const int count = enumerator->SetiTunesFolderPath(backups.c_str());
    for (int i = 0; i < count; ++i) {
      iTunesBackup* backup = enumerator->GetiTunesBackupItem(i);
      if (backup && backup->folderPath.rfind(folder, 0) == 0) return backup;
    }
    ADD_FAILURE() << "backup " << folder << " not listed";
    return nullptr;
  }
  // Analyses the types of mask and waits for the end; false on a time-out.
  bool Analyze(iTunesBackup* backup, int mask) {
    sink.Reset();
    if (backup->StartAnalyze(mask, OutRoot().c_str()) != 0) return false;
    if (!sink.WaitForEnds(1, 120)) return false;
    // The end is reported from the thread's last steps: wait until it is gone.
    for (int i = 0; i < 2000 && backup->pImpl->IsAnalyzing(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !backup->pImpl->IsAnalyzing();
  }
  std::vector<iRecordNode*> Records(iTunesBackup* backup, RECORD_TYPE type) {
    std::vector<iRecordNode*> records;
    const int count = backup->GetRecordCount(type);
    for (int i = 0; i < count; ++i) records.push_back(backup->GetRecordNode(type, i));
    return records;
  }
  std::string OutRoot() const { return m_root / "out"; }
  // Where the analysis writes: the output root and the unique id.
  std::string OutFolder(const iTunesBackup* backup) const { return OutRoot() + "/" + backup->uniqueId; }

  TempDir m_root;
  RecordingSink sink;
};

#endif  // VELMORIA_TESTS_NOTES_ANALYSISHARNESS_H
