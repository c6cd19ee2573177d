// Keybags in the item format of real backups, made in the test with OpenSSL:
// class keys are random, wrapped (RFC 3394) with a passcode key derived from
// a password by the single or the two-stage PBKDF2.
#ifndef VELMORIA_TESTS_CRYPTO_KEYBAGFIXTURE_H
#define VELMORIA_TESTS_CRYPTO_KEYBAGFIXTURE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<uint8_t>;

// One item: tag, big-endian length, value.
void AppendItem(Bytes& out, const char* tag, const Bytes& value);
void AppendInt(Bytes& out, const char* tag, uint32_t value);

struct ClassKey {
  uint32_t protectionClass = 0;
  uint32_t wrapType = 2;  // 2: wrapped with the passcode key; 1: not wrapped
  uint32_t keyType = 0;   // 0 AES, 1 Curve25519
  Bytes key;              // the class key in clear
  Bytes publicKey;        // PBKY; empty for none
};

struct KeyBagRecipe {
  std::string password = "correct horse";
  Bytes salt = Bytes(20, 0x5A);
  uint32_t iterations = 10;
  bool doubleProtection = false;  // DPWT, DPIC, DPSL
  Bytes doubleProtectionSalt = Bytes(20, 0xD5);
  uint32_t doubleProtectionIterations = 20;
  std::vector<ClassKey> classes;
};

// Classes 1 to 11 as devices list them: 1-4 passcode-wrapped AES keys, class
// 2 a Curve25519 key with its public value, the others not wrapped.
KeyBagRecipe StandardRecipe(bool doubleProtection);

// The passcode key of recipe's password.
Bytes PasscodeKey(const KeyBagRecipe& recipe);
// The keybag bytes.
Bytes Build(const KeyBagRecipe& recipe);

// A stored per-file key: 4-byte little-endian class and the RFC 3394 wrap of
// fileKey with classKey (44 bytes).
Bytes WrapFileKey(uint32_t protectionClass, const Bytes& classKey, const Bytes& fileKey);
// The 76-byte form of the agreement class, with an ephemeral key made from
// ephemeralSecret.
Bytes WrapAgreementFileKey(uint32_t protectionClass, const ClassKey& agreementClass, const Bytes& fileKey,
                           const Bytes& ephemeralSecret);

Bytes RandomBytes(size_t n);

}  // namespace fixture

#endif  // VELMORIA_TESTS_CRYPTO_KEYBAGFIXTURE_H
