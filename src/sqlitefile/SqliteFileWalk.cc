// The schema read, the column count, and the walk of one table: its b-tree
// (live cells) and the sweep of every other page (deleted rows).
#include <cstring>
#include <deque>
#include <set>

#include "runtime/ByteReader.h"
#include "runtime/StdAfx.h"
#include "runtime/TextEncoding.h"
#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/format.h"

using namespace sqlitefile;

// Walks the b-tree at page 1 as a table of live rows only and turns each decoded row into a Table
// in m_tables. Its columns are those of SQLite's schema table: type, name, table name, root page
// and SQL text, so c is 0, 1, 3 and 4 below. Running out of budget returns kOk with the tables
// found so far, even when there are none; the row in hand is then dropped.
int SqliteFileAnalyze::AnalyzeRootPage() {
  Table schema;
  schema.rootPage = 1;
  if (AnalyzeTable(&schema, true, false) != kOk) return kSchemaTreeUnreadable;

  std::vector<char> text(65536);
  std::vector<FieldValue> fields;
  const int count = schema.GetExistedCount();
  for (int index = 0; index < count; ++index) {
    if (BudgetExhausted()) return kOk;
    fields.clear();
    const int rc = GetRecord(&schema, index, fields, true, nullptr);
    Record* record = FoundRecord(&schema, index, true);
    // Marked before rc is looked at, so a page holding a schema row counts as used even when that
    // row does not decode. InnerAnalyzeTable and AppendOlderPageVersions both pass over the pages
    // marked here.
    if (record) m_usedPages[record->pageNo] += 1;
    if (rc != kOk) continue;
    Table table;
    bool take = false;
    for (size_t c = 0; c < fields.size(); ++c) {
      const FieldValue& field = fields[c];
      std::string value;
      if (field.fieldType == kFieldText && field.pData && field.width > 0) {
        const uint32_t encoding = GetTextEncoding();
        // In SQLite's header 2 is UTF-16 little-endian and 3 is big-endian; the last argument
        // picks the byte order.
        if (encoding == 2 || encoding == 3) {
          value = Utf16ToUtf8(field.pData, field.width, encoding == 3);
        } else {
          value.assign(reinterpret_cast<const char*>(field.pData), field.width);
        }
        // Text is cut at 65535 bytes to leave room for the terminator, then at its first NUL,
        // since strlen measures it again.
        const size_t n = value.size() < text.size() - 1 ? value.size() : text.size() - 1;
        memcpy(text.data(), value.data(), n);
        text[n] = '\0';
        value.assign(text.data(), strlen(text.data()));
        if (c == 0) {
          take = strcasecmp(text.data(), "table") == 0;
        } else {
          take = true;
        }
      }
      if (c == 1) table.tableName = field.fieldType == kFieldText ? value : std::string();
      if (c == 3) {
        int64_t root = 0;
        if (field.fieldType == kFieldInteger) {
          root = field.intValue;
        } else if (field.fieldType == kFieldWideNumber && field.serialType != serial_type::kFloat64) {
          root = 0;
          // The bytes of a wide number lie in intValue in file order, most significant first, so
          // they are folded by hand. With width 3, bytes 00 01 2C give 300.
          for (uint32_t b = 0; b < field.width; ++b) root = (root << 8) | reinterpret_cast<const uint8_t*>(&field.intValue)[b];
        } else if (field.fieldType == kFieldConstant) {
          root = field.intValue;
        }
        // A root past the last page is not stored: the table keeps its default rootPage. A
        // negative one does get through here, and AnalyzeTable then refuses it as below 1.
        if (root <= m_pageCount && root <= INT32_MAX && root >= INT32_MIN) table.rootPage = int32_t(root);
      }
      if (c == 4) {
        table.desc = field.fieldType == kFieldText ? value : std::string();
        GetColCountFromDesc(table);
      }
      if (BudgetExhausted()) return kOk;
    }
    if (take) m_tables.push_back(table);
  }
  return m_tables.empty() ? kNoSchemaObject : kOk;
}

// Counts columns by the commas in the CREATE statement, stopping at the first table constraint it
// knows. With colCount 0 on entry, "CREATE TABLE t(a, b, PRIMARY KEY(a))" counts b at the first
// comma, stops at the second, and the final +1 stands for a, which has no comma before it: 2. The
// count builds on the colCount already there, so a second call on the same table adds to the
// first.
int SqliteFileAnalyze::GetColCountFromDesc(Table& table) {
  int count = table.colCount;
  const char* p = strchr(table.desc.c_str(), ',');
  while (p) {
    if (BudgetExhausted()) {
      table.colCount = count;
      return 0;
    }
    ++p;
    while (*p == ' ') ++p;
    if (strncmp(p, "PRIMARY KEY", 11) == 0 || strncmp(p, "UNIQUE", 6) == 0) break;
    ++count;
    p = strchr(p, ',');
  }
  table.colCount = count + 1;
  return table.colCount;
}

int SqliteFileAnalyze::AnalyzeTable(Table* table, bool bRootPage, bool bOnlyExisted) {
  m_scanStartTs = int64_t(GetTickCount());
  m_budgetTick = 0;
  m_budgetOver = false;
  if (!table || table->rootPage < 1) return kBadTable;
  if (ReadFile2Buffer(table->rootPage, m_pMemPtr.get()) != kOk) return kRootUnreadable;
  table->existedRecords.clear();
  table->deletedRecords.clear();
  table->candidates.clear();
  m_cacheRow = -1;
  m_fieldCache.clear();
  m_memoValid = false;

  // The walk takes the live cells; every page that may hold the table's
  // deleted rows is carved after it, once.
  const bool carving = !bRootPage && !bOnlyExisted && !table->tableName.empty();
  m_deferCarving = carving;
  InnerAnalyzeTable(table, bRootPage, bOnlyExisted);
  m_deferCarving = false;
  if (carving) CarveAllPages(table);
  return kOk;
}

int SqliteFileAnalyze::InnerAnalyzeTable(Table* table, bool bRootPage, bool bOnlyExisted) {
  if (!table || table->rootPage < 1 || !CanEnum()) return kBadTable;
  const uint32_t rootPage = uint32_t(table->rootPage);
  if (ReadFile2Buffer(rootPage, m_pMemPtr.get()) != kOk) return kRootUnreadable;
  table->existedRecords.clear();
  table->deletedRecords.clear();

  const size_t typeOffset = rootPage == 1 ? file_header::kFullSize : 0;
  if (m_pMemPtr[typeOffset] == page_header::kTableLeaf) {
    return TravelBTreeLeafPage(table, rootPage, bRootPage, false, bOnlyExisted);
  }
  // Without carving during the walk (the usual case) the leaves are read
  // once each, on a pool.
  const bool carvesInWalk = !table->tableName.empty() && !bOnlyExisted && !m_deferCarving;
  if (!carvesInWalk) return WalkLeavesOnPool(table, rootPage, bRootPage, bOnlyExisted);
  LeafList leaves;
  if (TravelBTreeInnerPage(table, leaves, rootPage, bRootPage, bOnlyExisted) != kOk) return kInteriorWalkFailed;
  for (const auto& leaf : leaves) {
    if (BudgetExhausted()) return kOk;
    if (m_usedPages.count(leaf.second)) continue;
    if (ReadFile2Buffer(leaf.second, m_pMemPtr.get()) != kOk) return kLeafUnreadable;
    TravelBTreeLeafPage(table, leaf.second, false, false, bOnlyExisted);
  }
  return kOk;
}

int SqliteFileAnalyze::TravelBTreeInnerPage(Table* table, LeafList& leaves, uint32_t rootPage, bool bRootPage,
                                            bool bOnlyExisted) {
  std::deque<uint32_t> queue{rootPage};
  std::set<uint32_t> visited{rootPage};
  std::vector<unsigned char> child(size_t(m_pageSize) + 4096);

  while (!queue.empty()) {
    const uint32_t pageNo = queue.front();
    queue.pop_front();
    if (ReadFile2Buffer(pageNo, m_pMemPtr.get()) != kOk) break;
    const size_t headerOffset = pageNo == 1 ? file_header::kFullSize : 0;
    // Children of this page: one per cell, then the right-most one.  The
    // page buffer is not read again until they are all known.
    std::vector<std::pair<int64_t, uint32_t>> children;
    InteriorChildren(m_pMemPtr.get(), headerOffset, children);

    for (const auto& entry : children) {
      if (BudgetExhausted()) return kOk;
      const uint32_t childPage = entry.second;
      if (ReadFile2Buffer(childPage, child.data()) != kOk) continue;
      const uint8_t childType = child[page_header::kType];
      if (childType == page_header::kTableLeaf) {
        leaves.emplace(entry.first, childPage);
      } else if (childType == page_header::kTableInterior) {
        if ((m_pageCount == 0 || int64_t(childPage) <= m_pageCount) && visited.insert(childPage).second) {
          queue.push_back(childPage);
        }
      }
    }
  }
  if (ReadFile2Buffer(rootPage, m_pMemPtr.get()) != kOk) return kRootUnreadable;
  return TravelBTreeLeafPage(table, rootPage, bRootPage, true, bOnlyExisted);
}

void SqliteFileAnalyze::InteriorChildren(const unsigned char* buffer, size_t headerOffset,
                                         std::vector<std::pair<int64_t, uint32_t>>& children) const {
  children.clear();
  ByteReader page(buffer, m_pageSize);
  uint8_t type = 0;
  uint16_t cellCount = 0;
  uint32_t rightChild = 0;
  page.Seek(headerOffset + page_header::kType);
  page.ReadU8(&type);
  page.Seek(headerOffset + page_header::kCellCount);
  page.ReadU16BE(&cellCount);
  if (type == page_header::kTableInterior) {
    page.Seek(headerOffset + page_header::kRightChild);
    page.ReadU32BE(&rightChild);
  }
  const size_t pointerArray = headerOffset + page_header::kInteriorSize;
  for (uint32_t i = 0; i < cellCount; ++i) {
    uint16_t cellOffset = 0;
    if (!page.Seek(pointerArray + 2 * size_t(i)) || !page.ReadU16BE(&cellOffset)) break;
    if (cellOffset == 0 || cellOffset >= m_pageSize) break;
    ByteReader cell(buffer, m_pageSize);
    uint32_t childPage = 0;
    if (!cell.Seek(cellOffset) || !cell.ReadU32BE(&childPage)) break;
    if (m_pageCount != 0 && int64_t(childPage) > m_pageCount) break;
    int64_t key = 0;
    // The key varint may run into the zero tail past the page end.
    ConvertVariableLength(buffer + cellOffset + table_interior_cell::kKey, key);
    children.emplace_back(key, childPage);
  }
  if (rightChild != 0) children.emplace_back(int64_t(rightChild), rightChild);
}

int SqliteFileAnalyze::TravelBTreeLeafPage(Table* table, uint32_t pageNo, bool bRootPage, bool bScanPage,
                                           bool bOnlyExisted) {
  if (!table || m_pageSize == 0) return kOk;
  unsigned char* base = m_pMemPtr.get();
  unsigned char* header = base + (bRootPage ? file_header::kFullSize : 0);
  const bool carve = !table->tableName.empty() && !bOnlyExisted;

  const uint8_t type = header[page_header::kType];
  const uint16_t firstFreeblock = Load16(header + page_header::kFirstFreeblock);
  const uint16_t cellCount = Load16(header + page_header::kCellCount);
  const size_t headerSize = type == page_header::kTableLeaf ? page_header::kLeafSize : page_header::kInteriorSize;
  unsigned char* pointer = header + headerSize;
  unsigned char* end = PageEnd();

  // Cell pointers, live and stale, as a set of offsets (their order and
  // repeats do not matter to the carving).
  std::vector<uint64_t>& marked = m_pointerBits;
  size_t lowWord = marked.size(), highWord = 0;
  uint32_t i = 0;
  bool outOfTime = false;
  // A page's cells lie in the reverse order of their pointers as often as
  // not: they join the table's records in one merge.
  std::vector<RecordList::value_type>& pageLive = m_pageLive;
  pageLive.clear();
  while (CanEnum() && pointer + 2 <= end) {
    if (BudgetExhausted()) {
      outOfTime = true;  // nothing is carved
      break;
    }
    // Stale pointers past the live ones matter to the carving only.
    if ((table->tableName.empty() || m_deferCarving) && i >= cellCount) break;
    const uint16_t value = Load16(pointer);
    if (value == 0) break;
    ++i;
    if ((!bScanPage || bOnlyExisted) && i <= cellCount) {
      pageLive.emplace_back((uint64_t(pageNo) << 32) + value, Record(pageNo, value, 0));
    }
    marked[value >> 6] |= uint64_t(1) << (value & 63);
    lowWord = std::min<size_t>(lowWord, value >> 6);
    highWord = std::max<size_t>(highWord, value >> 6);
    pointer += 2;
  }
  table->existedRecords.AddBatch(pageLive);
  OffsetMap& offsets = m_pageOffsets;
  offsets.AssignMarked(marked, lowWord, highWord);  // also clears the marks
  if (outOfTime || !carve || m_deferCarving) return kOk;
  offsets[firstFreeblock] = 1;
  CarvePage(table, pageNo, header, offsets);
  return kOk;
}

void SqliteFileAnalyze::CarvePage(Table* table, uint32_t pageNo, unsigned char* header, OffsetMap& offsets) {
  unsigned char* base = m_pMemPtr.get();
  unsigned char* end = PageEnd();
  const uint8_t type = header[page_header::kType];
  const size_t headerSize = type == page_header::kTableLeaf ? page_header::kLeafSize : page_header::kInteriorSize;
  unsigned char* start = header + headerSize;
  const uint16_t firstFreeblock = Load16(header + page_header::kFirstFreeblock);
  m_liveRangeList = nullptr;  // the page's live records are looked up again

  m_currentSource = kSourceCellSplit;
  AnalyzeContinuousDeleteRecord(table, pageNo, offsets);
  m_currentSource = kSourcePageScan;
  AnalyzePageContent(table, pageNo, start, end);
  m_currentSource = kSourceFreeSpaceCells;
  AnalyzeFreeSpaceCells(table, pageNo, header);
  AnalyzeFormerCells(table, pageNo, header);
  m_currentSource = kSourceFreeblockChain;
  AnalyzeDeleteJump(table, pageNo, header, end, offsets);
  m_currentSource = kSourcePointerLinks;
  AnalyzeOffsetMap(table, pageNo, offsets, start);
  m_currentSource = kSourceSpecCode;
  AnalyzeSpecCode(table, pageNo, start, end);
  m_currentSource = kSourceGuidScan;
  ScanPageContentOwnedGuid(table, pageNo, base, end);
  if (m_runCapped) {
    m_currentSource = kSourceFfMarker;
    Analyze0XFFFFFFPage(table, pageNo, start, end);
    m_currentSource = kSourceFreeblockWalk;
    AnalyzeFreeCellBlock(table, pageNo, firstFreeblock, header, offsets);
    m_currentSource = kSourceTotalPage;
    AnalyzeTotalPage(table, pageNo, start, end);
  }
  m_currentSource = kSourceLive;
}

void SqliteFileAnalyze::InsertDeleted(Table* table, const Record& found) {
  // A record that starts in a live byte is that byte's cell read again.
  if (LiveAt(found.offset)) return;
  Record record = found;
  if (m_currentSource != kSourceLive) record.source = m_currentSource;
  if (m_pageCandidates) {
    m_pageCandidates->push_back(record);
    return;
  }
  const uint64_t key = (uint64_t(record.pageNo) << 32) + uint32_t(record.offset);
  table->deletedRecords.emplace(key, record);
}
