// velmoria-mkbackup: writes test backups in the on-disk formats of desktop
// backups of iOS devices.
//
//   velmoria-mkbackup --description FILE --out FOLDER
//   velmoria-mkbackup --sample-root FOLDER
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
               "       velmoria-mkbackup --sample-root FOLDER\n"
               "Writes a backup folder from a description (format: tools/mkbackup/README.md),\n"
               "or the bundled sample root with several device backups.\n");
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

}  // namespace

int main(int argc, char** argv) {
  std::string description, out, sampleRoot;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(nullptr);
    std::string* target = arg == "--description" ? &description
                          : arg == "--out"       ? &out
                          : arg == "--sample-root" ? &sampleRoot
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
  if (!mkbackup::WriteBackup(spec, out, &error)) {
    std::fprintf(stderr, "velmoria-mkbackup: %s\n", error.c_str());
    return kExitWriteFailed;
  }
  return kExitOk;
}
