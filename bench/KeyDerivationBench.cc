// The real-count unlock of an iOS 10.2+ backup: 10,000,000 rounds of
// PBKDF2-HMAC-SHA256, then 10,000 of PBKDF2-HMAC-SHA1, and the class-key
// unwrap, against `openssl kdf` doing the same two derivations in the same
// run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "BackupBuilder.h"
#include "BenchSupport.h"
#include "Encryption.h"
#include "backup/UnlockPassword.h"

namespace {

// A throw-away password of generated data, not a secret.
constexpr char kPassword[] = "bench password";
constexpr uint32_t kDpIterations = 10000000;
constexpr uint32_t kIterations = 10000;

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

void BM_UnlockRealCounts(benchmark::State& state) {
  static std::string keyBag;
  if (keyBag.empty()) {
    mkbackup::EncryptionOptions options;
    options.password = kPassword;
    options.iterations = kIterations;
    options.doubleProtectionIterations = kDpIterations;
    mkbackup::BackupEncryptor encryptor;
    std::string error;
    if (!encryptor.Init(options, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    keyBag = encryptor.KeyBag();
  }
  double librarySeconds = 0, opensslSeconds = 0;  // sums over the iterations
  for (auto _ : state) {
    UnlockPassword unlock;
    unlock.ParseKeyBag(reinterpret_cast<const uint8_t*>(keyBag.data()), keyBag.size());
    auto start = std::chrono::steady_clock::now();
    const int result = unlock.UnlockWithPasscodeKey(kPassword, nullptr);
    const double seconds = bench::Seconds(start);
    librarySeconds += seconds;
    if (result != kUnlocked) state.SkipWithError("unlock failed");

    // The same two derivations with the command-line tool; the first one's
    // output is the second one's password.
    std::vector<uint8_t> intermediate(32);
    PKCS5_PBKDF2_HMAC(kPassword, int(sizeof kPassword - 1), unlock.doubleProtectionSalt.data(),
                      int(unlock.doubleProtectionSalt.size()), int(kDpIterations), EVP_sha256(), 32,
                      intermediate.data());
    const double first = bench::TimeCommand(
        "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:" + std::string(kPassword) +
        "' -kdfopt hexsalt:" + Hex(unlock.doubleProtectionSalt) + " -kdfopt iter:" + std::to_string(kDpIterations) +
        " PBKDF2 > /dev/null");
    const double second = bench::TimeCommand(
        "openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:" + Hex(intermediate) +
        " -kdfopt hexsalt:" + Hex(unlock.salt) + " -kdfopt iter:" + std::to_string(kIterations) + " PBKDF2 > /dev/null");
    opensslSeconds += first >= 0 && second >= 0 ? first + second : 1e9;
    state.SetIterationTime(seconds);
  }
  const double runs = double(state.iterations());
  librarySeconds /= runs;
  opensslSeconds /= runs;
  state.counters["library_s"] = librarySeconds;
  state.counters["openssl_kdf_s"] = opensslSeconds;
  state.counters["ratio_vs_openssl"] = opensslSeconds > 0 ? librarySeconds / opensslSeconds : 0;
}
BENCHMARK(BM_UnlockRealCounts)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
