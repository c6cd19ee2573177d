// velmoria-mkbackup: writes test backups in the on-disk formats of desktop
// backups of iOS devices.
//
//   velmoria-mkbackup --description FILE --out FOLDER
//       [--encrypted --password-file F [--iterations N] [--dp-iterations N]
//        [--salted-records]]
//   velmoria-mkbackup --sample-root FOLDER
//
// The password of an encrypted backup is read from a file (its first line),
// never from the command line, and is not written anywhere.
//
// Exit status: 0 written, 1 writing failed, 2 usage error or bad description.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "BackupBuilder.h"
#include "Description.h"
#include "SampleRoot.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitWriteFailed = 1;
constexpr int kExitUsage = 2;

int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "velmoria-mkbackup: %s\n", problem);
  std::fprintf(stderr,
               "usage: velmoria-mkbackup --description FILE --out FOLDER\n"
               "           [--encrypted --password-file F [--iterations N] [--dp-iterations N]\n"
               "            [--salted-records]]\n"
               "       velmoria-mkbackup --sample-root FOLDER\n"
               "Writes a backup folder from a description (format: tools/mkbackup/README.md),\n"
               "or the bundled sample root with several device backups.\n"
               "--encrypted encrypts it for the password in the first line of F, with N\n"
               "PBKDF2-HMAC-SHA1 rounds (default 10000) after N PBKDF2-HMAC-SHA256 rounds\n"
               "(default 10000000; 0: single stage, as before iOS 10.2).\n");
  return problem ? kExitUsage : kExitOk;
}

bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  // Read one byte past the limit so that an oversized file is reported.
  std::string chunk(mkbackup::kMaxDescriptionBytes + 1, '\0');
  in.read(chunk.data(), std::streamsize(chunk.size()));
  chunk.resize(size_t(in.gcount()));
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  *text = std::move(chunk);
  return true;
}

// The first line of the password file, without its line end.
bool ReadPassword(const std::string& path, std::string* password, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in || !std::getline(in, *password)) {
    *error = "cannot read the password file " + path;
    return false;
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

bool ParseCount(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long v = std::stoull(text);
  if (v > 2147483647ull) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string description, out, sampleRoot, passwordFile, iterations, dpIterations;
  bool encrypted = false, salted = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(nullptr);
    if (arg == "--encrypted" || arg == "--salted-records") {
      (arg == "--encrypted" ? encrypted : salted) = true;
      continue;
    }
    std::string* target = arg == "--description" ? &description
                          : arg == "--out"       ? &out
                          : arg == "--sample-root" ? &sampleRoot
                          : arg == "--password-file" ? &passwordFile
                          : arg == "--iterations" ? &iterations
                          : arg == "--dp-iterations" ? &dpIterations
                                                   : nullptr;
    if (!target) return Usage(("unknown argument '" + arg + "'").c_str());
    if (i + 1 >= argc || !*argv[i + 1]) return Usage((arg + " needs a value").c_str());
    if (!target->empty()) return Usage((arg + " given twice").c_str());
    *target = argv[++i];
  }

  std::string error;
  if (!sampleRoot.empty()) {
    if (!description.empty() || !out.empty()) return Usage("--sample-root stands alone");
    if (!mkbackup::WriteSampleRoot(sampleRoot, &error)) {
      std::fprintf(stderr, "velmoria-mkbackup: %s\n", error.c_str());
      return kExitWriteFailed;
    }
    return kExitOk;
  }
  if (description.empty() || out.empty()) return Usage("give --description FILE and --out FOLDER, or --sample-root FOLDER");

  std::string text;
  mkbackup::BackupSpec spec;
  if (!ReadWholeFile(description, &text, &error) || !mkbackup::ParseDescription(text, description, &spec, &error)) {
    std::fprintf(stderr, "velmoria-mkbackup: %s\n", error.c_str());
    return kExitUsage;
  }
  if (encrypted != !passwordFile.empty()) return Usage("--encrypted and --password-file go together");
  if (!encrypted && (salted || !iterations.empty() || !dpIterations.empty()))
    return Usage("--iterations, --dp-iterations and --salted-records need --encrypted");
  if (encrypted) {
    mkbackup::EncryptionOptions options;
    if ((!iterations.empty() && !ParseCount(iterations, &options.iterations)) || options.iterations == 0)
      return Usage("--iterations takes a count from 1 to 2147483647");
    if (!dpIterations.empty() && !ParseCount(dpIterations, &options.doubleProtectionIterations))
      return Usage("--dp-iterations takes a count from 0 to 2147483647");
    options.saltedRecords = salted;
    if (!ReadPassword(passwordFile, &options.password, &error)) {
      std::fprintf(stderr, "velmoria-mkbackup: %s\n", error.c_str());
      return kExitUsage;
    }
    spec.encryption.options = std::move(options);
  }
  if (!mkbackup::WriteBackup(spec, out, &error)) {
    std::fprintf(stderr, "velmoria-mkbackup: %s\n", error.c_str());
    return kExitWriteFailed;
  }
  return kExitOk;
}
