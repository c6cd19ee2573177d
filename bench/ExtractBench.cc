// velmoria extract on a generated backup of about 2 GB in 3,000 files (a few
// of 50 MB, the rest small), encrypted and plain, against in the same run:
// one `openssl enc -d -aes-256-cbc -nopad` stream over the same encrypted
// bytes, and `cp -r` of the backup folder.  The CLI runs as a child process,
// whose peak resident memory is read from wait4.  The data is generated in
// a scratch folder and removed at the end.
//
// VELMORIA_EXTRACT_BENCH_MIB sets the size (default 2100), _FILES the file
// count (default 3000), VELMORIA_EXTRACT_BENCH_THREADS the --threads value
// (default: the CLI's own, one per core).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BackupBuilder.h"
#include "BenchSupport.h"
#include "Encryption.h"
#include "FileId.h"

namespace {

constexpr char kPassword[] = "bench password";

size_t EnvNumber(const char* name, size_t fallback) {
  const char* text = getenv(name);
  return text && *text ? size_t(strtoull(text, nullptr, 10)) : fallback;
}

struct Corpus {
  bench::ScratchDir dir;
  std::string backup, concatenated, passwordFile;
  std::string sampleKey;
  uint64_t bytes = 0;
  size_t files = 0;
  bool ok = false;
};

// Sizes: a twentieth of the files share half the bytes; the others are
// spread from 1 byte to twice their mean.
std::vector<size_t> Sizes(size_t totalBytes, size_t files) {
  std::vector<size_t> sizes;
  const size_t large = std::max<size_t>(1, files / 150);
  for (size_t i = 0; i < large; ++i) sizes.push_back(totalBytes / 2 / large);
  const size_t rest = files - large;
  const size_t mean = totalBytes / 2 / std::max<size_t>(1, rest);
  std::mt19937 random(11);
  std::uniform_int_distribution<size_t> spread(1, 2 * mean);
  for (size_t i = 0; i < rest; ++i) sizes.push_back(spread(random));
  return sizes;
}

// The builder writes the keybag and the manifest; the contents are written
// here as they are generated (encrypted when asked), so that no file is held
// in memory.  The concatenation of the stored bytes is written for openssl.
bool MakeCorpus(Corpus& c, bool encrypted) {
  c.backup = c.dir.path + "/backup";
  c.concatenated = c.dir.path + "/all.bin";
  c.passwordFile = c.dir.path + "/password";
  if (FILE* f = fopen(c.passwordFile.c_str(), "w")) {
    fputs(kPassword, f);
    fclose(f);
  }
  mkbackup::EncryptionOptions options;
  options.password = kPassword;
  options.iterations = 1;
  options.doubleProtectionIterations = 0;
  mkbackup::BackupEncryptor encryptor;
  std::string error;
  if (encrypted && !encryptor.Init(options, &error)) return false;
  mkbackup::BackupSpec recipe;
  recipe.implicitDirectories = true;
  if (encrypted) {
    recipe.encryption.isEncrypted = true;
    recipe.encryption.backupKeyBag = encryptor.KeyBag();
  }
  const std::vector<size_t> sizes =
      Sizes(EnvNumber("VELMORIA_EXTRACT_BENCH_MIB", 2100) << 20, EnvNumber("VELMORIA_EXTRACT_BENCH_FILES", 3000));
  FILE* all = encrypted ? fopen(c.concatenated.c_str(), "wb") : nullptr;
  if (encrypted && !all) return false;
  std::filesystem::create_directories(c.backup);
  std::mt19937 random(7);
  std::string chunk(1 << 20, '\0');
  std::string sealed(chunk.size() + 16, '\0');
  for (size_t i = 0; i < sizes.size(); ++i) {
    mkbackup::FileEntry e;
    e.domain = i % 3 == 0 ? "CameraRollDomain" : "AppDomain-net.example.app" + std::to_string(i % 7);
    e.relativePath = "Library/bench/" + std::to_string(i % 40) + "/file" + std::to_string(i);
    e.recordSize = int64_t(sizes[i]);
    e.stored = false;
    std::string key;
    if (encrypted && !encryptor.NewFileKey(3, &key, &e.wrappedKey, &error)) return false;
    if (c.sampleKey.empty()) c.sampleKey = key;
    const std::string id = mkbackup::FileId(e.domain, e.relativePath);
    const std::string path = c.backup + "/" + mkbackup::StoredFilePath(mkbackup::Layout::kManifestDb, id);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {0};
    if (encrypted)
      EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()), iv);
    auto put = [&](const char* data, size_t n) {
      fwrite(data, 1, n, out);
      if (all) fwrite(data, 1, n, all);
      c.bytes += n;
    };
    for (size_t done = 0; done < sizes[i];) {
      const size_t n = std::min(chunk.size(), sizes[i] - done);
      for (size_t j = 0; j < n; j += 64) chunk[j] = char(random());
      if (encrypted) {
        int m = 0;
        EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(&sealed[0]), &m,
                          reinterpret_cast<const uint8_t*>(chunk.data()), int(n));
        put(sealed.data(), size_t(m));
      } else {
        put(chunk.data(), n);
      }
      done += n;
    }
    if (encrypted) {
      int m = 0;
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(&sealed[0]), &m);
      put(sealed.data(), size_t(m));
    }
    EVP_CIPHER_CTX_free(ctx);
    fclose(out);
    recipe.files.push_back(std::move(e));
  }
  if (all) fclose(all);
  c.files = recipe.files.size();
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

// Runs the CLI; its wall time, or negative when it failed; *peakKiB its
// peak resident memory.
double RunExtract(const Corpus& c, const std::string& out, long* peakKiB) {
  const std::string threads = std::to_string(EnvNumber("VELMORIA_EXTRACT_BENCH_THREADS", 0));
  auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    std::vector<const char*> argv = {VELMORIA_CLI, "extract", c.backup.c_str(), "--out", out.c_str(),
                                     "--password-file", c.passwordFile.c_str()};
    if (threads != "0") {
      argv.push_back("--threads");
      argv.push_back(threads.c_str());
    }
    argv.push_back(nullptr);
    execv(VELMORIA_CLI, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) return -1;
  const double seconds = bench::Seconds(start);
  *peakKiB = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void Extract(benchmark::State& state, bool encrypted) {
  Corpus corpus;
  if (!MakeCorpus(corpus, encrypted)) {
    state.SkipWithError("could not generate the backup");
    return;
  }
  double extractSeconds = 0, opensslSeconds = 0, copySeconds = 0;
  long peakKiB = 0;
  const std::string out = corpus.dir.path + "/out", copy = corpus.dir.path + "/copy";
  for (auto _ : state) {
    std::filesystem::remove_all(out);
    std::filesystem::remove_all(copy);
    std::filesystem::remove(corpus.dir.path + "/all.out");
    std::system("sync");
    long peak = 0;
    const double seconds = RunExtract(corpus, out, &peak);
    if (seconds < 0) {
      state.SkipWithError("velmoria extract failed");
      break;
    }
    extractSeconds += seconds;
    peakKiB = std::max(peakKiB, peak);
    std::filesystem::remove_all(out);
    std::system("sync");
    if (encrypted) {
      opensslSeconds += bench::TimeCommand("openssl enc -d -aes-256-cbc -K " + Hex(corpus.sampleKey) +
                                           " -iv 00000000000000000000000000000000 -nopad -in '" +
                                           corpus.concatenated + "' -out '" + corpus.dir.path + "/all.out'");
      std::filesystem::remove(corpus.dir.path + "/all.out");
      std::system("sync");
    }
    copySeconds += bench::TimeCommand("cp -r '" + corpus.backup + "' '" + copy + "'");
    std::filesystem::remove_all(copy);
    state.SetIterationTime(seconds);
  }
  const double runs = double(state.iterations());
  const double mib = double(corpus.bytes) / (1 << 20);
  state.counters["files"] = double(corpus.files);
  state.counters["MiB"] = mib;
  state.counters["extract_s"] = extractSeconds / runs;
  state.counters["cp_s"] = copySeconds / runs;
  state.counters["ratio_vs_cp"] = copySeconds > 0 ? extractSeconds / copySeconds : 0;
  if (encrypted) {
    state.counters["openssl_s"] = opensslSeconds / runs;
    state.counters["ratio_vs_openssl"] = opensslSeconds > 0 ? extractSeconds / opensslSeconds : 0;
  }
  state.counters["peak_MiB"] = double(peakKiB) / 1024;
}

void BM_ExtractEncrypted(benchmark::State& state) { Extract(state, true); }
void BM_ExtractPlain(benchmark::State& state) { Extract(state, false); }
BENCHMARK(BM_ExtractEncrypted)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ExtractPlain)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
