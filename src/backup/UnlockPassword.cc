#include "backup/UnlockPassword.h"

// Both entry points get their bodies with the encryption support; until then
// an encrypted backup cannot be unlocked and its analysis is refused.

int UnlockPassword::GetBackupKeyBagFromManifestPlist(const std::string& /*folder*/) { return kKeyBagMissing; }

int UnlockPassword::UnlockWithPasscodeKey(const char* /*password*/, const char* /*libraryFolder*/) {
  return kUnlockFailed;
}
