// Backup keybags from Manifest.plist: the item walk, the unlock and the
// unwrap of per-file keys against whatever class keys the bytes describe.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backup/UnlockPassword.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  UnlockPassword unlock;
  unlock.ParseKeyBag(data, size);
  // Keep the key derivation cheap: the counts come from the input.
  if (unlock.iterations > 2) unlock.iterations = 2;
  if (unlock.doubleProtectionIterations > 2) unlock.doubleProtectionIterations = 2;
  unlock.UnlockWithPasscodeKey("fuzz", nullptr);

  // Treat every stored value as an unwrapped class key, of whatever size, and
  // unwrap the last 44 and 76 input bytes as per-file keys against them.
  for (auto& entry : unlock.classKeys) entry.second.unwrappedKey = entry.second.wrappedKey;
  uint8_t out[256];
  for (size_t length : {kWrappedFileKeyLength, kAgreementFileKeyLength, size_t(40)}) {
    if (size < length) continue;
    std::vector<uint8_t> fileKey(data + size - length, data + size);  // exact bounds
    unlock.UnwarpFileKey(fileKey.data(), fileKey.size(), out);
  }
  return 0;
}
