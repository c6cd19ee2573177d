#include "OutputWriter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace cli {

namespace {

// A batch is copied by at most this many threads, each taking at least
// kMinShareBytes: below that the cost of a thread and a mapping outweighs
// the pages it would fault in.
constexpr unsigned kMaxMappingThreads = 8;
constexpr uint64_t kMinShareBytes = uint64_t(1) << 20;

// One thread's share of a batch: its bytes [begin, end), counted from the
// batch's first byte.
struct Share {
  uint64_t begin;
  uint64_t end;
};

// Cuts a batch of total bytes, to be written at file offset at, into count
// shares of about equal size.  Every cut falls on a page boundary of the
// file, so that no page is faulted in by two threads.
std::vector<Share> SplitBatch(uint64_t at, uint64_t total, unsigned count, uint64_t page) {
  std::vector<Share> shares;
  uint64_t begin = 0;
  for (unsigned i = 1; i < count; ++i) {
    const uint64_t cut = (at + total / count * i) / page * page - at;
    if (cut <= begin || cut >= total) continue;
    shares.push_back({begin, cut});
    begin = cut;
  }
  shares.push_back({begin, total});
  return shares;
}

// Copies bytes [share.begin, share.end) of the texts laid end to end (starts
// holds where each text begins, and the total last) to to.
void CopyShare(const std::vector<std::string>& texts, const std::vector<uint64_t>& starts, const Share& share,
               char* to) {
  // The last text that begins at or before the share (empty texts share a
  // start with the next one and are passed over).
  size_t i = size_t(std::upper_bound(starts.begin(), starts.end(), share.begin) - starts.begin()) - 1;
  uint64_t from = share.begin - starts[i];  // within texts[i]
  for (uint64_t done = share.begin; done < share.end; ++i, from = 0) {
    const uint64_t take = std::min<uint64_t>(texts[i].size() - from, share.end - done);
    std::copy_n(texts[i].data() + from, take, to + (done - share.begin));
    done += take;
  }
}

bool PwriteAll(int fd, const char* data, size_t length, uint64_t at) {
  while (length > 0) {
    const ssize_t n = pwrite(fd, data, length, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    length -= size_t(n);
    at += uint64_t(n);
  }
  return true;
}

}  // namespace

OutputWriter::OutputWriter(std::FILE* out, size_t minMappedBytes) : m_out(out), m_minMappedBytes(minMappedBytes) {}

OutputWriter::~OutputWriter() {
  if (!m_finished) Finish();
  if (m_ownMapFd) close(m_mapFd);
}

void OutputWriter::Fail(int error) {
  if (m_error == 0) m_error = error != 0 ? error : EIO;
}

bool OutputWriter::Write(const std::vector<std::string>& texts) {
  if (m_error != 0) return false;
  m_finished = false;
  uint64_t total = 0;
  for (const std::string& text : texts) total += text.size();
  if (total == 0) return true;
  if (total >= m_minMappedBytes) {
    if (m_route == Route::kUndecided) ChooseRoute();
    if (m_route == Route::kMapped) return WriteMapped(texts, total);
  }
  return WritePlain(texts);
}

bool OutputWriter::Finish() {
  m_finished = true;
  if (fflush(m_out) != 0) Fail(errno);
  return m_error == 0;
}

bool OutputWriter::WritePlain(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    errno = 0;
    if (fwrite(text.data(), 1, text.size(), m_out) != text.size()) {
      Fail(errno);
      return false;
    }
  }
  return true;
}

void OutputWriter::ChooseRoute() {
  m_route = Route::kPlain;
  const int fd = fileno(m_out);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Appending writes go wherever the file ends at each write, which a
  // mapping cannot follow; a stream that cannot tell its place has none to
  // map at.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0 || lseek(fd, 0, SEEK_CUR) < 0) return;
  const int access = flags & O_ACCMODE;
  if (access == O_RDWR) {
    m_mapFd = fd;
    m_route = Route::kMapped;
    return;
  }
  // A read-only stream is written the plain way, where its writes fail
  // (EBADF) as they would without this class.
  if (access != O_WRONLY) return;
  // A shared writable mapping needs a descriptor open for reading as well,
  // and a shell's "> FILE" opens it write-only.  The file is opened again
  // through its descriptor's entry in /proc, which names this very file even
  // when its path has since been renamed or removed; the identity check
  // guards against anything else.  The new open needs read permission on the
  // file: without it the stream is written the plain way.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int reopened = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (reopened < 0) return;
  struct stat again;
  if (fstat(reopened, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    close(reopened);
    return;
  }
  m_mapFd = reopened;
  m_ownMapFd = true;
  m_route = Route::kMapped;
}

// The batch goes to the file's range [at, at + total), where the stream
// stands, and the stream is then set after it, as a write() would leave it.
//
// The range's blocks are allocated first, which also extends a shorter file
// to at + total (and never shrinks a longer one): a full disk then fails
// here, and never as SIGBUS on a store through a mapping.  Like any writer
// through a mapping, the process would fault if another process cut the
// file below the range while the batch is copied; that is accepted for an
// output file the user named.  The stream's position is taken anew for each
// batch, so whatever is written to the same file between batches (the
// caller's own stdio writes, or stderr sent to the same file) stays in
// place; only a write made by another thread while a batch is copied would
// be overwritten.
bool OutputWriter::WriteMapped(const std::vector<std::string>& texts, uint64_t total) {
  if (fflush(m_out) != 0) {
    Fail(errno);
    return false;
  }
  const int fd = fileno(m_out);
  const off_t position = lseek(fd, 0, SEEK_CUR);
  struct stat before;
  if (position < 0 || fstat(m_mapFd, &before) != 0) {
    m_route = Route::kPlain;
    return WritePlain(texts);
  }
  const uint64_t at = uint64_t(position);
  if (fallocate(m_mapFd, 0, position, off_t(total)) != 0) {
    // Not supported by the file system, or no room.  Blocks allocated
    // before the failure may have extended the file: it is given its size
    // back, and the batch is written the plain way, where a full disk fails
    // and is reported.
    struct stat after;
    if (fstat(m_mapFd, &after) == 0 && after.st_size > before.st_size && ftruncate(m_mapFd, before.st_size) != 0) {
      // Left longer, with zeros past the end: what the plain writes below
      // fail to fill stays so; the failure is reported all the same.
    }
    m_route = Route::kPlain;
    return WritePlain(texts);
  }

  std::vector<uint64_t> starts;
  starts.reserve(texts.size() + 1);
  uint64_t start = 0;
  for (const std::string& text : texts) {
    starts.push_back(start);
    start += text.size();
  }
  starts.push_back(start);
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned wanted =
      unsigned(std::min<uint64_t>({kMaxMappingThreads, cores, std::max<uint64_t>(1, total / kMinShareBytes)}));
  const std::vector<Share> shares = SplitBatch(at, total, wanted, page);

  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // Each thread maps its share from the page boundary at or below its first
  // byte, copies and unmaps; the bytes stay in the file's pages.
  auto work = [&] {
    while (!failed) {
      const size_t index = next.fetch_add(1);
      if (index >= shares.size()) return;
      const Share& share = shares[index];
      const uint64_t first = at + share.begin;
      const uint64_t mapAt = first / page * page;
      const size_t length = size_t(at + share.end - mapAt);
      void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_mapFd, off_t(mapAt));
      if (mapped == MAP_FAILED) {
        failed = true;
        return;
      }
      CopyShare(texts, starts, share, static_cast<char*>(mapped) + (first - mapAt));
      munmap(mapped, length);
    }
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < shares.size(); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the rest is copied by those there are
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();

  if (failed) {
    // The file system would not map the file (or the address space ran
    // out): the whole batch is written again at its place, shares already
    // copied included (the same bytes), and later batches go through the
    // stream.
    m_route = Route::kPlain;
    if (!RewriteAt(texts, at)) return false;
  } else {
    m_mapped = true;
  }
  // The stream's later writes (stdio writes at the descriptor's offset)
  // follow the batch.
  if (lseek(fd, off_t(at + total), SEEK_SET) < 0) {
    Fail(errno);
    return false;
  }
  return true;
}

bool OutputWriter::RewriteAt(const std::vector<std::string>& texts, uint64_t at) {
  const int fd = fileno(m_out);
  for (const std::string& text : texts) {
    if (!PwriteAll(fd, text.data(), text.size(), at)) {
      Fail(errno);
      return false;
    }
    at += text.size();
  }
  return true;
}

}  // namespace cli
