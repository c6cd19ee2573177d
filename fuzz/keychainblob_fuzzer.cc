// Keychain items of encrypted backups: the blob header and unwrap against
// fixed class keys, the DER dictionary of version 3 plaintexts, the
// property list of version 2 ones, and the whole keychain-backup.plist.
// Random bytes never pass a GCM tag, so the plaintext readers are fed the
// input directly as well.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backup/Keychain.h"
#include "backup/UnlockPassword.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  static const UnlockPassword* keys = [] {
    auto* unlock = new UnlockPassword;
    for (uint32_t c = 6; c <= 8; ++c) unlock->classKeys[c].unwrappedKey.assign(32, uint8_t(c));
    return unlock;
  }();
  const std::vector<uint8_t> bytes(data, data + size);  // exact bounds for the sanitizers
  {
    keychain::Item item;
    keychain::DecryptBlob(bytes.data(), bytes.size(), *keys, &item);
  }
  {
    keychain::Item item;
    keychain::ReadDerAttributes(bytes.data(), bytes.size(), &item);
  }
  {
    keychain::Item item;
    keychain::ReadPlistAttributes(bytes.data(), bytes.size(), &item);
  }
  std::vector<keychain::Item> items;
  keychain::ReadKeychain(bytes.data(), bytes.size(), *keys, &items);
  return 0;
}
