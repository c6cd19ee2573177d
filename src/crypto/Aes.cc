#include "crypto/Aes.h"

#include <openssl/evp.h>

#include <climits>

namespace aes {

namespace {

const EVP_CIPHER* CbcCipher(size_t keyBytes) {
  switch (keyBytes) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// One-shot CBC with padding, either direction.
bool Aes128Cbc(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t length,
               std::string* out) {
  out->clear();
  if (length > size_t(INT_MAX) - 2 * kBlockSize) return false;
  if (!encrypt && (length == 0 || length % kBlockSize != 0)) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  std::string buffer(length + kBlockSize, '\0');
  uint8_t* dst = reinterpret_cast<uint8_t*>(&buffer[0]);
  int n = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, dst, &n, in, int(length)) == 1 &&
            EVP_CipherFinal_ex(ctx, dst + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  buffer.resize(size_t(n) + size_t(tail));
  out->swap(buffer);
  return true;
}

}  // namespace

CbcDecryptor::CbcDecryptor() : m_ctx(EVP_CIPHER_CTX_new()) {}

CbcDecryptor::~CbcDecryptor() { EVP_CIPHER_CTX_free(m_ctx); }

bool CbcDecryptor::Init(const uint8_t* key, size_t keyBytes, const uint8_t* iv) {
  m_ready = false;
  const EVP_CIPHER* cipher = CbcCipher(keyBytes);
  if (!m_ctx || !cipher || !key) return false;
  static const uint8_t kZeroIv[kBlockSize] = {0};
  if (EVP_DecryptInit_ex(m_ctx, cipher, nullptr, key, iv ? iv : kZeroIv) != 1) return false;
  // The padding of backup files is dealt with by the caller, which knows the
  // plain size; the cipher passes every block through.
  EVP_CIPHER_CTX_set_padding(m_ctx, 0);
  m_ready = true;
  return true;
}

bool CbcDecryptor::Update(const uint8_t* in, size_t length, uint8_t* out, size_t* written) {
  *written = 0;
  if (!m_ready || length > size_t(INT_MAX) - kBlockSize) return false;
  if (length == 0) return true;
  int n = 0;
  if (EVP_DecryptUpdate(m_ctx, out, &n, in, int(length)) != 1) return false;
  *written = size_t(n);
  return true;
}

bool Aes128CbcDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t length,
                      std::string* out) {
  return Aes128Cbc(false, key, iv, in, length, out);
}

bool Aes128CbcEncrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t length,
                      std::string* out) {
  return Aes128Cbc(true, key, iv, in, length, out);
}

size_t Pkcs7PaddingLength(const uint8_t* data, size_t length) {
  if (length == 0 || length % kBlockSize != 0) return 0;
  const uint8_t pad = data[length - 1];
  if (pad == 0 || pad > kBlockSize) return 0;
  for (size_t i = 1; i <= pad; ++i)
    if (data[length - i] != pad) return 0;
  return pad;
}

}  // namespace aes
