// The write-ahead log reader, the registry of logs that are not stored
// beside their database, and the merged image SQL reads are given.
#include "sqlitefile/SqliteFileWal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/SourceFile.h"
#include "runtime/StdAfx.h"
#include "sqlitefile/format.h"

namespace sqlitefile {

namespace {

inline uint32_t Load32BE(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Continues the checksum (s[0], s[1]) over size bytes, a multiple of 8.
void Checksum(const unsigned char* p, size_t size, bool bigEndian, uint32_t s[2]) {
  uint32_t s1 = s[0], s2 = s[1];
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint32_t w0, w1;
    if (bigEndian) {
      w0 = Load32BE(p + i);
      w1 = Load32BE(p + i + 4);
    } else {
      w0 = uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24;
      w1 = uint32_t(p[i + 4]) | uint32_t(p[i + 5]) << 8 | uint32_t(p[i + 6]) << 16 | uint32_t(p[i + 7]) << 24;
    }
    s1 += w0 + s2;
    s2 += w1 + s1;
  }
  s[0] = s1;
  s[1] = s2;
}

bool ReadAll(int fd, unsigned char* buffer, size_t size, int64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, buffer + done, size - done, offset + int64_t(done));
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

bool IsRegularFile(const std::string& path, int64_t* size) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = int64_t(st.st_size);
  return true;
}

struct Companion {
  std::string log;
  std::string scratch;
  std::string merged;  // made on first use
};

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, Companion>& Registry() {
  static std::map<std::string, Companion> registry;
  return registry;
}

}  // namespace

bool WalLog::Read(int fd, int64_t size) {
  m_pageSize = 0;
  m_frames.clear();
  m_lastCommit = 0;
  m_committedPages = 0;
  m_newest.clear();
  if (fd < 0 || size < int64_t(wal::kHeaderSize)) return false;
  unsigned char header[wal::kHeaderSize];
  if (!ReadAll(fd, header, sizeof(header), 0)) return false;
  const uint32_t magic = Load32BE(header + wal::kMagic);
  if (magic != wal::kMagicLittleEndian && magic != wal::kMagicBigEndian) return false;
  if (Load32BE(header + wal::kVersion) != wal::kFormatVersion) return false;
  const uint32_t pageSize = Load32BE(header + wal::kPageSize);
  if (pageSize < file_header::kMinPageSize || pageSize > file_header::kMaxPageSize ||
      (pageSize & (pageSize - 1)) != 0) {
    return false;
  }
  m_pageSize = pageSize;
  const bool bigEndian = magic == wal::kMagicBigEndian;
  uint32_t sum[2] = {0, 0};
  Checksum(header, wal::kChecksum1, bigEndian, sum);
  // A log whose header does not hold is empty to readers; its frames are
  // still images of pages that were written once.
  bool inLog = sum[0] == Load32BE(header + wal::kChecksum1) && sum[1] == Load32BE(header + wal::kChecksum2);
  const uint32_t salt1 = Load32BE(header + wal::kSalt1), salt2 = Load32BE(header + wal::kSalt2);

  const int64_t frameSize = int64_t(wal::kFrameHeaderSize) + pageSize;
  const int64_t count = (size - int64_t(wal::kHeaderSize)) / frameSize;
  // Frame numbers are 32-bit; no log of a real database comes near.
  const int64_t frames = count < int64_t(UINT32_MAX) ? count : int64_t(UINT32_MAX) - 1;
  m_frames.reserve(size_t(frames));
  std::vector<unsigned char> frame(static_cast<size_t>(frameSize));
  std::unordered_map<uint32_t, uint32_t> pending;  // pages of the transaction being read
  for (int64_t k = 0; k < frames; ++k) {
    if (!ReadAll(fd, frame.data(), frame.size(), int64_t(wal::kHeaderSize) + k * frameSize)) break;
    Frame f;
    f.page = Load32BE(frame.data() + wal::kFramePage);
    f.commitSize = Load32BE(frame.data() + wal::kFrameCommitSize);
    if (inLog) {
      inLog = f.page != 0 && Load32BE(frame.data() + wal::kFrameSalt1) == salt1 &&
              Load32BE(frame.data() + wal::kFrameSalt2) == salt2;
      if (inLog) {
        Checksum(frame.data(), 8, bigEndian, sum);
        Checksum(frame.data() + wal::kFrameHeaderSize, pageSize, bigEndian, sum);
        inLog = sum[0] == Load32BE(frame.data() + wal::kFrameChecksum1) &&
                sum[1] == Load32BE(frame.data() + wal::kFrameChecksum2);
      }
    }
    f.valid = inLog;
    m_frames.push_back(f);
    if (!f.valid) continue;
    const uint32_t number = uint32_t(k + 1);
    pending[f.page] = number;
    if (f.commitSize != 0) {
      for (const auto& entry : pending) m_newest[entry.first] = entry.second;
      pending.clear();
      m_lastCommit = number;
      m_committedPages = f.commitSize;
    }
  }
  // A commit that shrank the database leaves images of pages past its end:
  // readers do not see them.
  for (auto it = m_newest.begin(); it != m_newest.end();) {
    it = it->first > m_committedPages ? m_newest.erase(it) : std::next(it);
  }
  return true;
}

int64_t WalLog::ImageOffset(uint32_t frame) const {
  return int64_t(wal::kHeaderSize) + int64_t(frame - 1) * (int64_t(wal::kFrameHeaderSize) + m_pageSize) +
         int64_t(wal::kFrameHeaderSize);
}

void RegisterWalCompanion(const std::string& database, const std::string& log, const std::string& scratchFolder) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  Companion& entry = Registry()[database];
  // A copy made for an earlier registration is of that one.
  if (!entry.merged.empty()) remove(entry.merged.c_str());
  entry.log = log;
  entry.scratch = scratchFolder;
  entry.merged.clear();
}

void ForgetWalCompanions(const std::string& scratchFolder) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto& registry = Registry();
  for (auto it = registry.begin(); it != registry.end();) {
    if (it->second.scratch != scratchFolder) {
      ++it;
      continue;
    }
    if (!it->second.merged.empty()) remove(it->second.merged.c_str());
    it = registry.erase(it);
  }
}

std::string WalCompanionOf(const std::string& database) {
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    auto found = Registry().find(database);
    if (found != Registry().end()) return found->second.log;
  }
  const std::string beside = database + "-wal";
  int64_t size = 0;
  if (IsRegularFile(beside, &size) && size >= int64_t(wal::kHeaderSize)) return beside;
  return std::string();
}

bool ReadDatabaseWithLog(const std::string& database, const std::string& log, std::string& image) {
  image.clear();
  struct stat logStat, databaseStat;
  const int logFd = OpenRegularFile(log.c_str(), &logStat, nullptr);
  if (logFd < 0) return false;
  WalLog wal;
  bool ok = wal.Read(logFd, int64_t(logStat.st_size)) && wal.LastCommittedFrame() != 0;
  const int databaseFd = ok ? OpenRegularFile(database.c_str(), &databaseStat, nullptr) : -1;
  ok = ok && databaseFd >= 0;
  const int64_t databaseSize = ok ? int64_t(databaseStat.st_size) : 0;
  if (ok) {
    const uint32_t pageSize = wal.PageSize();
    // Pages that neither the file nor the log holds read as zeros; a
    // committed size past both is no database a reader could have written.
    const int64_t filePages = databaseSize / pageSize;
    const int64_t bound = filePages + int64_t(wal.Frames().size());
    const int64_t pages = std::min<int64_t>(wal.CommittedPageCount(), bound);
    image.assign(size_t(pages) * pageSize, '\0');
    const int64_t fromFile = std::min<int64_t>(filePages, pages) * pageSize;
    ok = fromFile == 0 || ReadAll(databaseFd, reinterpret_cast<unsigned char*>(&image[0]), size_t(fromFile), 0);
    for (const auto& entry : wal.CommittedPages()) {
      if (!ok) break;
      if (entry.first < 1 || int64_t(entry.first) > pages) continue;
      ok = ReadAll(logFd, reinterpret_cast<unsigned char*>(&image[size_t(entry.first - 1) * pageSize]), pageSize,
                   wal.ImageOffset(entry.second));
    }
  }
  if (databaseFd >= 0) close(databaseFd);
  close(logFd);
  if (!ok) image.clear();
  // The image has its log in it: it is marked as a database without one
  // (write and read versions 1), so that SQLite opens it as it is.
  if (ok && image.size() >= file_header::kFullSize) image[18] = image[19] = 1;
  return ok;
}

std::string MergedCopyForSql(const std::string& database) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto found = Registry().find(database);
  std::string log;
  if (found != Registry().end()) {
    if (!found->second.merged.empty()) return found->second.merged;
    log = found->second.log;
  } else {
    const std::string beside = database + "-wal";
    int64_t size = 0;
    if (!IsRegularFile(beside, &size) || size < int64_t(wal::kHeaderSize)) return database;
    return std::string();  // no folder to write a copy in
  }
  std::string image;
  if (!ReadDatabaseWithLog(database, log, image)) return database;  // nothing committed: the file as it is
  Companion& entry = found->second;
  if (entry.scratch.empty() || !MakeFolders(entry.scratch)) return std::string();
  // A name of our own: nothing read from the backup names a file written.
  static uint64_t copies = 0;
  char name[64];
  snprintf(name, sizeof(name), "/merged-%llu.sqlite", static_cast<unsigned long long>(++copies));
  const std::string path = entry.scratch + name;
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) return std::string();
  const bool written = fwrite(image.data(), 1, image.size(), out) == image.size();
  if (fclose(out) != 0 || !written) {
    remove(path.c_str());
    return std::string();
  }
  entry.merged = path;
  return path;
}

}  // namespace sqlitefile

// ---------------------------------------------------------------------------
// The engine's side: its database read together with the log.

#include "sqlitefile/SqliteFileAnalyze.h"

using sqlitefile::WalLog;

void SqliteFileAnalyze::SetWalPath(const char* path) {
  m_walPathGiven = path != nullptr;
  m_walPath = path ? path : "";
}

void SqliteFileAnalyze::OpenWal(const char* databasePath) {
  CloseWal();
  const std::string log = m_walPathGiven ? m_walPath : sqlitefile::WalCompanionOf(databasePath);
  if (log.empty()) return;
  // Only a regular file, not through a link, without waiting on a FIFO.
  struct stat st;
  const int fd = OpenRegularFile(log.c_str(), &st, nullptr);
  if (fd < 0) return;
  auto reader = std::make_shared<WalLog>();
  if (!reader->Read(fd, int64_t(st.st_size))) {
    close(fd);
    return;
  }
  m_walFd = fd;
  m_wal = std::move(reader);
}

void SqliteFileAnalyze::CloseWal() {
  if (m_walFd >= 0) close(m_walFd);
  m_walFd = -1;
  m_wal.reset();
  m_olderVersions.clear();
}

void SqliteFileAnalyze::ListOlderVersions() {
  m_olderVersions.clear();
  if (!m_wal || m_pageSize == 0 || m_pageCount >= int64_t(kOlderVersionBase)) return;
  const uint64_t room = uint64_t(UINT32_MAX) - kOlderVersionBase;
  // The file's own images of pages the log has newer ones of, in page order.
  const int64_t filePages = std::max<int64_t>(m_fileSize, 0) / int64_t(m_pageSize);
  std::vector<uint32_t> replaced;
  for (const auto& entry : m_wal->CommittedPages()) {
    if (int64_t(entry.first) <= filePages) replaced.push_back(entry.first);
  }
  std::sort(replaced.begin(), replaced.end());
  for (uint32_t page : replaced) {
    if (m_olderVersions.size() >= room) return;
    m_olderVersions.push_back(OlderVersion{page, 0, int64_t(page - 1) * int64_t(m_pageSize)});
  }
  // Every frame that is not the newest committed image of its page: frames
  // a later commit superseded, frames past the last commit, frames of an
  // earlier use of the log.
  const auto& frames = m_wal->Frames();
  for (size_t k = 0; k < frames.size(); ++k) {
    const uint32_t number = uint32_t(k + 1);
    const WalLog::Frame& frame = frames[k];
    if (frame.page == 0) continue;
    if (frame.valid && m_wal->NewestFrameOf(frame.page) == number) continue;
    if (m_olderVersions.size() >= room) return;
    m_olderVersions.push_back(OlderVersion{frame.page, number, m_wal->ImageOffset(number)});
  }
}

void SqliteFileAnalyze::AppendOlderPageVersions(std::vector<uint32_t>& pages) const {
  for (size_t i = 0; i < m_olderVersions.size(); ++i) {
    const OlderVersion& version = m_olderVersions[i];
    // Schema pages are not carved (and page 1 has the file header first).
    if (version.page == 1 || m_usedPages.count(version.page)) continue;
    pages.push_back(kOlderVersionBase + uint32_t(i));
  }
}

void SqliteFileAnalyze::ShareWalWith(SqliteFileAnalyze& worker) const {
  worker.CloseWal();
  if (!m_wal || m_walFd < 0) return;
  const int fd = dup(m_walFd);
  if (fd < 0) return;
  worker.m_walFd = fd;
  worker.m_wal = m_wal;
  worker.m_olderVersions = m_olderVersions;
}

uint32_t SqliteFileAnalyze::GetDatabasePage(uint32_t pageNo) const {
  return IsOlderPageVersion(pageNo) ? m_olderVersions[pageNo - kOlderVersionBase].page : pageNo;
}

uint32_t SqliteFileAnalyze::GetWalFrame(uint32_t pageNo) const {
  if (IsOlderPageVersion(pageNo)) return m_olderVersions[pageNo - kOlderVersionBase].frame;
  return m_wal ? m_wal->NewestFrameOf(pageNo) : 0;
}
