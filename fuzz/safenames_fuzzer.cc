// Places of backup names below an output folder: lines of "domain\tpath"
// pairs, any bytes.  Every place is relative, made of plain components (not
// empty, ".", "..", no NUL, at most 255 bytes), and two different pairs
// never share one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "SafeNames.h"

namespace {
bool Plain(const std::string& place) {
  if (place.empty() || place[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = place.find('/', start);
    const std::string name = place.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos ||
        name.size() > cli::kMaxNameBytes)
      return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  cli::SafePathMap map({"files.jsonl"});
  std::map<std::string, std::pair<std::string, std::string>> owners;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t tab = line.find('\t');
    const std::string domain = line.substr(0, tab);
    const std::string path = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    const std::string place = map.Place(domain, path);
    if (!Plain(place) || place == "files.jsonl") abort();
    auto owner = owners.emplace(place, std::make_pair(domain, path)).first;
    if (owner->second != std::make_pair(domain, path)) abort();
    start = end + 1;
  }
  return 0;
}
