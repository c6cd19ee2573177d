// A command's output to an open stream, in order, a batch of texts at a
// time, written to a regular file by several threads when the batch is large.
//
// On Linux most of the cost of writing a large new file is the kernel's work
// on each page it adds to the page cache, and a write() to a file on ext4
// holds the file's inode lock for its whole length, so writes from several
// threads queue behind one another.  Page faults on a shared mapping of the
// file are not serialised that way: a large batch is copied into mappings of
// its range of the file by several threads, and the per-page work runs on
// several cores.  Anything else (pipes, terminals, devices, files opened for
// appending, small batches) is written through the stream as usual.
#ifndef VELMORIA_TOOLS_OUTPUTWRITER_H
#define VELMORIA_TOOLS_OUTPUTWRITER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

class OutputWriter {
 public:
  // out stays the caller's (it is never closed here).  Batches of fewer than
  // minMappedBytes bytes are written through the stream.
  explicit OutputWriter(std::FILE* out, size_t minMappedBytes = size_t(4) << 20);
  // Finish() when it was not called after the last Write().
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Writes the texts one after another at the stream's position.  False
  // once any write failed; nothing more is written then.
  bool Write(const std::vector<std::string>& texts);
  // Flushes the stream, which is left positioned after all that was
  // written (what the caller writes to it next follows).  False when any
  // write failed.
  bool Finish();
  // errno of the first failure, 0 when none.
  int Error() const { return m_error; }
  // Whether any batch was written through mappings.
  bool Mapped() const { return m_mapped; }

 private:
  // How batches of at least m_minMappedBytes are written: not known until
  // the first of them, then through mappings until that fails once.
  enum class Route { kUndecided, kMapped, kPlain };

  void Fail(int error);
  bool WritePlain(const std::vector<std::string>& texts);
  // Decides the route from the stream's descriptor, finding m_mapFd.
  void ChooseRoute();
  bool WriteMapped(const std::vector<std::string>& texts, uint64_t total);
  // pwrite of the whole batch at offset at of the stream's descriptor.
  bool RewriteAt(const std::vector<std::string>& texts, uint64_t at);

  std::FILE* m_out;
  size_t m_minMappedBytes;
  Route m_route = Route::kUndecided;
  int m_mapFd = -1;          // a read-write descriptor of the stream's file
  bool m_ownMapFd = false;   // m_mapFd was opened here (closed with the writer)
  int m_error = 0;
  bool m_mapped = false;
  bool m_finished = true;    // nothing written since the last Finish()
};

}  // namespace cli

#endif  // VELMORIA_TOOLS_OUTPUTWRITER_H
