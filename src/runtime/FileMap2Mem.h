#ifndef VELMORIA_RUNTIME_FILEMAP2MEM_H
#define VELMORIA_RUNTIME_FILEMAP2MEM_H

#include <cstddef>
#include <cstdint>

// A whole file mapped read-only, so that large databases and manifests are
// scanned in place.  Owns the mapping.
//
// Map only a file no other program changes: the copies the analysis took
// into its output folder (runtime/SourceFile.h).  Touching a mapped page
// past the end of a file that was cut meanwhile kills the process (SIGBUS),
// so a file of the source backup itself is never mapped.
class FileMap2Mem {
 public:
  FileMap2Mem() = default;
  ~FileMap2Mem();
  FileMap2Mem(const FileMap2Mem&) = delete;
  FileMap2Mem& operator=(const FileMap2Mem&) = delete;

  // 0 mapped; -1 cannot be opened (also a symbolic link, a FIFO or anything
  // else than a regular file); -2 the file is 9 bytes or shorter; -3 the
  // mapping failed, or (this form) the size does not fit in an int.
  int MapFile(const char* path, void** data, int& size);
  // The same for files of any size.
  int MapFile(const char* path, void** data, int64_t& size);

 private:
  void* m_start = nullptr;
  size_t m_length = 0;
};

#endif  // VELMORIA_RUNTIME_FILEMAP2MEM_H
