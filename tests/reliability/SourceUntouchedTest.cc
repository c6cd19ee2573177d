// A full analysis of every type, the encrypted sample unlocked and decrypted
// included, must leave the source backup exactly as it
// was (names, sizes, bytes, modification times, modes) and write nothing
// outside the output folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "BackupBuilder.h"
#include "SampleRoot.h"
#include "categories/MediaFiles.h"
#include "iTunesBackup_Interface.h"
#include "session/RecordingSink.h"
#include "support/TempDir.h"

namespace {

struct FileState {
  mode_t mode;
  off_t size;
  int64_t mtimeNs;
  std::string bytes;
  bool operator==(const FileState& o) const {
    return std::tie(mode, size, mtimeNs, bytes) == std::tie(o.mode, o.size, o.mtimeNs, o.bytes);
  }
};

// Every entry below root (files, folders, links) with its state.
std::map<std::string, FileState> Snapshot(const std::string& root) {
  std::map<std::string, FileState> states;
  for (const std::string& relative : ListFiles(root)) {
    std::string path = root + "/" + relative;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    FileState state{st.st_mode, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, ""};
    if (S_ISREG(st.st_mode)) state.bytes = ReadFile(path);
    states[relative] = state;
  }
  // Folders too: a new file in a folder of the backup changes its listing.
  return states;
}

std::vector<std::string> TopLevel(const std::string& root) {
  std::vector<std::string> names;
  for (const std::string& relative : ListFiles(root)) {
    std::string top = relative.substr(0, relative.find('/'));
    if (names.empty() || names.back() != top) names.push_back(top);
  }
  return names;
}

}  // namespace

TEST(SourceBackup, FullAnalysisOfEveryTypeLeavesItUntouched) {
  TempDir tree;
  std::string backups = tree / "backups", out = tree / "out";
  std::string error;
  ASSERT_TRUE(mkbackup::WriteSampleRoot(backups, &error)) << error;
  // One more phone with a camera-roll movie, so that thumbnails are made.
  mkbackup::BackupSpec movies;
  movies.device.uniqueId = "5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f";
  std::string clip;
  {
    TempDir scratch;  // ffmpeg's, outside the watched tree
    ASSERT_TRUE(mkbackup::MakeMovie(mkbackup::MovieKind::kMov, scratch.path(), 110000, &clip, &error)) << error;
  }
  movies.files.push_back(mkbackup::CameraRollFile("IMG_0007.MOV", clip, 1612000000));
  ASSERT_TRUE(mkbackup::WriteBackup(movies, backups + "/" + movies.device.uniqueId, &error)) << error;
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // The diagnostic log goes to the working directory: make that the output
  // folder, as the CLI does.
  char previous[4096];
  ASSERT_TRUE(getcwd(previous, sizeof previous));
  ASSERT_EQ(chdir(out.c_str()), 0);

  std::map<std::string, FileState> before = Snapshot(backups);
  ASSERT_FALSE(before.empty());

  RecordingSink sink;
  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  enumerator->SetiTunesBackupCallbackSink(&sink);
  int count = enumerator->SetiTunesFolderPath(backups.c_str());
  ASSERT_GT(count, 0);
  int analysed = 0, encryptedAnalysed = 0, thumbnails = 0;
  for (int i = 0; i < count; ++i) {
    iTunesBackup* backup = enumerator->GetiTunesBackupItem(i);
    if (backup->encrypted) {
      // The encrypted sample is unlocked and decrypted into the output folder.
      std::string password = mkbackup::kSampleBackupPassword;
      ASSERT_EQ(backup->TryDecryptKey(&password[0], nullptr), 0) << backup->folderPath;
      ++encryptedAnalysed;
    }
    sink.Reset();
    ASSERT_EQ(backup->StartAnalyze(0x7FF, out.c_str()), 0) << backup->folderPath;
    ASSERT_TRUE(sink.WaitForEnds(1, 120)) << "analysis of " << backup->folderPath << " did not end";
    ++analysed;
    for (int v = 0; v < backup->GetRecordCount(Video); ++v) {
      auto* video = static_cast<VideoRecord*>(backup->GetRecordNode(Video, v));
      if (!video->thumbnailPath.empty()) {
        EXPECT_EQ(video->thumbnailPath.compare(0, out.size() + 1, out + "/"), 0) << video->thumbnailPath;
        ++thumbnails;
      }
    }
  }
  enumerator->OnQuitProcess();
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_GT(analysed, 1);
  EXPECT_EQ(encryptedAnalysed, 1);
  EXPECT_GT(thumbnails, 0);

  std::map<std::string, FileState> after = Snapshot(backups);
  EXPECT_EQ(after.size(), before.size()) << "files appeared in or vanished from the source backups";
  for (const auto& [path, state] : before) {
    auto found = after.find(path);
    ASSERT_NE(found, after.end()) << path << " vanished";
    EXPECT_TRUE(found->second == state) << path << " changed";
  }
  for (const auto& [path, state] : after) {
    EXPECT_TRUE(before.count(path)) << path << " appeared in the source backups";
  }
  EXPECT_EQ(TopLevel(tree.path()), (std::vector<std::string>{"backups", "out"}))
      << "something was written outside the output folder";
}
