// Decryption of an encrypted backup of about 1 GB in files of mixed sizes
// (thousands of small ones, a few of 100 MB), through the library as a host
// drives it, against `openssl enc -d -aes-256-cbc -nopad` over the same bytes
// in the same run.  The data is generated at run time in a scratch folder.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "BackupBuilder.h"
#include "BenchSupport.h"
#include "Encryption.h"
#include "FileId.h"
#include "session/DetourUISink.h"
#include "session/iTunesBackupImpl.h"

namespace {

constexpr char kPassword[] = "bench password";
constexpr char kUniqueId[] = "00112233445566778899aabbccddeeff00112233";

struct Corpus {
  bench::ScratchDir dir;
  std::string backup, concatenated;
  std::string sampleKey;  // the key openssl uses over the concatenation
  uint64_t bytes = 0;
  size_t files = 0;
  bool ok = false;
};

// Writes the backup: the builder makes the keybag and Manifest.db; the
// contents are encrypted here as they are generated, so that no 100 MB file
// is held twice in memory.  The concatenation of every stored file is
// written alongside for the openssl run.
bool MakeCorpus(Corpus& c) {
  c.backup = c.dir.path + "/backup";
  c.concatenated = c.dir.path + "/all.bin";
  mkbackup::EncryptionOptions options;
  options.password = kPassword;
  options.iterations = 1;
  options.doubleProtectionIterations = 0;
  mkbackup::BackupEncryptor encryptor;
  std::string error;
  if (!encryptor.Init(options, &error)) return false;

  mkbackup::BackupSpec recipe;
  recipe.device.uniqueId = kUniqueId;
  recipe.encryption.isEncrypted = true;
  recipe.encryption.backupKeyBag = encryptor.KeyBag();
  std::vector<size_t> sizes(8, size_t(100) << 20);  // 800 MiB
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> small(1, 200000);
  size_t total = 8 * (size_t(100) << 20);
  while (total < (size_t(1000) << 20)) {
    sizes.push_back(small(random));
    total += sizes.back();
  }
  FILE* all = fopen(c.concatenated.c_str(), "wb");
  if (!all) return false;
  std::filesystem::create_directories(c.backup);
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < sizes.size(); ++i) {
    mkbackup::FileEntry e;
    e.domain = "HomeDomain";
    e.relativePath = "Library/bench/" + std::to_string(i);
    e.recordSize = int64_t(sizes[i]);
    e.stored = false;
    std::string key;
    if (!encryptor.NewFileKey(3, &key, &e.wrappedKey, &error)) return false;
    if (c.sampleKey.empty()) c.sampleKey = key;
    // Encrypt the content in 1 MiB steps straight to its stored path.
    const std::string id = mkbackup::FileId(e.domain, e.relativePath);
    const std::string path = c.backup + "/" + mkbackup::StoredFilePath(mkbackup::Layout::kManifestDb, id);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {0};
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()), iv);
    std::string sealed(chunk.size() + 16, '\0');
    for (size_t done = 0; done < sizes[i];) {
      const size_t n = std::min(chunk.size(), sizes[i] - done);
      for (size_t j = 0; j < n; j += 64) chunk[j] = char(random());
      int m = 0;
      EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(&sealed[0]), &m, reinterpret_cast<const uint8_t*>(chunk.data()),
                        int(n));
      fwrite(sealed.data(), 1, size_t(m), out);
      fwrite(sealed.data(), 1, size_t(m), all);
      c.bytes += uint64_t(m);
      done += n;
    }
    int m = 0;
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(&sealed[0]), &m);
    fwrite(sealed.data(), 1, size_t(m), out);
    fwrite(sealed.data(), 1, size_t(m), all);
    c.bytes += uint64_t(m);
    EVP_CIPHER_CTX_free(ctx);
    fclose(out);
    recipe.files.push_back(std::move(e));
  }
  fclose(all);
  c.files = recipe.files.size();
  // Manifest.db stays plain here (no "ManifestKey"); the files are what is
  // measured.
  c.ok = mkbackup::WriteBackup(recipe, c.backup, &error);
  if (!c.ok) fprintf(stderr, "%s\n", error.c_str());
  return c.ok;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

void BM_DecryptBackup(benchmark::State& state) {
  static Corpus corpus;
  if (!corpus.ok && !MakeCorpus(corpus)) {
    state.SkipWithError("could not generate the backup");
    return;
  }
  bench::WaitingSink sink;
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(&sink);
  double librarySeconds = 0, opensslSeconds = 0;  // sums over the iterations
  for (auto _ : state) {
    const std::string outRoot = corpus.dir.path + "/out";
    std::filesystem::remove_all(outRoot);
    std::filesystem::remove(corpus.dir.path + "/all.out");
    std::system("sync");

    iTunesBackupImpl impl;
    iTunesBackup* handle = impl.GetiTunesBackup();
    handle->folderPath = corpus.backup;
    handle->uniqueId = kUniqueId;
    handle->majorVersion = 14;
    handle->encrypted = 1;
    std::string password = kPassword;
    if (impl.TryDecryptKey(&password[0], nullptr) != 0) {
      state.SkipWithError("unlock failed");
      break;
    }
    auto start = std::chrono::steady_clock::now();
    impl.StartAnalyze(0, outRoot.c_str());
    sink.Wait();
    while (impl.IsAnalyzing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = bench::Seconds(start);
    librarySeconds += seconds;
    if (handle->files.size() != corpus.files) state.SkipWithError("not every file was decrypted");
    std::system("sync");

    opensslSeconds += bench::TimeCommand("openssl enc -d -aes-256-cbc -K " + Hex(corpus.sampleKey) +
                                        " -iv 00000000000000000000000000000000 -nopad -in '" +
                                        corpus.concatenated + "' -out '" + corpus.dir.path + "/all.out'");
    state.SetIterationTime(seconds);
  }
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(nullptr);
  const double runs = double(state.iterations());
  const double mib = double(corpus.bytes) / (1 << 20);
  state.counters["files"] = double(corpus.files);
  state.counters["MiB"] = mib;
  state.counters["library_MiB_per_s"] = mib * runs / librarySeconds;
  state.counters["openssl_s"] = opensslSeconds / runs;
  state.counters["openssl_MiB_per_s"] = mib * runs / opensslSeconds;
  state.counters["ratio_vs_openssl"] = opensslSeconds > 0 ? librarySeconds / opensslSeconds : 0;
}
BENCHMARK(BM_DecryptBackup)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
