// Tables no longer in the schema.  DROP TABLE deletes the table's row of the
// schema table and gives its pages to the freelist; until they are used
// again the pages keep their rows, and the freed schema row keeps the
// table's name, root page and CREATE statement.  A dropped table is made of
// what survives: its old schema row when one is found, the freed pages
// reached from its old root page, and freed pages whose cells fit no live
// table but its columns.
#include <algorithm>
#include <cstring>
#include <set>

#include "runtime/StdAfx.h"
#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/SqliteFileResolveTypes.h"
#include "sqlitefile/format.h"

using namespace sqlitefile;

namespace {

// The end of a CREATE TABLE statement that starts at p: just after the
// parenthesis that closes its column list (and a WITHOUT ROWID or STRICT
// that follows), skipping quoted names and strings; nullptr when the text
// ends first or holds a byte no statement holds.
const unsigned char* StatementEnd(const unsigned char* p, const unsigned char* limit) {
  int depth = 0;
  unsigned char quote = 0;
  for (const unsigned char* q = p; q < limit; ++q) {
    const unsigned char c = *q;
    if (c < 0x09 || (c > 0x0D && c < 0x20)) return nullptr;
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) {
        const unsigned char* end = q + 1;
        for (const char* tail : {" WITHOUT ROWID", " STRICT"}) {
          const size_t n = strlen(tail);
          if (size_t(limit - end) >= n && strncasecmp(reinterpret_cast<const char*>(end), tail, n) == 0) end += n;
        }
        return end;
      }
      if (depth < 0) return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

int SqliteFileAnalyze::CellsFitting(const unsigned char* page, const TableSchema& schema) const {
  const int64_t usable = m_usableSize ? m_usableSize : m_pageSize;
  const unsigned char* limit = page + usable;
  if (page[page_header::kType] != page_header::kTableLeaf) return 0;
  if (!schema.parsed || schema.withoutRowId) return 0;
  const int64_t cellCount = Load16(page + page_header::kCellCount);
  int score = 0;
  std::vector<int64_t> types;
  for (int64_t i = 0; i < cellCount && page_header::kLeafSize + 2 * i + 2 <= size_t(usable); ++i) {
    const int64_t offset = Load16(page + page_header::kLeafSize + 2 * i);
    if (offset < int64_t(page_header::kLeafSize) + 2 * cellCount || offset >= usable) continue;
    LeafCellHead cell;
    if (!ReadLeafCellHead(page + offset, limit, cell)) continue;
    const unsigned char* headerEnd = cell.HeaderEnd();
    types.clear();
    bool ok = true;
    for (const unsigned char* p = cell.FirstType(); p < headerEnd && ok;) {
      int64_t t = 0;
      const int k = VarintBefore(p, headerEnd, t);
      ok = k != 0;
      p += k;
      types.push_back(t);
    }
    if (!ok || types.empty() || types.size() > schema.columns.size()) continue;
    bool all = true;
    for (size_t k = 0; k < types.size() && all; ++k) all = ColumnAdmits(schema.columns[k], types[k]);
    // Rows written before columns were added are shorter; a row as long as
    // the table's is the better evidence.
    if (all) score += types.size() == schema.columns.size() ? 2 : 1;
  }
  return score;
}

bool SqliteFileAnalyze::PageHeldLive(uint32_t pageNo) const {
  if (size_t(pageNo) >= m_pageKinds.size()) return false;
  const uint8_t kind = m_pageKinds[pageNo];
  return kind != kPageUnknown && kind != kPageFreelistLeaf && kind != kPageFreelistTrunk;
}

int SqliteFileAnalyze::FindDroppedTables() {
  if (m_droppedFound) return int(m_dropped.size());
  m_droppedFound = true;
  m_dropped.clear();
  if (!m_pFile || m_pageSize == 0 || m_pageCount < 1) return 0;
  EnsureSchemas();
  EnsurePageMap();
  const int64_t usable = m_usableSize ? m_usableSize : m_pageSize;
  std::vector<unsigned char> buffer(size_t(m_pageSize) + 16, 0);
  unsigned char* page = buffer.data();

  // Old schema rows: a CREATE TABLE statement on a schema page or a page no
  // live b-tree holds, with the row's type, name, table name and root page
  // before it when they survive ("table", the name twice, then the root
  // page in 1 to 4 bytes).
  struct OldSchema {
    std::string name, sql;
    uint32_t root = 0;
  };
  std::vector<OldSchema> found;
  std::set<std::pair<std::string, std::string>> seen;
  for (const Table& live : m_tables) seen.emplace(live.tableName, live.desc);
  std::vector<uint32_t> pages;
  for (int64_t p = 1; p <= m_pageCount; ++p) {
    if (p == 1 || m_usedPages.count(p) || !PageHeldLive(uint32_t(p))) pages.push_back(uint32_t(p));
  }
  for (int64_t i = 0; i < int64_t(m_olderVersions.size()); ++i) pages.push_back(kOlderVersionBase + uint32_t(i));
  static const char kCreate[] = "CREATE TABLE ";
  const size_t createLength = sizeof(kCreate) - 1;
  for (uint32_t pageNo : pages) {
    if (!CanEnum() || BudgetExhausted()) break;
    if (ReadFile2Buffer(pageNo, page) != kOk) continue;
    const unsigned char* end = page + usable;
    for (const unsigned char* at = page; at + createLength < end;) {
      const void* hit = memmem(at, size_t(end - at), kCreate, createLength);
      if (!hit) break;
      const unsigned char* start = static_cast<const unsigned char*>(hit);
      at = start + 1;
      const unsigned char* stop = StatementEnd(start, end);
      if (!stop) continue;
      OldSchema old;
      old.sql.assign(reinterpret_cast<const char*>(start), size_t(stop - start));
      const TableSchema schema = ParseCreateTable(old.sql);
      if (!schema.parsed || schema.tableName.empty() || schema.columns.empty()) continue;
      old.name = schema.tableName;
      // sqlite_ names are SQLite's own tables.
      if (strncasecmp(old.name.c_str(), "sqlite_", 7) == 0) continue;
      const size_t n = old.name.size();
      for (size_t width = 1; width <= 4 && old.root == 0; ++width) {
        const unsigned char* rootAt = start - width;
        if (rootAt - 2 * n - 5 < page) break;
        if (memcmp(rootAt - n, old.name.data(), n) != 0 || memcmp(rootAt - 2 * n, old.name.data(), n) != 0 ||
            memcmp(rootAt - 2 * n - 5, "table", 5) != 0) {
          continue;
        }
        uint32_t root = 0;
        for (size_t b = 0; b < width; ++b) root = root << 8 | rootAt[b];
        if (root >= 2 && int64_t(root) <= m_pageCount) old.root = root;
      }
      if (!seen.emplace(old.name, old.sql).second) continue;
      found.push_back(old);
    }
  }

  // Each old schema's pages: from its root over pages no live b-tree holds.
  std::vector<char> claimed(size_t(m_pageCount) + 1, 0);
  auto claimTree = [&](uint32_t root, std::vector<uint32_t>& into) {
    std::vector<uint32_t> stack{root};
    while (!stack.empty() && into.size() < size_t(m_pageCount)) {
      const uint32_t q = stack.back();
      stack.pop_back();
      if (q < 2 || int64_t(q) > m_pageCount || claimed[q] || PageHeldLive(q) || m_usedPages.count(q)) continue;
      claimed[q] = 1;
      into.push_back(q);
      if (ReadFile2Buffer(q, page) != kOk || page[page_header::kType] != page_header::kTableInterior) continue;
      const int64_t cells = Load16(page + page_header::kCellCount);
      for (int64_t k = 0; k < cells && page_header::kInteriorSize + 2 * k + 2 <= size_t(usable); ++k) {
        const int64_t offset = Load16(page + page_header::kInteriorSize + 2 * k);
        if (offset + 4 <= usable) stack.push_back(Load32(page + offset));
      }
      stack.push_back(Load32(page + page_header::kRightChild));
    }
  };
  for (const OldSchema& old : found) {
    m_dropped.emplace_back();
    DroppedTable& dropped = m_dropped.back();
    dropped.table.tableName = old.name;
    dropped.table.desc = old.sql;
    GetColCountFromDesc(dropped.table);
    dropped.oldRootPage = old.root;
    dropped.named = true;
    if (old.root != 0) claimTree(old.root, dropped.pages);
  }
  std::vector<TableSchema> oldSchemas;
  for (const DroppedTable& dropped : m_dropped) oldSchemas.push_back(ParseCreateTable(dropped.table.desc));

  // Freed pages no root reached: a freed interior page with the pages below
  // it, or a single freed leaf.  Each whose leaves no live table's rows fit
  // goes to the one old schema whose rows fit best, else to an unnamed table
  // of as many columns as its cells have.
  auto columnsOfLeaf = [&](const unsigned char* leaf) -> int64_t {
    int64_t columns = -1;
    const int64_t cells = Load16(leaf + page_header::kCellCount);
    const unsigned char* limit = leaf + usable;
    for (int64_t k = 0; k < cells && page_header::kLeafSize + 2 * k + 2 <= size_t(usable); ++k) {
      const int64_t offset = Load16(leaf + page_header::kLeafSize + 2 * k);
      if (offset < int64_t(page_header::kLeafSize) + 2 * cells || offset >= usable) continue;
      LeafCellHead cell;
      if (!ReadLeafCellHead(leaf + offset, limit, cell)) continue;
      int64_t count = 0;
      for (const unsigned char* c = cell.FirstType(); c < cell.HeaderEnd(); ++count) {
        int64_t t = 0;
        const int m = VarintBefore(c, cell.HeaderEnd(), t);
        if (!m) break;
        c += m;
      }
      if (columns < 0) columns = count;
      if (columns != count) return 0;
    }
    return columns;
  };
  std::vector<uint32_t> unit;
  std::vector<unsigned char> representative(size_t(m_pageSize) + 16, 0);
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t p = 2; p <= m_pageCount; ++p) {
      if (!CanEnum() || BudgetExhausted()) break;
      const uint32_t q = uint32_t(p);
      if (claimed[q] || PageHeldLive(q) || m_usedPages.count(p)) continue;
      if (ReadFile2Buffer(q, page) != kOk) continue;
      const uint8_t type = page[page_header::kType];
      // Interior pages first, then the leaves left over.
      if (type != (pass == 0 ? page_header::kTableInterior : page_header::kTableLeaf)) continue;
      unit.clear();
      claimTree(q, unit);
      // The unit's first leaf with cells speaks for it.
      int bestIndex = -1;
      int64_t columns = -1;
      bool ownedLive = false;
      for (uint32_t member : unit) {
        if (ReadFile2Buffer(member, page) != kOk || page[page_header::kType] != page_header::kTableLeaf) continue;
        if (Load16(page + page_header::kCellCount) == 0) continue;
        ownedLive = FormerOwnerOfPage(member, page) >= 0;
        int best = 0;
        for (size_t t = 0; t < oldSchemas.size(); ++t) {
          if (!m_dropped[t].named) continue;
          const int score = CellsFitting(page, oldSchemas[t]);
          if (score > best) {
            best = score;
            bestIndex = int(t);
          } else if (score == best && score > 0) {
            bestIndex = -1;
          }
        }
        columns = columnsOfLeaf(page);
        memcpy(representative.data(), page, size_t(m_pageSize));
        break;
      }
      // Rows of a live table (pages it freed when it shrank) stay its own.
      if (ownedLive) continue;
      if (bestIndex >= 0) {
        std::vector<uint32_t>& pagesOf = m_dropped[size_t(bestIndex)].pages;
        pagesOf.insert(pagesOf.end(), unit.begin(), unit.end());
        continue;
      }
      if (columns <= 0 || columns > 2000) continue;
      DroppedTable* group = nullptr;
      for (DroppedTable& dropped : m_dropped) {
        if (!dropped.named && dropped.table.colCount == columns) group = &dropped;
      }
      if (!group) {
        m_dropped.emplace_back();
        group = &m_dropped.back();
        group->table.desc = StatementOfCells(representative, columns);
        group->table.colCount = int32_t(columns);
        group->named = false;
        oldSchemas.push_back(ParseCreateTable(group->table.desc));
      }
      group->pages.insert(group->pages.end(), unit.begin(), unit.end());
    }
  }
  // Unnamed ones are told apart by number.
  int unnamed = 0;
  for (DroppedTable& dropped : m_dropped) {
    if (!dropped.named) dropped.table.tableName = "dropped-table-" + std::to_string(++unnamed);
    std::sort(dropped.pages.begin(), dropped.pages.end());
  }
  return int(m_dropped.size());
}

std::string SqliteFileAnalyze::StatementOfCells(const std::vector<unsigned char>& leaf, int64_t columns) const {
  // The storage classes each column holds in the leaf's cells: 1 integer,
  // 2 float, 4 text, 8 blob.
  std::vector<uint8_t> classes(size_t(columns), 0);
  const unsigned char* page = leaf.data();
  const int64_t usable = m_usableSize ? m_usableSize : m_pageSize;
  const unsigned char* limit = page + usable;
  const int64_t cells = Load16(page + page_header::kCellCount);
  for (int64_t k = 0; k < cells && page_header::kLeafSize + 2 * k + 2 <= size_t(usable); ++k) {
    const int64_t offset = Load16(page + page_header::kLeafSize + 2 * k);
    if (offset < int64_t(page_header::kLeafSize) + 2 * cells || offset >= usable) continue;
    LeafCellHead cell;
    if (!ReadLeafCellHead(page + offset, limit, cell)) continue;
    const unsigned char* c = cell.FirstType();
    for (int64_t column = 0; column < columns && c < cell.HeaderEnd(); ++column) {
      int64_t t = 0;
      const int m = VarintBefore(c, cell.HeaderEnd(), t);
      if (!m) break;
      c += m;
      if (t == serial_type::kFloat64) classes[size_t(column)] |= 2;
      else if (t >= 1 && t <= serial_type::kOne) classes[size_t(column)] |= 1;
      else if (t >= serial_type::kFirstBlob) classes[size_t(column)] |= (t & 1) ? 4 : 8;
    }
  }
  // Declared types that admit what the rows held: a first column that is
  // always NULL is the rowid's.
  std::string sql = "CREATE TABLE dropped (";
  for (int64_t column = 0; column < columns; ++column) {
    if (column) sql += ", ";
    sql += "c" + std::to_string(column + 1);
    const uint8_t held = classes[size_t(column)];
    if (column == 0 && held == 0) sql += " INTEGER PRIMARY KEY";
    else if (held == 1) sql += " INTEGER";
    else if (held == 2 || held == 3) sql += " REAL";
    else if (held == 4) sql += " TEXT";
    else if (held == 8) sql += " BLOB";
  }
  return sql + ")";
}

void SqliteFileAnalyze::LearnFormerColumns(const Table* table) {
  const std::vector<uint32_t>* pages = PagesOfDroppedTable(table);
  if (!pages) return;
  const int64_t usable = m_usableSize ? m_usableSize : m_pageSize;
  std::vector<unsigned char> buffer(size_t(m_pageSize) + 16, 0);
  unsigned char* page = buffer.data();
  const unsigned char* limit = page + usable;
  if (m_liveFirstTypes.size() < kLiveFirstTypeLimit) m_liveFirstTypes.assign(kLiveFirstTypeLimit, 0);
  for (uint32_t pageNo : *pages) {
    if (!CanEnum() || BudgetExhausted()) break;
    if (ReadFile2Buffer(pageNo, page) != kOk || page[page_header::kType] != page_header::kTableLeaf) continue;
    const int64_t cells = Load16(page + page_header::kCellCount);
    for (int64_t k = 0; k < cells && page_header::kLeafSize + 2 * k + 2 <= size_t(usable); ++k) {
      const int64_t offset = Load16(page + page_header::kLeafSize + 2 * k);
      if (offset < int64_t(page_header::kLeafSize) + 2 * cells || offset >= usable) continue;
      LeafCellHead cell;
      if (!ReadLeafCellHead(page + offset, limit, cell)) continue;
      const unsigned char* c = cell.FirstType();
      for (size_t column = 0; c < cell.HeaderEnd() && column < 4096; ++column) {
        int64_t t = 0;
        const int m = VarintBefore(c, cell.HeaderEnd(), t);
        if (!m) break;
        c += m;
        if (column >= m_liveClassMask.size()) {
          m_liveClassMask.resize(column + 1, 0);
          m_liveNonNull.resize(column + 1, 0);
        }
        const uint8_t cls = t == 0 ? 0 : t < serial_type::kFirstBlob ? 1 : (t & 1) ? 2 : 4;
        if (cls) {
          m_liveClassMask[column] |= cls;
          ++m_liveNonNull[column];
        }
        if (column == 0 && t >= 0 && t < int64_t(kLiveFirstTypeLimit)) ++m_liveFirstTypes[size_t(t)];
      }
    }
  }
}

SqliteFileAnalyze::Table* SqliteFileAnalyze::GetDroppedTable(int index) {
  if (index < 0 || size_t(index) >= m_dropped.size()) return nullptr;
  return &m_dropped[size_t(index)].table;
}

SqliteFileAnalyze::Table* SqliteFileAnalyze::GetDroppedTable(const char* name) {
  if (!name) return nullptr;
  for (DroppedTable& dropped : m_dropped) {
    if (dropped.table.tableName == name) return &dropped.table;
  }
  return nullptr;
}

const std::vector<uint32_t>* SqliteFileAnalyze::PagesOfDroppedTable(const Table* table) const {
  for (const DroppedTable& dropped : m_dropped) {
    if (&dropped.table == table) return &dropped.pages;
  }
  return nullptr;
}

int SqliteFileAnalyze::AnalyzeDroppedTable(Table* table) {
  m_scanStartTs = int64_t(GetTickCount());
  m_budgetTick = 0;
  m_budgetOver = false;
  if (!table || !PagesOfDroppedTable(table)) return kBadTable;
  table->existedRecords.clear();
  table->deletedRecords.clear();
  table->candidates.clear();
  m_cacheRow = -1;
  m_fieldCache.clear();
  m_memoValid = false;
  // Every row of a dropped table is a deleted row: its pages are carved
  // and resolved like any table's, and it has no live rows.
  CarveAllPages(table);
  return kOk;
}
