#include "KeyBagFixture.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

namespace fixture {

namespace {

Bytes Wrap(const Bytes& kek, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Bytes out(plain.size() + 8);
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size())) != 1)
    throw std::runtime_error("wrap failed");
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n));
  return out;
}

Bytes X25519(const Bytes& secret, const Bytes& point) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32);
  Bytes out(32);
  size_t n = 32;
  if (point.empty()) {
    EVP_PKEY_get_raw_public_key(own, out.data(), &n);
  } else {
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, out.data(), &n);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
  }
  EVP_PKEY_free(own);
  return out;
}

}  // namespace

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), int(n));
  return out;
}

void AppendItem(Bytes& out, const char* tag, const Bytes& value) {
  out.insert(out.end(), tag, tag + 4);
  const uint32_t n = uint32_t(value.size());
  const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), length, length + 4);
  out.insert(out.end(), value.begin(), value.end());
}

void AppendInt(Bytes& out, const char* tag, uint32_t value) {
  AppendItem(out, tag, Bytes{uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
}

KeyBagRecipe StandardRecipe(bool doubleProtection) {
  KeyBagRecipe recipe;
  recipe.doubleProtection = doubleProtection;
  for (uint32_t c = 1; c <= 11; ++c) {
    if (c == 4) continue;  // devices list no class 4
    ClassKey k;
    k.protectionClass = c;
    k.wrapType = c <= 3 ? 2 : 1;
    k.key = RandomBytes(32);
    if (c == 2) {
      k.keyType = 1;
      k.publicKey = X25519(k.key, {});
    }
    recipe.classes.push_back(k);
  }
  return recipe;
}

Bytes PasscodeKey(const KeyBagRecipe& recipe) {
  Bytes key(32);
  const unsigned char* salt = recipe.salt.data();
  if (recipe.doubleProtection) {
    Bytes intermediate(32);
    PKCS5_PBKDF2_HMAC(recipe.password.data(), int(recipe.password.size()), recipe.doubleProtectionSalt.data(),
                      int(recipe.doubleProtectionSalt.size()), int(recipe.doubleProtectionIterations), EVP_sha256(), 32,
                      intermediate.data());
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(intermediate.data()), 32, salt, int(recipe.salt.size()),
                      int(recipe.iterations), EVP_sha1(), 32, key.data());
  } else {
    PKCS5_PBKDF2_HMAC(recipe.password.data(), int(recipe.password.size()), salt, int(recipe.salt.size()),
                      int(recipe.iterations), EVP_sha1(), 32, key.data());
  }
  return key;
}

Bytes Build(const KeyBagRecipe& recipe) {
  const Bytes passcodeKey = PasscodeKey(recipe);
  Bytes out;
  AppendInt(out, "VERS", 4);
  AppendInt(out, "TYPE", 1);  // backup keybag
  AppendItem(out, "UUID", Bytes(16, 0xB0));
  AppendItem(out, "HMCK", Bytes(40, 0x11));
  AppendInt(out, "WRAP", 0);
  AppendItem(out, "SALT", recipe.salt);
  AppendInt(out, "ITER", recipe.iterations);
  if (recipe.doubleProtection) {
    AppendInt(out, "DPWT", 1);
    AppendInt(out, "DPIC", recipe.doubleProtectionIterations);
    AppendItem(out, "DPSL", recipe.doubleProtectionSalt);
  }
  for (const ClassKey& k : recipe.classes) {
    AppendItem(out, "UUID", Bytes(16, uint8_t(0xC0 + k.protectionClass)));
    AppendInt(out, "CLAS", k.protectionClass);
    AppendInt(out, "WRAP", k.wrapType);
    AppendInt(out, "KTYP", k.keyType);
    AppendItem(out, "WPKY", k.wrapType == 2 ? Wrap(passcodeKey, k.key) : k.key);
    if (!k.publicKey.empty()) AppendItem(out, "PBKY", k.publicKey);
  }
  return out;
}

Bytes WrapFileKey(uint32_t protectionClass, const Bytes& classKey, const Bytes& fileKey) {
  Bytes out{uint8_t(protectionClass), uint8_t(protectionClass >> 8), uint8_t(protectionClass >> 16),
            uint8_t(protectionClass >> 24)};
  const Bytes wrapped = Wrap(classKey, fileKey);
  out.insert(out.end(), wrapped.begin(), wrapped.end());
  return out;
}

Bytes WrapAgreementFileKey(uint32_t protectionClass, const ClassKey& agreementClass, const Bytes& fileKey,
                           const Bytes& ephemeralSecret) {
  const Bytes ephemeralPublic = X25519(ephemeralSecret, {});
  const Bytes shared = X25519(ephemeralSecret, agreementClass.publicKey);
  Bytes material{0, 0, 0, 1};
  material.insert(material.end(), shared.begin(), shared.end());
  material.insert(material.end(), ephemeralPublic.begin(), ephemeralPublic.end());
  material.insert(material.end(), agreementClass.publicKey.begin(), agreementClass.publicKey.end());
  Bytes kek(32);
  SHA256(material.data(), material.size(), kek.data());
  Bytes out{uint8_t(protectionClass), uint8_t(protectionClass >> 8), uint8_t(protectionClass >> 16),
            uint8_t(protectionClass >> 24)};
  out.insert(out.end(), ephemeralPublic.begin(), ephemeralPublic.end());
  const Bytes wrapped = Wrap(kek, fileKey);
  out.insert(out.end(), wrapped.begin(), wrapped.end());
  return out;
}

}  // namespace fixture
