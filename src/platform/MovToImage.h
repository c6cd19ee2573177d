// Preview pictures of videos.
#ifndef VELMORIA_PLATFORM_MOVTOIMAGE_H
#define VELMORIA_PLATFORM_MOVTOIMAGE_H

#include <string>

// Largest width and height of a preview picture.
constexpr int kThumbnailMaxSide = 110;

// Writes a PNG picture of a frame of the video at moviePath, at most
// kThumbnailMaxSide on each side, to picturePath.  The picture appears under
// its name only once it is complete.  The video file is only read.  False
// when no picture could be made.
bool MOVToImage(const char* moviePath, const char* picturePath);

// The preview picture of a video, made into outFolder as "<outFolder>/<base
// name of the video>.BMP" (the name the host expects; the bytes are PNG).
// Returns its path, or "" when none could be made.
std::string CreateVideoThumbnail(const char* videoPath, const char* outFolder);

#endif  // VELMORIA_PLATFORM_MOVTOIMAGE_H
