// The photo library of a backup (Media/PhotoData/Photos.sqlite), read by the
// photo analyzer: any bytes in its place.  The asset table's live rows and
// the rows carved from its free space are read through the record recovery
// engine; the carved ones pass the analyzer's plausibility rules before
// they reach the host.  Any result is fine as long as what reaches the host
// holds only places within range; a crash, a hang or a sanitizer report is
// not.
#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analyzers/PhotoAnalyzer.h"
#include "session/DetourUISink.h"
#include "session/iTunesBackupImpl.h"

namespace {

bool PlaceInRange(bool hasLocation, double latitude, double longitude) {
  if (!hasLocation) return latitude == 0 && longitude == 0;
  return std::fabs(latitude) <= 90 && std::fabs(longitude) <= 180 && !(latitude == -180 && longitude == -180);
}

// Takes every record and checks what the host would read.
class CheckingSink : public iTunesBackupCallbackSink {
 public:
  int OnGotBackupFile(iTunesBackupFile*) override { return 0; }
  int OnDecryptFinished() override { return 0; }
  int AnalyzeProgress(long long, long long) override { return 0; }
  int OnGotiRecordNode(RECORD_TYPE type, iRecordNode* node) override {
    if (type != Photo) __builtin_trap();
    const auto* record = static_cast<const PhotoRecord*>(node);
    // Only carved asset rows can come from a library alone.
    if (!record->bDeleted || !record->localPath.empty() || record->dateTaken.empty()) __builtin_trap();
    if (!PlaceInRange(record->hasLocation, record->latitude, record->longitude)) __builtin_trap();
    return 0;
  }
};

std::string InputPath() {
  const char* base = getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/velmoria-photolibrary-fuzz-" + std::to_string(getpid()) +
         ".sqlite";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CheckingSink host;
  static bool registered = [] {
    DetourUISink::Instance()->SetiTunesBackupCallbackSink(&host);
    DetourUISink::Instance()->OnStartAnalyze(nullptr, pthread_self());
    return true;
  }();
  (void)registered;
  if (size > (1u << 20)) return 0;
  static const std::string path = InputPath();
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  if (size != 0 && fwrite(data, 1, size, file) != size) {
    fclose(file);
    return 0;
  }
  fclose(file);

  iTunesBackupImpl impl;
  iTunesBackup* backup = impl.GetiTunesBackup();
  backup->lastBackupDate = 1612180800;
  iTunesBackupFile& entry = backup->files[kPhotosDbFileId];
  entry.domain = "CameraRollDomain";
  entry.relativePath = "Media/PhotoData/Photos.sqlite";
  entry.localPath = path;
  entry.fileId = kPhotosDbFileId;
  entry.size = int64_t(size);
  {
    PhotoAnalyzer analyzer(&impl, backup);
    std::vector<PhotoAnalyzer::LibraryAsset> live, deleted;
    if (analyzer.ReadPhotoLibrary(path, &live, &deleted)) {
      for (const auto* rows : {&live, &deleted}) {
        for (const auto& asset : *rows) {
          if (asset.relativePath.compare(0, 6, "Media/") != 0) __builtin_trap();
          if (!PlaceInRange(asset.hasLocation, asset.latitude, asset.longitude)) __builtin_trap();
        }
      }
    }
    analyzer.PreAnalyze();
    analyzer.StartAnalyze();
  }
  unlink(path.c_str());
  return 0;
}
