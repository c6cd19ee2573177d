// Walker of backups made by iOS 9 and earlier: reads Manifest.mbdb, turns
// every record of a non-empty file into a file entry, adds it to the backup's
// file index and announces it to the host.  Files are stored flat, as
// <folder>/<id>, with the id computed from the record's domain and path.
//
// In an encrypted backup a record with a key has its file decrypted into the
// output folder (DecryptIOS10::DecryptFile); the index names the copy.
#ifndef VELMORIA_BACKUP_DECRYPTIOS9_H
#define VELMORIA_BACKUP_DECRYPTIOS9_H

#include <string>

#include "backup/MbdbAnalyzer.h"
#include "iTunesBackup_Interface.h"

class BackupSession;
class UnlockPassword;

// Results of DecryptToPath: whether Manifest.mbdb could be read does not
// change them.
constexpr int kIOS9WalkDone = 0;
constexpr int kIOS9WalkStopped = -1;

class DecryptIOS9 {
 public:
  // session (when given) lists the files the walk could not read.
  DecryptIOS9(iTunesBackup* backup, UnlockPassword* unlock, BackupSession* session = nullptr);

  int DecryptToPath(const std::string& sourceFolder, const std::string& outFolder);

  static void Static_OnGotMBFileRecordCallBack(void* userData, void* record);
  void OnGotMBFileRecordCallBack(MbdbAnalyzer::MBFileRecord* record);

  std::string sourceFolder;
  std::string outFolder;
  bool stopped = false;

 private:
  // The encrypted half of a record with a key: the file decrypted into the
  // output folder.  False leaves the record out of the index.
  bool DecryptRecord(iTunesBackupFile& entry, const MbdbAnalyzer::MBFileRecord& record);

  iTunesBackup* m_backup;
  BackupSession* m_session;
  UnlockPassword* m_unlock;
};

#endif  // VELMORIA_BACKUP_DECRYPTIOS9_H
