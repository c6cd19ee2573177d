// One manifest entry with every default resolved: what both manifest writers
// (Manifest.db and Manifest.mbdb) put on disk for a file.
#ifndef VELMORIA_TOOLS_MKBACKUP_FILERECORD_H
#define VELMORIA_TOOLS_MKBACKUP_FILERECORD_H

#include <cstdint>
#include <map>
#include <string>

namespace mkbackup {

// Type bits of a file mode.
constexpr uint32_t kModeTypeMask = 0170000;
constexpr uint32_t kModeRegular = 0100000;
constexpr uint32_t kModeDirectory = 0040000;
constexpr uint32_t kModeSymlink = 0120000;

// Values of the Manifest.db "flags" column.
constexpr int64_t kFlagsFile = 1;
constexpr int64_t kFlagsDirectory = 2;
constexpr int64_t kFlagsSymlink = 4;

struct FileRecord {
  std::string fileId;
  std::string domain;
  std::string relativePath;
  std::string linkTarget;       // empty unless a symlink
  std::string digest;           // raw digest bytes; empty when none
  std::string wrappedKey;       // empty in unencrypted backups
  uint32_t mode = 0;
  uint64_t inode = 0;
  uint32_t userId = 0;
  uint32_t groupId = 0;
  int64_t birth = 0;
  int64_t lastModified = 0;
  int64_t lastStatusChange = 0;
  int64_t size = 0;
  int protectionClass = 0;
  int64_t flags = 0;            // Manifest.db "flags" column
  uint32_t fileFlags = 0;       // Manifest.db record "Flags": the file's flags word (chflags)
  std::map<std::string, std::string> extendedAttributes;
};

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_FILERECORD_H
