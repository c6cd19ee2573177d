#include "platform/FileMagic.h"

#include <cstring>

#include "runtime/ByteReader.h"

namespace {

const unsigned char kJpeg[] = {0xFF, 0xD8, 0xFF};
const unsigned char kMp4[] = {0x00, 0x00, 0x00, 0x1C, 'f', 't', 'y', 'p', 'm', 'p'};
const unsigned char kMov[] = {0x00, 0x00, 0x00, 0x14, 'f', 't', 'y', 'p', 'q', 't'};
const unsigned char kPng[] = {0x89, 'P', 'N', 'G'};
const unsigned char kGif[] = {'G', 'I', 'F'};
const unsigned char kTiffBig[] = {'M', 'M'};
const unsigned char kM4a[] = {0x00, 0x00, 0x00, 0x1C, 'f', 't', 'y', 'p', 'M', '4'};
// Box type and major brand, read from offset 4 (after the box size).
const unsigned char kHeic[] = {'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'};
const unsigned char kHeix[] = {'f', 't', 'y', 'p', 'h', 'e', 'i', 'x'};
const unsigned char kHevc[] = {'f', 't', 'y', 'p', 'h', 'e', 'v', 'c'};
const unsigned char kHeim[] = {'f', 't', 'y', 'p', 'h', 'e', 'i', 'm'};
const unsigned char kHeis[] = {'f', 't', 'y', 'p', 'h', 'e', 'i', 's'};
const unsigned char kHevm[] = {'f', 't', 'y', 'p', 'h', 'e', 'v', 'm'};
const unsigned char kMif1[] = {'f', 't', 'y', 'p', 'm', 'i', 'f', '1'};
const unsigned char kMsf1[] = {'f', 't', 'y', 'p', 'm', 's', 'f', '1'};
constexpr int32_t kBrandOffset = 4;

FILE_MAGIC g_magicArray[kMagicCount] = {
    {int32_t(sizeof kJpeg), kJpeg, 0},
    {int32_t(sizeof kMp4), kMp4, 0},
    {int32_t(sizeof kMov), kMov, 0},
    {int32_t(sizeof kPng), kPng, 0},
    {int32_t(sizeof kGif), kGif, 0},
    {int32_t(sizeof kTiffBig), kTiffBig, 0},
    {int32_t(sizeof kM4a), kM4a, 0},
    {int32_t(sizeof kHeic), kHeic, kBrandOffset},
    {int32_t(sizeof kHeix), kHeix, kBrandOffset},
    {int32_t(sizeof kHevc), kHevc, kBrandOffset},
    {int32_t(sizeof kHeim), kHeim, kBrandOffset},
    {int32_t(sizeof kHeis), kHeis, kBrandOffset},
    {int32_t(sizeof kHevm), kHevm, kBrandOffset},
    {int32_t(sizeof kMif1), kMif1, kBrandOffset},
    {int32_t(sizeof kMsf1), kMsf1, kBrandOffset},
};

// HEVC brands are HEIC pictures; "mif1" and "msf1" name the image and
// sequence structure without the codec (HEIC, AVIF and others).
const char* const kMagicLabels[kMagicCount] = {"JPG",  "MP4",  "MOV",  "PNG",  "GIF",  "TIFF", nullptr, "HEIC",
                                               "HEIC", "HEIC", "HEIC", "HEIC", "HEIC", "HEIF", "HEIF"};

}  // namespace

int GetMagicArray(FILE_MAGIC*& table) {
  table = g_magicArray;
  return kMagicCount;
}

int MatchFileMagic(const unsigned char* bytes, size_t length) {
  ByteReader head(bytes, length);
  for (int i = 0; i < kMagicCount; ++i) {
    auto prefix = head.Sub(size_t(g_magicArray[i].offset), size_t(g_magicArray[i].length));
    if (prefix && memcmp(prefix->data(), g_magicArray[i].bytes, prefix->size()) == 0) return i;
  }
  return -1;
}

const char* MagicLabel(int index) { return index >= 0 && index < kMagicCount ? kMagicLabels[index] : nullptr; }

MagicTarget MagicTargetOf(int index) {
  switch (index) {
    case kMagicJpeg:
    case kMagicPng:
    case kMagicGif:
    case kMagicTiffBig:
      return MagicTarget::kPhoto;
    case kMagicMp4:
    case kMagicMov:
      return MagicTarget::kVideo;
    default:
      return IsHeifMagic(index) ? MagicTarget::kPhoto : MagicTarget::kNobody;
  }
}

bool IsHeifMagic(int index) { return index >= kMagicHeic && index <= kMagicMsf1; }

int CheckFileExt(const char* name) {
  if (!name) return kFileExtOther;
  const char* dot = strrchr(name, '.');
  const char* tail = dot ? dot : name;
  static const char* const kImages[] = {".JPG", ".tiff", ".png",  ".jpeg", ".PNG",  ".jpg",  ".pic",  ".GIF",
                                        ".THUMB", ".thumb", ".THM", ".HEIC", ".heic", ".HEIF", ".heif"};
  static const char* const kVideos[] = {".MOV", ".mp4", ".mov", ".m4v"};
  static const char* const kAudio[] = {".m4a", ".aac", ".opus"};
  for (const char* ext : kImages) {
    if (strstr(tail, ext)) return kFileExtImage;
  }
  for (const char* ext : kVideos) {
    if (strstr(tail, ext)) return kFileExtVideo;
  }
  for (const char* ext : kAudio) {
    if (strstr(tail, ext)) return kFileExtAudio;
  }
  if (strstr(tail, ".vcf")) return kFileExtContact;
  return kFileExtOther;
}
