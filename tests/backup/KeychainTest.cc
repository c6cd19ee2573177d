// Keychain items sealed by the backup builder, read back: blobs of every
// version and form, the DER reader on damaged input, and a whole encrypted
// backup whose keychain holds items of every kind and class.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "BackupBuilder.h"
#include "Encryption.h"
#include "KeychainWriter.h"
#include "backup/Keychain.h"
#include "backup/KeychainSource.h"
#include "backup/UnlockPassword.h"
#include "crypto/AesGcm.h"
#include "support/TempDir.h"

namespace {

using keychain::Status;
using mkbackup::KeychainAttribute;
using mkbackup::KeychainItemSpec;

constexpr char kPassword[] = "keychain test password";

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

KeychainAttribute Text(const char* key, const char* value) {
  return {key, KeychainAttribute::Kind::kText, value, 0};
}

// A backup keybag made by the builder and unlocked by the library.
class KeychainBlobs : public ::testing::Test {
 protected:
  void SetUp() override {
    mkbackup::EncryptionOptions options;
    options.password = kPassword;
    options.iterations = 1;
    options.doubleProtectionIterations = 0;
    std::string error;
    ASSERT_TRUE(encryptor_.Init(options, &error)) << error;
    unlock_.ParseKeyBag(U8(encryptor_.KeyBag()), encryptor_.KeyBag().size());
    ASSERT_EQ(unlock_.UnlockWithPasscodeKey(kPassword, nullptr), kUnlocked);
  }

  std::string Seal(const KeychainItemSpec& spec) {
    std::string blob, error;
    EXPECT_TRUE(mkbackup::KeychainBlob(spec, encryptor_, &blob, &error)) << error;
    return blob;
  }

  mkbackup::BackupEncryptor encryptor_;
  UnlockPassword unlock_;
};

KeychainItemSpec AppItem() {
  KeychainItemSpec spec;
  spec.table = "genp";
  spec.protectionClass = 7;
  spec.attributes = {Text("agrp", "8WZ4H2K9QX.org.example.app"), Text("svce", "login"), Text("acct", "jo")};
  spec.secret = "s3cret";
  return spec;
}

TEST_F(KeychainBlobs, EveryVersionAndForm) {
  struct Case {
    const char* name;
    std::function<void(KeychainItemSpec&)> edit;
    size_t damageOffset;  // 0: none; else the byte of the blob whose low or high bit flips
    uint8_t damageMask;
    Status status;
    const char* kind;
  };
  const Case kCases[] = {
      {"Wi-Fi password",
       [](KeychainItemSpec& s) {
         s.protectionClass = 6;
         s.attributes = {Text("agrp", "apple"), Text("svce", "AirPort"), Text("acct", "Harbour View")};
       },
       0, 0, Status::kDecrypted, "Wi-Fi"},
      {"web password",
       [](KeychainItemSpec& s) {
         s.table = "inet";
         s.attributes = {Text("agrp", "com.apple.cfnetwork"), Text("srvr", "example.org"), Text("acct", "jo"),
                         Text("atyp", "form"), Text("ptcl", "htps"), {"port", KeychainAttribute::Kind::kInteger, "", 8443}};
       },
       0, 0, Status::kDecrypted, "web"},
      {"binary secret", [](KeychainItemSpec& s) { s.protectionClass = 8, s.secret = std::string("\x00\xff\x80\x00", 4); },
       0, 0, Status::kDecrypted, "app"},
      {"empty secret", [](KeychainItemSpec& s) { s.secret.clear(); }, 0, 0, Status::kDecrypted, "app"},
      {"this device only", [](KeychainItemSpec& s) { s.protectionClass = 10; }, 0, 0, Status::kThisDeviceOnly,
       "password"},
      {"damaged tag", [](KeychainItemSpec& s) { s.damageTag = true; }, 0, 0, Status::kTagMismatch, "password"},
      {"version 2 (property list)", [](KeychainItemSpec& s) { s.blobVersion = 2; }, 0, 0, Status::kDecrypted, "app"},
      {"static vector", [](KeychainItemSpec& s) { s.staticVector = true; }, 0, 0, Status::kDecrypted, "app"},
      // The additional data covers the first 12 bytes: a changed length word fails the tag.
      {"static vector, header changed", [](KeychainItemSpec& s) { s.staticVector = true; }, 3, 0x80,
       Status::kTagMismatch, "password"},
      {"version 0 (CBC)", [](KeychainItemSpec& s) { s.blobVersion = 0; }, 0, 0, Status::kDecrypted, "app"},
      // Class 7 read as 6: the other class key fails the unwrap's check.
      {"wrong class key", [](KeychainItemSpec&) {}, 4, 0x01, Status::kKeyNotUnwrapped, "password"},
      {"unknown version", [](KeychainItemSpec&) {}, 0 + 1, 0x04, Status::kDamaged, "password"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KeychainItemSpec spec = AppItem();
    c.edit(spec);
    std::string blob = Seal(spec);
    if (c.damageMask) blob[c.damageOffset] = char(blob[c.damageOffset] ^ c.damageMask);
    keychain::Item item;
    item.table = spec.table;
    ASSERT_EQ(keychain::DecryptBlob(U8(blob), blob.size(), unlock_, &item), c.status);
    EXPECT_STREQ(keychain::Kind(item), c.kind);
    EXPECT_EQ(item.protection, keychain::ProtectionName(item.protectionClass));
    if (c.status != Status::kDecrypted) {
      EXPECT_FALSE(item.hasSecret);
      EXPECT_TRUE(item.secret.empty());
      continue;
    }
    EXPECT_TRUE(item.hasSecret);
    EXPECT_EQ(item.secret, spec.secret);
    EXPECT_EQ(item.protectionClass, uint32_t(spec.protectionClass));
    EXPECT_EQ(item.staticVector, spec.staticVector);
    if (spec.blobVersion == 0) continue;  // its attributes stand outside the blob
    for (const KeychainAttribute& a : spec.attributes) {
      if (a.key == "acct") {
        EXPECT_EQ(item.account, a.bytes);
      }
      if (a.key == "srvr") {
        EXPECT_EQ(item.server, a.bytes);
      }
      if (a.key == "atyp") {
        EXPECT_EQ(item.authentication, a.bytes);
      }
      if (a.key == "ptcl") {
        EXPECT_EQ(item.protocol, a.bytes);
      }
      if (a.key == "port") {
        EXPECT_EQ(item.port, a.number);
      }
    }
  }
}

// Every cut of a valid blob fails cleanly.
TEST_F(KeychainBlobs, TruncatedBlobsNeverDecrypt) {
  for (int version : {0, 3}) {
    KeychainItemSpec spec = AppItem();
    spec.blobVersion = version;
    const std::string blob = Seal(spec);
    for (size_t n = 0; n < blob.size(); ++n) {
      keychain::Item item;
      EXPECT_NE(keychain::DecryptBlob(U8(blob), n, unlock_, &item), Status::kDecrypted) << version << " cut at " << n;
      EXPECT_FALSE(item.hasSecret);
    }
  }
}

// The mode wrapper against OpenSSL's cipher interface, with a 96-bit vector
// and additional data (the forms both accept): the plaintext comes back,
// and a changed tag or additional data leaves nothing of it.
TEST(AesGcm, AgreesWithTheCipherInterface) {
  const std::string key(32, '\x11'), iv(12, '\x22'), aad = "twelve bytes", plain = "forty-one bytes of plaintext, not aligned";
  std::string sealed(plain.size(), '\0');
  uint8_t tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, U8(key), U8(iv)), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, U8(aad), int(aad.size())), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(&sealed[0]), &n, U8(plain), int(plain.size())), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, nullptr, &n), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
  EVP_CIPHER_CTX_free(ctx);

  std::string out(plain.size(), '\0');
  auto decrypt = [&](const std::string& withAad) {
    return aesgcm::Decrypt(U8(key), key.size(), U8(iv), iv.size(), U8(withAad), withAad.size(), U8(sealed),
                           sealed.size(), tag, reinterpret_cast<uint8_t*>(&out[0]));
  };
  ASSERT_TRUE(decrypt(aad));
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(decrypt("twelve bytez"));
  EXPECT_EQ(out, std::string(plain.size(), '\0'));
  tag[15] ^= 1;
  EXPECT_FALSE(decrypt(aad));
}

// A blob sealed by another implementation (Python's "cryptography": RFC 3394
// wrap of the item key 00 01 .. 1f with the class key 07 x 32, AES-256-GCM
// with the static vector and the first 12 bytes as additional data) over a
// DER Wi-Fi item.
TEST(KeychainForeignBlob, StaticVectorFormOfAnotherEncoder) {
  const char* kHex =
      "03000080070000002800000029921336a932e6ab467b5a3cf018447ae2d188f2962d5ec7631aad527a285334b26316c7"
      "5aeb697b437c499cc5abb62df9be8c45932874eff94bb3f0b1e79596dc7e0263f451ca9165a64cdbdc9235659e261364"
      "8a239843d512d0f3cd901cba2d202463c1cf8eaeb80f0585f48bca3ccc99a1b1cc475c542d340dfe4d82bf8a353947e0"
      "bbd83c089fb4a3409caf1ed7d2bcc07a70d75ff382b415c54b7ff135e319d7391d16b3b9bab9b4ac5a583fe64e2ee269"
      "bd593b98f3d30fe045a3ca4e2381e658269d8ea01dd727065e523103fd11b45c4c1bf2df716425e830302b572d49a7ee"
      "7dccf9e8432e4a57962b3e203332f7";
  std::string blob;
  for (const char* p = kHex; p[0] && p[1]; p += 2) blob += char(std::stoi(std::string(p, 2), nullptr, 16));
  UnlockPassword keys;
  keys.classKeys[7].unwrappedKey.assign(32, 7);
  keychain::Item item;
  item.table = "genp";
  ASSERT_EQ(keychain::DecryptBlob(U8(blob), blob.size(), keys, &item), Status::kDecrypted);
  EXPECT_TRUE(item.staticVector);
  EXPECT_STREQ(keychain::Kind(item), "Wi-Fi");
  EXPECT_EQ(item.account, "Harbour View 5G");
  EXPECT_EQ(item.secret, "correct horse");
  EXPECT_EQ(item.port, 443);
  EXPECT_DOUBLE_EQ(item.modified, 1612180800.25);
}

TEST(KeychainDer, ReadsAttributesAndRefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string der;
    bool ok;
  };
  const std::string acct = std::string("\x30\x09\x0c\x04" "acct" "\x0c\x01" "a", 11);
  const Case kCases[] = {
      {"one pair", "\x31\x0b" + acct, true},
      {"long-form length", std::string("\x31\x81\x0b", 3) + acct, true},
      {"empty set", std::string("\x31\x00", 2), true},
      {"indefinite length", std::string("\x31\x80", 2) + acct + std::string("\x00\x00", 2), false},
      {"set runs past the end", "\x31\x0c" + acct, false},
      {"pair without a value", std::string("\x31\x08\x30\x06\x0c\x04" "acct", 10), false},
      {"key not UTF8String", std::string("\x31\x08\x30\x06\x04\x01" "a" "\x0c\x01" "b", 10), false},
      {"high tag number", std::string("\x1f\x01\x00", 3), false},
      {"five length bytes", std::string("\x31\x85\x00\x00\x00\x00\x0b", 7) + acct, false},
      {"not a set", "\x30\x0b" + acct, false},
      {"element not a sequence", std::string("\x31\x03\x0c\x01" "a", 5), false},
  };
  for (const Case& c : kCases) {
    keychain::Item item;
    EXPECT_EQ(keychain::ReadDerAttributes(U8(c.der), c.der.size(), &item), c.ok) << c.name;
    if (c.ok && c.der.size() > 4) {
        EXPECT_EQ(item.account, "a") << c.name;
      }
  }
}

TEST(KeychainDer, DecodesValueTypes) {
  auto pair = [](const std::string& key, uint8_t tag, const std::string& value) {
    std::string inner = std::string(1, '\x0c') + char(key.size()) + key + char(tag) + char(value.size()) + value;
    return std::string(1, '\x30') + char(inner.size()) + inner;
  };
  std::string body = pair("type", 0x02, "\xfe") +                        // negative INTEGER
                     pair("port", 0x02, std::string("\x00\xc0\x00", 3)) +  // 49152, with its sign byte
                     pair("ptcl", 0x02, "\x50") +                           // a protocol as a number
                     pair("cdat", 0x18, "20210101000000.5Z") +
                     pair("mdat", 0x18, "2021013") +                        // not a time: left out
                     pair("sync", 0x01, "\xff") + pair("zzzz", 0x0c, "unknown key") +
                     pair("labl", 0x31, "") +                               // a constructed value: skipped
                     pair("v_Data", 0x04, std::string("\x00\x01", 2));
  ASSERT_LT(body.size(), 256u);
  std::string der = std::string("\x31\x81", 2) + char(body.size()) + body;
  keychain::Item item;
  ASSERT_TRUE(keychain::ReadDerAttributes(U8(der), der.size(), &item));
  EXPECT_EQ(item.type, -2);
  EXPECT_EQ(item.port, 49152);
  EXPECT_EQ(item.protocol, "80");
  EXPECT_DOUBLE_EQ(item.created, 1609459200.5);
  EXPECT_TRUE(std::isnan(item.modified));
  EXPECT_TRUE(item.synchronizable);
  EXPECT_TRUE(item.label.empty());
  EXPECT_TRUE(item.hasSecret);
  EXPECT_EQ(item.secret, std::string("\x00\x01", 2));
}

// A whole encrypted backup of either manifest: the manifest and
// keychain-backup.plist are decrypted in memory, every item of classes 6-8 gives its secret and every
// item of classes 9-11 is listed as not recoverable.
class KeychainBackup : public ::testing::TestWithParam<mkbackup::Layout> {};

TEST_P(KeychainBackup, SampleKeychainOfEveryKindAndClass) {
  TempDir dir;
  mkbackup::BackupSpec spec;
  spec.layout = GetParam();
  spec.device.productVersion = GetParam() == mkbackup::Layout::kManifestDb ? "16.1" : "9.3.5";
  mkbackup::EncryptionOptions options;
  options.password = kPassword;
  options.iterations = 1;
  options.doubleProtectionIterations = 1;
  spec.encryption.options = options;
  spec.keychain = mkbackup::SampleKeychain();
  std::string error;
  ASSERT_TRUE(mkbackup::WriteBackup(spec, dir.path(), &error)) << error;
  const std::vector<std::string> before = ListFiles(dir.path());

  UnlockPassword unlock;
  ASSERT_EQ(unlock.GetBackupKeyBagFromManifestPlist(dir.path()), kKeyBagRead);
  ASSERT_EQ(unlock.UnlockWithPasscodeKey(kPassword, nullptr), kUnlocked);
  std::string plist, failure;
  ASSERT_EQ(keychain::ReadKeychainFile(dir.path(), unlock, &plist, &failure), keychain::kKeychainFileRead) << failure;
  std::vector<keychain::Item> items;
  ASSERT_EQ(keychain::ReadKeychain(U8(plist), plist.size(), unlock, &items), keychain::kKeychainRead);
  EXPECT_EQ(ListFiles(dir.path()), before);  // nothing written beside the backup

  ASSERT_EQ(items.size(), spec.keychain.size());
  std::map<int64_t, const keychain::Item*> byRow;
  for (const keychain::Item& item : items) byRow[item.rowId] = &item;
  std::set<std::string> kinds;
  std::set<uint32_t> classes;
  for (const KeychainItemSpec& expected : spec.keychain) {
    SCOPED_TRACE(expected.rowId);
    ASSERT_EQ(byRow.count(expected.rowId), 1u);
    const keychain::Item& item = *byRow[expected.rowId];
    EXPECT_EQ(item.table, expected.table);
    EXPECT_EQ(item.protectionClass, uint32_t(expected.protectionClass));
    classes.insert(item.protectionClass);
    if (expected.protectionClass >= 9) {
      EXPECT_EQ(item.status, Status::kThisDeviceOnly);
      EXPECT_FALSE(item.hasSecret);
      continue;
    }
    ASSERT_EQ(item.status, Status::kDecrypted);
    EXPECT_EQ(item.secret, expected.secret);
    kinds.insert(keychain::Kind(item));
    for (const KeychainAttribute& a : expected.attributes) {
      if (a.key == "acct") {
        EXPECT_EQ(item.account, a.bytes);
      }
      if (a.key == "srvr") {
        EXPECT_EQ(item.server, a.bytes);
      }  // version 0 too: from the clear attributes
      if (a.key == "cdat") {
        EXPECT_DOUBLE_EQ(item.created, double(a.number));
      }
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"Wi-Fi", "web", "app", "certificate", "key"}));
  EXPECT_EQ(classes, (std::set<uint32_t>{6, 7, 8, 9, 10, 11}));

  // A wrong key for the file itself: nothing decrypts, and the reader says so.
  UnlockPassword locked;
  ASSERT_EQ(locked.GetBackupKeyBagFromManifestPlist(dir.path()), kKeyBagRead);
  EXPECT_EQ(keychain::ReadKeychainFile(dir.path(), locked, &plist, &failure), keychain::kKeychainFileNotDecrypted);
}

INSTANTIATE_TEST_SUITE_P(BothManifests, KeychainBackup,
                         ::testing::Values(mkbackup::Layout::kManifestDb, mkbackup::Layout::kManifestMbdb),
                         [](const ::testing::TestParamInfo<mkbackup::Layout>& info) {
                           return info.param == mkbackup::Layout::kManifestDb ? std::string("ManifestDb")
                                                                             : std::string("ManifestMbdb");
                         });

}  // namespace
