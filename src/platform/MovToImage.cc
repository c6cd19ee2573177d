#include "platform/MovToImage.h"

#include <libffmpegthumbnailer/videothumbnailerc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/SharedLibrary.h"
#include "runtime/SourceFile.h"
#include "runtime/StdAfx.h"

namespace {
// Seek into the video for a frame that shows something: a tenth of the way.
constexpr int kSeekPercentage = 10;

// The thumbnailer's functions, from the library opened on first use.
struct Thumbnailer {
  decltype(video_thumbnailer_create)* create = nullptr;
  decltype(video_thumbnailer_destroy)* destroy = nullptr;
  decltype(video_thumbnailer_set_size)* setSize = nullptr;
  decltype(video_thumbnailer_generate_thumbnail_to_file)* toFile = nullptr;
  bool loaded = false;
};

const Thumbnailer& LoadThumbnailer() {
  static const Thumbnailer api = [] {
    Thumbnailer found;
    void* library = platform::OpenSharedLibrary(VELMORIA_FFMPEGTHUMBNAILER_SONAME);
    found.loaded = platform::FindFunction(library, "video_thumbnailer_create", found.create) &&
                   platform::FindFunction(library, "video_thumbnailer_destroy", found.destroy) &&
                   platform::FindFunction(library, "video_thumbnailer_set_size", found.setSize) &&
                   platform::FindFunction(library, "video_thumbnailer_generate_thumbnail_to_file", found.toFile);
    return found;
  }();
  return api;
}
}  // namespace

bool MOVToImage(const char* moviePath, const char* picturePath) {
  if (!moviePath || !picturePath) return false;
  // The decoder opens by name, blocking: it is given the open file instead
  // ("/proc/self/fd/N" reopens that very file, even if the name now leads to
  // a FIFO or nowhere).
  struct stat st;
  const int fd = OpenRegularFile(moviePath, &st, nullptr);
  if (fd < 0) return false;
  struct ScopedFd {
    int fd;
    ~ScopedFd() { close(fd); }
  } opened{fd};
  if (st.st_size <= 0) return false;
  const std::string openedPath = "/proc/self/fd/" + std::to_string(fd);
  struct stat same;
  if (stat(openedPath.c_str(), &same) != 0 || same.st_ino != st.st_ino || same.st_dev != st.st_dev) return false;
  const Thumbnailer& api = LoadThumbnailer();
  if (!api.loaded) return false;
  video_thumbnailer* thumbnailer = api.create();
  if (!thumbnailer) return false;
  thumbnailer->seek_percentage = kSeekPercentage;
  thumbnailer->thumbnail_image_type = Png;
  thumbnailer->maintain_aspect_ratio = 1;
  api.setSize(thumbnailer, kThumbnailMaxSide, kThumbnailMaxSide);

  std::string partial = std::string(picturePath) + ".part";
  bool made = api.toFile(thumbnailer, openedPath.c_str(), partial.c_str()) == 0 &&
              GetFileSizeWithPath(partial.c_str()) > 0 && rename(partial.c_str(), picturePath) == 0;
  api.destroy(thumbnailer);
  if (!made) unlink(partial.c_str());
  return made;
}

std::string CreateVideoThumbnail(const char* videoPath, const char* outFolder) {
  if (!videoPath || !outFolder) return std::string();
  std::string name, extension;
  SplitPath(videoPath, name, extension);
  if (name.empty()) {
    // A bare file name without a folder.
    name = videoPath;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
  }
  // The picture lands inside outFolder whatever the video is called.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::string();
  std::string picture = std::string(outFolder) + "/" + name + ".BMP";
  return MOVToImage(videoPath, picture.c_str()) ? picture : std::string();
}
