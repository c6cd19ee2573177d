// keychain-backup.plist of an encrypted backup, as devices write it: a
// binary property list {genp, inet, cert, keys: [{v_Data, v_PersistentRef}],
// keybag-uuid}, each v_Data a sealed blob:
//
//   version 3   u32 LE 3 | u32 LE class | u32 LE 40 | wrapped key | GCM
//               ciphertext of a DER SET of SEQUENCE {UTF8String key, value} |
//               16-byte tag; AES-256-GCM with an empty vector and no
//               additional data, or with bit 31 of the version set, vector
//               SHA-256("keychainblobstaticiv\n")[0..12) and additional data
//               the first 12 bytes
//   version 2   the same with a binary property list as plaintext
//   version 0   u32 LE 0 | u32 LE class | 40-byte wrapped key | AES-256-CBC
//               (zero vector, PKCS #7) of the secret alone; the attributes
//               stand in the clear beside v_Data
//
// The item key (32 random bytes) is RFC 3394-wrapped with the class key.
// Written with OpenSSL and libplist only.
#ifndef VELMORIA_TOOLS_MKBACKUP_KEYCHAINWRITER_H
#define VELMORIA_TOOLS_MKBACKUP_KEYCHAINWRITER_H

#include <string>
#include <vector>

#include "BackupSpec.h"

namespace mkbackup {

class BackupEncryptor;

// The sealed blob of one item.
bool KeychainBlob(const KeychainItemSpec& item, const BackupEncryptor& encryptor, std::string* blob,
                  std::string* error);

// The whole keychain-backup.plist (binary property list).
bool KeychainPlist(const std::vector<KeychainItemSpec>& items, const BackupEncryptor& encryptor, std::string* out,
                   std::string* error);

// The DER plaintext of a version 3 item (pdmn and v_Data included).
std::string KeychainDer(const KeychainItemSpec& item);

// A keychain with items of every kind (Wi-Fi, web, app, certificate, key)
// and every class 6-11, a binary and an empty secret, a version 2 and a
// version 0 item and the static-vector form: the sample encrypted backup
// and the tests carry it.
std::vector<KeychainItemSpec> SampleKeychain();

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_KEYCHAINWRITER_H
