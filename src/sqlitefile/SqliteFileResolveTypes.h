// What resolution keeps per candidate and per page; shared by the rules
// (SqliteFileResolve.cc) and the page pool (SqliteFilePool.cc).
#ifndef VELMORIA_SQLITEFILE_SQLITEFILERESOLVETYPES_H
#define VELMORIA_SQLITEFILE_SQLITEFILERESOLVETYPES_H

#include <cstdint>
#include <utility>
#include <algorithm>
#include <string>
#include <vector>

#include "sqlitefile/SqliteFileAnalyze.h"

namespace sqlitefile {

// What the page map says a page is (SqliteFileAnalyze::m_pageKinds).
enum PageKind : uint8_t {
  kPageUnknown = 0,
  kPageTableInterior,
  kPageTableLeaf,
  kPageIndexInterior,
  kPageIndexLeaf,
  kPageOverflow,
  kPageFreelistTrunk,
  kPageFreelistLeaf,
  kPageOverflowFirst,  // the first overflow page of a live row's payload
};

}  // namespace sqlitefile

// The live bytes of one page.
struct SqliteFileAnalyze::PageExtents {
  bool wholePage = false;
  std::vector<std::pair<int32_t, int32_t>> ranges;  // [start, end) of live bytes

  // The ranges by start, with the largest end up to each (Index): a span
  // overlaps a range exactly when one of those that start before its end
  // reaches past its start.  A page of 64 KiB holds thousands of cells.
  std::vector<std::pair<int32_t, int32_t>> byStart;
  std::vector<int32_t> maxEnd;
  bool indexed = false;  // byStart and maxEnd hold the ranges as they are

  // To be called once the ranges are filled, before Overlaps and before
  // the free spans are set from them.
  void Index() {
    if (indexed) return;
    indexed = true;
    byStart = ranges;
    std::sort(byStart.begin(), byStart.end());
    maxEnd.resize(byStart.size());
    for (size_t i = 0; i < byStart.size(); ++i) {
      maxEnd[i] = i ? std::max(maxEnd[i - 1], byStart[i].second) : byStart[i].second;
    }
  }
  bool Overlaps(int32_t start, int32_t end) const {
    if (wholePage) return true;
    const size_t before = size_t(std::lower_bound(byStart.begin(), byStart.end(), end,
                                                  [](const std::pair<int32_t, int32_t>& r, int32_t e) {
                                                    return r.first < e;
                                                  }) -
                                 byStart.begin());
    return before > 0 && maxEnd[before - 1] > start;
  }
};

// One candidate during resolution.
struct SqliteFileAnalyze::ResolvedCandidate {
  Record record;  // the carved candidate, then its fitted layout
  int score = 0;
  uint8_t verdict = kKept;
  bool fitted = false;
  uint64_t tupleHash = 0;
  uint32_t columnsAt = 0;  // its column hashes in the shared vector
  uint16_t columnCount = 0;
  // Byte-identical copies of it, from other images of its page, that were
  // dropped for it (CarveAllPages); at most 65535 are counted.
  uint16_t copies = 0;
};

// One page's carving after the page rules: the survivors, and with
// SetKeepCandidates(true) the rejects too, in offset order; and how many
// candidates the carving found.
struct SqliteFileAnalyze::PageResult {
  std::vector<ResolvedCandidate> candidates;
  size_t carved = 0;
};

// For a page of which the log holds several images: the bytes each
// survivor of its page result is decoded from, survivor k's at at[k] to
// at[k + 1] in bytes.
struct SqliteFileAnalyze::PageCopies {
  std::vector<uint32_t> at;
  std::string bytes;
};

#endif  // VELMORIA_SQLITEFILE_SQLITEFILERESOLVETYPES_H
