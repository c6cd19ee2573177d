// Fuzz target of the sweep of one database: the input is written as a
// database file and swept as a backup's file is (schema objects sorted into
// tables, every table and dropped table analysed, its records, table line and
// error lines formatted).  Every line must be one JSON object; any result is
// fine, a crash, a hang or a sanitizer report is not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Sweep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* base = getenv("TMPDIR");
  const std::string path =
      std::string(base && *base ? base : "/tmp") + "/velmoria-sweep-fuzz-" + std::to_string(getpid()) + ".db";
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  if (size && fwrite(data, 1, size, file) != size) {
    fclose(file);
    return 0;
  }
  fclose(file);
  char* text = nullptr;
  size_t textSize = 0;
  FILE* out = open_memstream(&text, &textSize);
  if (out) {
    cli::SweepDatabase database;
    database.domain = "AppDomain-org.example.fuzz";
    database.relativePath = "Library/store.sqlite";
    database.path = path;
    cli::SweepLimits limits;
    limits.timeBudgetMs = 2000;
    limits.memoryBudgetBytes = int64_t(64) << 20;
    cli::SweepOutput output;
    output.out = out;
    cli::SweepOneDatabase(database, limits, output);
    fclose(out);
    // Lines are whole objects.
    size_t start = 0;
    for (size_t i = 0; i < textSize; ++i) {
      if (text[i] != '\n') continue;
      if (i - start < 2 || text[start] != '{' || text[i - 1] != '}') abort();
      start = i + 1;
    }
    if (start != textSize) abort();
    free(text);
  }
  unlink(path.c_str());
  return 0;
}
