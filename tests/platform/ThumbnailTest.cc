/*
 * Checks video thumbnails end to end: ffmpeg generates small test clips, the library turns each
 * into a picture, and libpng decodes the result to prove its format and size. A second test feeds
 * inputs that hold no video and expects an empty path and an empty output folder. Both keep
 * sources and output in separate temporary folders, so a stray file in either shows up.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <string>

#include "platform/MovToImage.h"
#include "support/TempDir.h"

namespace {

// Makes a one-second test video with the system's ffmpeg.
bool MakeVideo(const std::string& path, const char* size, const char* format) {
  // The path sits in single quotes for the shell, so it must not contain one itself. Input from
  // /dev/null keeps ffmpeg from reading the test's own stdin.
  std::string command = std::string("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=") + size +
                        ":rate=10 -t 1 -c:v mpeg4 -f " + format + " '" + path + "' </dev/null";
  return system(command.c_str()) == 0;
}

struct Picture {
  bool decoded = false;
  unsigned width = 0, height = 0;
};

// Sets decoded only after all pixels are read, so a valid header over truncated data still counts
// as a failure.
Picture DecodePng(const std::string& path) {
  Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  image.format = PNG_FORMAT_RGB;
  // The buffer size depends on image.format, so the format must be set first.
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return picture;
  picture.decoded = true;
  picture.width = image.width;
  picture.height = image.height;
  return picture;
}

}  // namespace

TEST(VideoThumbnail, PngOfAtMost110By110NamedAfterTheVideo) {
  TempDir videos, out;
  struct Case {
    const char* file;
    const char* size;
    const char* format;
    const char* picture;
  };
  const Case kCases[] = {
      {"IMG_0001.MOV", "320x240", "mov", "IMG_0001.BMP"},
      {"clip.mp4", "240x320", "mp4", "clip.BMP"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string video = videos / c.file;
    ASSERT_TRUE(MakeVideo(video, c.size, c.format)) << "ffmpeg is needed to make the test video";
    std::string before = ReadFile(video);
    std::string picture = CreateVideoThumbnail(video.c_str(), out.path().c_str());
    EXPECT_EQ(picture, out / c.picture);
    Picture decoded = DecodePng(picture);
    ASSERT_TRUE(decoded.decoded) << "the .BMP file must hold PNG data";
    EXPECT_LE(decoded.width, 110u);
    EXPECT_LE(decoded.height, 110u);
    // The longer side must be exactly 110: 320x240 gives width 110 and a height near 82.
    EXPECT_EQ(std::max(decoded.width, decoded.height), 110u);
    EXPECT_EQ(ReadFile(video), before) << "the video is only read";
  }
  EXPECT_EQ(ListFiles(videos.path()), (std::vector<std::string>{"IMG_0001.MOV", "clip.mp4"}));
}

TEST(VideoThumbnail, NoPictureForWhatIsNoVideo) {
  TempDir videos, out;
  ASSERT_TRUE(WriteFile(videos / "notes.mov", std::string(4096, 'x')));
  ASSERT_TRUE(WriteFile(videos / "empty.mp4", ""));
  EXPECT_EQ(CreateVideoThumbnail((videos / "notes.mov").c_str(), out.path().c_str()), "");
  EXPECT_EQ(CreateVideoThumbnail((videos / "empty.mp4").c_str(), out.path().c_str()), "");
  EXPECT_EQ(CreateVideoThumbnail((videos / "missing.mp4").c_str(), out.path().c_str()), "");
  EXPECT_TRUE(ListFiles(out.path()).empty()) << "nothing is left behind";
  EXPECT_EQ(ReadFile(videos / "notes.mov"), std::string(4096, 'x'));
}
