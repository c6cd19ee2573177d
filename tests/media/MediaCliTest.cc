// velmoria analyze prints media records as JSON lines naming the preview of
// each video (a picture of the backup or a made thumbnail) and the file of
// each picture.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "MediaTestSupport.h"

namespace {

// Returns what the command printed and puts its exit code in status. A command that did not exit
// normally, for example one killed by a signal, gives -1. If the pipe cannot be opened, status is
// left as the caller set it, which is why the test starts with -1.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
  int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// Gives the exact text of one JSON member, such as "type":"Photo", without spaces. The value is
// not escaped, so it suits only values that JSON writes unchanged.
std::string Field(const std::string& name, const std::string& value) {
  return "\"" + name + "\":\"" + value + "\"";
}

}  // namespace

TEST(MediaCli, JsonNamesThePreviewsAndThumbnails) {
  TempDir tree, scratch;
  std::string mov, error;
  ASSERT_TRUE(mkbackup::MakeMovie(mkbackup::MovieKind::kMov, scratch.path(), 102400, &mov, &error)) << error;
  mkbackup::BackupSpec spec;
  spec.device.uniqueId = "8888888888888888888888888888888888888888";
  const int64_t birth = 1425737109;
  auto video = mkbackup::CameraRollFile("IMG_0010.MOV", mov, birth);
  // The picture shares the movie's base name IMG_0010 and was taken five seconds later, which
  // makes it the expected preview of the movie.
  auto picture = mkbackup::CameraRollFile("IMG_0010.JPG", mkbackup::MakePicture(mkbackup::PictureKind::kJpeg, 12000), birth + 5);
  spec.files = {video, picture};
  const std::string goneId = mkbackup::FileId("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0011.MOV");
  // The same movie content lies in the folder without an index entry, so it can be found only by
  // its signature and has no picture beside it.
  spec.extraFiles = {mkbackup::UnindexedFile("3d/" + goneId, mov)};
  std::string folder = tree / "backup", out = tree / "out";
  ASSERT_TRUE(mkbackup::WriteBackup(spec, folder, &error)) << error;

  int status = -1;
  // HOME points into the temporary tree to keep the user's own folders out of the run. Error
  // output is discarded, so the text holds just the JSON lines sent to standard output.
  std::string lines = RunCommand("HOME='" + tree.path() + "' '" VELMORIA_CLI "' analyze '" + folder +
                                     "' --types photo,video --out '" + out + "' --jsonl - 2>/dev/null",
                                 &status);
  ASSERT_EQ(status, 0) << lines;
  std::string outFolder = out + "/" + spec.device.uniqueId;
  std::string pictureLine, videoLine, foundLine;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.find(Field("type", "Photo")) != std::string::npos) pictureLine = line;
    // Both movies are of type Video. The deleted flag tells the one found by signature from the
    // indexed one.
    if (line.find(Field("type", "Video")) != std::string::npos) {
      (line.find("\"deleted\":true") != std::string::npos ? foundLine : videoLine) = line;
    }
  }
  EXPECT_NE(pictureLine.find(Field("localPath", StoredPath(folder, picture))), std::string::npos) << pictureLine;
  // The indexed movie is shown by the stored picture itself, so no thumbnail path in the output
  // folder is expected for it.
  EXPECT_NE(videoLine.find(Field("thumbnailPath", StoredPath(folder, picture))), std::string::npos) << videoLine;
  // A found movie has no name of its own, so the id serves for both the thumbnail and the reported
  // path.
  EXPECT_NE(foundLine.find(Field("thumbnailPath", outFolder + "/" + goneId + ".BMP")), std::string::npos) << foundLine;
  EXPECT_NE(foundLine.find(Field("relativePath", goneId + ".MOV")), std::string::npos) << foundLine;
  EXPECT_TRUE(FileExists(outFolder + "/" + goneId + ".BMP"));
}
