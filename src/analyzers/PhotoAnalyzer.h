// The analyzer of the Photo category.  It reports every picture file of the
// backup's file index (and the pictures of an attached backup that the main
// one lacks) as a PhotoRecord, and the unindexed pictures that media
// discovery finds by their first bytes.  It reads no database.  Its table of
// pictures by base file name lets the video analyzer find a video's preview
// picture.
#ifndef VELMORIA_ANALYZERS_PHOTOANALYZER_H
#define VELMORIA_ANALYZERS_PHOTOANALYZER_H

#include <map>
#include <string>

#include "analyzers/IRecordAnalyzer.h"

// Index entries smaller than this are not reported as pictures.
constexpr int64_t kMinPhotoFileSize = 10240;

class PhotoAnalyzer : public IRecordAnalyzer {
 public:
  using FilesByName = std::map<std::string, iTunesBackupFile*>;
  using FileIndex = std::map<std::string, iTunesBackupFile>;

  PhotoAnalyzer(iTunesBackupImpl* impl, iTunesBackup* backup);

  // Frees the records (except those of the media discovery that just ran on
  // this thread, see BeginMagicFiles) and empties the table by name.
  int PreAnalyze() override;
  // The pictures of the backup's index, then those of the attached backup's
  // index that the main one lacks by name.  Returns the size of the table.
  int StartAnalyze() override;

  // Reports the pictures of index in file id order; pictures of an attached
  // backup only when no picture of that base name was seen.  A non-zero
  // host answer ends the pass.  Returns the host's last answer.
  int GatherPhotoFile(FileIndex& index, bool isAttached);
  // "Camera" for a domain that contains "CameraRollDomain", else "App".
  static void SetAlbumInfo(const std::string& domain, std::string& album);
  // An unindexed file of the backup folder that begins with a picture
  // signature: one record for folder/name, shown as name.extension, from
  // deleted data, album "Camera".  Returns the host's answer.
  int OnGotMagicFile(char* folder, char* name, long long size, char* extension);
  // Called by the media discovery before its walk: frees what an earlier
  // analysis left and keeps the records found from now on through the next
  // PreAnalyze, the one that starts this analyzer's pass in the same
  // analysis (the host already holds them).
  void BeginMagicFiles();
  // The next PreAnalyze frees every record again (ClearMemory).
  void ForgetMagicFiles() { m_bKeepMagicFiles = false; }

  // Base file name -> the index entry reported under it (not owned).
  const FilesByName& PhotosByName() const { return m_photosByName; }

  // The name after the last "/" (the whole text without one), without its
  // extension (the text from its last ".").
  static std::string BaseFileName(const std::string& path);

 private:
  FilesByName m_photosByName;
  bool m_bKeepMagicFiles = false;
};

// Factory for the session's table.
IRecordAnalyzer* MakePhotoAnalyzer(iTunesBackupImpl* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                   IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_PHOTOANALYZER_H
