#include "SafeNames.h"

#include <cstdint>
#include <cstdio>

namespace cli {
namespace {

// "~" and eight hexadecimal digits.
constexpr size_t kHashSuffixBytes = 9;

uint32_t NameHash(const std::string& name) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char byte : name) hash = (hash ^ byte) * 16777619u;
  return hash;
}

// name cut to at most limit bytes without splitting a UTF-8 sequence.
std::string CutAtCharacter(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// name with suffix, the name cut so that both fit kMaxNameBytes.
std::string WithSuffix(const std::string& name, const std::string& suffix) {
  return CutAtCharacter(name, kMaxNameBytes - suffix.size()) + suffix;
}

}  // namespace

std::string SafeComponent(const std::string& name) {
  if (name.empty()) return "_";
  if (name == ".") return "_.";
  if (name == "..") return "_..";
  std::string safe = name;
  for (char& ch : safe) {
    if (ch == '/' || ch == '\0') ch = '_';
  }
  if (safe.size() > kMaxNameBytes) {
    char suffix[kHashSuffixBytes + 1];
    snprintf(suffix, sizeof suffix, "~%08x", NameHash(name));
    safe = WithSuffix(safe, suffix);
  }
  return safe;
}

bool IsSafePair(const std::string& domain, const std::string& relativePath) {
  if (SafeComponent(domain) != domain) return false;
  if (relativePath.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = relativePath.find('/', start);
    const std::string name =
        relativePath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (SafeComponent(name) != name) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

SafePathMap::SafePathMap(const std::vector<std::string>& reserved) {
  for (const std::string& name : reserved) m_taken.insert(name);
}

const std::string& SafePathMap::Child(const std::string& parentKey, const std::string& parentPlace,
                                      const std::string& name) {
  // The key of a component: its parent's key, the length of its name and the
  // name, so that no two different component lists share a key.
  std::string key = parentKey;
  key += std::to_string(name.size());
  key += ':';
  key += name;
  auto found = m_places.find(key);
  if (found != m_places.end()) return found->second;
  const std::string prefix = parentPlace.empty() ? std::string() : parentPlace + "/";
  const std::string reduced = SafeComponent(name);
  std::string place = prefix + reduced;
  for (int n = 2; m_taken.count(place); ++n) place = prefix + WithSuffix(reduced, "~" + std::to_string(n));
  m_taken.insert(place);
  return m_places.emplace(std::move(key), std::move(place)).first->second;
}

const std::string& SafePathMap::Place(const std::string& domain, const std::string& relativePath) {
  std::string key;
  const std::string* place = &Child(key, std::string(), domain);
  key = std::to_string(domain.size()) + ":" + domain;
  if (relativePath.empty()) return *place;
  size_t start = 0;
  for (;;) {
    const size_t slash = relativePath.find('/', start);
    const std::string name =
        relativePath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Copied: the parent's place may be the string Child is about to add next to.
    const std::string parent = *place;
    place = &Child(key, parent, name);
    key += std::to_string(name.size()) + ":" + name;
    if (slash == std::string::npos) return *place;
    key += '/';
    start = slash + 1;
  }
}

}  // namespace cli
