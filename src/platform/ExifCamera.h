// The camera a picture was taken with, from its Exif data (IFD0 tags 0x010F
// Make and 0x0110 Model), read with libexif.
#ifndef VELMORIA_PLATFORM_EXIFCAMERA_H
#define VELMORIA_PLATFORM_EXIFCAMERA_H

#include <cstddef>
#include <cstdint>
#include <string>

// A JPEG's Exif segment lies in its first segments: only this much of a file
// is read.
constexpr size_t kExifReadSize = 128 * 1024;
// Longer Make or Model texts are cut to this many bytes.
constexpr size_t kExifMaxText = 256;

// Make and model from bytes that begin with a JPEG's SOI marker or with an
// "Exif\0\0" block.  False when neither tag holds a text; outputs are set
// to "" then.  libexif reads only [data, data + size).
bool ReadExifCamera(const uint8_t* data, size_t size, std::string* make, std::string* model);

// The same for the JPEG file at path (its first kExifReadSize bytes).  The
// file is only read.
bool ReadExifCameraOfFile(const char* path, std::string* make, std::string* model);

#endif  // VELMORIA_PLATFORM_EXIFCAMERA_H
