// The analyzer of the Video category.  Like the photo analyzer it reports the
// video files of the backup's file index (and those of an attached backup
// that the main one lacks) and the unindexed movies that media discovery
// finds by their first bytes.  Each VideoRecord carries a preview picture:
// the picture reported under the same base file name with a birth time less
// than 4096 seconds from the video's (its PNG preview when it is a HEIC),
// otherwise a thumbnail made from the video into the backup's output folder.
// The motion part of a Live Photo names its still picture.
#ifndef VELMORIA_ANALYZERS_VIDEOANALYZER_H
#define VELMORIA_ANALYZERS_VIDEOANALYZER_H

#include <map>
#include <string>

#include "analyzers/IRecordAnalyzer.h"

class PhotoAnalyzer;

// Index entries smaller than this are not reported as videos.
constexpr int64_t kMinVideoFileSize = 102400;
// A picture is a video's preview when their birth times differ by less.
constexpr int64_t kPreviewTimeWindow = 4096;

class VideoAnalyzer : public IRecordAnalyzer {
 public:
  using FilesByName = std::map<std::string, iTunesBackupFile*>;
  using FileIndex = std::map<std::string, iTunesBackupFile>;

  // photos: the photo analyzer of the same analysis, or null (not owned).
  VideoAnalyzer(AnalysisSession* impl, iTunesBackup* backup, PhotoAnalyzer* photos);

  int PreAnalyze() override;
  int StartAnalyze() override;

  // As PhotoAnalyzer::GatherPhotoFile, for videos of at least
  // kMinVideoFileSize bytes, each with its preview.
  int GatherVideoFile(FileIndex& index, bool isAttached);
  // Sets record's thumbnailPath: a matching picture's local path when
  // birthTime is not 0, else (or without a match) a made thumbnail; empty
  // when none could be made.
  void GatherPreview(VideoRecord* record, int64_t birthTime);
  // An unindexed file that begins with a movie signature (extension "MOV" or
  // "MP4"): one record from deleted data with a made thumbnail.  Returns the
  // host's answer.
  int OnGotMagicFile(char* folder, char* name, long long size, char* extension);
  // As PhotoAnalyzer::BeginMagicFiles and ForgetMagicFiles.
  void BeginMagicFiles();
  void ForgetMagicFiles() { m_bKeepMagicFiles = false; }

  // The preview picture of a video, made into outFolder as
  // "<outFolder>/<base name>.BMP" (PNG bytes); "" when none could be made.
  // The video file is only read.
  static std::string CreateThumb(const char* videoPath, const char* outFolder);

  const FilesByName& VideosByName() const { return m_videosByName; }

 private:
  FilesByName m_videosByName;
  PhotoAnalyzer* m_pPhotoAnalyzer = nullptr;
  bool m_bKeepMagicFiles = false;
};

// Factory for the session's table; takes the photo analyzer.
IRecordAnalyzer* MakeVideoAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                   IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_VIDEOANALYZER_H
