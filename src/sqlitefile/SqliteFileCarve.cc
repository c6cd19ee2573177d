// Deleted-row carving.  When SQLite deletes a row it drops the cell's pointer
// and gives the cell's bytes back to free space: they stay in the page until
// reused, except that the first 4 bytes become a freeblock header (next
// freeblock, block size) and neighbouring free cells merge into one block.
// Each operation below guesses where such remains begin and end in a
// different way; every guess goes through ValidateCellContext.
//
// Memory safety: the page sits at the start of a 1 MiB buffer whose bytes
// past the page end are zero and stay zero.  Candidates are bounded to
// [page start, page end + 2 * 64 KiB) and every read of a candidate runs at
// most a varint past its end, so no operation reaches outside the buffer.
// Bytes zeroed while validating are always put back.
#include <algorithm>
#include <cstring>

#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/format.h"

using namespace sqlitefile;

namespace {

// The engine's varint reader (inline).  Reads at most 9 bytes.
inline int Varint(const unsigned char* p, int64_t& value) { return SqliteFileAnalyze::ConvertVariableLength(p, value); }

// Content width of a serial type; 10 and 11 count as 0.
inline int64_t SerialWidth(int64_t serialType) {
  if (uint64_t(serialType) < 12) return kSmallSerialWidths[serialType];
  return int64_t((uint64_t(serialType) - 12) >> 1);
}

inline int VarintLen(int64_t value) { return VarintLength(uint64_t(value)); }

// What a byte costs as a whole one-byte serial type, its content included;
// a byte of a longer varint costs 1.
struct SerialCostTable {
  uint8_t cost[256];
  constexpr SerialCostTable() : cost() {
    for (int b = 0; b < 256; ++b) {
      cost[b] = uint8_t(b >= 0x80 ? 1 : 1 + (b < 12 ? kSmallSerialWidths[b] : (b - 12) >> 1));
    }
  }
  int64_t operator[](unsigned char b) const { return cost[b]; }
};
constexpr SerialCostTable kSerialCost;

// Positions looked at by the per-byte scans go through a cheap test first:
// a block of starts is marked without branches (the compiler vectorises
// these loops), and the full test runs at the marked starts only.  Each
// mark is a necessary condition of the full test, decided from the first
// bytes when they are one-byte varints; a start whose first bytes hold a
// longer varint is always marked.
constexpr size_t kMarkBlock = 256;

// A whole cell of free space at p (AnalyzeFreeSpaceCells) has a payload
// length of 2 or more, a header length above its own varint and at most the
// payload, and a first serial type whose content fits the payload after the
// header.  For b0 b1 b2 b3 all below 0x80 that is 2 <= b2 <= b0 and
// b2 + width(b3) <= b0, the width taken as 0 below type 12.  A payload
// length below 0x80 is the whole payload (below any page's local maximum),
// which with the payload-length byte and a rowid of a byte or more must end
// within room, the bytes from p to the end of the free region.
inline void MarkWholeCellStarts(const unsigned char* p, size_t count, size_t room, unsigned char* marks) {
  const uint32_t n = uint32_t(count), r = uint32_t(std::min<size_t>(room, 1u << 30));
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned b0 = p[i], b1 = p[i + 1], b2 = p[i + 2], b3 = p[i + 3];
    const unsigned longer = (b0 | b1 | b2 | b3) & 0x80;
    const unsigned width = b3 >= 12 ? (b3 - 12) >> 1 : 0;
    const unsigned fits = (b0 >= 2) & (b2 >= 2) & (b2 <= b0) & (b2 + width <= b0);
    const unsigned inRoom = (b0 >= 0x80) | (i + 2 + b0 <= r);
    marks[i] = (b0 != 0) & ((longer != 0) | fits) & inRoom;
  }
}

// An intact cell in unallocated space (AnalyzePageContent) has a payload
// length of at least minPayload; when its first three bytes are one-byte
// varints, its first colCount serial types start 3 bytes on, and the lower
// bound of their cost (sums, prefix sums from the first start on) must fit
// the payload after the header-length byte.  Only the first boundedCount
// starts have that bound in sums.
inline void MarkIntactCellStarts(const unsigned char* p, size_t count, int64_t minPayload, const int32_t* sums,
                                 size_t boundedCount, int64_t colCount, unsigned char* marks) {
  // In 32 bits, which the loops take four at a time: a one-byte payload
  // length is below 0x80.
  const int32_t least = int32_t(std::min<int64_t>(minPayload, 0x80));
  const int32_t* ahead = sums ? sums + 3 + colCount : nullptr;
  size_t i = 0;
  for (; i < boundedCount; ++i) {
    const int32_t b0 = p[i];
    const int32_t later = (p[i + 1] | p[i + 2]) & 0x80;
    const int32_t bound = ahead[i] - sums[i + 3];
    marks[i] = uint8_t((b0 != 0) & ((b0 >= 0x80) | ((b0 >= least) & ((later != 0) | (bound <= b0 - 1)))));
  }
  for (; i < count; ++i) {
    const int32_t b0 = p[i];
    marks[i] = uint8_t((b0 != 0) & ((b0 >= 0x80) | (b0 >= least)));
  }
}

// The next marked start at or after i, or count.
inline size_t NextMark(const unsigned char* marks, size_t i, size_t count) {
  while (i + 8 <= count) {
    uint64_t word;
    memcpy(&word, marks + i, 8);
    if (word) return i + size_t(__builtin_ctzll(word) >> 3);
    i += 8;
  }
  while (i < count && !marks[i]) ++i;
  return i;
}

}  // namespace

int SqliteFileAnalyze::PushFoundRecord(Table* table, uint32_t page, int offset, int length, int rowIdLen,
                                       int rowId, int zeroLen) {
  if (LiveAt(offset)) return kOk;
  const uint64_t key = (uint64_t(page) << 32) + uint32_t(offset);
  // Looked up among the page's live records, found once per carved page.
  const RecordList& live = (m_liveSource ? m_liveSource : table)->existedRecords;
  if (&live != m_liveRangeList || page != m_liveRangePage) {
    m_liveRangeList = &live;
    m_liveRangePage = page;
    m_liveRangeBegin = live.LowerBound(uint64_t(page) << 32);
    m_liveRangeEnd = live.LowerBound((uint64_t(page) + 1) << 32);
  }
  if (live.CountIn(m_liveRangeBegin, m_liveRangeEnd, key)) return kOk;
  Record record(page, offset, length);
  record.rowIdLen = rowIdLen;
  record.rowId = rowId;
  record.zeroLen = zeroLen;
  InsertDeleted(table, record);
  return kOk;
}

namespace {

// The full check of an intact cell without the budget: shared by
// CheckCellContent and the per-byte scan of AnalyzePageContent, which looks
// at the budget itself.
__attribute__((always_inline)) inline int CheckCell(const unsigned char* p, const unsigned char* end,
                                                    int64_t colCount, int64_t pageSize, int& rowId) {
  int64_t L = 0;
  p += Varint(p, L);
  if (!(p < end && L > 0)) return -1;
  int64_t value = 0;
  p += Varint(p, value);
  rowId = int(value);
  if (!(p < end && L > 0)) return -2;
  int n = Varint(p, value);
  p += n;
  L -= n;
  if (!(p < end && L > 0)) return -3;
  int64_t i = 0;
  while (L > 0 && L < pageSize) {
    int64_t serialType = 0;
    n = Varint(p, serialType);
    p += n;
    L -= n;
    if (p >= end || L < 0) return -1;
    L -= SerialWidth(serialType);
    if (L < 0) return -3;
    ++i;
  }
  return i < colCount ? -4 : 0;
}

// Loops over every byte of a page look at the budget every 256 bytes.
constexpr unsigned kBudgetStride = 256;

}  // namespace

int SqliteFileAnalyze::CheckCellContent(Table* table, unsigned char* cellStart, unsigned char* cellEnd, int,
                                        int& rowId) {
  // The budget is looked at once per cell rather than per column: the check
  // ends within the cell, whose bytes each serial type consumes.  Once it is
  // spent, a cell that gets as far as its columns is accepted.
  if (BudgetExhausted()) {
    const unsigned char* p = cellStart;
    int64_t L = 0;
    p += Varint(p, L);
    if (!(p < cellEnd && L > 0)) return -1;
    int64_t value = 0;
    p += Varint(p, value);
    rowId = int(value);
    if (!(p < cellEnd && L > 0)) return -2;
    const int n = Varint(p, value);
    p += n;
    L -= n;
    if (!(p < cellEnd && L > 0)) return -3;
    return 0;
  }
  return CheckCell(cellStart, cellEnd, table->colCount, m_pageSize, rowId);
}

int SqliteFileAnalyze::ValidateChildCell(Table* table, unsigned char* cellStart, unsigned char* cellEnd,
                                         int length, int assumedRowIdLen, int& rowId) {
  const unsigned char* p = cellStart;
  const unsigned char* end = cellEnd;
  int64_t n = length;
  if (n >= 0x200000) return -1;
  const int sizeL = VarintLen(n);
  p += sizeL;
  n -= sizeL;
  if (!(p < end && n >= 0)) return -1;
  int64_t v = 0;
  const int l = Varint(p, v);
  if (v != 0) rowId = int(v);
  p += assumedRowIdLen + l - 1;
  n -= assumedRowIdLen + l - 1;
  if (!(p < end && n >= 0)) return -1;
  int64_t h = 0;
  int lh = Varint(p, h);
  p += lh;
  n -= lh;
  if (!(p < end && n >= 0)) return -1;

  const int64_t colCount = table->colCount;
  int64_t i = 0;
  while (n > 0 && i < colCount + 10) {
    if (BudgetExhausted()) return 0;
    int64_t serialType = 0;
    const int ls = Varint(p, serialType);
    p += ls;
    n -= ls;
    if (p >= end || n < 0) break;
    n -= SerialWidth(serialType);
    if (n < 0) break;
    ++i;
  }
  if (i >= colCount || uint64_t(i) >= m_minColIndex) return 0;
  if (h != 0) {
    i = 0;
    while (h > 0) {
      if (BudgetExhausted()) return 0;
      int64_t ignored = 0;
      const int lv = Varint(p, ignored);
      p += lv;
      h -= lv;
      if (p >= end || h < 0) break;
      ++i;
      // The count only grows: past colCount the answer is known, and a
      // header length read from a stray byte would walk the rest of the
      // span (thousands of bytes on large pages, at every link).
      if (i > colCount) return BudgetExhausted() ? 0 : -4;
    }
  }
  if (i == colCount || i == colCount - 1 || i == colCount - 2) return 0;
  return -4;
}

int SqliteFileAnalyze::ValidateCellContext(Table* table, uint32_t page, unsigned char* cellStart,
                                           unsigned char* cellEnd, bool bFull) {
  unsigned char* s = cellStart;
  unsigned char* e = cellEnd;
  if (!s || !e || e <= s) return -1;
  const int64_t n = e - s;
  if (n < 1 || n >= int64_t(m_pageSize)) return -1;
  // Candidates stay inside the page buffer with room for a varint past
  // their end; no operation makes one outside it.
  if (!InPageBuffer(s) || !InPageBuffer(e)) return -1;

  unsigned char saved[8];
  memcpy(saved, s, 8);
  int rowIdLen = 1;
  int rowId = 0;
  int zeroLen = 4;
  int result = -1;
  if (bFull) {
    result = CheckCellContent(table, s, e, int(n), rowId);
    if (result == 0) rowIdLen = VarintLen(rowId);
  }
  if (result != 0) {
    memset(s, 0, 4);
    rowIdLen = 1;
    rowId = 0;
    result = ValidateChildCell(table, s, e, int(n), 1, rowId);
  }
  if (result != 0) {
    zeroLen = 5;
    memset(s, 0, 5);
    rowIdLen = 2;
    rowId = 0;
    result = ValidateChildCell(table, s, e, int(n), 2, rowId);
  }
  if (result != 0) {
    zeroLen = 6;
    memset(s, 0, 6);
    rowIdLen = 3;
    rowId = 0;
    result = ValidateChildCell(table, s, e, int(n), 3, rowId);
  }
  const int64_t o = s - m_pMemPtr.get();
  if (result == 0 && o != 0 && o <= int64_t(m_pageSize)) {
    PushFoundRecord(table, page, int(o), int(n), rowIdLen, rowId, zeroLen);
  }
  memcpy(s, saved, 8);
  return result;
}

// 1. Cells and merged freeblocks at each known offset.
int SqliteFileAnalyze::AnalyzeContinuousDeleteRecord(Table* table, uint32_t page, OffsetMap& offsets) {
  unsigned char* base = m_pMemPtr.get();
  unsigned char* end = PageEnd();
  const int64_t pageSize = m_pageSize;
  // Cells one after another lead each to the same block after them, which
  // is scanned once.
  int64_t scannedAt[4] = {-1, -1, -1, -1};
  size_t scannedNext = 0;
  // Where skipping intact cells (payload length, rowid, payload) from each
  // offset leads.  Cells one after another lead to the same place, and the
  // validations below leave the page as it was: the places are worked out
  // first, from the highest offset down, each chain of cells ending at the
  // first position whose place is known.  Worked out as offsets so that a
  // huge length cannot wrap a pointer.
  std::vector<int32_t>& skipped = m_skipEnds;
  skipped.assign(offsets.size(), 0);
  if (m_skipMemo.size() < size_t(pageSize) + 1) {
    m_skipMemo.assign(size_t(pageSize) + 1, 0);
    m_skipStamp.assign(size_t(pageSize) + 1, 0);
  }
  if (++m_skipGeneration == 0) {
    std::fill(m_skipStamp.begin(), m_skipStamp.end(), 0);
    m_skipGeneration = 1;
  }
  std::vector<int32_t>& chain = m_skipChain;
  unsigned stride = 0;
  for (size_t e = offsets.size(); e-- > 0;) {
    const int32_t k = (offsets.begin() + ptrdiff_t(e))->first;
    if (k <= 0 || k > pageSize) continue;
    chain.clear();
    int64_t at = k;
    while (at > 0 && at < pageSize) {
      if (m_skipStamp[size_t(at)] == m_skipGeneration) {
        at = m_skipMemo[size_t(at)];
        break;
      }
      if (++stride == kBudgetStride) {
        stride = 0;
        if (BudgetExhausted()) return kOk;
      }
      chain.push_back(int32_t(at));
      int64_t L = 0;
      const int lenL = Varint(base + at, L);
      if (L < 1) break;
      int64_t rowId = 0;
      const int lenR = Varint(base + at + lenL, rowId);
      if (L > pageSize * 4) {
        at = pageSize * 4;  // far past the page: nothing more to read there
        break;
      }
      at += lenL + lenR + L;
    }
    for (const int32_t position : chain) {
      m_skipStamp[size_t(position)] = m_skipGeneration;
      m_skipMemo[size_t(position)] = int32_t(at);
    }
    skipped[e] = int32_t(at);
  }
  size_t e = 0;
  for (auto entry = offsets.begin(); entry != offsets.end(); ++entry, ++e) {
    if (!CanEnum() || BudgetExhausted()) break;
    const int32_t k = entry->first;
    if (k <= 0 || k > pageSize) continue;
    // At a live cell the validation finds that cell, which is no candidate.
    if (!LiveAt(k)) ValidateCellContext(table, page, base + k, end, true);
    const int64_t at = skipped[e];
    // Past the page end the buffer is zero, so a position there holds v = 0.
    if (at >= pageSize) continue;
    if (std::find(std::begin(scannedAt), std::end(scannedAt), at) != std::end(scannedAt)) continue;
    scannedAt[scannedNext++ & 3] = at;
    unsigned char* p = base + at;
    const uint32_t v = Load32(p);
    if (v > uint32_t(pageSize) || v < 4) continue;  // below 4 the backward scan is empty
    unsigned char saved[4];
    memcpy(saved, p, 4);
    memset(p, 0, 4);
    int64_t remaining = v;
    int64_t consumed = 0;
    stride = 0;
    for (unsigned char* q = p + int64_t(v) - 4; q >= p; --q) {
      if (q[0] != 0) continue;  // the common case, decided first
      if (++stride == kBudgetStride) {
        stride = 0;
        if (!CanEnum()) break;
        if (BudgetExhausted()) {
          memcpy(p, saved, 4);
          return kOk;
        }
      }
      if (q[1] == 0) {
        const int64_t s = q == p ? remaining : int64_t(Load16(q + 2)) - consumed;
        if (s != 0 && s <= remaining && ValidateCellContext(table, page, q, q + s, true) == 0) {
          remaining -= s;
          consumed += s;
        }
      }
    }
    memcpy(p, saved, 4);
  }
  return kOk;
}

// 2. Intact cells lying in unallocated space.
int SqliteFileAnalyze::AnalyzePageContent(Table* table, uint32_t page, unsigned char* start, unsigned char* end) {
  unsigned char* base = m_pMemPtr.get();
  const int64_t pageSize = m_pageSize;
  // A cell is accepted only when colCount serial types, a byte each at
  // least, fit in its payload after the header-length varint.
  const int64_t minPayload = std::max<int64_t>(int64_t(table->colCount) + 1, 0);
  const int64_t colCount = table->colCount;
  auto varintBytes = [](const unsigned char* at) {
    int n = 1;
    while (n < 9 && (at[n - 1] & 0x80)) ++n;
    return n;
  };
  if (end - start <= 8) return kOk;

  // A cheaper necessary condition, exact in effect: the first colCount serial
  // types with their contents must fit in the payload.  A byte below 0x80
  // after a byte below 0x80 is a whole serial type costing 1 + its width;
  // any other byte is part of a longer varint and costs at least 1.  Prefix
  // sums of these lower bounds, over a free span and the bytes a cell
  // starting in it may hold as serial types, give the bound for any start
  // in O(1).
  // At most 58 per byte over a span of a page: 32 bits hold them.
  std::vector<int32_t>& sums = m_costSums;
  // Where a cell found earlier ends: the scan goes on from there.
  unsigned char* resume = start;
  for (const auto& span : FreeSpans(start, end - 8)) {
    unsigned char* p = std::max(span.first, resume);
    unsigned char* spanEnd = span.second;
    if (p >= spanEnd) continue;
    const int64_t first = p - base;
    const int64_t last = std::min<int64_t>((spanEnd - base) + colCount + 32, int64_t(ALLOC_SIZE) - kGuard);
    const bool bounded = colCount > 0 && first >= 1 && last > first;
    if (bounded) {
      sums.resize(size_t(last - first + 1));
      sums[0] = 0;
      int32_t sum = 0;
      for (int64_t i = first; i < last; ++i) {
        // Without branches: text and binary bytes mix without a pattern.
        const int32_t cost = base[i - 1] < 0x80 ? int32_t(kSerialCost[base[i]]) : 1;
        sum += cost;
        sums[size_t(i - first + 1)] = sum;
      }
    }
    // The starts the tests below may take, marked first (the bound of one
    // whose first three bytes are one-byte varints is worked out there).
    const size_t starts = size_t(spanEnd - p);
    std::vector<unsigned char>& marks = m_startMarks;
    marks.resize(starts);
    const size_t boundedStarts =
        bounded ? size_t(std::clamp<int64_t>(last - first - 3 - colCount + 1, 0, int64_t(starts))) : 0;
    MarkIntactCellStarts(p, starts, minPayload, bounded ? sums.data() : nullptr, boundedStarts, colCount,
                         marks.data());
    unsigned char* const spanStart = p;
    unsigned char* stop = spanEnd;
    size_t nextCheck = 0;
    for (size_t m = NextMark(marks.data(), 0, starts); m < starts;) {
      if (m >= nextCheck) {
        nextCheck = m + kBudgetStride;
        if (BudgetExhausted() || !CanEnum()) return kOk;
      }
      p = spanStart + m;
      int64_t L = 0;
      const int lenL = Varint(p, L);
      int r = 0;
      if (L >= minPayload && L <= pageSize) {
        bool possible = true;
        if (bounded) {
          const int lenR = varintBytes(p + lenL);
          const int lenH = varintBytes(p + lenL + lenR);
          const int64_t typesAt = (p - base) + lenL + lenR + lenH;
          if (typesAt >= first && typesAt + colCount <= last) {
            const int64_t bound = sums[size_t(typesAt + colCount - first)] - sums[size_t(typesAt - first)];
            possible = bound <= L - lenH;
          }
        }
        if (possible && CheckCell(p, p + L, colCount, pageSize, r) == 0) {
          const int64_t o = p - base;
          if (o < 0 || o > pageSize) return kOk;
          const int rowIdLen = VarintLen(r);
          const int64_t total = lenL + rowIdLen + L;
          PushFoundRecord(table, page, int(o), int(total), rowIdLen, r, 0);
          // The scan goes on past the cell found, maybe past the span.
          if (total >= int64_t(starts - m)) {
            stop = p + total;
            break;
          }
          m = NextMark(marks.data(), m + size_t(total), starts);
          continue;
        }
      }
      m = NextMark(marks.data(), m + 1, starts);
    }
    resume = std::max(resume, stop);
  }
  return kOk;
}

// 2b. Whole cells in the page's free space: the unallocated gap and every
// freeblock.  A cell freed next to a free block before it keeps its payload
// length and rowid (SQLite writes the freeblock header at the block's start
// only), and so does a freed cell the gap grew over.  Unlike the scan of the
// whole page above, a found cell does not make the scan jump past it: a
// cell-shaped run of bytes inside the remains must not hide the real cell
// that follows.  Only cells whose header holds exactly its serial types,
// whose payload length agrees and which end inside the free space are
// taken.
int SqliteFileAnalyze::AnalyzeFreeSpaceCells(Table* table, uint32_t page, unsigned char* header) {
  unsigned char* base = m_pMemPtr.get();
  const int64_t usable = m_usableSize ? m_usableSize : m_pageSize;
  const unsigned char* limit = base + usable;
  const uint8_t type = header[0];
  const bool leaf = type == 0x0D || type == 0x0A;
  if (type != 0x0D && type != 0x05 && type != 0x0A && type != 0x02) return kOk;
  const int64_t headerOffset = header - base;
  const int64_t cellCount = Load16(header + 3);
  int64_t contentStart = Load16(header + 5);
  if (contentStart == 0) contentStart = 65536;
  const int64_t colCount = std::max<int64_t>(table->colCount, 1);

  std::vector<std::pair<int64_t, int64_t>> regions;
  const int64_t gapStart = headerOffset + (leaf ? 8 : 12) + 2 * cellCount;
  if (gapStart < contentStart && contentStart <= usable) regions.emplace_back(gapStart, contentStart);
  int64_t f = Load16(header + 1), previous = 0;
  for (int steps = 0; f > previous && f + 4 <= usable && steps < 16384; ++steps) {
    const int64_t size = Load16(base + f + 2);
    if (size < 4 || f + size > usable) break;
    regions.emplace_back(f + 4, f + size);
    previous = f;
    f = Load16(base + f);
  }
  unsigned char marks[kMarkBlock];
  for (const auto& region : regions) {
    const unsigned char* regionEnd = base + region.second;
    const unsigned char* blockStart = base + region.first;
    for (; blockStart + 4 <= regionEnd; blockStart += kMarkBlock) {
      if (BudgetExhausted() || !CanEnum()) return kOk;
      const size_t starts = std::min<size_t>(kMarkBlock, size_t(regionEnd - 4 - blockStart) + 1);
      MarkWholeCellStarts(blockStart, starts, size_t(regionEnd - blockStart), marks);
      for (size_t m = NextMark(marks, 0, starts); m < starts; m = NextMark(marks, m + 1, starts)) {
        const unsigned char* p = blockStart + m;
        int64_t payload = 0, rowId = 0, headerLength = 0;
        const int lenP = Varint(p, payload);
        if (payload < 2 || payload > (int64_t(1) << 30)) continue;
        const unsigned char* q = p + lenP;
        const int lenR = Varint(q, rowId);
        q += lenR;
        const unsigned char* hp = q;
        const int lenH = Varint(hp, headerLength);
        if (headerLength <= lenH || headerLength > payload || hp + headerLength > regionEnd) continue;
        const unsigned char* typesEnd = hp + headerLength;
        int64_t widths = 0, count = 0;
        bool ok = true;
        for (q = hp + lenH; q < typesEnd;) {
          int64_t serialType = 0;
          q += Varint(q, serialType);
          const int64_t width = SerialWidth(serialType);
          // No content of a record is 4 GiB: the sum stays far from overflow.
          if (serialType == 10 || serialType == 11 || ++count > colCount || width > int64_t(UINT32_MAX)) {
            ok = false;
            break;
          }
          widths += width;
          // The contents only grow: past the payload no layout is left.
          if (headerLength + widths > payload) {
            ok = false;
            break;
          }
        }
        if (!ok || q != typesEnd || headerLength + widths != payload) continue;
        const int64_t local = TableLeafLocalSize(payload, usable);
        const unsigned char* cellEnd = hp + local + (local < payload ? 4 : 0);
        if (cellEnd > regionEnd || cellEnd > limit) continue;
        const int64_t o = p - base;
        PushFoundRecord(table, page, int(o), int(cellEnd - p), lenR, int(rowId), 0);
      }
    }
  }
  return kOk;
}

// 3. The freeblock chain, each block tried as one damaged cell.
int SqliteFileAnalyze::AnalyzeDeleteJump(Table* table, uint32_t page, unsigned char* header, unsigned char*,
                                         OffsetMap& offsets) {
  unsigned char* base = m_pMemPtr.get();
  int64_t f = Load16(header + page_header::kFirstFreeblock);
  int64_t previous = 1;
  // Freeblocks are kept in ascending order of offset; a chain that does not
  // move forward is corrupt and ends here.
  while (f < int64_t(m_pageSize) && CanEnum() && !BudgetExhausted() && f >= previous + 4) {
    const uint16_t size = Load16(base + f + freeblock::kSize);
    ValidateCellContext(table, page, base + f, base + f + size, false);
    offsets[int32_t(f)] += 1;
    previous = f;
    f = Load16(base + f + freeblock::kNext);
  }
  return kOk;
}

// 4. Positions whose first two bytes match a known link value.
int SqliteFileAnalyze::AnalyzeOffsetMap(Table* table, uint32_t page, OffsetMap& offsets, unsigned char* start) {
  unsigned char* base = m_pMemPtr.get();
  unsigned char* end = PageEnd();
  const int64_t pageSize = m_pageSize;
  std::vector<uint64_t>& links = m_linkBits;
  std::vector<uint16_t>& linkList = m_linkList;
  linkList.clear();
  auto addLink = [&](const unsigned char* at) {
    const uint16_t value = Load16(at);
    uint64_t& word = links[value >> 6];
    const uint64_t bit = uint64_t(1) << (value & 63);
    if ((word & bit) == 0) {
      word |= bit;
      linkList.push_back(value);
    }
  };
  auto isLink = [&](const unsigned char* at) {
    const uint16_t value = Load16(at);
    return (links[value >> 6] >> (value & 63)) & 1;
  };
  auto specAt = [&](const unsigned char* at) {
    return at >= base && at + m_specCodeLen <= base + ALLOC_SIZE && memcmp(at, m_pSpecCode.get(), size_t(m_specCodeLen)) == 0;
  };

  OffsetMap& copy = m_offsetsCopy;
  copy = offsets;
  for (const auto& entry : copy) {
    const int32_t k = entry.first;
    if (k < 0 || k >= pageSize) continue;
    if (base[k] != 0 || base[k + 1] != 0) addLink(base + k);
  }
  for (uint16_t value : linkList) copy[value] += 1;

  bool finished = false;
  for (const auto& entry : copy) {
    if (!CanEnum()) break;
    if (BudgetExhausted()) {
      finished = true;
      break;
    }
    const int32_t k = entry.first;
    if (k < 0 || k >= pageSize) continue;
    unsigned char* s = base + k;
    const uint16_t size = Load16(s + 2);
    if (ValidateCellContext(table, page, s, s + size, true) == 0) addLink(s + size);
  }

  // Both scans below look at the free spans only.  A candidate opened in a
  // span may close at the first byte after it (a live cell that follows a
  // freed one); none is carried over live bytes.
  unsigned char* open = nullptr;
  if (!finished) {
    unsigned char* resume = start;
    unsigned stride = 0;
    // The spans are copied: the validations below do not change them, but
    // FreeSpans reuses its scratch.
    std::vector<std::pair<unsigned char*, unsigned char*>>& spans = m_offsetMapSpans;
    spans = FreeSpans(start, end - 4);
    for (size_t k = 0; k < spans.size() && !finished; ++k) {
      unsigned char* p = std::max(spans[k].first, resume);
      unsigned char* spanEnd = spans[k].second;
      open = nullptr;
      if (p >= spanEnd) continue;
      while (p < spanEnd) {
        if (++stride == kBudgetStride) {
          stride = 0;
          if (BudgetExhausted()) {
            finished = true;
            break;
          }
        }
        if (isLink(p)) {
          if (!open) {
            open = p;
            const uint16_t size = Load16(p + 2);
            if (ValidateCellContext(table, page, p, p + size, true) == 0) {
              addLink(p + size);
              unsigned char* next = nullptr;
              if (m_specCodeLen > 0 && !specAt(p + size + m_specCodeOffset)) {
                for (int i = 0; i < m_specCodeOffset; ++i) {
                  if (specAt(p + size + i)) {
                    unsigned char* e = p + size - (m_specCodeOffset - i - 1);
                    if (e < base) break;
                    addLink(e);
                    next = e;
                    break;
                  }
                }
              }
              open = nullptr;
              // The scan goes on at the adjusted record start, never backwards.
              if (next && next > p) {
                p = next;
                continue;
              }
            }
          } else {
            open = ValidateCellContext(table, page, open, p, true) == 0 ? p : nullptr;
          }
        }
        ++p;
      }
      resume = std::max(resume, p);
      if (!finished && open && p == spanEnd && spanEnd < end - 4 && isLink(spanEnd)) {
        ValidateCellContext(table, page, open, spanEnd, true);
      }
    }
  }
  if (!finished) {
    unsigned stride = 0;
    for (const auto& span : FreeSpans(start, end - 4)) {
      open = nullptr;
      unsigned char* p = span.first;
      for (; p < span.second; ++p) {
        if (++stride == kBudgetStride) {
          stride = 0;
          if (BudgetExhausted() || !CanEnum()) {
            finished = true;
            break;
          }
        }
        if ((p[0] != 0 || p[1] != 0) && isLink(p)) {
          if (!open) {
            open = p;
          } else {
            ValidateCellContext(table, page, open, p, true);
            open = nullptr;
          }
        }
      }
      if (finished) break;
      if (open && p < end - 4 && (p[0] != 0 || p[1] != 0) && isLink(p)) ValidateCellContext(table, page, open, p, true);
    }
  }
  for (uint16_t value : linkList) links[value >> 6] = 0;
  return kOk;
}

// 5. Occurrences of the record-start pattern (SetSpecCode), taken in pairs.
int SqliteFileAnalyze::AnalyzeSpecCode(Table* table, uint32_t page, unsigned char* start, unsigned char* end) {
  const int L = m_specCodeLen;
  const int d = m_specCodeOffset;
  if (L <= 0 || !m_pSpecCode) return kOk;
  const unsigned char* code = m_pSpecCode.get();
  auto specAt = [&](const unsigned char* at) { return at[0] == code[0] && memcmp(at, code, size_t(L)) == 0; };
  if (d < 0 || d >= int(m_pageSize)) return kOk;
  for (unsigned char* p = start + d; p < end - L; ++p) {
    if (!CanEnum() || BudgetExhausted()) break;
    if (!specAt(p)) continue;
    unsigned char* cs = p - d;
    unsigned char* q = p + L;
    bool found = false;
    for (; q < end - L; ++q) {
      if (BudgetExhausted()) return kOk;
      if (specAt(q)) {
        found = true;
        break;
      }
    }
    unsigned char* ce = q;
    if (found) {
      ce = q - d;
      p = q;
    }
    ValidateCellContext(table, page, cs, ce, true);
  }
  return kOk;
}

// 6. GUID texts: a 36-byte text (serial type 'U') whose row starts with an
// integer primary key stored as NULL.
int SqliteFileAnalyze::ScanPageContentOwnedGuid(Table* table, uint32_t page, unsigned char* pageStart,
                                                unsigned char* end) {
  const int k = m_guidColOffset;
  if (k < 0) return kOk;
  unsigned char* a = nullptr;
  int64_t h = 0;
  unsigned stride = 0;
  for (unsigned char* p = pageStart; p < end - 36; ++p) {
    if (++stride == kBudgetStride) {
      stride = 0;
      if (!CanEnum() || BudgetExhausted()) break;
    }
    if (k > 0 && *p == 'U') {
      if (!(a && p - a <= 16)) a = p;
    }
    if (k == 0 && p >= pageStart + 2 && *p == 'U' && p[-1] == 0) {
      int64_t value = 0;
      Varint(p - 2, value);
      h = std::max<int64_t>(value - 2, 0);
      a = p;
    }
    if (p[8] == '-' && p[13] == '-' && p[18] == '-' && p[23] == '-' && a) {
      bool printable = true;
      for (int i = 0; i < 36; ++i) {
        if (p[i] < ' ' || p[i] > 'z') {
          printable = false;
          break;
        }
      }
      if (!printable) continue;
      if (a - pageStart >= k) {
        unsigned char* c = a - k;
        if (k > 0 && h == 0 && c >= pageStart + 2 && c[-1] == 0) {
          int64_t value = 0;
          Varint(c - 2, value);
          h = std::max<int64_t>(value - 2, 0);
        }
        const int64_t o = c - pageStart;
        if (o != 0 && o <= int64_t(m_pageSize) && h < 256 && p - c > 8) {
          Record record(page, int32_t(o), int32_t(end - c));
          record.bGuid = 1;
          record.zeroLen = int32_t(h);
          InsertDeleted(table, record);
        }
      }
      h = 0;
      p += 36;
    }
  }
  return kOk;
}

// 7. Runs of bytes ended by 0xFF 0xFF.
int SqliteFileAnalyze::Analyze0XFFFFFFPage(Table* table, uint32_t page, unsigned char* start, unsigned char* end) {
  unsigned char* p = start;
  while (p < end - 4) {
    if (!CanEnum() || BudgetExhausted()) break;
    if (*p == 0) {
      ++p;
      continue;
    }
    unsigned char* candidateEnd = nullptr;
    for (unsigned char* q = p; q < end - 4;) {
      q = static_cast<unsigned char*>(memchr(q, 0xFF, size_t((end - 4) - q)));
      if (!q) break;
      if (q[1] == 0xFF) {
        candidateEnd = (q[2] == 0xFF && q[3] == 0xFF) ? q + 4 : q + 2;
        break;
      }
      ++q;
    }
    if (!candidateEnd) return kOk;
    ValidateCellContext(table, page, p, candidateEnd, true);
    p = candidateEnd;
  }
  return kOk;
}

// 8. The freeblock chain again, the last block excluded.
int SqliteFileAnalyze::AnalyzeFreeCellBlock(Table* table, uint32_t page, int firstFreeblock, unsigned char*,
                                            OffsetMap&) {
  if (firstFreeblock == 0) return kOk;
  unsigned char* base = m_pMemPtr.get();
  unsigned char* end = PageEnd();
  const int64_t half = m_pageSize / 2;
  int64_t count = 0;
  int64_t f = firstFreeblock;
  while (CanEnum()) {
    unsigned char* b = base + f;
    if (!(b > base && b < end - 8 && count + 1 < half) || BudgetExhausted()) break;
    ++count;
    const int64_t next = Load16(b + freeblock::kNext);
    const int64_t size = Load16(b + freeblock::kSize);
    if (size > half || next > half || next < 1 || size < 1) break;
    ValidateCellContext(table, page, b, b + size, false);
    f = next;
  }
  return kOk;
}

// 9. Every position holding two zero bytes and a non-zero 16-bit value.
int SqliteFileAnalyze::AnalyzeTotalPage(Table* table, uint32_t page, unsigned char* start, unsigned char* end) {
  unsigned char* base = m_pMemPtr.get();
  OffsetMap offsets;
  unsigned stride = 0;
  for (unsigned char* p = start; p < end - 4; ++p) {
    if (++stride == kBudgetStride) {
      stride = 0;
      if (!CanEnum()) break;
      if (BudgetExhausted()) return kOk;
    }
    if (p[0] == 0 && p[1] == 0 && (p[2] != 0 || p[3] != 0)) {
      offsets.AddAscending(int32_t(p - base));
    }
  }
  return AnalyzeContinuousDeleteRecord(table, page, offsets);
}
