#include "crypto/Sha256.h"

#include <openssl/evp.h>

namespace digest {

Hasher::Hasher(Algorithm algorithm) : m_ctx(EVP_MD_CTX_new()) {
  const EVP_MD* md = algorithm == Algorithm::kSha1 ? EVP_sha1() : EVP_sha256();
  m_ok = m_ctx && EVP_DigestInit_ex(m_ctx, md, nullptr) == 1;
}

Hasher::~Hasher() { EVP_MD_CTX_free(m_ctx); }

bool Hasher::Update(const void* data, size_t length) {
  if (!m_ok) return false;
  if (length == 0) return true;
  m_ok = EVP_DigestUpdate(m_ctx, data, length) == 1;
  return m_ok;
}

bool Hasher::Final(uint8_t* out) {
  if (!m_ok) return false;
  m_ok = false;  // no input after the result
  return EVP_DigestFinal_ex(m_ctx, out, nullptr) == 1;
}

bool Sha256(const void* data, size_t length, uint8_t out[kSha256Length]) {
  Hasher h(Algorithm::kSha256);
  return h.Update(data, length) && h.Final(out);
}

bool Sha1(const void* data, size_t length, uint8_t out[kSha1Length]) {
  Hasher h(Algorithm::kSha1);
  return h.Update(data, length) && h.Final(out);
}

}  // namespace digest
