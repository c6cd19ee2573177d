// Keybag and unlock state of one backup.
//
// An encrypted backup protects every file with its own key; each file key is
// wrapped with the key of its protection class, and the class keys are kept
// in the backup keybag ("BackupKeyBag" data of Manifest.plist), wrapped with
// the passcode key derived from the backup password.  UnlockPassword reads
// the keybag, derives the passcode key, unwraps the class keys and later
// unwraps per-file keys for the walkers.
//
// Keybag: a sequence of items, each
//
//   OFFSET  SIZE  DESCRIPTION
//      0     4    tag, four ASCII letters
//      4     4    value length N, big-endian
//      8     N    value; integer values are its first 4 bytes, big-endian
//
// Header tags come first ("VERS", "TYPE", "UUID", "HMCK", "WRAP", "SALT",
// "ITER", and from iOS 10.2 "DPWT", "DPIC", "DPSL"); then one entry per
// protection class, each opened by its "UUID" ("CLAS", "WRAP", "KTYP",
// "WPKY", and "PBKY" for the class whose key is an agreement key).  A "UUID"
// before "SALT" is the keybag's own and opens no entry.
//
// Stored per-file key:
//
//   OFFSET  SIZE  DESCRIPTION
//      0     4    protection class, little-endian
//      4    40    file key, RFC 3394 wrapped with the class key        (44 bytes)
//   or
//      4    32    the file's X25519 public value
//     36    40    file key, RFC 3394 wrapped with the agreed key       (76 bytes)
//
// The agreed key of the 76-byte form is SHA-256 over 00 00 00 01, the X25519
// shared value of the class key and the file's public value, the file's
// public value and the class's "PBKY" value.
#ifndef VELMORIA_BACKUP_UNLOCKPASSWORD_H
#define VELMORIA_BACKUP_UNLOCKPASSWORD_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Results of GetBackupKeyBagFromManifestPlist.
constexpr int kKeyBagRead = 0;
constexpr int kManifestPlistUnreadable = -1;
constexpr int kKeyBagMissing = -2;

// Results of UnlockWithPasscodeKey.
constexpr int kUnlocked = 0;
constexpr int kUnlockFailed = -1;            // the passcode key could not be derived
constexpr int kWrongPassword = -2;           // a class key did not unwrap
constexpr int kFirstStageFailed = -3;        // first stage of the two-stage derivation
constexpr int kDerivationUnavailable = -4;   // no PBKDF2 function, or the second stage failed

// Results of UnwarpFileKey besides kFileKeyLength.
constexpr int kFileKeyLength = 32;
constexpr int kFileKeyNotUnwrapped = 0;      // the 44-byte form failed its integrity check
constexpr int kNoClassKey = -1;
constexpr int kClassKeyLocked = -2;
constexpr int kAgreementUnwrapFailed = -3;
constexpr int kBadFileKeyLength = -4;

// Lengths of the two stored forms of a per-file key.
constexpr size_t kWrappedFileKeyLength = 44;
constexpr size_t kAgreementFileKeyLength = 76;

// Results of AESUnWrap.
constexpr int kAesUnwrapOk = 0;
constexpr int kAesUnwrapFailed = -1;

class UnlockPassword {
 public:
  // One class key entry of the keybag.
  struct Keybag {
    uint64_t protectionClass = 0;   // CLAS
    uint64_t wrapType = 0;          // WRAP; kWrapPasscode: wrapped with the passcode key
    uint64_t keyType = 0;           // KTYP
    std::vector<uint8_t> uuid;      // UUID
    std::vector<uint8_t> wrappedKey;    // WPKY
    std::vector<uint8_t> publicKey;     // PBKY; only the agreement class has one
    std::vector<uint8_t> unwrappedKey;  // the class key once unlocked; empty before
  };

  static constexpr uint64_t kWrapPasscode = 2;

  UnlockPassword() = default;
  UnlockPassword(const UnlockPassword&) = default;
  UnlockPassword& operator=(const UnlockPassword&) = default;
  ~UnlockPassword();

  // Reads "BackupKeyBag" of folder/Manifest.plist into this object.
  // kKeyBagRead, kManifestPlistUnreadable or kKeyBagMissing.
  int GetBackupKeyBagFromManifestPlist(const std::string& folder);
  // Walks keybag bytes (see the layout above).  Class entries listed replace
  // those of the same class, with no unwrapped key.  The walk stops at the
  // first item whose length is below 4 or runs past the end; what was read
  // before stays.  Never reads outside [data, data + size).  Returns
  // kKeyBagRead.
  int ParseKeyBag(const uint8_t* data, size_t size);

  // Derives the passcode key from password and unwraps every class key
  // wrapped with it.  On kUnlocked `password` holds the password; on any
  // failure no class key and no other member changes.  libraryFolder, when
  // given, is a second place to look for the crypto library.
  int UnlockWithPasscodeKey(const char* password, const char* libraryFolder);

  // Unwraps a stored per-file key of length bytes (44 or 76) into out, which
  // holds at least kFileKeyLength bytes.  kFileKeyLength on success, else one
  // of the codes above.
  int UnwarpFileKey(const uint8_t* wrapped, size_t length, uint8_t* out) const;

  // RFC 3394 unwrap of in with an AES key of keyLength bytes.  kAesUnwrapOk
  // with out holding the key (at most 256 bytes), or kAesUnwrapFailed with out
  // as it was.
  static int AESUnWrap(const uint8_t* key, size_t keyLength, const std::vector<uint8_t>& in,
                       std::vector<uint8_t>& out);
  // The 4 bytes at p as a big-endian number.
  static uint32_t SwapDWORD(const uint8_t* p);

  std::map<uint64_t, Keybag> classKeys;
  std::vector<uint8_t> salt;                  // SALT
  uint64_t iterations = 0;                    // ITER
  // The password of the last successful unlock; empty while locked.  A
  // secret: never logged or written anywhere.
  std::string password;
  uint64_t doubleProtectionIterations = 0;    // DPIC; 0 when absent
  std::vector<uint8_t> doubleProtectionSalt;  // DPSL; empty when absent

 private:
  int UnwrapAgreementKey(const Keybag& entry, const uint8_t* wrapped, uint8_t* out) const;
};

#endif  // VELMORIA_BACKUP_UNLOCKPASSWORD_H
