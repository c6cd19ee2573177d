// Builder backups of media analysed through the public interface.
#ifndef VELMORIA_TESTS_MEDIA_MEDIATESTSUPPORT_H
#define VELMORIA_TESTS_MEDIA_MEDIATESTSUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackupBuilder.h"
#include "FileId.h"
#include "categories/MediaFiles.h"
#include "iTunesBackup_Interface.h"
#include "session/RecordingSink.h"
#include "support/TempDir.h"

constexpr int kPhotoMask = 1 << Photo;
constexpr int kVideoMask = 1 << Video;
constexpr int kVoiceMemoMask = 1 << VoiceMemo;

// One backup written by the builder into <tree>/backups/<unique id>,
// listed by the enumerator and analysed into <tree>/out.
class MediaBackup {
 public:
  MediaBackup() : folderRoot(tree / "backups"), out(tree / "out") {}
  // The enumerator outlives the test: it must not call this sink later.
  ~MediaBackup() { GetEnumiTunesBackup()->SetiTunesBackupCallbackSink(nullptr); }

  // Writes spec; the backup folder is then `folder`.
  ::testing::AssertionResult Write(const mkbackup::BackupSpec& spec) {
    folder = folderRoot + "/" + spec.device.uniqueId;
    std::string error;
    if (!mkbackup::WriteBackup(spec, folder, &error)) return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
  }

  // Lists the backup and runs one analysis with mask; waits for its end.
  // An encrypted backup is unlocked with password first.
  ::testing::AssertionResult Analyze(int mask, const char* password = nullptr) {
    EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
    enumerator->SetiTunesBackupCallbackSink(&sink);
    if (!handle) {
      int count = enumerator->SetiTunesFolderPath(folderRoot.c_str());
      for (int i = 0; i < count; ++i) {
        iTunesBackup* item = enumerator->GetiTunesBackupItem(i);
        if (item && item->folderPath == folder) handle = item;
      }
      if (!handle) return ::testing::AssertionFailure() << "backup not listed: " << folder;
    }
    if (password) {
      std::string secret = password;
      int unlocked = handle->TryDecryptKey(&secret[0], nullptr);
      if (unlocked != 0) return ::testing::AssertionFailure() << "not unlocked: " << unlocked;
    }
    sink.Reset();
    if (handle->StartAnalyze(mask, out.c_str()) != 0) return ::testing::AssertionFailure() << "not started";
    if (!sink.WaitForEnds(1, 120)) return ::testing::AssertionFailure() << "analysis did not end";
    return ::testing::AssertionSuccess();
  }

  // The output folder of the analysis: <out>/<unique id>.
  std::string OutFolder() const { return out + "/" + (handle ? handle->uniqueId : std::string()); }

  template <class R>
  std::vector<R*> Records(RECORD_TYPE type) {
    std::vector<R*> records;
    int count = handle ? handle->GetRecordCount(type) : 0;
    for (int i = 0; i < count; ++i) records.push_back(static_cast<R*>(handle->GetRecordNode(type, i)));
    return records;
  }

  TempDir tree;
  std::string folderRoot, out, folder;
  RecordingSink sink;
  iTunesBackup* handle = nullptr;
};

// The backup's stored path of an entry: <folder>/<xx>/<file id>.
inline std::string StoredPath(const std::string& folder, const mkbackup::FileEntry& entry) {
  return folder + "/" + mkbackup::StoredFilePath(mkbackup::Layout::kManifestDb, mkbackup::FileId(entry.domain, entry.relativePath));
}

#endif  // VELMORIA_TESTS_MEDIA_MEDIATESTSUPPORT_H
