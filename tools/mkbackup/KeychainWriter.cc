// The AES block function, marked deprecated in OpenSSL 3, is the one the GCM
// mode functions take.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "KeychainWriter.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/modes.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <plist/plist.h>

#include <algorithm>
#include <ctime>

#include "Encryption.h"

namespace mkbackup {
namespace {

// Unix time of 2001-01-01 00:00 UTC, the zero point of property list dates; ItemValue subtracts
// it.
constexpr int64_t kEpoch2001 = 978307200;

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Shifts fix the byte order whatever the host's is: 40 gives 28 00 00 00. The braces build a
// string of exactly four chars, so zero bytes stay in.
std::string U32LE(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// One tag-length-value element. Content below 128 bytes has a single length byte; longer content
// has 0x80 plus the count of length bytes, then the length itself: 200 bytes give 81 C8, 300 give
// 82 01 2C. Constructed elements come from passing already encoded elements as content.
std::string Der(uint8_t tag, const std::string& content) {
  std::string out(1, char(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += char(n);
  } else {
    std::string length;
    // Inserting at the front turns the low-byte-first loop into big-endian order without leading
    // zeros.
    for (size_t v = n; v; v >>= 8) length.insert(length.begin(), char(v & 0xFF));
    out += char(0x80 | length.size());
    out += length;
  }
  return out + content;
}

// Starts from all eight big-endian bytes and drops a leading 00 or FF only while the next byte's
// top bit still carries the same sign. So 443 becomes 01 BB, 128 keeps a zero as 00 80, and 0 and
// -1 end as one byte.
std::string DerInteger(int64_t v) {
  std::string bytes;
  for (int i = 7; i >= 0; --i) bytes += char(uint64_t(v) >> (8 * i));
  // The shortest two's complement form.
  while (bytes.size() > 1 && ((bytes[0] == 0 && !(bytes[1] & 0x80)) || (bytes[0] == char(0xFF) && (bytes[1] & 0x80))))
    bytes.erase(0, 1);
  return Der(0x02, bytes);
}

// GeneralizedTime in UTC, so the host's time zone has no effect: 1572566400 becomes
// 20191101000000Z.
std::string DerTime(int64_t unixSeconds) {
  const time_t t = time_t(unixSeconds);
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
  return Der(0x18, text);
}

// The kind decides which field counts: bytes for text and data, number for integers and times.
std::string DerValue(const KeychainAttribute& a) {
  switch (a.kind) {
    case KeychainAttribute::Kind::kText: return Der(0x0C, a.bytes);
    case KeychainAttribute::Kind::kBytes: return Der(0x04, a.bytes);
    case KeychainAttribute::Kind::kInteger: return DerInteger(a.number);
    case KeychainAttribute::Kind::kTime: return DerTime(a.number);
  }
  return std::string();
}

// Class 6 gives "ak" and class 11 "dku". Outside 6-11 the result is empty, so pdmn is still
// written, but as empty text.
const char* ProtectionName(int c) {
  static const char* const kNames[] = {"ak", "ck", "dk", "aku", "cku", "dku"};
  return c >= 6 && c <= 11 ? kNames[c - 6] : "";
}

// The attributes with pdmn from the class, then the secret last.
std::vector<KeychainAttribute> AllAttributes(const KeychainItemSpec& item) {
  // Works on a copy, as KeychainPlist later needs item.attributes without pdmn and the secret.
  std::vector<KeychainAttribute> all = item.attributes;
  all.push_back({"pdmn", KeychainAttribute::Kind::kText, ProtectionName(item.protectionClass), 0});
  all.push_back({"v_Data", KeychainAttribute::Kind::kBytes, item.secret, 0});
  return all;
}

// Returns a new node that passes to the dictionary it is set in; callers don't free it. Data nodes
// take an explicit length, so zero bytes in a secret survive.
plist_t ItemValue(const KeychainAttribute& a) {
  switch (a.kind) {
    case KeychainAttribute::Kind::kText: return plist_new_string(a.bytes.c_str());
    case KeychainAttribute::Kind::kBytes: return plist_new_data(a.bytes.data(), a.bytes.size());
    case KeychainAttribute::Kind::kInteger: return plist_new_uint(uint64_t(a.number));
    case KeychainAttribute::Kind::kTime: return plist_new_date(int32_t(a.number - kEpoch2001), 0);
  }
  return nullptr;
}

// Copies libplist's buffer and frees it; root stays with the caller. When serialising yields no
// buffer the result is empty, which KeychainPlist treats as failure.
std::string ToBinary(plist_t root) {
  char* buffer = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &buffer, &length);
  std::string out(buffer ? buffer : "", buffer ? length : 0);
  if (buffer) plist_to_bin_free(buffer);
  return out;
}

// Setting a key twice replaces the first value, so the pdmn and v_Data that AllAttributes appends
// win over equal keys in the item. KeychainDer would keep both pairs.
std::string ItemPlist(const std::vector<KeychainAttribute>& attributes) {
  plist_t dict = plist_new_dict();
  for (const KeychainAttribute& a : attributes) plist_dict_set_item(dict, a.key.c_str(), ItemValue(a));
  std::string out = ToBinary(dict);
  plist_free(dict);
  return out;
}

// AES-256-GCM through the mode functions (the cipher interface refuses an
// empty vector).
bool Gcm(const std::string& key, const std::string& iv, const std::string& aad, const std::string& plain,
         std::string* sealed, std::string* tag) {
  // The GCM context keeps a pointer to this key schedule, so the schedule must outlive the
  // context: release comes first, cleansing after.
  AES_KEY aesKey;
  if (AES_set_encrypt_key(U8(key), 256, &aesKey) != 0) return false;
  GCM128_CONTEXT* ctx = CRYPTO_gcm128_new(&aesKey, reinterpret_cast<block128_f>(AES_encrypt));
  if (!ctx) return false;
  static const uint8_t kNone = 0;
  // A zero length still gets a valid pointer. Neither the empty nor the static vector varies
  // between items, so distinct keystreams depend on KeychainBlob drawing a new key for each item.
  CRYPTO_gcm128_setiv(ctx, iv.empty() ? &kNone : U8(iv), iv.size());
  sealed->assign(plain.size(), '\0');
  tag->assign(16, '\0');
  // Additional data has to go in before the first plaintext byte. Ciphertext is as long as the
  // plaintext, without padding.
  bool ok = (aad.empty() || CRYPTO_gcm128_aad(ctx, U8(aad), aad.size()) == 0) &&
            (plain.empty() ||
             CRYPTO_gcm128_encrypt(ctx, U8(plain), reinterpret_cast<uint8_t*>(&(*sealed)[0]), plain.size()) == 0);
  if (ok) CRYPTO_gcm128_tag(ctx, reinterpret_cast<uint8_t*>(&(*tag)[0]), 16);
  CRYPTO_gcm128_release(ctx);
  OPENSSL_cleanse(&aesKey, sizeof aesKey);
  return ok;
}

// EVP pads with PKCS #7 by default, adding 1 to 16 bytes, hence the 16 spare bytes in the buffer.
// The 14 bytes of "old forum pass" become 16, a 16-byte secret 32, and an empty one 16.
bool Cbc(const std::string& key, const std::string& plain, std::string* out) {
  static const uint8_t kZeroIv[16] = {0};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  out->assign(plain.size() + 16, '\0');
  int n = 0, m = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, U8(key), kZeroIv) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(&(*out)[0]), &n, U8(plain), int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(&(*out)[0]) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out->resize(size_t(n + m));
  return ok;
}

KeychainAttribute Text(const char* key, std::string value) {
  return {key, KeychainAttribute::Kind::kText, std::move(value), 0};
}
KeychainAttribute Bytes(const char* key, std::string value) {
  return {key, KeychainAttribute::Kind::kBytes, std::move(value), 0};
}
KeychainAttribute Integer(const char* key, int64_t value) {
  return {key, KeychainAttribute::Kind::kInteger, std::string(), value};
}
KeychainAttribute Time(const char* key, int64_t unixSeconds) {
  return {key, KeychainAttribute::Kind::kTime, std::string(), unixSeconds};
}

}  // namespace

// Each pair is a SEQUENCE of key and value: sync = 1 encodes as 30 09 0C 04 73 79 6E 63 02 01 01.
// As every pair starts with 30 and its length, sorting puts shorter pairs first, whatever order
// AllAttributes gave.
std::string KeychainDer(const KeychainItemSpec& item) {
  std::vector<std::string> pairs;
  for (const KeychainAttribute& a : AllAttributes(item)) pairs.push_back(Der(0x30, Der(0x0C, a.key) + DerValue(a)));
  // DER orders the elements of a SET by their encodings.
  std::sort(pairs.begin(), pairs.end());
  std::string body;
  for (const std::string& p : pairs) body += p;
  return Der(0x31, body);
}

// Draws a key for this one item, wraps it with the class key and seals the item in the layout that
// blobVersion selects.
bool KeychainBlob(const KeychainItemSpec& item, const BackupEncryptor& encryptor, std::string* blob,
                  std::string* error) {
  std::string itemKey(32, '\0');
  std::string wrapped;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&itemKey[0]), 32) != 1 ||
      !encryptor.WrapItemKey(item.protectionClass, itemKey, &wrapped)) {
    *error = "wrapping a keychain item key failed";
    return false;
  }
  const uint32_t cls = uint32_t(item.protectionClass);
  bool ok = true;
  if (item.blobVersion == 0 || item.blobVersion == 1) {
    std::string sealed;
    // Only the secret is sealed here; KeychainPlist puts the attributes beside the blob. This
    // layout has no length field for the wrapped key.
    ok = Cbc(itemKey, item.secret, &sealed);
    *blob = U32LE(uint32_t(item.blobVersion)) + U32LE(cls) + wrapped + sealed;
  } else if (item.blobVersion == 2 || item.blobVersion == 3) {
    // Version 3 with the static vector is 0x80000003, stored as 03 00 00 80.
    const uint32_t version = uint32_t(item.blobVersion) | (item.staticVector ? 0x80000000u : 0);
    // These 12 bytes are both the start of the blob and, in the static form, the additional data.
    // Both uses must stay byte for byte equal or the tag won't verify.
    const std::string head = U32LE(version) + U32LE(cls) + U32LE(uint32_t(wrapped.size()));
    std::string iv, aad;
    if (item.staticVector) {
      uint8_t digest[SHA256_DIGEST_LENGTH];
      const char seed[] = "keychainblobstaticiv\n";
      // The minus one leaves out the terminating zero, which would change the digest and so the
      // vector.
      SHA256(reinterpret_cast<const uint8_t*>(seed), sizeof seed - 1, digest);
      iv.assign(reinterpret_cast<const char*>(digest), 12);
      aad = head;
    }
    std::string plain = item.blobVersion == 3 ? KeychainDer(item) : ItemPlist(AllAttributes(item));
    std::string sealed, tag;
    ok = Gcm(itemKey, iv, aad, plain, &sealed, &tag);
    OPENSSL_cleanse(&plain[0], plain.size());
    // Flips one bit after sealing: the blob keeps its length and layout, but authentication fails
    // on opening.
    if (item.damageTag) tag[0] ^= 0x01;
    *blob = head + wrapped + sealed + tag;
  } else {
    // Any other version leaves *blob unwritten and falls through, so that the item key is still
    // cleansed.
    ok = false;
  }
  OPENSSL_cleanse(&itemKey[0], itemKey.size());
  if (!ok) *error = "sealing a keychain item failed";
  return ok;
}

// Builds the tree under root, which owns every node added to it, so freeing root is the whole
// cleanup on each path. The first item that fails ends the run and *out stays untouched.
bool KeychainPlist(const std::vector<KeychainItemSpec>& items, const BackupEncryptor& encryptor, std::string* out,
                   std::string* error) {
  static const char* const kTables[] = {"genp", "inet", "cert", "keys"};
  plist_t root = plist_new_dict();
  // All four arrays exist even without items, and the lookup by item.table below relies on them to
  // detect unknown tables.
  for (const char* table : kTables) plist_dict_set_item(root, table, plist_new_array());
  uint8_t uuid[16];
  RAND_bytes(uuid, sizeof uuid);
  char uuidText[40];
  // 32 digits, 4 hyphens and the terminating zero take 37 of the 40 bytes.
  snprintf(uuidText, sizeof uuidText, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid[0],
           uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
           uuid[12], uuid[13], uuid[14], uuid[15]);
  plist_dict_set_item(root, "keybag-uuid", plist_new_string(uuidText));
  for (const KeychainItemSpec& item : items) {
    plist_t array = plist_dict_get_item(root, item.table.c_str());
    std::string blob;
    if (!array || !KeychainBlob(item, encryptor, &blob, error)) {
      if (!array) *error = "unknown keychain table '" + item.table + "'";
      plist_free(root);
      return false;
    }
    plist_t entry = plist_new_dict();
    // Items before version 2 kept their attributes in the clear.
    if (item.blobVersion < 2) {
      // Uses item.attributes rather than AllAttributes, which would put the secret in the clear.
      for (const KeychainAttribute& a : item.attributes) plist_dict_set_item(entry, a.key.c_str(), ItemValue(a));
    }
    plist_dict_set_item(entry, "v_Data", plist_new_data(blob.data(), blob.size()));
    // Four table characters and the row id as eight big-endian bytes, 12 in all: row 1 of genp is
    // 67 65 6E 70 00 00 00 00 00 00 00 01.
    std::string ref = item.table.substr(0, 4);
    for (int i = 7; i >= 0; --i) ref += char(uint64_t(item.rowId) >> (8 * i));
    plist_dict_set_item(entry, "v_PersistentRef", plist_new_data(ref.data(), ref.size()));
    plist_array_append_item(array, entry);
  }
  *out = ToBinary(root);
  plist_free(root);
  return !out->empty();
}

std::vector<KeychainItemSpec> SampleKeychain() {
  constexpr int64_t kCreated = 1572566400;   // 2019-11-01
  constexpr int64_t kModified = 1583020800;  // 2020-03-01
  std::vector<KeychainItemSpec> items;
  // Returns a pointer to the stored item so that a call can adjust it at once. The next add may
  // reallocate the vector, so the pointer must not be kept.
  auto add = [&](const char* table, int cls, std::vector<KeychainAttribute> attributes, std::string secret) {
    KeychainItemSpec item;
    item.table = table;
    item.protectionClass = cls;
    item.attributes = std::move(attributes);
    item.attributes.push_back(Time("cdat", kCreated));
    item.attributes.push_back(Time("mdat", kModified));
    item.secret = std::move(secret);
    // Taken before the push, so ids start at 1 and run on across tables. Inserting an item in the
    // middle changes v_PersistentRef of all later ones.
    item.rowId = int64_t(items.size() + 1);
    items.push_back(item);
    return &items.back();
  };
  // A Wi-Fi password (ak).
  add("genp", 6,
      {Text("agrp", "apple"), Text("svce", "AirPort"), Text("acct", "Harbour View 5G"), Integer("sync", 1)},
      "correct horse battery");
  // A web password Safari saved (ck), in the static-vector form.
  add("inet", 7,
      {Text("agrp", "com.apple.cfnetwork"), Text("srvr", "accounts.example.org"), Text("acct", "jo@example.org"),
       Text("atyp", "form"), Text("ptcl", "htps"), Integer("port", 0), Text("path", ""), Text("sdmn", "")},
      "Tr0ub4dor&3")->staticVector = true;
  // An app's token as bytes (dk).
  add("genp", 8,
      {Text("agrp", "8WZ4H2K9QX.org.example.mail"), Text("svce", "org.example.mail.oauth"), Bytes("acct", "jo"),
       Text("labl", "Example Mail")},
      std::string("\x00\x01\xfe\xff\x80tok", 8));
  // An app item with an empty secret (ck).
  add("genp", 7, {Text("agrp", "8WZ4H2K9QX.org.example.notes"), Text("svce", "sync-cursor"), Text("acct", "")}, "");
  // A version 2 item (ak): an app password.
  add("genp", 6, {Text("agrp", "com.example.chat"), Text("svce", "chat-login"), Text("acct", "jo.example")},
      "hunter2 chat")->blobVersion = 2;
  // A version 0 item (ck): a web password of an older system.
  add("inet", 7,
      {Text("agrp", "com.apple.cfnetwork"), Text("srvr", "forum.example.net"), Text("acct", "jo"), Integer("port", 443),
       Text("ptcl", "htps")},
      "old forum pass")->blobVersion = 0;
  // A certificate (ck) and a key (dk).
  add("cert", 7, {Text("agrp", "com.apple.identities"), Text("labl", "Example Corp Device CA")},
      std::string("\x30\x82\x01\x0a\x02\x82\x01\x01\x00", 9) + std::string(64, '\x5a'));
  // The explicit length 6 keeps the final zero byte of the literal; with the filler the secret is
  // 54 bytes.
  add("keys", 8, {Text("agrp", "com.apple.identities"), Text("labl", "Example Corp Device Key"), Integer("type", 42)},
      std::string("\x30\x81\x87\x02\x01\x00", 6) + std::string(48, '\x33'));
  // This-device-only items (aku, cku, dku): sealed for the device alone.
  add("genp", 9, {Text("agrp", "apple"), Text("svce", "AirPort"), Text("acct", "Office Guest")}, "device only wifi");
  add("genp", 10, {Text("agrp", "8WZ4H2K9QX.org.example.bank"), Text("svce", "pin"), Text("acct", "jo")}, "4711");
  add("keys", 11, {Text("agrp", "com.apple.security.sos"), Text("labl", "Device identity")}, std::string(32, '\x42'));
  return items;
}

}  // namespace mkbackup
