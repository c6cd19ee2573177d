// The write-ahead log of a database: which frames readers see (the newest
// committed image of each page) and which hold older images (superseded
// frames, frames past the last commit, frames of an earlier use of the log).
//
// The log is only read.  Nothing here checkpoints it, writes its -shm index
// or changes the database: a database with a log is opened by the engine
// through this reader, and by SQLite only as a private merged copy.
#ifndef VELMORIA_SQLITEFILE_SQLITEFILEWAL_H
#define VELMORIA_SQLITEFILE_SQLITEFILEWAL_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace sqlitefile {

class WalLog {
 public:
  struct Frame {
    uint32_t page = 0;        // database page whose image the frame holds
    uint32_t commitSize = 0;  // on a commit frame, the database size in pages
    bool valid = false;       // its salts and checksum hold: part of the log
  };

  // Reads the log header and every frame of the file open on fd (size
  // bytes).  False when the file is no log: short, a wrong magic or
  // version, a page size that is not a power of two from 512 to 65536, or a
  // header checksum that does not hold.
  bool Read(int fd, int64_t size);

  uint32_t PageSize() const { return m_pageSize; }
  // Every whole frame in the file, frame 1 first.
  const std::vector<Frame>& Frames() const { return m_frames; }
  // The last frame readers see: the last commit frame of the unbroken run of
  // valid frames from frame 1.  0 when no transaction is committed.
  uint32_t LastCommittedFrame() const { return m_lastCommit; }
  // The database size in pages after the last commit; 0 when none.
  uint32_t CommittedPageCount() const { return m_committedPages; }
  // The newest committed frame holding page, 0 when none.
  uint32_t NewestFrameOf(uint32_t page) const {
    auto found = m_newest.find(page);
    return found == m_newest.end() ? 0 : found->second;
  }
  const std::unordered_map<uint32_t, uint32_t>& CommittedPages() const { return m_newest; }
  // File offset of the page image of frame (counted from 1).
  int64_t ImageOffset(uint32_t frame) const;

 private:
  uint32_t m_pageSize = 0;
  std::vector<Frame> m_frames;
  uint32_t m_lastCommit = 0;
  uint32_t m_committedPages = 0;
  std::unordered_map<uint32_t, uint32_t> m_newest;
};

// A backup keeps each file under a name of its own, so a database's log is
// not beside it there; the session names it here for the database's path.
// scratchFolder is where a merged copy for SQL reads may be written.
void RegisterWalCompanion(const std::string& database, const std::string& log, const std::string& scratchFolder);
// Forgets the registrations whose scratch folder is scratchFolder and
// removes the merged copies written there.
void ForgetWalCompanions(const std::string& scratchFolder);
// The log of a database: the registered one, else "<database>-wal" when that
// is a regular file with at least a log header; empty when none.
std::string WalCompanionOf(const std::string& database);

// The database as readers see it with its log: the file's pages with the
// newest committed image of each page put in, cut or extended to the
// committed size, marked as a database without a log.  False when the log
// holds no committed frame or a file cannot be read.
bool ReadDatabaseWithLog(const std::string& database, const std::string& log, std::string& image);
// A path to hand SQLite for a database that may have a log: the database
// itself when it has none; else a merged copy in the registered scratch
// folder (made once).  Empty when the log applies but no copy could be
// written; the caller then reads the merged image itself.
std::string MergedCopyForSql(const std::string& database);

}  // namespace sqlitefile

#endif  // VELMORIA_SQLITEFILE_SQLITEFILEWAL_H
