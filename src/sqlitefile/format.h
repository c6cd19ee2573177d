// Raw on-disk layouts of SQLite 3 database files, as the record recovery
// engine reads them.  Only what the bytes are lives here; what the engine
// does with them is in SqliteFileAnalyze*.cc.  All multi-byte integers of the
// format are big-endian.
#ifndef VELMORIA_SQLITEFILE_FORMAT_H
#define VELMORIA_SQLITEFILE_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace sqlitefile {

// Database file header, the first 100 bytes of page 1.  The engine keeps the
// first 80 of them.
//
//   OFFSET  SIZE  DESCRIPTION
//      0    16    magic "SQLite format 3\0"
//     16     2    page size; 1 means 65536
//     18     1    write format version
//     19     1    read format version (0 is not a database)
//     20     1    reserved bytes at the end of each page
//     40     4    schema cookie
//     44     4    schema format number
//     48     4    default page cache size; the engine accepts 0..4 only
//     52     4    largest root page (auto-vacuum)
//     56     4    text encoding: 1 UTF-8, 2 UTF-16le, 3 UTF-16be
//     60     4    user version
//     64     4    incremental vacuum flag
//     68     4    application id
namespace file_header {
constexpr size_t kMagicSize = 16;
constexpr char kMagic[kMagicSize + 1] = "SQLite format 3";  // 15 letters and a NUL
constexpr size_t kPageSize = 16;
constexpr size_t kReadVersion = 19;
constexpr size_t kSchemaCookie = 40;
constexpr size_t kSchemaFormat = 44;
constexpr size_t kCacheSizeField = 48;
constexpr size_t kLargestRoot = 52;
constexpr size_t kTextEncoding = 56;
constexpr size_t kUserVersion = 60;
constexpr size_t kIncrementalVacuum = 64;
constexpr size_t kApplicationId = 68;
constexpr size_t kKeptSize = 80;    // bytes the engine copies
constexpr size_t kFullSize = 100;   // the b-tree header of page 1 follows
constexpr uint32_t kMaxCacheSizeField = 4;
constexpr uint32_t kMinPageSize = 512;
constexpr uint32_t kMaxPageSize = 65536;
constexpr uint16_t kPageSizeOf65536 = 1;  // 65536 does not fit 16 bits
}  // namespace file_header

// B-tree page header.  On page 1 it follows the 100-byte file header.
//
//   OFFSET  SIZE  DESCRIPTION
//      0     1    page type: 0x02 index interior, 0x05 table interior,
//                 0x0A index leaf, 0x0D table leaf
//      1     2    first freeblock offset, 0 if none
//      3     2    cell count
//      5     2    cell content start (0 means 65536)
//      7     1    fragmented free bytes
//      8     4    right-most child page (interior pages only)
//
// The cell pointer array follows: one 2-byte offset per cell, counted from
// the start of the page.
namespace page_header {
constexpr size_t kType = 0;
constexpr size_t kFirstFreeblock = 1;
constexpr size_t kCellCount = 3;
constexpr size_t kContentStart = 5;
constexpr size_t kFragmentedBytes = 7;
constexpr size_t kRightChild = 8;
constexpr size_t kLeafSize = 8;
constexpr size_t kInteriorSize = 12;
constexpr uint8_t kIndexInterior = 0x02;
constexpr uint8_t kTableInterior = 0x05;
constexpr uint8_t kIndexLeaf = 0x0A;
constexpr uint8_t kTableLeaf = 0x0D;
}  // namespace page_header

// Table leaf cell:
//
//   varint   payload length P (header and contents together)
//   varint   rowid
//   P bytes  payload, of which only the local part is in the page; when the
//            payload spills, the local part is followed by the 4-byte
//            number of the first overflow page.
//
// Table interior cell: 4-byte child page number, then the integer key as a
// varint.
namespace table_interior_cell {
constexpr size_t kChildPage = 0;
constexpr size_t kKey = 4;
}  // namespace table_interior_cell

// Payload (record): header length as a varint that counts itself, one serial
// type varint per column, then the column contents in column order.
//
//   serial type   content
//        0        NULL
//      1..4       big-endian two's-complement integer of 1, 2, 3, 4 bytes
//        5        6-byte integer
//        6        8-byte integer
//        7        8-byte IEEE-754 float
//        8, 9     the constants 0 and 1, no content
//     10, 11      reserved (internal use), never in a database file
//   even >= 12    blob of (N - 12) / 2 bytes
//    odd >= 13    text of (N - 13) / 2 bytes
namespace serial_type {
constexpr int64_t kNull = 0;
constexpr int64_t kInt48 = 5;
constexpr int64_t kInt64 = 6;
constexpr int64_t kFloat64 = 7;
constexpr int64_t kZero = 8;
constexpr int64_t kOne = 9;
constexpr int64_t kReserved10 = 10;
constexpr int64_t kReserved11 = 11;
constexpr int64_t kFirstBlob = 12;
constexpr int64_t kFirstText = 13;
}  // namespace serial_type

// Overflow page: 4-byte next page number (0 on the last), then page size - 4
// content bytes.
namespace overflow_page {
constexpr size_t kNextPage = 0;
constexpr size_t kContent = 4;
}  // namespace overflow_page

// Freeblock, a run of free bytes inside the cell content area, chained in
// ascending order of offset from the page header:
//
//   OFFSET  SIZE  DESCRIPTION
//      0     2    offset of the next freeblock, 0 on the last
//      2     2    size of this freeblock, these 4 bytes included
//
// SQLite writes this header over the first 4 bytes of a deleted cell and
// merges neighbouring free cells into one block.
namespace freeblock {
constexpr size_t kNext = 0;
constexpr size_t kSize = 2;
constexpr size_t kHeaderSize = 4;
}  // namespace freeblock

// Write-ahead log ("-wal" file beside the database): a 32-byte header, then
// frames of a 24-byte frame header and one page image each.  All fields are
// big-endian.
//
//   LOG HEADER                          FRAME HEADER
//   OFFSET SIZE                         OFFSET SIZE
//      0    4   magic 0x377F0682 or       0    4   page number
//               0x377F0683 (checksum      4    4   commit frame: the database
//               words big-endian)                  size in pages; else 0
//      4    4   format version 3007000    8    4   salt 1 (as in the header)
//      8    4   page size                12    4   salt 2
//     12    4   checkpoint sequence      16    4   checksum 1
//     16    4   salt 1                   20    4   checksum 2
//     20    4   salt 2
//     24    4   checksum 1 of bytes 0-23
//     28    4   checksum 2
//
// Checksums run over 32-bit words taken in pairs (s1 += w0 + s2;
// s2 += w1 + s1), in the byte order the magic names.  A frame's checksum
// covers its first 8 header bytes and its page image and continues the
// previous frame's (the first frame's continues the header's).  A frame is
// part of the log while its salts equal the header's and its checksum holds;
// the log as readers see it ends at the last such frame that is a commit.
namespace wal {
constexpr uint32_t kMagicLittleEndian = 0x377F0682;
constexpr uint32_t kMagicBigEndian = 0x377F0683;
constexpr uint32_t kFormatVersion = 3007000;
constexpr size_t kHeaderSize = 32;
constexpr size_t kFrameHeaderSize = 24;
constexpr size_t kMagic = 0;
constexpr size_t kVersion = 4;
constexpr size_t kPageSize = 8;
constexpr size_t kSalt1 = 16;
constexpr size_t kSalt2 = 20;
constexpr size_t kChecksum1 = 24;
constexpr size_t kChecksum2 = 28;
constexpr size_t kFramePage = 0;
constexpr size_t kFrameCommitSize = 4;
constexpr size_t kFrameSalt1 = 8;
constexpr size_t kFrameSalt2 = 12;
constexpr size_t kFrameChecksum1 = 16;
constexpr size_t kFrameChecksum2 = 20;
}  // namespace wal

// Varints: 1 to 9 bytes, big-endian groups of 7 bits, the high bit of each of
// the first eight bytes saying that another byte follows; the ninth byte
// gives all 8 of its bits.
constexpr int kMaxVarintBytes = 9;

// Content widths of serial types 0 to 11 (10 and 11 are reserved); from 12
// on, (type - 12) / 2.
constexpr int64_t kSmallSerialWidths[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};

// Number of bytes a value takes as a varint.
inline int VarintLength(uint64_t value) {
  int n = 1;
  while (n < kMaxVarintBytes && value >= (uint64_t(1) << (7 * n))) ++n;
  return n;
}

// The varint at p when all of it lies before limit: its length (1 to 9), or
// 0 when it would cross limit.  Never reads at or past limit.
inline int VarintBefore(const unsigned char* p, const unsigned char* limit, int64_t& value) {
  uint64_t result = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (p + i >= limit) return 0;
    if (i == kMaxVarintBytes - 1) {
      value = int64_t(result << 8 | p[i]);
      return kMaxVarintBytes;
    }
    result = result << 7 | (p[i] & 0x7F);
    if ((p[i] & 0x80) == 0) {
      value = int64_t(result);
      return i + 1;
    }
  }
  return 0;
}

// The head of a table leaf cell at p, read no further than limit: payload
// length, rowid, and where the record header starts and how long it is.
// False when a varint would cross limit or the header length is no
// record's: not longer than its own varint, longer than the payload or than
// the bytes before limit.
struct LeafCellHead {
  int64_t payload = 0;
  int64_t rowId = 0;
  const unsigned char* header = nullptr;  // the header length varint
  int64_t headerLength = 0;
  int headerLengthBytes = 0;
  const unsigned char* FirstType() const { return header + headerLengthBytes; }
  const unsigned char* HeaderEnd() const { return header + headerLength; }
};
inline bool ReadLeafCellHead(const unsigned char* p, const unsigned char* limit, LeafCellHead& cell);

// Big-endian 16- and 32-bit fields of the file, the page headers and cells;
// the caller has checked that the bytes lie in its buffer.
inline uint16_t Load16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Load32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Table leaf payload kept in the page: SQLite keeps the whole payload when it
// is at most maxLocal bytes; otherwise minLocal + (P - minLocal) % (U - 4)
// bytes when that is at most maxLocal, else minLocal bytes.  U is the usable
// page size.
inline int64_t TableLeafMaxLocal(int64_t usable) { return usable - 35; }
inline int64_t TableLeafMinLocal(int64_t usable) { return (usable - 12) * 32 / 255 - 23; }
inline int64_t TableLeafLocalSize(int64_t payload, int64_t usable) {
  const int64_t maxLocal = TableLeafMaxLocal(usable);
  if (payload <= maxLocal) return payload;
  const int64_t minLocal = TableLeafMinLocal(usable);
  int64_t local = minLocal + (payload - minLocal) % (usable - 4);
  return local <= maxLocal ? local : minLocal;
}

inline bool ReadLeafCellHead(const unsigned char* p, const unsigned char* limit, LeafCellHead& cell) {
  const int lenP = VarintBefore(p, limit, cell.payload);
  if (lenP == 0) return false;
  const int lenR = VarintBefore(p + lenP, limit, cell.rowId);
  if (lenR == 0) return false;
  cell.header = p + lenP + lenR;
  cell.headerLengthBytes = VarintBefore(cell.header, limit, cell.headerLength);
  return cell.headerLengthBytes != 0 && cell.headerLength > cell.headerLengthBytes &&
         cell.headerLength <= cell.payload && cell.headerLength <= limit - cell.header;
}

}  // namespace sqlitefile

#endif  // VELMORIA_SQLITEFILE_FORMAT_H
