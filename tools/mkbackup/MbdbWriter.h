// Manifest.mbdb of iOS 9 and earlier backups.  All integers big-endian.
//
//   OFFSET  SIZE  DESCRIPTION
//      0     4    magic "mbdb"
//      4     2    format version (0x05 0x00 in the backups of those systems)
//      6     ...  file records back to back up to the end; no count
//
// A file record:
//
//   FIELD             SIZE
//   domain            string
//   relative path     string
//   link target       string
//   data hash         bytes (SHA-1 of the content for regular files)
//   encryption key    bytes (protection class + wrapped key; encrypted backups)
//   mode              2   -- fixed block of 40 bytes from here
//   inode             8
//   user id           4
//   group id          4
//   status change     4      (times: seconds since 1970)
//   last modified     4
//   birth             4
//   size              8
//   protection class  1
//   property count N  1   -- end of the fixed block
//   N properties      name (string), value (bytes)
//
// string and bytes are a 2-byte length followed by that many bytes; an
// empty one is written as the length 0xFFFF with no bytes.
#ifndef VELMORIA_TOOLS_MKBACKUP_MBDBWRITER_H
#define VELMORIA_TOOLS_MKBACKUP_MBDBWRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "FileRecord.h"

namespace mkbackup {

constexpr size_t kMbdbHeaderSize = 6;
constexpr size_t kMbdbFixedBlockSize = 40;
constexpr uint16_t kMbdbEmptyLength = 0xFFFF;

// Appends one record to *out.  Properties are the record's extended
// attributes in name order.  Fails (leaving *out as it was) when a value
// does not fit its field: a text or byte string of 0xFFFF bytes or more, a
// mode above 0xFFFF, a time or id outside 0..0xFFFFFFFF, a negative size, a
// protection class outside 0..255 or more than 255 properties.
bool AppendMbdbRecord(const FileRecord& record, std::string* out, std::string* error);

// The whole file: header and every record in order.
bool EncodeMbdb(const std::vector<FileRecord>& records, uint16_t version, std::string* out, std::string* error);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_MBDBWRITER_H
