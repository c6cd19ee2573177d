// Real encryption of test backups, as devices encrypt their backups:
//
//   keybag ("BackupKeyBag" of Manifest.plist)  items of tag, big-endian length
//     and value: VERS, TYPE, UUID, HMCK, WRAP, SALT, ITER, and from iOS 10.2
//     DPWT, DPIC, DPSL; then per protection class 1-11: UUID, CLAS, WRAP, KTYP,
//     WPKY (and PBKY for class 2, whose key is a Curve25519 key).  Classes 1-4
//     are wrapped (RFC 3394) with the passcode key:
//       single stage   PBKDF2-HMAC-SHA1(password, SALT, ITER, 32)
//       two stages     PBKDF2-HMAC-SHA1(PBKDF2-HMAC-SHA256(password, DPSL, DPIC, 32), SALT, ITER, 32)
//   per-file key     4-byte little-endian class + the RFC 3394 wrap of a random
//                    32-byte key with the class key (44 bytes); for class 2:
//                    class + ephemeral X25519 public value + wrap with
//                    SHA-256(00000001 | shared | ephemeral public | PBKY) (76)
//   contents         AES-256-CBC, zero initialisation vector, PKCS #7 padding
//   Manifest.db      the same, with the key of "ManifestKey" (class 4, 44 bytes)
//   salted records   Manifest.db "Properties" row "salt"; each "file" column
//                    holds Base64 of AES-128-CBC (PKCS #7) of the archived
//                    record, key = SHA-1(password | salt)[0..16),
//                    vector = kSaltedRecordIv
//
// Uses OpenSSL directly; it shares no code with the library under test.
#ifndef VELMORIA_TOOLS_MKBACKUP_ENCRYPTION_H
#define VELMORIA_TOOLS_MKBACKUP_ENCRYPTION_H

#include <cstdint>
#include <string>

#include "BackupSpec.h"

namespace mkbackup {

// The initialisation vector of salted file records.
extern const uint8_t kSaltedRecordIv[16];

// The protection class whose key is a Curve25519 key (76-byte file keys).
constexpr int kAgreementClass = 2;
// The class of the Manifest.db key.
constexpr int kManifestKeyClass = 4;

class BackupEncryptor {
 public:
  // Makes random class keys and salts and the keybag for options.
  // False with *error when OpenSSL fails or the options are out of range.
  bool Init(const EncryptionOptions& options, std::string* error);

  const std::string& KeyBag() const { return m_keyBag; }
  // A new random file key and its stored (wrapped) form for the class.
  // False for a class without a key (0 or above 11).
  bool NewFileKey(int protectionClass, std::string* key, std::string* wrapped, std::string* error) const;
  // The RFC 3394 wrap of a keychain item key with the class key.  Classes 9-11
  // are wrapped with the device's key as well, which no backup carries: their
  // items are wrapped with a random key here, that nothing opens.
  bool WrapItemKey(int protectionClass, const std::string& itemKey, std::string* wrapped) const;
  // AES-256-CBC with a zero vector and PKCS #7 padding.
  bool EncryptContent(const std::string& key, const std::string& plain, std::string* out, std::string* error) const;
  // A salted record: Base64 of the encrypted archived record.
  bool SaltRecord(const std::string& record, std::string* out) const;
  const std::string& RecordSalt() const { return m_recordSalt; }

 private:
  struct ClassKey {
    int protectionClass = 0;
    std::string key;
    std::string publicKey;  // class 2 only
  };
  ClassKey m_classes[12];
  std::string m_keyBag;
  std::string m_recordKey;   // 16 bytes
  std::string m_recordSalt;
};

// Writes recipe with real encryption (recipe.encryption.options set): a copy of
// recipe with the keybag, ManifestKey, wrapped keys and encrypted contents is
// written by WriteBackup, then Manifest.db is encrypted in place.
bool WriteEncryptedBackup(const BackupSpec& recipe, const std::string& folder, std::string* error);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_ENCRYPTION_H
