#include "session/MediaDiscovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "analyzers/PhotoAnalyzer.h"
#include "analyzers/VideoAnalyzer.h"
#include "runtime/ByteReader.h"
#include "runtime/SourceFile.h"
#include "session/iTunesBackupImpl.h"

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

// Only subfolders with two-character names whose first character lies in
// this range are entered: the layout of Manifest.db backups ("00" to "ff").
constexpr unsigned char kSubfolderFirstLow = '0';
constexpr unsigned char kSubfolderFirstHigh = 'f';
// Paths are formed in buffers of this size; deeper folders are not entered.
constexpr size_t kMaxPathLength = 4095;

// Reads up to kMagicReadSize bytes of the regular file name in dirFd (or of
// the path name when dirFd is AT_FDCWD).  The file is opened read-only,
// never through a symbolic link and without blocking (a FIFO that replaced
// the file cannot stall the walk).  Returns the number of bytes read, or -1.
ssize_t ReadFileHead(int dirFd, const char* name, unsigned char* out) {
  struct stat st;
  int fd = OpenRegularFileAt(dirFd, name, &st, nullptr);
  if (fd < 0) return -1;
  ssize_t total = 0;
  while (size_t(total) < kMagicReadSize) {
    ssize_t got = read(fd, out + total, kMagicReadSize - size_t(total));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += got;
  }
  close(fd);
  return total;
}

bool IsWalkedSubfolderName(const char* name) {
  return name[0] != '\0' && name[1] != '\0' && name[2] == '\0' && (unsigned char)name[0] >= kSubfolderFirstLow &&
         (unsigned char)name[0] <= kSubfolderFirstHigh;
}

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

// ---------------------------------------------------------------------------
// The walk (analysis thread)
// ---------------------------------------------------------------------------

struct iTunesBackupImpl::MagicReceivers {
  PhotoAnalyzer* photos = nullptr;
  VideoAnalyzer* videos = nullptr;  // null unless videos are asked for
  bool stop = false;                // the host answered non-zero, or the photos were stopped
};

iTunesBackupImpl::MagicReceivers iTunesBackupImpl::FindMagicReceivers() {
  MagicReceivers receivers;
  receivers.photos = dynamic_cast<PhotoAnalyzer*>(GetAnalyzer(Photo));
  if (m_typeMask & (int64_t(1) << Video)) receivers.videos = dynamic_cast<VideoAnalyzer*>(GetAnalyzer(Video));
  return receivers;
}

int iTunesBackupImpl::UseMediaMagic2FindFile(char* folder) {
  if (!folder) return kMagicFolderUnreadable;
  // The backup folder itself may be reached through a link (the host named
  // it); nothing below it is.
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kMagicFolderUnreadable;
  MagicReceivers receivers = FindMagicReceivers();
  return WalkMagicFolder(fd, folder, receivers);
}

int iTunesBackupImpl::WalkMagicFolder(int folderFd, const std::string& folder, MagicReceivers& receivers) {
  DIR* dir = fdopendir(folderFd);
  if (!dir) {
    close(folderFd);
    return kMagicFolderUnreadable;
  }
  const int fd = dirfd(dir);
  while (!receivers.stop) {
    if (receivers.photos && receivers.photos->IsStopped()) {
      receivers.stop = true;
      break;
    }
    struct dirent* entry = readdir(dir);
    if (!entry) break;
    const char* name = entry->d_name;
    if (name[0] == '\0' || name[1] == '\0') continue;  // shorter than 2 characters
    const bool walkable = IsWalkedSubfolderName(name);
    // Links are never followed: a link is neither a file nor a folder here.
    if (entry->d_type == DT_LNK || (entry->d_type == DT_DIR && !walkable)) continue;
    if (folder.size() + 1 + strlen(name) > kMaxPathLength) continue;
    struct stat st;
    // An entry that vanished since it was listed is skipped.
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      if (OnGotFindDataAt(fd, folder, name, st.st_size, receivers) != 0) receivers.stop = true;
    } else if (S_ISDIR(st.st_mode) && walkable) {
      int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) WalkMagicFolder(sub, folder + "/" + name, receivers);
    }
  }
  closedir(dir);
  return 0;
}

void iTunesBackupImpl::OnGotFindData(char* folder, char* name, long long size) {
  if (!folder || !name) return;
  MagicReceivers receivers = FindMagicReceivers();
  OnGotFindDataAt(AT_FDCWD, folder, name, size, receivers);
}

int iTunesBackupImpl::OnGotFindDataAt(int dirFd, const std::string& folder, const char* name, long long size,
                                      MagicReceivers& receivers) {
  if (size < kMinMagicFileSize) return 0;
  // Indexed files are handled by the analyzers through the index.
  if (m_backup.files.count(name) != 0) return 0;

  unsigned char head[kMagicReadSize];
  ssize_t got;
  if (dirFd == AT_FDCWD) {
    std::string path = folder + "/" + name;
    if (path.size() > kMaxPathLength) return 0;
    got = ReadFileHead(AT_FDCWD, path.c_str(), head);
  } else {
    got = ReadFileHead(dirFd, name, head);
  }
  if (got <= 0) return 0;
  int index = MatchFileMagic(head, size_t(got));
  if (index < 0) return 0;

  std::string folderText = folder;
  std::string nameText = name;
  std::string label = MagicLabel(index) ? MagicLabel(index) : "";
  switch (MagicTargetOf(index)) {
    case MagicTarget::kPhoto:
      if (!receivers.photos) return 0;
      return receivers.photos->OnGotMagicFile(&folderText[0], &nameText[0], size, &label[0]);
    case MagicTarget::kVideo:
      if (!receivers.videos) return 0;
      return receivers.videos->OnGotMagicFile(&folderText[0], &nameText[0], size, &label[0]);
    case MagicTarget::kNobody:
      break;
  }
  return 0;
}

void iTunesBackupImpl::RunMediaDiscovery() {
  // Only an analysis that asks for pictures walks the folder.
  if (!(m_typeMask & (int64_t(1) << Photo))) return;
  MagicReceivers receivers = FindMagicReceivers();
  if (!receivers.photos) return;
  receivers.photos->BeginMagicFiles();
  if (receivers.videos) receivers.videos->BeginMagicFiles();
  // An encrypted backup's folder now names the output folder: it holds the
  // decrypted copies (all indexed) and what analyses wrote there (preview
  // pictures, contact photos, attachments), never a file the backup left
  // outside its manifest; those stay encrypted in the source folder, where
  // no signature can match them.
  if (m_bSourceEncrypted) return;
  std::string folder = m_backup.folderPath;
  UseMediaMagic2FindFile(&folder[0]);
}
