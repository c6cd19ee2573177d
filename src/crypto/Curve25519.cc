#include "crypto/Curve25519.h"

#include <openssl/evp.h>

#include <cstring>

namespace {
constexpr size_t kKeyLength = 32;
}

int Curve25519_Donna(uint8_t* out, const uint8_t* secret, const uint8_t* basepoint) {
  memset(out, 0, kKeyLength);
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, kKeyLength);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, basepoint, kKeyLength);
  EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  size_t length = kKeyLength;
  const bool ok = own && peer && ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, out, &length) == 1 && length == kKeyLength;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  if (!ok) {
    memset(out, 0, kKeyLength);
    return kCurve25519Failed;
  }
  return kCurve25519Ok;
}

int Curve25519_PublicKey(uint8_t* out, const uint8_t* secret) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, kKeyLength);
  size_t length = kKeyLength;
  const bool ok = own && EVP_PKEY_get_raw_public_key(own, out, &length) == 1 && length == kKeyLength;
  EVP_PKEY_free(own);
  return ok ? kCurve25519Ok : kCurve25519Failed;
}
