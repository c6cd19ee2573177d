// Fuzz target of the raw handle and chat searches of the messages analyzer:
// the input is a database file, mapped as the analyzer maps it, and searched
// with the page size of its header and index roots taken from its last bytes.
// The same bytes are searched again from an exactly sized heap copy so that a
// read past the end shows even where the mapping is padded to a whole page.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analyzers/SMSAnalyzer.h"
#include "runtime/FileMap2Mem.h"

namespace {

std::string InputPath() {
  const char* base = getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/velmoria-smsraw-fuzz-" + std::to_string(getpid()) + ".db";
}

void Search(const uint8_t* bytes, size_t size, uint32_t pageSize, int64_t handleRoot, int64_t chatRoot,
            int32_t limit) {
  SMSAnalyzer analyzer(nullptr, nullptr, nullptr);
  analyzer.SetChatLimit(limit);
  analyzer.SearchMappedDatabase(bytes, size, pageSize, handleRoot, chatRoot);
  for (const auto& entry : analyzer.HandleMap()) {
    if (entry.first < 0 || entry.first > limit) abort();  // ids are bounded by the limit
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t pageSize = size > 17 ? uint32_t(data[16]) << 8 | data[17] : 4096;
  if (pageSize == 1) pageSize = 65536;
  const int64_t pages = int64_t(size / (pageSize >= 512 ? pageSize : 4096)) + 1;
  const int64_t handleRoot = 1 + data[size - 1] % pages;
  const int64_t chatRoot = 1 + data[size - 2] % pages;
  const int32_t limit = 1 + data[size - 3];

  static const std::string path = InputPath();
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  {
    FileMap2Mem map;
    void* mapped = nullptr;
    int64_t mappedSize = 0;
    if (map.MapFile(path.c_str(), &mapped, mappedSize) == 0 && mapped) {
      Search(static_cast<const uint8_t*>(mapped), size_t(mappedSize), pageSize, handleRoot, chatRoot, limit);
    }
  }
  std::vector<uint8_t> copy(data, data + size);
  Search(copy.data(), copy.size(), pageSize, handleRoot, chatRoot, limit);
  return 0;
}
