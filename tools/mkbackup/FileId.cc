/*
 * Derives the hexadecimal id a backed-up file is stored under from its domain and relative path,
 * and tests names before they become part of a path. No state is kept, and a failed digest passes
 * through HexLower as an empty id.
 */
#include "FileId.h"

#include <openssl/evp.h>

#include <memory>

namespace mkbackup {

std::string Sha1(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string HexLower(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // Unsigned bytes keep the shift within the digit table: 0xA9 gives indexes 10 and 9, so "a9".
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string FileId(const std::string& domain, const std::string& relativePath) {
  return HexLower(Sha1(domain + "-" + relativePath));
}

bool IsSafeComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool IsSafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string component = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!IsSafeComponent(component)) return false;
    // Reached once the last component has passed; "a/b/" fails above because its last component is
    // empty.
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace mkbackup
