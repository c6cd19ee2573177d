// The walk of media discovery: iTunesBackupImpl::UseMediaMagic2FindFile and
// OnGotFindData.  The signature table it matches is platform/FileMagic.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "analyzers/PhotoAnalyzer.h"
#include "analyzers/VideoAnalyzer.h"
#include "platform/FileMagic.h"
#include "runtime/SourceFile.h"
#include "session/iTunesBackupImpl.h"

namespace {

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
