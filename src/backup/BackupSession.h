// What the walkers of a backup's index use of the analysis that runs them.
// The walkers sit below the session: they reach it only through this
// interface, which the session implements, and report to the host only
// through the library sink named here.
#ifndef VELMORIA_BACKUP_BACKUPSESSION_H
#define VELMORIA_BACKUP_BACKUPSESSION_H

#include <string>

#include "iTunesBackup_Interface.h"

// The analysis reads copies of the source backup's databases and manifest,
// taken into this folder of its output folder (runtime/SourceFile.h).
constexpr char kSourceCopyFolder[] = "databases";

class BackupSession {
 public:
  // Lists a file the analysis could not read.  typeMask: the categories
  // (1 << type) that needed it; 0 for a file of the backup's index (a
  // manifest, or a file the walk could not decrypt).
  virtual void AddUnreadableFile(const std::string& path, const std::string& reason, int typeMask) = 0;

 protected:
  virtual ~BackupSession() = default;
};

// Logs "SourceUnreadable:<typeMask>:<path>:<reason>" and lists the file with
// session (when there is one), for the host to read after the analysis.
void ReportUnreadableFile(BackupSession* session, const std::string& path, const std::string& reason, int typeMask);

// The library-side callback sink: every report of the library to the host
// (a file indexed, progress, a record) goes through it.  The session
// installs the accessor of its sink once, before main runs; without one
// every report is answered -1 (no host).
iTunesBackupCallbackSink* GetLibrarySink();
void InstallLibrarySink(iTunesBackupCallbackSink* (*accessor)());

#endif  // VELMORIA_BACKUP_BACKUPSESSION_H
