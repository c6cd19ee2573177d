/*
 * Maps a regular file read-only and keeps the mapping until the object dies or maps another file.
 * The int form calls the 64-bit one and then narrows the size.
 */
#include "runtime/FileMap2Mem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "runtime/SourceFile.h"

FileMap2Mem::~FileMap2Mem() {
  if (m_start) munmap(m_start, m_length);
}

int FileMap2Mem::MapFile(const char* path, void** data, int64_t& size) {
  if (!path || !data) return -1;
  struct stat st;
  int fd = OpenRegularFile(path, &st, nullptr);
  if (fd < 0) return -1;
  if (st.st_size <= 9) {
    close(fd);
    return -2;
  }
  // Whole pages, with one more page when the size already is a multiple.
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 5000 bytes give 8192 and 8192 bytes give 12288.
  size_t length = (size_t(st.st_size) + page) / page * page;
  void* start = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (start == MAP_FAILED) return -3;
  // The old mapping goes only once the new one exists; pointers into it end here.
  if (m_start) munmap(m_start, m_length);
  m_start = start;
  m_length = length;
  *data = start;
  size = int64_t(st.st_size);
  return 0;
}

int FileMap2Mem::MapFile(const char* path, void** data, int& size) {
  int64_t wide = 0;
  void* mapped = nullptr;
  int rc = MapFile(path, &mapped, wide);
  if (rc != 0) return rc;
  if (wide > INT_MAX) {
    // An earlier mapping is already gone by now, so the object ends up empty.
    munmap(m_start, m_length);
    m_start = nullptr;
    m_length = 0;
    return -3;
  }
  *data = mapped;
  size = int(wide);
  return 0;
}
