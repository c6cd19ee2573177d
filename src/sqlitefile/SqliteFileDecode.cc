// Record decoding: finds the n-th live or carved record of a table through
// its cursor, parses the record header (with the hints the carving left for a
// damaged candidate) and turns each column into a FieldValue, gathering
// contents that continue on overflow pages into the assembly area.
//
// The decoder reads the page copy only up to the page end plus the zero tail
// of the page buffer, puts back every byte it zeroes, and never writes past
// the assembly area.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/format.h"

using namespace sqlitefile;

namespace {

// Field limits when the CREATE text gave no column count.
constexpr int kMaxColumnsUncounted = 100;
constexpr int kMaxFieldsUncounted = 80;

}  // namespace

SqliteFileAnalyze::Record* SqliteFileAnalyze::FoundRecord(Table* table, int index, bool bExisted) {
  if (!table || index < 0) return nullptr;
  RecordList& records = bExisted ? table->existedRecords : table->deletedRecords;
  if (size_t(index) >= records.size()) return nullptr;
  return &records[size_t(index)];
}

bool SqliteFileAnalyze::FitDamagedHeader(Table* table, unsigned char* c, int64_t length, int lostBytes,
                                         std::vector<FieldValue>& fieldList, unsigned char*& content,
                                         unsigned char*& headerStart, int64_t& payload) {
  const int colCount = table->colCount;
  if (colCount <= 0 || length <= 0) return false;
  unsigned char* pageEnd = PageEnd();
  const int64_t usable = m_usableSize ? m_usableSize : m_pageSize;

  // s: bytes of the payload-length and rowid varints together, 2 to 6.  Each
  // placement of the header is parsed once; then pass 0 wants a layout that
  // fills the block exactly (shifting the header by one byte over a lost zero
  // changes the cell size by one), pass 1 lets the one serial type lost with
  // the first bytes take the integer width that makes the block exact, and
  // pass 2 allows the 3 fragment bytes a freeblock may have absorbed.
  struct Layout {
    bool ok = false;
    int64_t headerBytes = 0;
    int64_t widths = 0;
    int lostTypes = 0;
    size_t lostIndex = 0;
    size_t first = 0;  // index of its serial types in m_fitTypes
    size_t count = 0;
  };
  constexpr int kMinSplit = 2, kMaxSplit = 6;
  Layout layouts[kMaxSplit + 1];
  bool parsed[kMaxSplit + 1] = {};
  std::vector<int64_t>& types = m_fitTypes;
  types.clear();
  // Parsed on first use: most candidates fit at the first placement.
  auto parse = [&](int s) -> const Layout& {
    Layout& layout = layouts[s];
    if (parsed[s]) return layout;
    parsed[s] = true;
    unsigned char* h0 = c + s;
    if (h0 >= pageEnd) return layout;
    int64_t H = 0;
    const int lenH = ConvertVariableLength(h0, H);
    // A zero header length was zeroed with the lost bytes: then the header
    // is taken to hold colCount serial types.
    const bool known = H != 0;
    if (known && (H < 2 || H > length)) return layout;
    unsigned char* p = h0 + (known ? lenH : 1);
    unsigned char* headerEnd = known ? h0 + H : nullptr;
    layout.first = types.size();
    bool bad = false;
    for (;;) {
      const size_t count = types.size() - layout.first;
      if (known ? p >= headerEnd : int(count) == colCount) break;
      if (p >= pageEnd || int(count) >= colCount) {
        bad = true;
        break;
      }
      if (p < c + lostBytes) {
        ++layout.lostTypes;
        layout.lostIndex = count;
      }
      int64_t serialType = 0;
      p += ConvertVariableLength(p, serialType);
      if (serialType == 10 || serialType == 11) {
        bad = true;
        break;
      }
      // Serial types are unsigned: a 9-byte varint can read as negative.
      const uint64_t type = uint64_t(serialType);
      const int64_t width = type >= 12 ? int64_t((type - 12) >> 1) : kSmallSerialWidths[type];
      // No field of a page chain is 4 GiB; a wider one is no header.
      if (width > int64_t(UINT32_MAX)) {
        bad = true;
        break;
      }
      layout.widths += width;
      types.push_back(serialType);
    }
    layout.count = types.size() - layout.first;
    if (bad || layout.count == 0 || (known && p != headerEnd)) return layout;
    layout.headerBytes = known ? H : p - h0;
    layout.ok = true;
    return layout;
  };

  static constexpr int64_t kIntegerSerialTypeOfWidth[9] = {0, 1, 2, 3, 4, -1, 5, -1, 6};
  for (int pass = 0; pass < 3; ++pass) {
    for (int s = kMinSplit; s <= kMaxSplit; ++s) {
      const Layout& layout = parse(s);
      if (!layout.ok) continue;
      int64_t widths = layout.widths;
      int64_t lostType = -1;
      if (pass == 1) {
        if (layout.lostTypes != 1) continue;
        const int64_t missing = length - (s + layout.headerBytes + widths);
        if (missing < 1 || missing > 8 || kIntegerSerialTypeOfWidth[missing] < 0) continue;
        lostType = kIntegerSerialTypeOfWidth[missing];
        widths += missing;
      }
      const int64_t P = layout.headerBytes + widths;
      if (s - VarintLength(uint64_t(P)) < 1) continue;
      // A freed cell's block is the cell, plus at most 3 fragment bytes.
      const int64_t cellBytes =
          P <= TableLeafMaxLocal(usable) ? s + P : s + TableLeafLocalSize(P, usable) + 4;
      if (cellBytes > length || length - cellBytes > (pass == 2 ? 3 : 0)) continue;
      for (size_t i = 0; i < layout.count; ++i) {
        fieldList.emplace_back();
        const int64_t serialType = (lostType >= 0 && i == layout.lostIndex) ? lostType : types[layout.first + i];
        ConvertWidth(serialType, fieldList.back());
      }
      headerStart = c + s;
      content = c + s + layout.headerBytes;
      payload = P;
      return true;
    }
  }
  return false;
}

int SqliteFileAnalyze::GetRecord(Table* table, int index, std::vector<FieldValue>& fieldList, bool bExisted,
                                 int64_t* rowIdOut) {
  // This decode overwrites what the single-field cache points at.
  m_memoValid = false;
  Record* rec = FoundRecord(table, index, bExisted);
  if (!rec) return kNoRecord;
  return DecodeRecord(*rec, table, fieldList, bExisted, rowIdOut);
}

int SqliteFileAnalyze::DecodeRecord(const Record& record, const Table* constTable, std::vector<FieldValue>& fieldList,
                                    bool bExisted, int64_t* rowIdOut) {
  m_memoValid = false;
  m_decodingFreed = !bExisted;
  m_lastDecodeCut = false;
  Table* table = const_cast<Table*>(constTable);
  const Record* rec = &record;
  if (!table || rec->offset < 0 || uint32_t(rec->offset) >= m_pageSize) return kNoRecord;
  if (!bExisted && rec->bResolved) {
    // A resolved record: its layout was worked out and checked when it was
    // resolved, so the header is read where it stands.
    if (ReadFile2Buffer(rec->pageNo, m_pMemPtr.get()) != kOk) return kPageUnreadable;
    unsigned char* base = m_pMemPtr.get();
    if (rec->typesOffset < 0 || uint32_t(rec->typesOffset) >= m_pageSize || rec->payloadOffset < 0 ||
        rec->payloadOffset > rec->typesOffset) {
      return kNoRecord;
    }
    const size_t first = fieldList.size();
    unsigned char* p = base + rec->typesOffset;
    int count = 0;
    if (rec->lostFirstType >= 0) {
      fieldList.emplace_back();
      ConvertWidth(rec->lostFirstType, fieldList.back());
      ++count;
    }
    for (; count < rec->typeCount; ++count) {
      int64_t serialType = 0;
      // The page buffer's zero tail ends a header read past the page.
      p += ConvertVariableLength(p, serialType);
      fieldList.emplace_back();
      if (p > PageEnd() || ConvertWidth(serialType, fieldList.back()) != 0) {
        fieldList.resize(first);
        return kImpossibleField;
      }
    }
    if (rec->bRowIdKnown && rowIdOut) *rowIdOut = rec->fullRowId;
    // A record a newer cell cut keeps the contents before that cell only.
    const unsigned char* cutAt = rec->bCut ? base + rec->offset + rec->length : nullptr;
    return DecodeContent(fieldList, first, p, base + rec->payloadOffset, rec->payloadLength, nullptr,
                         rec->bRowIdKnown, rec->fullRowId, table, cutAt);
  }
  // A candidate that passed the full check of an intact cell (zeroLen 0, from
  // the scan of unallocated space) still has its payload length and rowid:
  // it is read like a live cell rather than through the guesses for
  // destroyed bytes, which misplace the header when its varints are longer
  // than one byte.
  const bool wholeCell = !bExisted && !rec->bMoved && !rec->bGuid && rec->zeroLen == 0;
  const bool intact = bExisted || rec->bMoved || wholeCell;
  if (ReadFile2Buffer(rec->pageNo, m_pMemPtr.get()) != kOk) return kPageUnreadable;

  unsigned char* base = m_pMemPtr.get();
  unsigned char* pageEnd = PageEnd();
  unsigned char* c = base + rec->offset;
  unsigned char* p = c;
  int64_t L = 0;
  const int lenL = ConvertVariableLength(p, L);
  int64_t budget = L;
  int64_t consumed = 0;

  unsigned char saved[8] = {};
  bool mustRestore = false;
  int zeroed = 0;
  auto putBack = [&]() {
    if (mustRestore) memcpy(c, saved, sizeof(saved));
    mustRestore = false;
  };

  if (L != 0 && intact) {
    p += lenL;
    consumed = lenL;
    if (p >= pageEnd) return kNoRecord;
  } else {
    if (rec->length != 0) budget = rec->length;
    if (!rec->bGuid) {
      const int sizeL = VarintLength(uint64_t(budget));
      if (sizeL > 3) return kCandidateTooLong;
      memcpy(saved, c, sizeof(saved));
      mustRestore = true;
      if (rec->zeroLen == 0) {
        if ((c[0] == 0 && c[1] == 0 && c[3] != 0) || rec->pageNo > 16) zeroed = 4;
      } else {
        zeroed = std::clamp(rec->zeroLen, 0, 8);
      }
      memset(c, 0, size_t(zeroed));
      const int64_t k = sizeL + std::clamp<int64_t>(rec->rowIdLen, 1, 9);
      consumed = k - 1;
      budget -= k;
      p = c + k - 1;
    }
  }

  const int colCount = table->colCount;
  const int maxCols = colCount > 0 ? colCount : kMaxColumnsUncounted;
  const size_t first = fieldList.size();
  fieldList.reserve(first + size_t(maxCols));
  int i = 0;
  int64_t r = 0;
  unsigned char* headerStart = c;
  unsigned char* fittedContent = nullptr;
  bool rowIdKnown = false;
  int64_t fittedPayload = 0;
  if (!rec->bGuid && !intact && zeroed >= 4 &&
      FitDamagedHeader(table, c, rec->length, zeroed, fieldList, fittedContent, headerStart, fittedPayload)) {
    // The lengths of the lost payload-length and rowid varints follow from
    // the surviving header, which the lenient reading below may misplace.
    r = rec->rowId;
    rowIdKnown = r != 0;
    if (rowIdKnown && rowIdOut) *rowIdOut = r;
    budget = 0;
  } else if (rec->bGuid) {
    // c is the second serial type of the header; the header-length varint
    // and the primary key's NULL stand before it.
    consumed = 0;
    fieldList.emplace_back();
    i = 1;
    headerStart = c - 2 >= base ? c - 2 : base;
  } else {
    const int lr = ConvertVariableLength(p, r);
    if (r == 0 && rec->rowId != 0) r = rec->rowId;
    // A cell read whole has its true rowid, 0 included (SQLite allows it).
    rowIdKnown = intact || r != 0;
    if (rowIdKnown && rowIdOut) *rowIdOut = r;
    p += lr;
    consumed += lr;
    if (p >= pageEnd) {
      putBack();
      return kNoRecord;
    }
    headerStart = p;
    int64_t h = 0;
    const int lh = ConvertVariableLength(p, h);
    budget -= lh;
    p += lh;
    consumed += lh;
    if (p >= pageEnd) {
      putBack();
      return kNoRecord;
    }
    if (!intact) {
      // Past the page end the buffer is zero, which ends this skip.
      while (*p != 0 && consumed < colCount) {
        ++p;
        ++consumed;
      }
    }
  }

  while (budget >= 1 && i < maxCols) {
    int64_t serialType = 0;
    const int ls = ConvertVariableLength(p, serialType);
    budget -= ls;
    p += ls;
    consumed += ls;
    if (p > pageEnd) break;
    fieldList.emplace_back();
    if (ConvertWidth(serialType, fieldList.back()) != 0) {
      fieldList.pop_back();
      break;
    }
    budget -= fieldList.back().width;
    ++i;
    if (intact && i == colCount) break;
  }
  putBack();

  if (rec->bGuid && rec->zeroLen != 0) consumed = rec->zeroLen;
  unsigned char* d = fittedContent ? fittedContent : c + consumed;
  if (d > pageEnd) {
    fieldList.clear();
    return kContentPastPage;
  }

  // Where the local part of the payload ends and the overflow chain begins.
  // SQLite keeps a payload of P bytes whole in the page when P is at most
  // U - 35; otherwise the local part is followed by the first overflow page
  // number.  A carved candidate has lost its payload length: its header and
  // content widths tell the length, and a candidate cut at its freeblock
  // ends with the overflow page number.
  int64_t contentBytes = 0;
  for (size_t idx = first; idx < fieldList.size(); ++idx) contentBytes += fieldList[idx].width;
  const int64_t usable = m_usableSize ? m_usableSize : m_pageSize;
  const int64_t described = (d - headerStart) + contentBytes;
  int64_t payload = described;
  if (fittedContent) {
    payload = fittedPayload;
  } else if (intact && L != 0) {
    payload = L;
  } else if (!rec->bGuid && rec->zeroLen == 0 && L >= described && L <= int64_t(m_pageSize)) {
    payload = L;
  }
  // A candidate cut at its freeblock ends with the overflow page number.
  unsigned char* localEndHint = nullptr;
  if (payload > TableLeafMaxLocal(usable) && !intact && !rec->bGuid && !fittedContent && payload == described &&
      rec->length > 4 && c + rec->length <= pageEnd && c + rec->length - 4 >= d) {
    localEndHint = c + rec->length - 4;
  }
  return DecodeContent(fieldList, first, d, headerStart, payload, localEndHint, rowIdKnown, r, table);
}

// Turns the serial types in fieldList[first..] into values: contents start
// at d, the payload (record header first) at headerStart and is payload
// bytes long; what does not fit the page's local part continues on overflow
// pages.  localEndHint, when set, is where the local part ends.
int SqliteFileAnalyze::DecodeContent(std::vector<FieldValue>& fieldList, size_t first, unsigned char* d,
                                     unsigned char* headerStart, int64_t payload, unsigned char* localEndHint,
                                     bool rowIdKnown, int64_t r, const Table* table,
                                     const unsigned char* contentLimit) {
  unsigned char* pageEnd = PageEnd();
  const int64_t usable = m_usableSize ? m_usableSize : m_pageSize;
  const int colCount = table->colCount;
  unsigned char* localLimit = pageEnd;
  uint32_t next = 0;
  // The chain is as long as the payload needs and no longer: this bounds
  // chains that loop or run on.
  int64_t chainPages = 0;
  if (payload > TableLeafMaxLocal(usable)) {
    unsigned char* localEnd = localEndHint ? localEndHint : headerStart + TableLeafLocalSize(payload, usable);
    if (localEnd >= d && localEnd + 4 <= pageEnd) {
      localLimit = localEnd;
      next = Load32(localEnd);
      if (next < 2 || int64_t(next) > m_pageCount) next = 0;
      const int64_t spilled = payload - (localEnd - headerStart);
      chainPages = std::min<int64_t>((spilled + usable - 5) / (usable - 4), m_pageCount);
    }
  }
  if (contentLimit && contentLimit >= d && contentLimit < localLimit) {
    localLimit = const_cast<unsigned char*>(contentLimit);
    next = 0;
  }
  // A deleted row's chain is taken only as far as its pages are freed
  // overflow pages that run as the payload needs: bytes of a page used
  // again are never put into its fields.
  size_t chainAt = 0;
  // Bytes of the assembled payload that a freelist trunk's list took over:
  // a field that lies in them keeps what comes before them, and fields
  // after them are read as they stand.
  int64_t lostFrom = -1, lostTo = -1;
  if (m_decodingFreed && next != 0) {
    EnsurePageMap();
    int64_t lost = 0;
    FreedOverflowChain(next, chainPages, m_chainPages, &lost);
    next = m_chainPages.empty() ? 0 : m_chainPages[0];
    if (lost > 0 && next != 0) {
      lostFrom = localLimit - d;  // relative to the start of the contents, set below
      lostTo = lostFrom + lost;
    }
  }
  unsigned char* const contentStart = d;

  unsigned char* temp = m_pTempPtr.get();
  bool inTemp = false;
  uint32_t assembled = 0;
  int64_t tempBase = 0;  // offset in the contents of temp[0]
  auto offsetOf = [&](const unsigned char* at) { return inTemp ? tempBase + (at - temp) : at - contentStart; };
  const int maxFields = colCount > 0 ? colCount : kMaxFieldsUncounted;
  const int alias = RowIdAliasOf(table);
  int j = 0;
  for (size_t idx = first; idx < fieldList.size(); ++idx) {
    ++j;
    if (j - 1 > maxFields) break;
    FieldValue& f = fieldList[idx];
    const bool hasContent = f.fieldType == kFieldInteger || f.fieldType == kFieldWideNumber ||
                            f.fieldType == kFieldBlob || f.fieldType == kFieldText;
    unsigned char* limit = inTemp ? temp + assembled : localLimit;
    int64_t avail = limit > d ? limit - d : 0;

    if (hasContent && f.width > avail && next != 0) {
      if (!inTemp) {
        tempBase = d - contentStart;
        memmove(temp, d, size_t(avail));
        assembled = uint32_t(avail);
        d = temp;
        inTemp = true;
      }
      // The chain is followed for as long as this field needs; an
      // unreadable page, a zero next-page number, the end of the payload or
      // a full assembly area end it, and the field keeps what was gathered.
      while (next != 0 && chainPages > 0) {
        if (int64_t(temp + assembled - d) >= int64_t(f.width)) break;
        --chainPages;
        if (ReadFile2Buffer(next, m_pblobPtr.get()) != kOk) {
          next = 0;
          break;
        }
        if (m_decodingFreed) {
          ++chainAt;
          next = chainAt < m_chainPages.size() ? m_chainPages[chainAt] : 0;
        } else {
          next = Load32(m_pblobPtr.get() + overflow_page::kNextPage);
          if (next < 2 || int64_t(next) > m_pageCount) next = 0;
        }
        const uint32_t room = TEMP_SIZE - assembled;
        const uint32_t take = std::min<uint32_t>(uint32_t(usable - 4), room);
        if (take == 0) {
          next = 0;
          break;
        }
        memcpy(temp + assembled, m_pblobPtr.get() + overflow_page::kContent, take);
        assembled += take;
      }
      limit = temp + assembled;
      avail = limit > d ? limit - d : 0;
    }

    const uint32_t declared = f.width;
    const int64_t fieldAt = offsetOf(d);
    if (hasContent && declared != 0 && f.pData == nullptr && lostFrom >= 0 && fieldAt < lostTo &&
        fieldAt + int64_t(declared) > lostFrom) {
      // Some of its bytes are the trunk's list now: a text or blob keeps
      // those before it, a number nothing.
      m_lastDecodeCut = true;
      const int64_t keep = std::min<int64_t>(std::max<int64_t>(0, lostFrom - fieldAt), avail);
      if ((f.fieldType == kFieldText || f.fieldType == kFieldBlob) && keep > 0) {
        f.pData = d;
        f.width = uint32_t(keep);
      } else {
        f.fieldType = kFieldNull;
        f.width = 0;
      }
      d = int64_t(declared) <= avail ? d + declared : limit;
    } else if (f.width != 0 && f.pData == nullptr) {
      if (f.fieldType == kFieldInteger || f.fieldType == kFieldWideNumber) {
        if (int64_t(f.width) <= avail) {
          if (f.fieldType == kFieldInteger) {
            int64_t value = int8_t(d[0]);
            for (uint32_t b = 1; b < f.width; ++b) value = int64_t(uint64_t(value) << 8 | d[b]);
            f.intValue = value;
          } else {
            f.intValue = 0;
            memcpy(&f.intValue, d, f.width);
          }
          f.pData = reinterpret_cast<unsigned char*>(&f.intValue);
          d += f.width;
        } else {
          d = limit;  // a number that does not fit keeps no content
          m_lastDecodeCut = true;
        }
      } else if (f.fieldType == kFieldBlob || f.fieldType == kFieldText) {
        // A content cut by the page end or the end of what was gathered
        // keeps only the bytes that are there.
        if (int64_t(f.width) > avail) {
          f.width = uint32_t(avail);
          m_lastDecodeCut = true;
        }
        if (f.width == 0 && declared != 0) {
          // Nothing of it is left: no value, not an empty one.
          f.fieldType = kFieldNull;
        } else {
          f.pData = d;
          d += f.width;
        }
      }
    }
    if (f.fieldType == kFieldConstant) f.width = 1;
    // SQLite stores NULL in an INTEGER PRIMARY KEY column: the rowid stands
    // in for it there, and only there (a NULL or empty value of another
    // column is what the row holds).
    if (rowIdKnown && j - 1 == alias && f.pData == nullptr) {
      f.fieldType = kFieldInteger;
      f.width = 4;
      f.intValue = r;
      f.pData = reinterpret_cast<unsigned char*>(&f.intValue);
    }
  }
  return kOk;
}
