// velmoria sweep BACKUP_FOLDER: the record recovery engine over every SQLite
// database of a backup, every table of each (dropped ones included), live
// and deleted records, as recover-sqlite reports each table.
//
// JSON lines (one object each):
//   records: recover-sqlite's objects with "domain", "relativePath" and
//            "table" first;
//   {"domain", "relativePath", "table", "kind": "table", "dropped": B,
//    "columns": [names], "live": N, "deleted": N}  after each table's records;
//   {"domain", "relativePath", "table": name | null, "kind": "error",
//    "reason": text, "tablesSwept": N, "tables": N}  for a database (or one
//            of its tables) that could not be read, or that ran out of its
//            time or memory budget after what its earlier lines list.
#ifndef VELMORIA_TOOLS_SWEEP_H
#define VELMORIA_TOOLS_SWEEP_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "SweepSource.h"

namespace cli {

struct SweepLimits {
  int64_t timeBudgetMs = 600000;              // per database
  int64_t memoryBudgetBytes = int64_t(1) << 30;  // per database, records held at once
  int carvingThreads = 1;
};

// What one database yielded.
struct SweptDatabase {
  std::string domain, relativePath;
  int tables = 0;        // in its schema, dropped ones included
  int tablesSwept = 0;
  int64_t live = 0, deleted = 0;
  bool failed = false;   // not read, or not all of it (budget, a table unreadable)
  std::string reason;    // the first failure
};

// JSON lines of all databases go to one stream; a table's lines are written
// together.
struct SweepOutput {
  std::FILE* out = nullptr;
  std::mutex lock;
  int writeError = 0;  // errno of the first failed write
};

// Sweeps one database into output.
SweptDatabase SweepOneDatabase(const SweepDatabase& database, const SweepLimits& limits, SweepOutput& output);

}  // namespace cli

#endif  // VELMORIA_TOOLS_SWEEP_H
