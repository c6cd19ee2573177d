/*
 * Writes a backup whose file contents, and with the database layout also Manifest.db, are
 * encrypted under freshly made keys. BackupEncryptor::Init derives a key from the password, makes
 * the class keys and builds the keybag; it must succeed before the other methods, which read those
 * keys. WriteEncryptedBackup works on a copy of the recipe: it replaces each regular file's
 * content with ciphertext, stores the wrapped key beside it and passes the copy to WriteBackup.
 * Manifest.db is encrypted in place last, since it exists only after that call.
 */
#include "Encryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "BackupBuilder.h"
#include "KeychainWriter.h"

namespace mkbackup {

// With this constant IV, equal records under the same record key give equal text from SaltRecord.
const uint8_t kSaltedRecordIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

namespace {

// Classes are numbered from 1 and index m_classes directly, so that array needs kClassCount + 1
// elements and element 0 stays unused.
constexpr int kClassCount = 11;
constexpr int kLastPasscodeClass = 4;
constexpr int kFirstKeychainClass = 6;
constexpr int kFirstDeviceOnlyClass = 9;

// Classes whose key a backup keybag wraps with the passcode key alone: the
// file classes 1-4 and the keychain classes 6-8.
bool PasscodeWrapped(int c) { return c <= kLastPasscodeClass || (c >= kFirstKeychainClass && c < kFirstDeviceOnlyClass); }
// Used for a file whose entry names no protection class.
constexpr int kDefaultFileClass = 3;

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// RAND_bytes reports success as 1 only. *out has n bytes even after a failure, so callers may
// still index it.
bool Random(size_t n, std::string* out) {
  out->assign(n, '\0');
  return RAND_bytes(reinterpret_cast<unsigned char*>(&(*out)[0]), int(n)) == 1;
}

// Appends tag, big-endian 32-bit length and value. The tag must have four characters, since
// exactly four are copied. IntItem with "VERS" and 4 gives the tag, 00 00 00 04 for the length and
// 00 00 00 04 for the value, 12 bytes in all.
void Item(std::string& out, const char* tag, const std::string& value) {
  const uint32_t n = uint32_t(value.size());
  out.append(tag, 4);
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out += value;
}

void IntItem(std::string& out, const char* tag, uint32_t value) {
  Item(out, tag, std::string{char(value >> 24), char(value >> 16), char(value >> 8), char(value)});
}

// Class 3 becomes 03 00 00 00. The prefix of a wrapped file key uses this order, whereas integers
// in the keybag are big-endian.
std::string LittleEndianClass(int protectionClass) {
  const uint32_t c = uint32_t(protectionClass);
  return std::string{char(c), char(c >> 8), char(c >> 16), char(c >> 24)};
}

// RFC 3394 with the default initial value.
bool Wrap(const std::string& kek, const std::string& plain, std::string* out) {
  // kek must hold 32 bytes, because OpenSSL gets only a pointer to it. plain must be a multiple of
  // 8 bytes long, or the cipher refuses it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // OpenSSL rejects wrap-mode ciphers in the EVP interface unless this flag is set before the init
  // call.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // Wrapping adds an 8-byte integrity block, so a 32-byte key becomes 40 bytes.
  out->assign(plain.size() + 8, '\0');
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, U8(kek), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(&(*out)[0]), &n, U8(plain), int(plain.size())) == 1 &&
            size_t(n) == plain.size() + 8;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// X25519(secret, point), or the public value of secret when point is empty.
bool X25519(const std::string& secret, const std::string& point, std::string* out) {
  // secret, and point when given, must hold 32 bytes. *out is overwritten before point is read, so
  // the two must not be the same string.
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U8(secret), 32);
  if (!own) return false;
  out->assign(32, '\0');
  uint8_t* dst = reinterpret_cast<uint8_t*>(&(*out)[0]);
  size_t n = 32;
  bool ok;
  if (point.empty()) {
    ok = EVP_PKEY_get_raw_public_key(own, dst, &n) == 1;
  } else {
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U8(point), 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    // The && chain covers a failed peer or context, and the free calls below accept null, so one
    // exit path serves all outcomes.
    ok = peer && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
         EVP_PKEY_derive(ctx, dst, &n) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
  }
  EVP_PKEY_free(own);
  return ok && n == 32;
}

// EVP counts lengths in int, hence the limit on size. PKCS#7 padding adds 1 to 16 bytes: 16 bytes
// of plain text become 32, and empty input becomes 16. *out is overwritten before plain is read,
// so callers pass separate strings.
bool Cbc(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const std::string& plain, std::string* out) {
  if (plain.size() > size_t(INT_MAX) - 32) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  out->assign(plain.size() + 16, '\0');
  uint8_t* dst = reinterpret_cast<uint8_t*>(&(*out)[0]);
  int n = 0, tail = 0;
  bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(ctx, dst, &n, U8(plain), int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, dst + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) out->resize(size_t(n + tail));
  return ok;
}

bool ReadAll(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteAll(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write. Its result counts too,
  // because buffered data may reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool BackupEncryptor::Init(const EncryptionOptions& options, std::string* error) {
  if (options.iterations == 0 || options.iterations > uint32_t(INT_MAX) ||
      options.doubleProtectionIterations > uint32_t(INT_MAX)) {
    *error = "iteration counts must lie between 1 and 2147483647";
    return false;
  }
  // A count of 0 selects the single-stage derivation and leaves the DPWT, DPIC and DPSL items out
  // of the keybag.
  const bool twoStage = options.doubleProtectionIterations > 0;
  std::string salt, dpSalt, uuid, hmck;
  if (!Random(20, &salt) || !Random(20, &dpSalt) || !Random(16, &uuid) || !Random(40, &hmck) ||
      !Random(16, &m_recordSalt)) {
    *error = "no random bytes";
    return false;
  }

  // The passcode key.
  std::string passcodeKey(32, '\0');
  uint8_t* pk = reinterpret_cast<uint8_t*>(&passcodeKey[0]);
  const std::string& password = options.password;
  bool derived;
  // The first stage runs PBKDF2 with SHA-256 over the password and dpSalt. Its 32-byte result then
  // serves as the password of the SHA-1 stage with salt.
  if (twoStage) {
    uint8_t intermediate[32];
    derived = PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), U8(dpSalt), int(dpSalt.size()),
                                int(options.doubleProtectionIterations), EVP_sha256(), 32, intermediate) == 1 &&
              PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(intermediate), 32, U8(salt), int(salt.size()),
                                int(options.iterations), EVP_sha1(), 32, pk) == 1;
    OPENSSL_cleanse(intermediate, sizeof intermediate);
  } else {
    derived = PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), U8(salt), int(salt.size()),
                                int(options.iterations), EVP_sha1(), 32, pk) == 1;
  }
  if (!derived) {
    *error = "key derivation failed";
    return false;
  }

  // The order of items matters: UUID and WRAP occur in this header and again in each class entry,
  // so only their position tells them apart.
  m_keyBag.clear();
  IntItem(m_keyBag, "VERS", 4);
  IntItem(m_keyBag, "TYPE", 1);  // a backup keybag
  Item(m_keyBag, "UUID", uuid);
  Item(m_keyBag, "HMCK", hmck);
  IntItem(m_keyBag, "WRAP", 1);
  Item(m_keyBag, "SALT", salt);
  IntItem(m_keyBag, "ITER", options.iterations);
  if (twoStage) {
    IntItem(m_keyBag, "DPWT", 1);
    IntItem(m_keyBag, "DPIC", options.doubleProtectionIterations);
    Item(m_keyBag, "DPSL", dpSalt);
  }
  bool ok = true;
  for (int c = 1; c <= kClassCount && ok; ++c) {
    ClassKey& k = m_classes[c];
    k.protectionClass = c;
    std::string classUuid, wrapped;
    ok = Random(32, &k.key) && Random(16, &classUuid);
    // For this class the random key is an X25519 private key. NewFileKey needs the public half,
    // which is also stored as PBKY.
    if (ok && c == kAgreementClass) ok = X25519(k.key, std::string(), &k.publicKey);
    // Classes 5 and 9-11 are wrapped with the device's own key (WRAP 1 or 3),
    // which a backup never carries: their stored value opens nothing here.
    // The keychain classes 6-8 are wrapped with the passcode key alone.
    const bool passcode = PasscodeWrapped(c);
    // The 40 random bytes have the length of a wrapped 32-byte key, so the entry looks like the
    // others.
    if (ok) ok = passcode ? Wrap(passcodeKey, k.key, &wrapped) : Random(40, &wrapped);
    Item(m_keyBag, "UUID", classUuid);
    IntItem(m_keyBag, "CLAS", uint32_t(c));
    // Gives 2 for classes 1-4 and 6-8, 3 for classes 9-11 and 1 for class 5.
    IntItem(m_keyBag, "WRAP", passcode ? 2 : c >= kFirstDeviceOnlyClass ? 3 : 1);
    IntItem(m_keyBag, "KTYP", c == kAgreementClass ? 1 : 0);
    Item(m_keyBag, "WPKY", wrapped);
    if (c == kAgreementClass) Item(m_keyBag, "PBKY", k.publicKey);
    // From here on an empty key marks a class the backup cannot open: NewFileKey refuses it, and
    // WrapItemKey uses a throwaway key.
    if (!passcode) k.key.clear();  // not available to the backup either
  }
  // Wiped before ok is tested, so a failure in the loop above does not skip it.
  OPENSSL_cleanse(&passcodeKey[0], passcodeKey.size());
  if (!ok) {
    *error = "making class keys failed";
    return false;
  }

  // Key of salted records: the first 16 bytes of SHA-1(password | salt).
  std::string material = password + m_recordSalt;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(U8(material), material.size(), digest);
  OPENSSL_cleanse(&material[0], material.size());
  // SHA-1 yields 20 bytes; 16 are kept because SaltRecord uses AES-128.
  m_recordKey.assign(reinterpret_cast<const char*>(digest), 16);
  OPENSSL_cleanse(digest, sizeof digest);
  return true;
}

bool BackupEncryptor::NewFileKey(int protectionClass, std::string* key, std::string* wrapped,
                                 std::string* error) const {
  // Refuses class 5 and classes 9-11, whose keys Init has cleared, as well as numbers outside
  // 1..11.
  if (protectionClass < 1 || protectionClass > kClassCount || m_classes[protectionClass].key.empty()) {
    *error = "protection class " + std::to_string(protectionClass) + " has no key the backup can open";
    return false;
  }
  const ClassKey& k = m_classes[protectionClass];
  std::string wrap;
  if (!Random(32, key)) {
    *error = "no random bytes";
    return false;
  }
  // In the plain case *wrapped is the 4-byte class followed by the 40-byte wrapped key, 44 bytes.
  if (protectionClass != kAgreementClass) {
    if (!Wrap(k.key, *key, &wrap)) {
      *error = "wrapping a file key failed";
      return false;
    }
    *wrapped = LittleEndianClass(protectionClass) + wrap;
    return true;
  }
  // A one-time key pair is combined with the public key of the class. The private key of the class
  // and ephemeralPublic lead to the same shared secret, so the public value is stored too: 4 + 32
  // + 40 = 76 bytes.
  std::string ephemeral, ephemeralPublic, shared;
  if (!Random(32, &ephemeral) || !X25519(ephemeral, std::string(), &ephemeralPublic) ||
      !X25519(ephemeral, k.publicKey, &shared)) {
    *error = "key agreement failed";
    return false;
  }
  // The length 4 is explicit because the literal begins with NUL bytes. They form the big-endian
  // counter 1 of a hash-based key derivation; a single SHA-256 block already fills the 32-byte
  // kek.
  const std::string material = std::string("\x00\x00\x00\x01", 4) + shared + ephemeralPublic + k.publicKey;
  std::string kek(32, '\0');
  SHA256(U8(material), material.size(), reinterpret_cast<uint8_t*>(&kek[0]));
  if (!Wrap(kek, *key, &wrap)) {
    *error = "wrapping a file key failed";
    return false;
  }
  *wrapped = LittleEndianClass(protectionClass) + ephemeralPublic + wrap;
  return true;
}

bool BackupEncryptor::WrapItemKey(int protectionClass, const std::string& itemKey, std::string* wrapped) const {
  if (protectionClass < 1 || protectionClass > kClassCount) return false;
  const ClassKey& k = m_classes[protectionClass];
  if (!k.key.empty()) return Wrap(k.key, itemKey, wrapped);
  // No class key is available, so a random one is used and dropped. The result has the usual
  // length, but nothing kept here can unwrap it.
  std::string deviceKey;
  const bool ok = Random(32, &deviceKey) && Wrap(deviceKey, itemKey, wrapped);
  OPENSSL_cleanse(&deviceKey[0], deviceKey.size());
  return ok;
}

bool BackupEncryptor::EncryptContent(const std::string& key, const std::string& plain, std::string* out,
                                     std::string* error) const {
  static const uint8_t kZeroIv[16] = {0};
  // The length is tested because Cbc receives a bare pointer and AES-256 reads 32 bytes from it.
  // WriteEncryptedBackup takes a new key for each content, so the constant IV does not recur with
  // the same key there.
  if (key.size() != 32 || !Cbc(EVP_aes_256_cbc(), U8(key), kZeroIv, plain, out)) {
    *error = "encrypting a file failed";
    return false;
  }
  return true;
}

bool BackupEncryptor::SaltRecord(const std::string& record, std::string* out) const {
  std::string sealed;
  if (!Cbc(EVP_aes_128_cbc(), U8(m_recordKey), kSaltedRecordIv, record, &sealed)) return false;
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, and returns the length
  // without it. A 20-byte record is padded to 32 bytes and becomes 44 characters.
  std::string text(4 * ((sealed.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(&text[0]), U8(sealed), int(sealed.size()));
  text.resize(size_t(n));
  out->swap(text);
  return true;
}

bool WriteEncryptedBackup(const BackupSpec& recipe, const std::string& folder, std::string* error) {
  // The recipe must have its encryption options set, as they are dereferenced without a test.
  const EncryptionOptions& options = *recipe.encryption.options;
  BackupEncryptor encryptor;
  if (!encryptor.Init(options, error)) return false;

  BackupSpec work = recipe;
  work.encryption.options.reset();
  work.encryption.isEncrypted = true;
  // A keybag given in the recipe is kept, but the file keys below are still wrapped with this
  // encryptor's class keys.
  if (work.encryption.backupKeyBag.empty()) work.encryption.backupKeyBag = encryptor.KeyBag();
  // Added before the loop so that the keychain file is encrypted like the other entries.
  if (!recipe.keychain.empty() && recipe.layout != Layout::kPlistsOnly) {
    FileEntry keychain;
    keychain.domain = "KeychainDomain";
    keychain.relativePath = "keychain-backup.plist";
    if (!KeychainPlist(recipe.keychain, encryptor, &keychain.content, error)) return false;
    work.files.push_back(std::move(keychain));
  }
  for (FileEntry& f : work.files) {
    // A preset key is a fixture of its own: its content is stored as given.
    if (f.type != FileType::kRegular || !f.wrappedKey.empty()) continue;
    std::string key, sealed;
    const int protectionClass = f.protectionClass.value_or(kDefaultFileClass);
    if (!encryptor.NewFileKey(protectionClass, &key, &f.wrappedKey, error) ||
        !encryptor.EncryptContent(key, f.content, &sealed, error))
      return false;
    // Must come before the swap, which replaces the content with ciphertext: 100 plain bytes are
    // recorded as 100 but stored as 112. A size set in the recipe is kept.
    if (!f.recordSize) f.recordSize = int64_t(f.content.size());
    f.content.swap(sealed);
  }

  std::string manifestDbKey;
  // A preset manifest key leaves Manifest.db as WriteBackup writes it.
  const bool encryptManifestDb = recipe.layout == Layout::kManifestDb && work.encryption.manifestKey.empty();
  if (encryptManifestDb &&
      !encryptor.NewFileKey(kManifestKeyClass, &manifestDbKey, &work.encryption.manifestKey, error))
    return false;
  if (options.saltedRecords && recipe.layout == Layout::kManifestDb) {
    work.manifestDbProperties.emplace_back("salt", encryptor.RecordSalt());
    // The lambda refers to the local encryptor, so it must not be called after this function
    // returns.
    work.encryption.recordTransform = [&encryptor](const std::string& record) {
      std::string salted;
      encryptor.SaltRecord(record, &salted);
      return salted;
    };
  }
  // The wrapped manifest key has to be in work by now, although the database it belongs to is
  // encrypted only afterwards.
  if (!WriteBackup(work, folder, error)) return false;

  if (encryptManifestDb) {
    const std::string path = folder + "/Manifest.db";
    std::string plain, sealed;
    if (!ReadAll(path, &plain)) {
      *error = "cannot read " + path;
      return false;
    }
    if (!encryptor.EncryptContent(manifestDbKey, plain, &sealed, error)) return false;
    if (!WriteAll(path, sealed)) {
      *error = "cannot write " + path;
      return false;
    }
  }
  return true;
}

}  // namespace mkbackup
