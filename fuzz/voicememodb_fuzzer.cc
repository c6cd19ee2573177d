// The recordings databases of a backup, read by the voice memo analyzer: any
// bytes in place of CloudRecordings.db and of Recordings.db.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "analyzers/VoiceMemoAnalyzer.h"
#include "session/iTunesBackupImpl.h"

namespace {
std::string ScratchPath() {
  // The initialiser runs once per process, so every input rewrites the same scratch file. mkstemp
  // fills in the XXXXXX and creates the file; its descriptor is closed because the target reopens
  // the file by name.
  static std::string path = [] {
    char pattern[] = "/tmp/voicememodb-fuzz-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    return std::string(pattern);
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::string path = ScratchPath();
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  // An empty input skips the write but goes on, so the analyzer also meets a database of zero
  // bytes.
  if (size != 0 && fwrite(data, 1, size, file) != size) {
    fclose(file);
    return 0;
  }
  fclose(file);

  iTunesBackupImpl impl;
  iTunesBackup* backup = impl.GetiTunesBackup();
  // Both file ids point at the one scratch file, so whichever database the analyzer asks for, it
  // gets the input's bytes.
  for (const char* id : {kRecordingsDbFileId, kCloudRecordingsDbFileId}) {
    iTunesBackupFile& entry = backup->files[id];
    entry.localPath = path;
    entry.fileId = id;
    entry.size = int64_t(size);
  }
  VoiceMemoAnalyzer analyzer(&impl, backup);
  analyzer.GetCustomLabelFromDb();
  for (const auto& item : analyzer.Labels()) {
    if (item.first.empty() && item.second.label.size() > (1u << 20)) __builtin_trap();
  }
  return 0;
}
