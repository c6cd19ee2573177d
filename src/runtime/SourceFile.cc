#include "runtime/SourceFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/ByteReader.h"

namespace {

// Chunk of a reading; the one buffer a copy needs.
constexpr size_t kChunkBytes = 1 << 20;
// Copies of at least this size are taken by several threads, each reading
// chunks of the source straight into a shared mapping of the copy: most of
// a large copy's time is the kernel's work on each new page of the copy,
// and that then runs on several cores.
constexpr uint64_t kParallelCopyBytes = uint64_t(64) << 20;
constexpr size_t kParallelCopyChunk = size_t(8) << 20;
constexpr unsigned kMaxCopyThreads = 8;
// ParallelCopy could not set the copy up: it is empty again, to be written
// the plain way.
constexpr int kCopyNotMapped = 1;

// Pause before each further attempt, in milliseconds: long enough for a
// copying program to finish a small database.
constexpr int kAttemptPauseMs[kSourceFileAttempts - 1] = {5, 25, 100};

// The fields of the SQLite file header that tell a database and the length
// it must have, big-endian.  (The record recovery engine reads the whole
// header; this check of a copy needs only these.)
//
//   OFFSET  SIZE  DESCRIPTION
//      0     16   "SQLite format 3" and a NUL
//     16      2   page size: a power of two 512..32768, or 1 for 65536
//     24      4   file change counter
//     28      4   database size in pages, valid when offset 92 equals offset 24
//     92      4   version-valid-for number
namespace file_header {
constexpr size_t kMagicSize = 16;
constexpr char kMagic[kMagicSize + 1] = "SQLite format 3";
constexpr size_t kPageSize = 16;
constexpr size_t kFullSize = 100;
constexpr uint32_t kMinPageSize = 512;
constexpr uint32_t kMaxPageSize = 65536;
constexpr uint16_t kPageSizeOf65536 = 1;
}  // namespace file_header

namespace header_length {
constexpr size_t kChangeCounter = 24;
constexpr size_t kPageCount = 28;
constexpr size_t kVersionValidFor = 92;
}  // namespace header_length

constexpr char kMbdbMagic[] = "mbdb";
// Given separately because sizeof kMbdbMagic would count the terminating zero as well.
constexpr size_t kMbdbMagicSize = 4;

// Sorts an openat errno into a result code. Errors that mean no such file or device count as gone;
// others, such as EACCES, become a read error.
int ResultOfOpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
      return kSourceFileGone;
    case ELOOP:  // O_NOFOLLOW met a symbolic link
      return kSourceFileNotRegular;
    default:
      return kSourceFileIoError;
  }
}

// Turns a fresh descriptor into a checked one. It takes ownership: on each failure the descriptor
// is closed and -1 returned, with errno set for the caller. Checking the open descriptor rather
// than the path means the file examined is the file later read.
int Finish(int fd, struct stat* st, int* result) {
  if (fd < 0) {
    if (result) *result = ResultOfOpenError(errno);
    return -1;
  }
  if (fstat(fd, st) != 0) {
    // close may overwrite errno, so the fstat error is put back afterwards.
    const int error = errno;
    close(fd);
    errno = error;
    if (result) *result = kSourceFileIoError;
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    close(fd);
    errno = EINVAL;
    if (result) *result = kSourceFileNotRegular;
    return -1;
  }
  if (result) *result = kSourceFileOk;
  return fd;
}

// Compares identity, size and both time stamps to the nanosecond. The ctime catches a same-size
// rewrite whose mtime was set back afterwards.
bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    // An interrupted write is repeated, and a short one goes on with the rest; a write of zero
    // bytes counts as failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= size_t(n);
  }
  return true;
}

// After a reading of fd to the size it had when opened: whether bytes stand
// past that end or its size, times or identity moved meanwhile.
bool ChangedSinceOpened(int fd, const struct stat& opened) {
  const uint64_t size = opened.st_size > 0 ? uint64_t(opened.st_size) : 0;
  uint8_t more = 0;
  ssize_t beyond;
  do {
    beyond = pread(fd, &more, 1, off_t(size));
  } while (beyond < 0 && errno == EINTR);
  struct stat now;
  return beyond != 0 || fstat(fd, &now) != 0 || !SameState(opened, now);
}

// One reading of the open source fd (its state when opened: opened) into
// the empty copy copyFd, by several threads, each reading chunks into a
// shared mapping of the chunk in the copy and unmapping it (the bytes stay
// in the copy; the process never holds more than a chunk a thread).  The
// copy's blocks are allocated first, so that a full disk fails here and
// never a write through a mapping (the copy is this process' own file:
// nothing else cuts it under one).  The results of StreamSourceFile, or
// kCopyNotMapped with the copy empty when the blocks could not be
// allocated or the first chunk not mapped.
int ParallelCopy(int fd, const struct stat& opened, int copyFd, int* error) {
  *error = 0;
  const uint64_t size = uint64_t(opened.st_size);
  auto notMapped = [&] { return ftruncate(copyFd, 0) == 0 ? kCopyNotMapped : (*error = errno, kSourceFileNotWritten); };
  if (fallocate(copyFd, 0, 0, off_t(size)) != 0) return notMapped();
  // A mapping is tried here once, so that a file system that cannot map
  // the copy falls back before any thread starts.
  void* probe = mmap(nullptr, kParallelCopyChunk, PROT_READ | PROT_WRITE, MAP_SHARED, copyFd, 0);
  if (probe == MAP_FAILED) return notMapped();
  munmap(probe, kParallelCopyChunk);
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex outcomeLock;
  int outcome = kSourceFileOk, outcomeError = 0;
  auto fail = [&](int result, int cause) {
    std::lock_guard<std::mutex> hold(outcomeLock);
    if (outcome == kSourceFileOk) outcome = result, outcomeError = cause;
    failed = true;
  };
  auto work = [&] {
    while (!failed) {
      const uint64_t at = next.fetch_add(kParallelCopyChunk);
      if (at >= size) return;
      const size_t want = size_t(std::min<uint64_t>(kParallelCopyChunk, size - at));
      void* mapped = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, copyFd, off_t(at));
      if (mapped == MAP_FAILED) return fail(kSourceFileNotWritten, errno);
      auto* chunk = static_cast<uint8_t*>(mapped);
      size_t done = 0;
      ssize_t got = 0;
      while (done < want) {
        got = pread(fd, chunk + done, want - done, off_t(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
      }
      const int cause = errno;
      munmap(mapped, want);
      // A read error, or the file ended before the size it had.
      if (done < want) return fail(got < 0 ? kSourceFileIoError : kSourceFileChanged, got < 0 ? cause : 0);
    }
  };
  const uint64_t chunks = (size + kParallelCopyChunk - 1) / kParallelCopyChunk;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned count = unsigned(std::min<uint64_t>({kMaxCopyThreads, cores, chunks}));
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < count; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the rest is read by those there are
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  *error = outcomeError;
  if (outcome != kSourceFileOk) return outcome;
  return ChangedSinceOpened(fd, opened) ? kSourceFileChanged : kSourceFileOk;
}

// The content check of a finished copy of length bytes in fd; empty when it
// passes, else why not.
std::string CheckCopy(int fd, uint64_t length, SourceCopyCheck check) {
  if (check == SourceCopyCheck::kAnyFile) return std::string();
  uint8_t head[file_header::kFullSize] = {0};
  const ssize_t got = pread(fd, head, sizeof head, 0);
  const size_t have = got > 0 ? size_t(got) : 0;
  if (check == SourceCopyCheck::kMbdbManifest) {
    if (have < kMbdbMagicSize || memcmp(head, kMbdbMagic, kMbdbMagicSize) != 0) return "not a Manifest.mbdb file";
    return std::string();
  }
  if (have < file_header::kFullSize || memcmp(head, file_header::kMagic, file_header::kMagicSize) != 0) {
    return "not an SQLite database";
  }
  ByteReader header(head, have);
  uint16_t rawPageSize = 0;
  uint32_t changeCounter = 0, pageCount = 0, validFor = 0;
  header.Seek(file_header::kPageSize);
  header.ReadU16BE(&rawPageSize);
  header.Seek(header_length::kChangeCounter);
  header.ReadU32BE(&changeCounter);
  header.Seek(header_length::kPageCount);
  header.ReadU32BE(&pageCount);
  header.Seek(header_length::kVersionValidFor);
  header.ReadU32BE(&validFor);
  const uint32_t pageSize =
      rawPageSize == file_header::kPageSizeOf65536 ? file_header::kMaxPageSize : uint32_t(rawPageSize);
  if (pageSize < file_header::kMinPageSize || pageSize > file_header::kMaxPageSize ||
      (pageSize & (pageSize - 1)) != 0) {
    return "not an SQLite database (no valid page size)";
  }
  if (pageCount > 0 && validFor == changeCounter && uint64_t(pageCount) * pageSize > length) {
    char text[160];
    snprintf(text, sizeof text, "shorter than its header says (%llu of %llu bytes)",
             static_cast<unsigned long long>(length), static_cast<unsigned long long>(uint64_t(pageCount) * pageSize));
    return text;
  }
  return std::string();
}

// Removes a temporary file unless it was given its final name.
class TemporaryCopy {
 public:
  // The name extends the target's, so both share a directory and rename can replace the target in
  // one step.
  explicit TemporaryCopy(const std::string& target) : m_path(target + ".XXXXXX") {
    m_fd = mkostemp(&m_path[0], O_CLOEXEC);
  }
  ~TemporaryCopy() {
    if (m_fd >= 0) close(m_fd);
    if (!m_kept && m_fd != kNever) unlink(m_path.c_str());
  }
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;

  int fd() const { return m_fd; }
  int error() const { return m_error; }
  // Empties the file for another attempt, writing from its start again.
  bool Restart() { return ftruncate(m_fd, 0) == 0 && lseek(m_fd, 0, SEEK_SET) == 0; }
  // Closes the file and gives it its final name. The descriptor is given up first so that the
  // destructor does not close it twice; if either step fails, m_kept stays false and the
  // destructor removes the file.
  bool Keep(const std::string& target) {
    const int fd = m_fd;
    m_fd = -1;
    if (close(fd) != 0 || rename(m_path.c_str(), target.c_str()) != 0) {
      m_error = errno;
      return false;
    }
    m_kept = true;
    return true;
  }

 private:
  static constexpr int kNever = -2;  // mkostemp failed: nothing to remove
  std::string m_path;
  int m_fd = kNever;
  int m_error = 0;
  bool m_kept = false;
};

}  // namespace

int OpenRegularFile(const char* path, struct stat* st, int* result) {
  return OpenRegularFileAt(AT_FDCWD, path, st, result);
}

int OpenRegularFileAt(int dirFd, const char* name, struct stat* st, int* result) {
  if (!name || !st) {
    errno = EINVAL;
    if (result) *result = kSourceFileGone;
    return -1;
  }
  // O_NONBLOCK keeps the opening of a FIFO from waiting for a writer; Finish then rejects it.
  // O_NOFOLLOW covers only the last part of the path, so linked directories are still followed.
  const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  return Finish(fd, st, result);
}

int StreamSourceFile(int fd, const struct stat& opened, const SourceChunkSink& sink, int* error) {
  if (error) *error = 0;
  const uint64_t size = opened.st_size > 0 ? uint64_t(opened.st_size) : 0;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunkBytes]);
  uint64_t offset = 0;
  while (offset < size) {
    const size_t want = size_t(std::min<uint64_t>(kChunkBytes, size - offset));
    const ssize_t got = pread(fd, buffer.get(), want, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (error) *error = errno;
      return kSourceFileIoError;
    }
    if (got == 0) return kSourceFileChanged;  // ended before the size it had
    if (!sink(buffer.get(), size_t(got))) return kSourceFileNotWritten;
    offset += uint64_t(got);
  }
  // Bytes past the old end, or a new size or time stamp: it was being
  // written while it was read.
  return ChangedSinceOpened(fd, opened) ? kSourceFileChanged : kSourceFileOk;
}

int ReadStableSourceFile(const char* path, const std::function<int(const struct stat&)>& begin,
                         const SourceChunkSink& sink, std::string* reason) {
  int result = kSourceFileChanged, error = 0;
  for (int attempt = 0; attempt < kSourceFileAttempts; ++attempt) {
    if (attempt > 0) PauseBeforeSourceAttempt(attempt);
    struct stat st;
    const int fd = OpenRegularFile(path, &st, &result);
    if (fd < 0) {
      error = errno;
      break;
    }
    // begin runs on every attempt, and sink then receives the file from its first byte again, so
    // begin must discard what an earlier attempt collected. Any result but kSourceFileOk skips the
    // reading, and only kSourceFileChanged leads to another attempt.
    result = begin ? begin(st) : kSourceFileOk;
    if (result == kSourceFileOk) result = StreamSourceFile(fd, st, sink, &error);
    close(fd);
    if (result != kSourceFileChanged) break;
  }
  if (result != kSourceFileOk && reason) *reason = SourceFileReason(result, error);
  return result;
}

std::string CheckCopiedFile(const std::string& path, SourceCopyCheck check) {
  struct stat st;
  int result = kSourceFileOk;
  const int fd = OpenRegularFile(path.c_str(), &st, &result);
  if (fd < 0) return SourceFileReason(result, errno);
  std::string refused = CheckCopy(fd, uint64_t(st.st_size), check);
  close(fd);
  return refused;
}

int CopySourceFile(const std::string& source, const std::string& target, SourceCopyCheck check,
                   std::string* reason) {
  TemporaryCopy copy(target);
  if (copy.fd() < 0) {
    if (reason) *reason = SourceFileReason(kSourceFileNotWritten, errno) + " at " + target;
    return kSourceFileNotWritten;
  }
  int result = kSourceFileChanged, error = 0;
  std::string refused;
  for (int attempt = 0; attempt < kSourceFileAttempts; ++attempt) {
    if (attempt > 0) {
      PauseBeforeSourceAttempt(attempt);
      if (!copy.Restart()) {
        result = kSourceFileNotWritten;
        error = errno;
        break;
      }
    }
    struct stat st;
    const int fd = OpenRegularFile(source.c_str(), &st, &result);
    if (fd < 0) {
      error = errno;
      break;
    }
    result = kCopyNotMapped;
    if (st.st_size >= off_t(kParallelCopyBytes)) result = ParallelCopy(fd, st, copy.fd(), &error);
    if (result == kCopyNotMapped) {
      posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      int writeError = 0;
      result = StreamSourceFile(fd, st, [&](const uint8_t* data, size_t length) {
        if (WriteAll(copy.fd(), data, length)) return true;
        writeError = errno;
        return false;
      }, &error);
      if (result == kSourceFileNotWritten) error = writeError;
    }
    close(fd);
    if (result == kSourceFileOk) {
      refused = CheckCopy(copy.fd(), uint64_t(st.st_size), check);
      // Refused content may be a rewrite under way: taken again as well.
      result = refused.empty() ? kSourceFileOk : kSourceFileBadContent;
      if (result == kSourceFileBadContent) continue;
    }
    if (result != kSourceFileChanged) break;
  }
  if (result == kSourceFileOk && !copy.Keep(target)) {
    result = kSourceFileNotWritten;
    error = copy.error();
  }
  if (result != kSourceFileOk && reason) {
    if (result == kSourceFileBadContent) {
      *reason = refused;
    } else {
      *reason = SourceFileReason(result, error);
      if (result == kSourceFileNotWritten) *reason += " at " + target;
    }
  }
  return result;
}

void PauseBeforeSourceAttempt(int attempt) {
  // Attempts count from 0 and the first has no pause: attempt 1 waits 5 ms, attempt 2 waits 25 and
  // attempt 3 waits 100. The check also keeps the index inside the table.
  if (attempt < 1 || attempt >= kSourceFileAttempts) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(kAttemptPauseMs[attempt - 1]));
}

std::string SourceFileReason(int result, int error) {
  std::string text;
  switch (result) {
    case kSourceFileOk: return "read";
    case kSourceFileGone: text = "it is gone"; break;
    case kSourceFileNotRegular: text = "not a regular file"; break;
    case kSourceFileIoError: text = "read error"; break;
    case kSourceFileChanged: {
      char line[80];
      snprintf(line, sizeof line, "it changed while it was read (%d attempts)", kSourceFileAttempts);
      return line;
    }
    case kSourceFileNotWritten: text = "its copy could not be written"; break;
    case kSourceFileBadContent: return "not the kind of file expected";
    default: text = "unreadable"; break;
  }
  // Appends the system's text, as in "read error (Input/output error)". It is left out for a file
  // that is not regular, where errno is just the EINVAL set by Finish.
  if (error != 0 && result != kSourceFileNotRegular) text += std::string(" (") + strerror(error) + ")";
  return text;
}
