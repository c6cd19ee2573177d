// A builder backup analysed through the public interface: written into a
// fresh folder, listed by the enumerator, analysed with a type mask by the
// backup handle, and its records read back by type.
#ifndef VELMORIA_TESTS_CALENDAR_BACKUPRUN_H
#define VELMORIA_TESTS_CALENDAR_BACKUPRUN_H

#include <string>
#include <vector>

#include "AnalyzerHarness.h"
#include "BackupBuilder.h"
#include "iTunesBackup_Interface.h"
#include "support/TempDir.h"

class BackupRun {
 public:
  // Writes spec, analyses it with mask and waits for the end of the
  // analysis.  False with *error when any step fails.
  bool Analyze(const mkbackup::BackupSpec& spec, int mask, std::string* error) {
    const std::string folder = m_root / spec.device.uniqueId;
    if (!mkbackup::WriteBackup(spec, folder, error)) return false;
    EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
    // The enumerator keeps the backups of earlier folders too.
    const int count = enumerator->SetiTunesFolderPath(m_root.path().c_str());
    for (int i = 0; i < count && !m_handle; ++i) {
      iTunesBackup* handle = enumerator->GetiTunesBackupItem(i);
      if (handle && handle->folderPath == folder) m_handle = handle;
    }
    if (!m_handle) return Fail("backup not listed", error);
    if (m_handle->StartAnalyze(mask, m_out.path().c_str()) != 0) return Fail("StartAnalyze failed", error);
    if (!m_scope.host.WaitForEnds(1, 60)) return Fail("the analysis did not end", error);
    return true;
  }

  template <class RecordT>
  std::vector<const RecordT*> Records(RECORD_TYPE type, bool deleted) const {
    std::vector<const RecordT*> out;
    if (!m_handle) return out;
    const int count = m_handle->GetRecordCount(type);
    for (int i = 0; i < count; ++i) {
      const iRecordNode* node = m_handle->GetRecordNode(type, i);
      if (node && node->bDeleted == deleted) out.push_back(static_cast<const RecordT*>(node));
    }
    return out;
  }

  iTunesBackup* handle() const { return m_handle; }
  GuardedSink& host() { return m_scope.host; }

 private:
  static bool Fail(const char* what, std::string* error) {
    if (error) *error = what;
    return false;
  }

  TempDir m_root, m_out;
  HostScope m_scope;
  iTunesBackup* m_handle = nullptr;
};

#endif  // VELMORIA_TESTS_CALENDAR_BACKUPRUN_H
