#include "backup/UnlockPassword.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/Curve25519.h"
#include "crypto/KeyWrap.h"
#include "crypto/Pbkdf2.h"
#include "crypto/Sha256.h"
#include "platform/Plist.h"
#include "runtime/ByteReader.h"

namespace {

constexpr size_t kItemHeaderSize = 8;  // tag and length
constexpr size_t kMinValueLength = 4;  // every item carries at least an integer
constexpr size_t kPasscodeKeyLength = 32;
constexpr size_t kClassKeyLength = 32;
constexpr size_t kPublicValueLength = 32;
constexpr size_t kWrappedKeyPart = 40;  // RFC 3394 wrap of a 32-byte key

constexpr uint32_t Tag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
         uint32_t(uint8_t(t[3]));
}

void Wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// Clears key material in place before the memory goes back.
class ScopedCleanse {
 public:
  ScopedCleanse(void* p, size_t n) : m_p(p), m_n(n) {}
  ~ScopedCleanse() { OPENSSL_cleanse(m_p, m_n); }
  ScopedCleanse(const ScopedCleanse&) = delete;
  ScopedCleanse& operator=(const ScopedCleanse&) = delete;

 private:
  void* m_p;
  size_t m_n;
};

}  // namespace

UnlockPassword::~UnlockPassword() {
  if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
  for (auto& entry : classKeys) Wipe(entry.second.unwrappedKey);
}

uint32_t UnlockPassword::SwapDWORD(const uint8_t* p) { return ByteReader::LoadU32BE(p); }

int UnlockPassword::GetBackupKeyBagFromManifestPlist(const std::string& folder) {
  WCF::Plist manifest;
  const std::string path = folder + "/Manifest.plist";
  if (manifest.CreateWithFile(path.c_str()) != WCF::kPlistOk) return kManifestPlistUnreadable;
  std::string keyBag;
  if (!WCF::GetDataValue(WCF::Plist::GetDictDataRef(manifest.GetRoot(), "BackupKeyBag"), keyBag))
    return kKeyBagMissing;
  return ParseKeyBag(reinterpret_cast<const uint8_t*>(keyBag.data()), keyBag.size());
}

int UnlockPassword::ParseKeyBag(const uint8_t* data, size_t size) {
  ByteReader reader(data, size);
  Keybag current;
  bool saltSeen = false;
  // An item needs its header and at least an integer value.
  while (reader.remaining() > kItemHeaderSize) {
    uint32_t tag = 0, length = 0;
    const uint8_t* value = nullptr;
    if (!reader.ReadU32BE(&tag) || !reader.ReadU32BE(&length)) break;
    // The value must lie wholly inside the keybag: a damaged length ends the
    // walk rather than reading the next item's header as value bytes.
    if (length < kMinValueLength || !reader.ReadSpan(length, &value)) break;
    const std::vector<uint8_t> bytes(value, value + length);
    const uint64_t number = SwapDWORD(value);
    switch (tag) {
      case Tag("SALT"): salt = bytes; saltSeen = true; break;
      case Tag("ITER"): iterations = number; break;
      case Tag("DPSL"): doubleProtectionSalt = bytes; break;
      case Tag("DPIC"): doubleProtectionIterations = number; break;
      case Tag("UUID"):
        if (!saltSeen) break;  // the keybag's own UUID
        if (!current.uuid.empty()) classKeys[current.protectionClass] = current;
        // Numbers carry over to the next entry until its own tags replace
        // them; a wrapped key and a public value belong to one class only.
        current.uuid = bytes;
        current.wrappedKey.clear();
        current.publicKey.clear();
        break;
      case Tag("CLAS"): current.protectionClass = number; break;
      case Tag("WRAP"): current.wrapType = number; break;
      case Tag("KTYP"): current.keyType = number; break;
      case Tag("WPKY"): current.wrappedKey = bytes; break;
      case Tag("PBKY"): current.publicKey = bytes; break;
      default: break;  // VERS, TYPE, HMCK, DPWT and unknown tags
    }
  }
  if (!current.uuid.empty()) classKeys[current.protectionClass] = current;
  return kKeyBagRead;
}

int UnlockPassword::UnlockWithPasscodeKey(const char* passwordText, const char* libraryFolder) {
  if (!passwordText) return kUnlockFailed;
  if (!pbkdf2::Resolve(libraryFolder)) return kDerivationUnavailable;
  const size_t passwordLength = strlen(passwordText);

  uint8_t passcodeKey[kPasscodeKeyLength];
  ScopedCleanse wipeKey(passcodeKey, sizeof passcodeKey);
  if (doubleProtectionIterations == 0 || doubleProtectionSalt.empty()) {
    if (!pbkdf2::Derive(pbkdf2::Hash::kSha1, passwordText, passwordLength, salt.data(), salt.size(),
                        iterations, passcodeKey, sizeof passcodeKey))
      return kUnlockFailed;
  } else {
    uint8_t intermediate[kPasscodeKeyLength];
    ScopedCleanse wipeIntermediate(intermediate, sizeof intermediate);
    if (!pbkdf2::Derive(pbkdf2::Hash::kSha256, passwordText, passwordLength, doubleProtectionSalt.data(),
                        doubleProtectionSalt.size(), doubleProtectionIterations, intermediate,
                        sizeof intermediate))
      return kFirstStageFailed;
    if (!pbkdf2::Derive(pbkdf2::Hash::kSha1, intermediate, sizeof intermediate, salt.data(), salt.size(),
                        iterations, passcodeKey, sizeof passcodeKey))
      return kDerivationUnavailable;
  }

  // Unwrap every passcode-wrapped class key first and keep them only when all
  // pass the integrity check, so that a wrong password changes nothing.
  std::map<uint64_t, std::vector<uint8_t>> unwrapped;
  int result = kUnlocked;
  for (auto& entry : classKeys) {
    if (entry.second.wrapType != kWrapPasscode) continue;
    std::vector<uint8_t> key;
    if (AESUnWrap(passcodeKey, sizeof passcodeKey, entry.second.wrappedKey, key) != kAesUnwrapOk || key.empty()) {
      result = kWrongPassword;
      break;
    }
    unwrapped[entry.first].swap(key);
  }
  if (result == kUnlocked) {
    for (auto& key : unwrapped) {
      std::vector<uint8_t>& slot = classKeys[key.first].unwrappedKey;
      Wipe(slot);
      slot.swap(key.second);
    }
    password = passwordText;
  }
  for (auto& key : unwrapped) Wipe(key.second);
  return result;
}

int UnlockPassword::AESUnWrap(const uint8_t* key, size_t keyLength, const std::vector<uint8_t>& in,
                              std::vector<uint8_t>& out) {
  if (in.size() > keywrap::kMaxWrappedLength) return kAesUnwrapFailed;
  uint8_t plain[keywrap::kMaxUnwrappedLength];
  ScopedCleanse wipe(plain, sizeof plain);
  const int n = keywrap::UnwrapKey(key, keyLength, in.data(), in.size(), plain);
  if (n <= 0) return kAesUnwrapFailed;
  out.assign(plain, plain + n);
  return kAesUnwrapOk;
}

int UnlockPassword::UnwarpFileKey(const uint8_t* wrapped, size_t length, uint8_t* out) const {
  if (!wrapped || !out || (length != kWrappedFileKeyLength && length != kAgreementFileKeyLength))
    return kBadFileKeyLength;
  ByteReader reader(wrapped, length);
  uint32_t protectionClass = 0;
  reader.ReadU32LE(&protectionClass);
  auto found = classKeys.find(protectionClass);
  if (found == classKeys.end()) return kNoClassKey;
  const Keybag& entry = found->second;
  if (entry.unwrappedKey.empty()) return kClassKeyLocked;
  if (length == kAgreementFileKeyLength) return UnwrapAgreementKey(entry, reader.current(), out);

  if (entry.unwrappedKey.size() != kClassKeyLength) return kFileKeyNotUnwrapped;
  const int n = keywrap::UnwrapKey(entry.unwrappedKey.data(), kClassKeyLength, reader.current(),
                                   kWrappedKeyPart, out);
  return n == kFileKeyLength ? kFileKeyLength : kFileKeyNotUnwrapped;
}

// wrapped: the file's public value, then the wrapped key (72 bytes).
int UnlockPassword::UnwrapAgreementKey(const Keybag& entry, const uint8_t* wrapped, uint8_t* out) const {
  if (entry.unwrappedKey.size() != kClassKeyLength || entry.publicKey.size() != kPublicValueLength)
    return kAgreementUnwrapFailed;
  const uint8_t* filePublic = wrapped;
  uint8_t shared[32];
  uint8_t agreedKey[digest::kSha256Length];
  ScopedCleanse wipeShared(shared, sizeof shared);
  ScopedCleanse wipeAgreed(agreedKey, sizeof agreedKey);
  if (Curve25519_Donna(shared, entry.unwrappedKey.data(), filePublic) != kCurve25519Ok)
    return kAgreementUnwrapFailed;
  static const uint8_t kCounter[4] = {0, 0, 0, 1};
  digest::Hasher hasher(digest::Algorithm::kSha256);
  if (!hasher.Update(kCounter, sizeof kCounter) || !hasher.Update(shared, sizeof shared) ||
      !hasher.Update(filePublic, kPublicValueLength) ||
      !hasher.Update(entry.publicKey.data(), entry.publicKey.size()) || !hasher.Final(agreedKey))
    return kAgreementUnwrapFailed;
  const int n = keywrap::UnwrapKey(agreedKey, sizeof agreedKey, wrapped + kPublicValueLength,
                                   kWrappedKeyPart, out);
  return n == kFileKeyLength ? kFileKeyLength : kAgreementUnwrapFailed;
}
