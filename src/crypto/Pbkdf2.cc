#include "crypto/Pbkdf2.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <climits>
#include <mutex>

namespace pbkdf2 {

namespace {

// The signature of PKCS5_PBKDF2_HMAC in OpenSSL 1.0 and later.
typedef int (*Pbkdf2Function)(const char* password, int passwordLength, const unsigned char* salt,
                              int saltLength, int iterations, const EVP_MD* digest, int keyLength,
                              unsigned char* out);

constexpr const char* kSymbol = "PKCS5_PBKDF2_HMAC";

std::mutex g_lock;
Pbkdf2Function g_function = nullptr;
std::string g_libraryName = kCryptoLibraryName;

Pbkdf2Function LookUp(const char* path) {
  // The handle stays open for the life of the process: the function is kept.
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  void* symbol = dlsym(handle, kSymbol);
  if (!symbol) {
    dlclose(handle);
    return nullptr;
  }
  return reinterpret_cast<Pbkdf2Function>(symbol);
}

}  // namespace

bool Resolve(const char* libraryFolder) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_function) return true;
  g_function = LookUp(g_libraryName.c_str());
  if (!g_function && libraryFolder && *libraryFolder) {
    std::string path = std::string(libraryFolder) + "/" + g_libraryName;
    if (path.size() <= kMaxLibraryPath) g_function = LookUp(path.c_str());
  }
  return g_function != nullptr;
}

bool Derive(Hash hash, const void* password, size_t passwordLength, const uint8_t* salt,
            size_t saltLength, uint64_t iterations, uint8_t* out, size_t keyLength) {
  Pbkdf2Function function;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    function = g_function;
  }
  if (!function || !out) return false;
  if (passwordLength > INT_MAX || saltLength > INT_MAX || keyLength == 0 || keyLength > INT_MAX) return false;
  if (iterations == 0 || iterations > uint64_t(INT_MAX)) return false;
  static const char kEmpty[1] = {0};
  const char* text = password ? static_cast<const char*>(password) : kEmpty;
  const unsigned char* saltBytes = salt ? salt : reinterpret_cast<const unsigned char*>(kEmpty);
  const EVP_MD* digest = hash == Hash::kSha1 ? EVP_sha1() : EVP_sha256();
  return function(text, int(passwordLength), saltBytes, int(saltLength), int(iterations), digest,
                  int(keyLength), out) == 1;
}

void ResetForTesting(const char* libraryName) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_function = nullptr;
  g_libraryName = libraryName ? libraryName : kCryptoLibraryName;
}

}  // namespace pbkdf2
