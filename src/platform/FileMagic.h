// Media discovery by file signature.  Besides the files its manifest lists, a
// backup folder can hold files that no manifest entry names any more.  The
// analysis walks the backup folder and its two-character subfolders, reads
// the first 512 bytes of every unindexed regular file of at least 20 KiB and
// hands pictures to the photo analyzer and movies to the video analyzer.
//
// The walk itself is iTunesBackupImpl::UseMediaMagic2FindFile and
// OnGotFindData (session/MediaDiscovery.cc); this header holds the signature table and
// the extension classifier the media analyzers use.
#ifndef VELMORIA_PLATFORM_FILEMAGIC_H
#define VELMORIA_PLATFORM_FILEMAGIC_H

#include <cstddef>
#include <cstdint>

// One signature, compared with a file's bytes from offset on.
struct FILE_MAGIC {
  int32_t length;              // number of signature bytes
  const unsigned char* bytes;  // the signature bytes
  int32_t offset;              // where they stand in the file: 0, or 4 for an ISO box type and brand
};

// Number of entries of the signature table.
constexpr int kMagicCount = 15;
// Positions in the signature table, in matching order.
enum MagicIndex : int {
  kMagicJpeg = 0,
  kMagicMp4 = 1,       // a 28-byte first box "ftyp" with a brand beginning "mp"
  kMagicMov = 2,       // a 20-byte first box "ftyp" with brand "qt"
  kMagicPng = 3,
  kMagicGif = 4,
  kMagicTiffBig = 5,   // "MM": big-endian TIFF only
  kMagicM4a = 6,       // a 28-byte first box "ftyp" with a brand beginning "M4": ignored
  // HEIF pictures: a first box "ftyp" of any size whose major brand is one
  // of these (ISO/IEC 23008-12 still images, sequences and their HEVC forms).
  kMagicHeic = 7,      // "heic"
  kMagicHeix = 8,      // "heix"
  kMagicHevc = 9,      // "hevc"
  kMagicHeim = 10,     // "heim"
  kMagicHeis = 11,     // "heis"
  kMagicHevm = 12,     // "hevm"
  kMagicMif1 = 13,     // "mif1"
  kMagicMsf1 = 14,     // "msf1"
};

// Files smaller than this are not examined.
constexpr int64_t kMinMagicFileSize = 20480;
// Bytes read from the head of each examined file.
constexpr size_t kMagicReadSize = 512;

// Points table at the signature table; returns kMagicCount.
int GetMagicArray(FILE_MAGIC*& table);

// The first entry of the table whose signature the bytes begin with, or -1.
int MatchFileMagic(const unsigned char* bytes, size_t length);

// The label of a table entry ("JPG", "MP4", "MOV", "PNG", "GIF", "TIFF",
// "HEIC", "HEIF"), or null for the ignored audio entry and for indexes
// outside the table.
const char* MagicLabel(int index);

// What a table entry hands its file to.
enum class MagicTarget { kPhoto, kVideo, kNobody };
MagicTarget MagicTargetOf(int index);
// True for the HEIF entries: pictures a browser cannot show as they are.
bool IsHeifMagic(int index);

// Results of CheckFileExt.
constexpr int kFileExtOther = 0;
constexpr int kFileExtImage = 1;
constexpr int kFileExtVideo = 2;
constexpr int kFileExtAudio = 3;
constexpr int kFileExtContact = 4;

// Sorts a file name by the part from its last "." on (the whole name when it
// has none), tested case-sensitively as substrings: pictures, then movies,
// then audio, then contact cards.
int CheckFileExt(const char* name);

#endif  // VELMORIA_PLATFORM_FILEMAGIC_H
