// Keybag and unlock state of one backup.
//
// Unlocking encrypted backups (keybag walk, passcode key, class keys, per-file
// key unwrap) arrives with the encryption support.  Until then this class has
// its two entry points answering "no keybag" and "not unlocked", so that the
// session refuses to analyse an encrypted backup and every unencrypted path
// is complete.
#ifndef VELMORIA_BACKUP_UNLOCKPASSWORD_H
#define VELMORIA_BACKUP_UNLOCKPASSWORD_H

#include <string>

// Results of GetBackupKeyBagFromManifestPlist.
constexpr int kKeyBagRead = 0;
constexpr int kKeyBagMissing = -1;
// Results of UnlockWithPasscodeKey.
constexpr int kUnlocked = 0;
constexpr int kUnlockFailed = -1;

class UnlockPassword {
 public:
  UnlockPassword() = default;

  // Reads "BackupKeyBag" from the Manifest.plist of folder.  For now always
  // kKeyBagMissing: keybags are read once the encryption support is in.
  int GetBackupKeyBagFromManifestPlist(const std::string& folder);
  // Derives the passcode key from password and unlocks the class keys; on
  // success `password` holds it.  For now always kUnlockFailed and `password`
  // stays empty.
  int UnlockWithPasscodeKey(const char* password, const char* libraryFolder);

  // The password that unlocked the backup; empty while locked.  A secret:
  // never logged or written anywhere.
  std::string password;
};

#endif  // VELMORIA_BACKUP_UNLOCKPASSWORD_H
