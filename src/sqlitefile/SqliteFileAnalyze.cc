// SqliteFileAnalyze: file opening, header checks, page reads, varints, serial
// types, the time budget and stop switch, and the table and record access
// that analyzers call.  The b-tree walk, the carving and the record decoder
// are in their own files.
#include "sqlitefile/SqliteFileAnalyze.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "runtime/ByteReader.h"
#include "runtime/CatchExeception.h"
#include "runtime/SourceFile.h"
#include "runtime/StdAfx.h"
#include "sqlitefile/SqliteFileWal.h"
#include "sqlitefile/format.h"

using namespace sqlitefile;

std::atomic<bool> SqliteFileAnalyze::g_beStopEnum{false};

SqliteFileAnalyze::FieldValue::FieldValue(const FieldValue& other)
    : fieldType(other.fieldType),
      width(other.width),
      strValue(other.strValue),
      intValue(other.intValue),
      pData(other.pData),
      serialType(other.serialType) {
  const bool numeric = fieldType != kFieldNull && fieldType != kFieldBlob && fieldType != kFieldText;
  if (numeric && pData != nullptr) pData = reinterpret_cast<unsigned char*>(&intValue);
}

SqliteFileAnalyze::FieldValue::FieldValue(FieldValue&& other) noexcept
    : fieldType(other.fieldType),
      width(other.width),
      strValue(std::move(other.strValue)),
      intValue(other.intValue),
      pData(other.pData),
      serialType(other.serialType) {
  const bool numeric = fieldType != kFieldNull && fieldType != kFieldBlob && fieldType != kFieldText;
  if (numeric && pData != nullptr) pData = reinterpret_cast<unsigned char*>(&intValue);
}

unsigned char* SqliteFileAnalyze::ZeroBuffer::Allocate(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

void SqliteFileAnalyze::ZeroBuffer::operator()(unsigned char* p) const {
  if (p) munmap(p, size);
}

SqliteFileAnalyze::SqliteFileAnalyze()
    : m_pMemPtr(ZeroBuffer::Allocate(ALLOC_SIZE), ZeroBuffer{ALLOC_SIZE}),
      m_pTempPtr(ZeroBuffer::Allocate(TEMP_SIZE), ZeroBuffer{TEMP_SIZE}),
      m_pblobPtr(ZeroBuffer::Allocate(ALLOC_SIZE), ZeroBuffer{ALLOC_SIZE}) {
  if (!m_pMemPtr || !m_pTempPtr || !m_pblobPtr) abort();
  m_linkBits.assign(65536 / 64, 0);
}

SqliteFileAnalyze::~SqliteFileAnalyze() {
  StopPool();
  StopAnalyze();
  SetSpecCode(nullptr, 0, 0);
}

int SqliteFileAnalyze::StopAnalyze() {
  if (m_pFile) {
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }
  m_aheadPages = 0;
  m_lastFileRead = 0;
  m_inOrderReads = 0;
  CloseWal();
  memset(m_header, 0, sizeof(m_header));
  m_pageSize = 0;
  m_usableSize = 0;
  m_tables.clear();
  m_fieldCache.clear();
  m_cacheRow = -1;
  m_memoValid = false;
  m_pageCount = 0;
  m_curPage = -1;
  m_schemas.clear();
  m_schemasParsed = false;
  m_pageKinds.clear();
  m_pageOwners.clear();
  m_overflowCells.reset();
  m_pageMapBuilt = false;
  m_formerOwnerPage = -1;
  m_selfFitPage = -1;
  m_aliasMemo.clear();
  m_aliasLast = {nullptr, nullptr};
  m_dropped.clear();
  m_droppedFound = false;
  return kOk;
}

int SqliteFileAnalyze::AnalyzeFile(const char* path) {
  StopAnalyze();
  if (!path) return kFileTooSmallOrUnreadable;
  // Opened without following a link or waiting on a FIFO; the size is the
  // opened file's own.
  struct stat st;
  const int fd = OpenRegularFile(path, &st, nullptr);
  if (fd < 0) return kFileTooSmallOrUnreadable;
  m_fileSize = int64_t(st.st_size);
  // The log first: the header may be on a page image in it.  Beside an
  // empty file it is one left by an earlier database of that name, which
  // SQLite does not read either.
  if (m_fileSize > 0) OpenWal(path);
  const bool headerInLog = m_wal && m_wal->NewestFrameOf(1) != 0;
  m_pFile = m_fileSize < 16 && !headerInLog ? nullptr : fdopen(fd, "rb");
  if (!m_pFile) {
    close(fd);
    CloseWal();
    return kFileTooSmallOrUnreadable;
  }
  if (ValidateFileHeader() != kOk) return kHeaderRejected;
  if (m_wal && m_wal->PageSize() != m_pageSize) {
    // A log of other pages is not this database's.
    CloseWal();
    if (ValidateFileHeader() != kOk) return kHeaderRejected;
  }
  m_usedPages.clear();
  if (m_pageSize != 0) m_pageCount = std::max<int64_t>(m_fileSize, 0) / int64_t(m_pageSize);
  if (m_wal && m_wal->LastCommittedFrame() != 0) {
    // Every page up to the committed size is in the file or in the log;
    // a size past both is no size a writer left.
    m_pageCount = std::min<int64_t>(m_wal->CommittedPageCount(), m_pageCount + int64_t(m_wal->Frames().size()));
  }
  ListOlderVersions();
  if (AnalyzeRootPage() != kOk) return kSchemaUnreadable;
  return int(m_tables.size());
}

int SqliteFileAnalyze::ValidateFileHeader() {
  if (!m_pFile) return kHeaderUnreadable;
  memset(m_header, 0, sizeof(m_header));
  // Page 1 as readers see it: its newest committed image in the log, if any.
  const uint32_t headerFrame = m_wal ? m_wal->NewestFrameOf(1) : 0;
  ssize_t got = headerFrame ? pread(m_walFd, m_header, file_header::kKeptSize, m_wal->ImageOffset(headerFrame))
                            : pread(fileno(m_pFile), m_header, file_header::kKeptSize, 0);
  if (got <= 0) return kHeaderUnreadable;

  if (memcmp(m_header, file_header::kMagic, file_header::kMagicSize) != 0) return kBadMagic;
  ByteReader reader(m_header, sizeof(m_header));
  uint16_t rawPageSize = 0;
  reader.Seek(file_header::kPageSize);
  reader.ReadU16BE(&rawPageSize);
  if (m_header[file_header::kReadVersion] == 0) return kBadReadVersion;

  // The 32-bit fields are kept in host byte order from here on.
  auto convert32 = [&](size_t offset) {
    uint32_t value = 0;
    ByteReader field(m_header + offset, 4);
    field.ReadU32BE(&value);
    memcpy(m_header + offset, &value, 4);
    return value;
  };
  convert32(file_header::kSchemaCookie);
  convert32(file_header::kSchemaFormat);
  const uint32_t cacheField = convert32(file_header::kCacheSizeField);
  if (int32_t(cacheField) < 0 || cacheField > file_header::kMaxCacheSizeField) return kBadCacheSizeField;
  for (size_t offset : {file_header::kLargestRoot, file_header::kTextEncoding, file_header::kUserVersion,
                        file_header::kIncrementalVacuum, file_header::kApplicationId}) {
    convert32(offset);
  }
  memcpy(m_header + file_header::kPageSize, &rawPageSize, 2);

  // Any power of two from 512 to 65536; 65536 is stored as 1.
  uint32_t pageSize = rawPageSize == file_header::kPageSizeOf65536 ? file_header::kMaxPageSize : rawPageSize;
  if (pageSize < file_header::kMinPageSize || pageSize > file_header::kMaxPageSize ||
      (pageSize & (pageSize - 1)) != 0) {
    return kBadPageSize;
  }
  m_pageSize = pageSize;
  m_aheadPages = 0;
  // Reserved bytes at the end of each page shrink the usable size, which
  // decides how much of a payload stays in its page.  SQLite requires at
  // least 480 usable bytes; a header claiming less is taken as unreserved.
  const uint32_t reserved = m_header[20];
  m_usableSize = pageSize - reserved >= 480 ? pageSize - reserved : pageSize;
  return kOk;
}

uint32_t SqliteFileAnalyze::GetTextEncoding() const {
  uint32_t value = 0;
  memcpy(&value, m_header + file_header::kTextEncoding, 4);
  return value;
}

int SqliteFileAnalyze::ReadFile2Buffer(int64_t pageNo, unsigned char* buf) {
  const bool pageBuffer = buf == m_pMemPtr.get();
  if (pageBuffer && m_curPage == pageNo && pageNo > 0) return kOk;
  if (!m_pFile || m_pageSize == 0 || pageNo < 1 || !buf) return kSeekFailed;
  int64_t offset = (pageNo - 1) * int64_t(m_pageSize);
  if (offset < 0 || pageNo > (int64_t(1) << 32)) return kSeekFailed;
  int fd = fileno(m_pFile);
  if (m_wal) {
    // The newest committed image of the page, or an older image under its
    // own number.
    if (IsOlderPageVersion(uint32_t(pageNo))) {
      const OlderVersion& version = m_olderVersions[size_t(pageNo - kOlderVersionBase)];
      offset = version.offset;
      if (version.frame != 0) fd = m_walFd;
    } else if (const uint32_t frame = m_wal->NewestFrameOf(uint32_t(pageNo))) {
      offset = m_wal->ImageOffset(frame);
      fd = m_walFd;
    }
  }
  ++m_pageReads;
  if (pageBuffer) ++m_pageBufferLoads;
  if (fd != m_walFd && ReadAhead(pageNo, offset, fd, buf)) {
    if (pageBuffer) m_curPage = pageNo;
    return kOk;
  }
  ssize_t got = pread(fd, buf, m_pageSize, offset);
  if (got != ssize_t(m_pageSize)) {
    // The buffer no longer holds the page it held.
    if (pageBuffer) m_curPage = -1;
    return got < 0 ? kSeekFailed : kShortRead;
  }
  if (pageBuffer) m_curPage = pageNo;
  return kOk;
}

bool SqliteFileAnalyze::ReadAhead(int64_t pageNo, int64_t offset, int fd, unsigned char* buf) {
  // Only the file's own pages at their own places: an older image of a page
  // lies elsewhere.
  if (offset != (pageNo - 1) * int64_t(m_pageSize)) return false;
  const bool inOrder = pageNo == m_lastFileRead + 1;
  m_inOrderReads = inOrder ? m_inOrderReads + 1 : 0;
  m_lastFileRead = pageNo;
  if (pageNo < m_aheadFirst || pageNo >= m_aheadFirst + m_aheadPages) {
    // A window is read from the third read in order on, 4 pages at first
    // and twice as many each time up to kReadAheadBytes: reads out of order
    // (tasks taken by several threads) read no more than they need.
    if (m_inOrderReads < 2) return false;
    static_assert(kReadAheadBytes >= 4 * 65536, "a window holds 4 pages of the largest size");
    const int64_t most = int64_t(kReadAheadBytes / m_pageSize);
    const int64_t wanted = std::min<int64_t>(most, int64_t(4) << std::min(m_inOrderReads - 2, 6));
    if (!m_ahead) m_ahead.reset(new unsigned char[kReadAheadBytes]);
    m_aheadPages = 0;
    const ssize_t got = pread(fd, m_ahead.get(), size_t(wanted) * m_pageSize, offset);
    if (got < ssize_t(m_pageSize)) return false;
    m_aheadFirst = pageNo;
    m_aheadPages = int64_t(got) / m_pageSize;
  }
  memcpy(buf, m_ahead.get() + size_t(pageNo - m_aheadFirst) * m_pageSize, m_pageSize);
  return true;
}

uint32_t SqliteFileAnalyze::n2hl(uint32_t value) { return __builtin_bswap32(value); }

int32_t SqliteFileAnalyze::n2hs(uint16_t value) { return int16_t(__builtin_bswap16(value)); }

bool SqliteFileAnalyze::CheckScanBeOverTime() {
  if (m_scanStartTs == 0) return false;
  if (m_budgetOver) return true;
  // The clock is read on every 1024th pass: the loops that ask run per
  // byte, and the budget is measured in minutes.
  if ((m_budgetTick++ & 1023) != 0) return false;
  return ReadBudgetClock();
}

bool SqliteFileAnalyze::ReadBudgetClock() {
  m_budgetOver = int64_t(GetTickCount()) > m_scanStartTs + m_scanBudgetMs;
  return m_budgetOver;
}

bool SqliteFileAnalyze::CanEnum() { return !g_beStopEnum.load(std::memory_order_relaxed); }

bool SqliteFileAnalyze::SetEnumState(bool stop) {
  if (stop) {
    g_beStopEnum.store(true, std::memory_order_relaxed);
    CatchExeception::WriteLog("%s %d\r\n", "SetEnumState", 2043);
  } else {
    g_beStopEnum.store(false, std::memory_order_relaxed);
  }
  return CanEnum();
}

int SqliteFileAnalyze::SetSpecCode(const unsigned char* pattern, int length, int offset) {
  m_pSpecCode.reset();
  m_specCodeLen = 0;
  m_specCodeOffset = 0;
  if (pattern && length > 0) {
    m_pSpecCode.reset(new unsigned char[size_t(length)]);
    memcpy(m_pSpecCode.get(), pattern, size_t(length));
    m_specCodeLen = length;
    m_specCodeOffset = offset;
  }
  return kOk;
}

int SqliteFileAnalyze::SetGuidColIndex(int k, int extra) {
  m_guidColOffset = k;
  m_guidColExtra = extra;
  return kOk;
}

int SqliteFileAnalyze::SetMinColIndex(uint64_t n) {
  m_minColIndex = n;
  return kOk;
}

// ---------------------------------------------------------------------------
// Table and record access.

SqliteFileAnalyze::Table* SqliteFileAnalyze::GetTable(const char* name) {
  if (!name) return nullptr;
  for (Table& table : m_tables) {
    if (BudgetExhausted()) return nullptr;
    if (table.tableName == name) return &table;
  }
  return nullptr;
}

SqliteFileAnalyze::Table* SqliteFileAnalyze::GetTable(int index) {
  if (index < 0 || size_t(index) >= m_tables.size()) return nullptr;
  return &m_tables[size_t(index)];
}

int SqliteFileAnalyze::Table::FindColIdx(const char* name) {
  if (desc.empty() || !name) return 0;
  const size_t length = strlen(name);
  const char* p = strchr(desc.c_str(), ',');
  int i = 0;
  for (;;) {
    if (!p || i >= colCount) break;
    ++i;
    p = strchr(p, ',');
    if (!p) break;
    while (*p == ',' || *p == ' ' || *p == '\'') ++p;
    if (strncmp(p, name, length) == 0) return i;
  }
  CatchExeception::WriteLog("!!!%s not found %s:%s\r\n", "FindColIdx", tableName.c_str(), name);
  return 0;
}

int SqliteFileAnalyze::GetRecord(Table* table, int index, int col, FieldValue& field, bool bExisted,
                                 int64_t* rowId) {
  if (!table) return kNoRecord;
  if (index != m_cacheRow || bExisted != m_cacheExisted || m_fieldCache.size() != size_t(table->colCount)) {
    // Carving finds one cell several times: equal records at neighbouring
    // indexes decode to the same fields from the same page, so the last
    // decode is taken again while its page and assembly area are untouched.
    const Record* record = FoundRecord(table, index, bExisted);
    const bool same = m_memoValid && record && bExisted == m_cacheExisted && table == m_memoTable &&
                      m_curPage == int64_t(record->pageNo) && SameRecord(*record, m_memoRecord);
    m_cacheRow = index;
    m_cacheExisted = bExisted;
    if (same) {
      if (m_memoResult != kOk) return m_memoResult;
      if (rowId && m_memoHasRowId) *rowId = m_memoRowId;
    } else {
      m_fieldCache.clear();
      int64_t decodedRowId = 0;
      const int rc = GetRecord(table, index, m_fieldCache, bExisted, &decodedRowId);
      m_memoValid = record != nullptr;
      if (record) m_memoRecord = *record;
      m_memoTable = table;
      m_memoResult = rc;
      // The decoder writes the rowid only when it knows one.
      m_memoHasRowId = decodedRowId != 0 || (rc == kOk && bExisted);
      m_memoRowId = decodedRowId;
      if (rowId && m_memoHasRowId) *rowId = decodedRowId;
      if (rc != kOk) return rc;
    }
  }
  const Record* decoded = !bExisted && col >= int(m_fieldCache.size()) ? FoundRecord(table, index, false) : nullptr;
  return FieldOf(m_fieldCache, col, decoded && decoded->bResolved, field);
}

int SqliteFileAnalyze::FieldOf(const std::vector<FieldValue>& fields, int col, bool resolvedDeleted,
                               FieldValue& field) const {
  const int n = int(fields.size());
  if (n < 1) return kNoField;
  if (col < 0) return kColumnOutOfRange;
  if (col >= n) {
    // A resolved record that has fewer columns than the table simply lacks
    // the later ones (a row written before they were added).
    if (m_specCodeLen > 0 && col == n && !resolvedDeleted) {
      col = n - 1;
    } else {
      return kColumnOutOfRange;
    }
  }
  field = fields[size_t(col)];
  return kOk;
}

int SqliteFileAnalyze::GetCellLimit(Table*, Record*) { return int(m_pageSize); }

void SqliteFileAnalyze::MoveRowFromReal2Deleted(Table* table, int index) {
  if (!table || index < 0 || index >= table->GetExistedCount()) return;
  Record* record = FoundRecord(table, index, true);
  if (!record) return;
  record->bMoved = 1;
  Record copy = *record;
  const uint64_t key = (uint64_t(copy.pageNo) << 32) + uint32_t(copy.offset);
  table->deletedRecords.emplace(key, copy);
}

int SqliteFileAnalyze::ExcludeUsedTable() {
  // Snapshot first: the map grows while it is read.
  std::vector<int64_t> pages;
  for (const auto& entry : m_usedPages) pages.push_back(entry.first);
  unsigned char* buffer = m_pblobPtr.get();
  for (int64_t pageNo : pages) {
    if (!CanEnum() || BudgetExhausted()) break;
    if (ReadFile2Buffer(pageNo, buffer) != kOk) continue;
    const unsigned char* header = buffer + (pageNo == 1 ? file_header::kFullSize : 0);
    const uint8_t type = header[page_header::kType];
    if (type == page_header::kTableLeaf || type == page_header::kIndexLeaf) continue;
    ByteReader page(buffer, m_pageSize);
    uint16_t cellCount = 0;
    page.Seek(size_t(header - buffer) + page_header::kCellCount);
    page.ReadU16BE(&cellCount);
    page.Seek(size_t(header - buffer) + page_header::kInteriorSize);
    for (uint16_t i = 0; i < cellCount; ++i) {
      uint16_t cellOffset = 0;
      if (!page.ReadU16BE(&cellOffset)) break;
      ByteReader cell(buffer, m_pageSize);
      uint32_t child = 0;
      if (!cell.Seek(cellOffset) || !cell.ReadU32BE(&child)) continue;
      if (child >= 1 && int64_t(child) <= m_pageCount) m_usedPages[child] += 1;
    }
  }
  return kOk;
}

void SqliteFileAnalyze::LoadPageForTest(uint32_t pageNo, const unsigned char* bytes, uint32_t pageSize) {
  if (pageSize < file_header::kMinPageSize || pageSize > file_header::kMaxPageSize) return;
  memset(m_pMemPtr.get(), 0, ALLOC_SIZE);
  memcpy(m_pMemPtr.get(), bytes, pageSize);
  m_pageSize = pageSize;
  m_usableSize = pageSize;
  m_curPage = pageNo;
  ++m_pageBufferLoads;
}
