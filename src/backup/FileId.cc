#include "backup/FileId.h"

#include "crypto/Sha1.h"

std::string MakeFileId(const std::string& domain, const std::string& relativePath) {
  std::string text;
  text.reserve(domain.size() + 1 + relativePath.size());
  text.append(domain).append(1, '-').append(relativePath);
  char id[SHA_1::kSha1TextBufferSize];
  if (SHA_1::GetSHA1String(text.data(), text.size(), id) != SHA_1::kSha1TextLength) return std::string();
  return std::string(id, kFileIdLength);
}

bool IsSafeFileId(const char* text, size_t length) {
  if (!text || length != kFileIdLength) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
