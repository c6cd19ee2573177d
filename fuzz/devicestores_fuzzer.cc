// The SQLite stores of the device categories: the first byte picks the
// store (accounts, permissions, data usage, interactions, voicemail), the
// rest stands in for its file, read by that category's analyzer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "analyzers/AccountAnalyzer.h"
#include "analyzers/DataUsageAnalyzer.h"
#include "analyzers/InteractionAnalyzer.h"
#include "analyzers/PermissionAnalyzer.h"
#include "analyzers/VoicemailAnalyzer.h"
#include "backup/FileId.h"
#include "session/iTunesBackupImpl.h"

namespace {
std::string ScratchPath() {
  static std::string path = [] {
    char pattern[] = "/tmp/devicestores-fuzz-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    return std::string(pattern);
  }();
  return path;
}

struct Store {
  const char* domain;
  const char* path;
  IRecordAnalyzer* (*make)(AnalysisSession*, iTunesBackup*, IRecordAnalyzer*, IRecordAnalyzer*);
};
const Store kStores[] = {
    {kAccountsDomain, kAccountsPath, &MakeAccountAnalyzer},
    {kPermissionsDomain, kPermissionsPath, &MakePermissionAnalyzer},
    {kDataUsageDomain, kDataUsagePath, &MakeDataUsageAnalyzer},
    {kInteractionsDomain, kInteractionsPath, &MakeInteractionAnalyzer},
    {kVoicemailDomain, kVoicemailPath, &MakeVoicemailAnalyzer},
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const Store& store = kStores[data[0] % (sizeof kStores / sizeof kStores[0])];
  std::string path = ScratchPath();
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  if (size > 1 && fwrite(data + 1, 1, size - 1, file) != size - 1) {
    fclose(file);
    return 0;
  }
  fclose(file);

  iTunesBackupImpl impl;
  iTunesBackup* backup = impl.GetiTunesBackup();
  const std::string id = MakeFileId(store.domain, store.path);
  iTunesBackupFile& entry = backup->files[id];
  entry.localPath = path;
  entry.fileId = id;
  entry.domain = store.domain;
  entry.relativePath = store.path;
  entry.size = int64_t(size - 1);
  std::unique_ptr<IRecordAnalyzer> analyzer(store.make(&impl, backup, nullptr, nullptr));
  analyzer->PreAnalyze();
  analyzer->StartAnalyze();
  for (int i = 0; i < analyzer->GetRecordCount(); ++i) {
    if (!analyzer->GetRecordNode(i)) __builtin_trap();
  }
  return 0;
}
