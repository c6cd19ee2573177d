#include "crypto/Sha1.h"

#include <openssl/evp.h>

namespace SHA_1 {

int GetSHA1String(const void* data, size_t length, char* out) {
  if (!out) return 0;
  out[0] = '\0';
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (!data && length > 0) return 0;
  static const unsigned char kEmpty = 0;
  if (EVP_Digest(data ? data : &kEmpty, length, digest, &digestLength, EVP_sha1(), nullptr) != 1 ||
      digestLength * 2 != kSha1TextLength) {
    return 0;
  }
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < digestLength; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  out[kSha1TextLength] = '\0';
  return kSha1TextLength;
}

}  // namespace SHA_1
