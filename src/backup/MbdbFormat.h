// On-disk layout of Manifest.mbdb, the file list of backups made by iOS 9
// and earlier.  All integers are big-endian.
//
//   OFFSET  SIZE  DESCRIPTION
//      0     4    magic "mbdb" (no terminator)
//      4     2    format version; read past, never checked
//      6     ...  file records back to back up to the end; no record count
//
// One file record:
//
//   #   FIELD                              ENCODING   (6 to 15: the fixed block, 40 bytes)
//   1   domain                             string
//   2   relative path                      string
//   3   link target                        string
//   4   data hash                          hex-bytes
//   5   encryption key                     key-bytes
//   6   mode                               2 bytes
//   7   inode                              8 bytes
//   8   user id                            4 bytes
//   9   group id                           4 bytes
//  10   time stamp 1 (status change)       4 bytes
//  11   time stamp 2 (last modified)       4 bytes
//  12   time stamp 3 (birth)               4 bytes
//  13   size                               8 bytes
//  14   protection class                   1 byte
//  15   property count N                   1 byte
//  16   N properties: name (string), value (hex-bytes)
//
// The variable encodings start with a 2-byte length L:
//   string     L signed; L > 0: 2 + L bytes, value up to the first zero byte
//              among them, empty when L >= 4000; L <= 0 (0xFFFF is the empty
//              marker): 2 bytes, empty.
//   key-bytes  L signed; L > 0: 2 + L bytes, kept only when 3 <= L < 4000;
//              L <= 0: 2 bytes, empty.
//   hex-bytes  L unsigned; 1 <= L <= 4000: 2 + L bytes written as lowercase
//              hexadecimal; otherwise (0xFFFF included): 2 bytes, empty.
#ifndef VELMORIA_BACKUP_MBDBFORMAT_H
#define VELMORIA_BACKUP_MBDBFORMAT_H

#include <cstddef>

namespace mbdb {
constexpr char kMagic[] = "mbdb";
constexpr size_t kMagicSize = 4;
constexpr size_t kHeaderSize = 6;       // magic and version
constexpr size_t kFixedBlockSize = 40;  // fields 6 to 15
constexpr int kMaxStringLength = 4000;  // strings and keys: kept below this
constexpr int kMaxHashLength = 4000;    // hex-bytes: kept up to this
constexpr int kMinKeyLength = 3;
}  // namespace mbdb

#endif  // VELMORIA_BACKUP_MBDBFORMAT_H
