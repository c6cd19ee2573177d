// Hostile and broken files: every loop ends, nothing is read or written
// outside a buffer (the sanitizer builds run these), every operation returns
// one of its codes, and the page copy is the file's page after each step.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sqlitefile/SqliteFileAnalyze.h"
#include "sqlitefile/SqliteTestSupport.h"
#include "support/TempDir.h"

using namespace enginetest;
using Engine = SqliteFileAnalyze;

namespace {

// Must equal the page_size that Database sets, since the byte offsets of the damage below are
// worked out from it.
constexpr size_t kPage = 512;

// SQLite stores its numbers big-endian. The uint8_t casts matter where char is signed: a byte such
// as 0xFF would otherwise extend to -1 and set the upper bits of the result.
uint16_t Get16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }
uint32_t Get32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  b[at] = char(v >> 24);
  b[at + 1] = char(v >> 16);
  b[at + 2] = char(v >> 8);
  b[at + 3] = char(v);
}
// Pages count from 1, so page 2 starts at byte 512. The number must be at least 1: 0 would wrap to
// a huge offset.
size_t PageStart(uint32_t pageNo) { return size_t(pageNo - 1) * kPage; }

// Root page of table t in the databases below (page 2: created first).
constexpr uint32_t kRoot = 2;

// The fields stay zero when the file does not open or has no table t, so a test that needs rows
// must check live as well as analyze.
struct Outcome {
  int analyze = 0;
  int live = 0;
  int deleted = 0;
  int decodedOk = 0;
  size_t longestText = 0;
};

// Opens bytes, analyses table t, decodes every record; checks the page copy
// after every step.
Outcome RunAll(const std::string& bytes) {
  Outcome out;
  TempDir dir;
  const std::string path = dir / "hostile.db";
  EXPECT_TRUE(WriteFile(path, bytes));
  Engine engine;
  // The engine's page buffer must match the bytes the test wrote, and the whole page must lie
  // inside the file. With 512-byte pages, page 3 is compared with bytes 1024 to 1535; a page that
  // the end of the file cuts short counts as a failure.
  auto pageCopyIntact = [&]() {
    const int64_t page = engine.GetCurrentPage();
    if (page < 1) return true;
    const size_t at = size_t(page - 1) * engine.GetPageSize();
    return at + engine.GetPageSize() <= bytes.size() &&
           memcmp(engine.GetPageBuffer(), bytes.data() + at, engine.GetPageSize()) == 0;
  };
  if (engine.AnalyzeFile(path.c_str()) < 1) return out;
  Engine::Table* table = engine.GetTable("t");
  if (!table) return out;
  engine.SetGuidColIndex(0, 0);
  out.analyze = engine.AnalyzeTable(table, false, false);
  EXPECT_TRUE(pageCopyIntact());
  out.live = table->GetExistedCount();
  out.deleted = table->GetDeletedCount();
  for (bool existed : {true, false}) {
    const int count = existed ? out.live : out.deleted;
    for (int i = 0; i < count; ++i) {
      std::vector<Engine::FieldValue> fields;
      const int rc = engine.GetRecord(table, i, fields, existed, nullptr);
      EXPECT_LE(rc, 0);
      EXPECT_GE(rc, -6);
      if (rc == 0) {
        ++out.decodedOk;
        for (const auto& f : fields) {
          if (f.fieldType == 5 && f.pData) {
            // Every byte of a text is readable.
            size_t sum = 0;
            // Touching all f.width bytes lets a sanitizer build stop when the width reaches past
            // the memory behind pData. The sum itself is thrown away.
            for (uint32_t b = 0; b < f.width; ++b) sum += f.pData[b];
            (void)sum;
            out.longestText = std::max<size_t>(out.longestText, f.width);
          }
        }
      }
      // Checked whatever code the decode returned, so that a failure names the record after which
      // the copy differed.
      EXPECT_TRUE(pageCopyIntact()) << (existed ? "live " : "deleted ") << i;
    }
  }
  return out;
}

std::string Database(const TempDir& dir, const std::string& sql) {
  const std::string path = dir / "base.db";
  // The page size takes effect only if set before the first table is created. With secure_delete
  // off, SQLite does not zero the deleted rows, so their bytes remain for the engine to find.
  Exec(path, "PRAGMA page_size=512; PRAGMA secure_delete=OFF;" + sql);
  return ReadFile(path);
}

// A three-level tree: root interior, interior children, leaves.
const char* kDeep =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
    " INSERT INTO t (v) SELECT 'value ' || i FROM n; DELETE FROM t WHERE id % 9 = 0;";

// One row whose text spills over a chain of overflow pages.
const char* kOverflow =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, n INTEGER);"
    "INSERT INTO t (v, n) VALUES (substr(replace(hex(zeroblob(3000)), '00', 'ab'), 1, 5000), 7);";

TEST(Hostile, BrokenTreesEndAndKeepWhatTheyReach) {
  TempDir dir;
  const std::string deep = Database(dir, kDeep);
  const Outcome clean = RunAll(deep);
  ASSERT_EQ(clean.analyze, 0);
  // The ids divisible by 9 run from 9 to 2997, which is 333 rows, leaving 2667.
  ASSERT_EQ(clean.live, 3000 - 333);

  const size_t root = PageStart(kRoot);
  ASSERT_EQ(uint8_t(deep[root]), 0x05);
  // An interior page has a 12-byte header, so its first cell pointer stands at offset 12. The cell
  // it names begins with the four-byte page number of its left child.
  const uint32_t firstChild = Get32(deep, root + Get16(deep, root + 12));
  ASSERT_EQ(uint8_t(deep[PageStart(firstChild)]), 0x05);

  // Whether the live rows found can only shrink: a broken pointer loses
  // what lies below it, while garbage read as cell pointers can name leaves
  // more than once.
  enum Bound { kAtMostClean, kAny };
  struct Case {
    const char* name;
    std::function<void(std::string&)> corrupt;
    Bound bound = kAtMostClean;
  };
  // The lambdas use offsets measured in the undamaged file, which hold because each case starts
  // from a fresh copy. Offset 8 of an interior page is its right-most child.
  const Case kCases[] = {
      {"interior child points back at the root",
       [&](std::string& b) { Put32(b, PageStart(firstChild) + 8, kRoot); }},
      {"interior child points at itself",
       [&](std::string& b) { Put32(b, PageStart(firstChild) + Get16(b, PageStart(firstChild) + 12), firstChild); }},
      {"right-most child past the end of the file", [&](std::string& b) { Put32(b, root + 8, 0xFFFFFF00u); }},
      {"first child pointer past the end", [&](std::string& b) { Put32(b, root + Get16(b, root + 12), 0x7FFFFFFFu); }},
      {"cell count far beyond the page", [&](std::string& b) { b[root + 3] = char(0xFF); b[root + 4] = char(0xFF); }, kAny},
      {"cell pointer past the page", [&](std::string& b) {
         const size_t leaf = PageStart(Get32(b, PageStart(firstChild) + Get16(b, PageStart(firstChild) + 12)));
         // A leaf header takes 8 bytes, so the first cell pointer is at offset 8. It becomes
         // 0xFFF0, or 65520, in a page of 512 bytes.
         b[leaf + 8] = char(0xFF);
         b[leaf + 9] = char(0xF0);
       }},
      {"cell pointer into the page header", [&](std::string& b) {
         const size_t leaf = PageStart(Get32(b, PageStart(firstChild) + Get16(b, PageStart(firstChild) + 12)));
         b[leaf + 8] = 0;
         b[leaf + 9] = 1;
       }},
      {"freeblock chain that loops", [&](std::string& b) {
         for (size_t p = PageStart(3); p + kPage <= b.size(); p += kPage) {
           if (uint8_t(b[p]) != 0x0D || Get16(b, p + 1) == 0) continue;
           const uint16_t f = Get16(b, p + 1);
           // The first two bytes of a freeblock give the offset of the next one. Writing its own
           // offset there, such as 0x01 0x2C for a block at 300, makes the chain return to the
           // same block for ever.
           b[p + f] = char(f >> 8);
           b[p + f + 1] = char(f);
         }
       }},
      {"freeblock sizes of 0xFFFF", [&](std::string& b) {
         for (size_t p = PageStart(3); p + kPage <= b.size(); p += kPage) {
           const uint16_t f = Get16(b, p + 1);
           // The size field lies at f + 2 and f + 3, so a block at 508 is the last one whose field
           // still fits in the page.
           if (uint8_t(b[p]) != 0x0D || f == 0 || size_t(f) + 4 > kPage) continue;
           b[p + f + 2] = char(0xFF);
           b[p + f + 3] = char(0xFF);
         }
       }},
      {"payload lengths of nine 0xFF bytes", [&](std::string& b) {
         for (size_t p = PageStart(3); p + kPage <= b.size(); p += kPage) {
           if (uint8_t(b[p]) != 0x0D || Get16(b, p + 3) == 0) continue;
           const uint16_t cell = Get16(b, p + 8);
           // Nine 0xFF bytes form the longest varint, with all 64 bits set, which is -1 as a
           // signed length. The run stops at the page end: a cell at 507 gets five bytes.
           for (size_t i = 0; i < 9 && cell + i < kPage; ++i) b[p + cell + i] = char(0xFF);
         }
       }},
      {"header lengths larger than the cell", [&](std::string& b) {
         for (size_t p = PageStart(3); p + kPage <= b.size(); p += kPage) {
           if (uint8_t(b[p]) != 0x0D || Get16(b, p + 3) == 0) continue;
           const uint16_t cell = Get16(b, p + 8);
           b[p + cell + 2] = char(0x7F);
         }
       }},
      {"every byte of a leaf 0xFF", [&](std::string& b) {
         const size_t leaf = PageStart(Get32(b, PageStart(firstChild) + Get16(b, PageStart(firstChild) + 12)));
         // Byte 0 is spared so that the page still declares itself a leaf, while its cell count
         // and cell pointers all become 0xFFFF.
         for (size_t i = 1; i < kPage; ++i) b[leaf + i] = char(0xFF);
       }, kAny},
      {"file cut in the middle of the tree", [&](std::string& b) { b.resize(b.size() / 2 + 100); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes = deep;
    c.corrupt(bytes);
    const Outcome out = RunAll(bytes);
    // Damage inside the tree is not an analysis error: the call must still return 0 with whatever
    // rows it reached.
    EXPECT_EQ(out.analyze, 0);
    if (c.bound == kAtMostClean) {
      EXPECT_LE(out.live, clean.live);
    }
  }
}

TEST(Hostile, OverflowChainsThatLoopOrLeaveTheFile) {
  TempDir dir;
  const std::string base = Database(dir, kOverflow);
  const Outcome clean = RunAll(base);
  ASSERT_EQ(clean.live, 1);
  ASSERT_EQ(clean.longestText, 5000u);
  // The cell's local part ends with the first overflow page number.
  const size_t leaf = PageStart(kRoot);
  const size_t cell = leaf + Get16(base, leaf + 8);
  size_t overflowField = 0;
  // Page 1 is the schema and page 2 the table, so an overflow page is 3 or higher. The first four
  // bytes that read as such a page, and not as a leaf, are taken. Text cannot match by chance:
  // "abab" reads as 0x61626162, far beyond the page count.
  for (size_t at = cell; at + 4 <= leaf + kPage; ++at) {
    const uint32_t v = Get32(base, at);
    if (v >= 3 && v <= base.size() / kPage && uint8_t(base[PageStart(v)]) != 0x0D) {
      overflowField = at;
      break;
    }
  }
  // Zero means nothing matched; offset 0 belongs to the file header and can never be a hit.
  ASSERT_NE(overflowField, 0u);
  const uint32_t firstOverflow = Get32(base, overflowField);

  struct Case {
    const char* name;
    std::function<void(std::string&)> corrupt;
  };
  // An overflow page begins with the number of the next one, so a write at its start redirects the
  // chain from there, while a write at overflowField breaks it at the cell.
  const Case kCases[] = {
      {"overflow page points at itself", [&](std::string& b) { Put32(b, PageStart(firstOverflow), firstOverflow); }},
      {"overflow page points back at the leaf", [&](std::string& b) { Put32(b, PageStart(firstOverflow), kRoot); }},
      {"first overflow page past the file", [&](std::string& b) { Put32(b, overflowField, 0x7FFFFFFFu); }},
      {"next overflow page past the file", [&](std::string& b) { Put32(b, PageStart(firstOverflow), 0xFFFFFFFFu); }},
      {"overflow chain cut by the end of the file", [&](std::string& b) { b.resize(PageStart(firstOverflow) + kPage); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes = base;
    c.corrupt(bytes);
    const Outcome out = RunAll(bytes);
    EXPECT_EQ(out.live, 1);
    // A broken chain must not make a decode fail: every record, live or deleted, still returns 0.
    EXPECT_EQ(out.decodedOk, out.live + out.deleted);
    // The text keeps what the chain gave, never more than its declared width.
    EXPECT_LE(out.longestText, 5000u);
  }
}

TEST(Hostile, RandomBytesAfterAValidHeader) {
  TempDir dir;
  const std::string base = Database(dir, kDeep);
  // The fixed seed makes every run damage the same bytes, and the state carries over between
  // rounds so that each round differs.
  uint32_t state = 12345;
  for (int round = 0; round < 20; ++round) {
    std::string bytes = base;
    // Scramble one in 50 bytes of every page but the schema page.
    for (size_t i = kPage; i < bytes.size(); ++i) {
      state = state * 1103515245u + 12345u;
      // The upper bits make both choices: bits 16 to 31 decide whether a byte changes, and bits 24
      // to 31 give its new value.
      if ((state >> 16) % 50 == 0) bytes[i] = char(state >> 24);
    }
    const Outcome out = RunAll(bytes);
    // Row counts are not compared, because scrambled pointers can lose rows or reach them twice;
    // RunAll checks the codes and the page copy.
    EXPECT_EQ(out.analyze, 0) << round;
  }
}

}  // namespace
