// Names read from a backup, made safe to write under an output folder.
//
// A manifest's domains and relative paths are outside input: a component
// may be "..", empty (a path with "//" or a leading "/"), hold a NUL or a
// "/" (a domain is one component), or be longer than a file name may be.
// Each component is reduced to one safe name, and the names that reduction
// makes equal are told apart, so that every listed path gets its own place
// and no place lies outside the output folder.
#ifndef VELMORIA_TOOLS_VELMORIA_SAFENAMES_H
#define VELMORIA_TOOLS_VELMORIA_SAFENAMES_H

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace cli {

// The longest file name the usual file systems take, in bytes.
constexpr size_t kMaxNameBytes = 255;

// One path component as a safe file name: never empty, ".", ".." or longer
// than kMaxNameBytes, never holding "/" or NUL.  A name that is already safe
// stays as it is; "" becomes "_", "." "_." and ".." "_..", "/" and NUL
// become "_", and a longer name is cut at a character boundary and ends in
// "~" and eight hexadecimal digits of a hash of the whole name.
std::string SafeComponent(const std::string& name);

// True when the domain and every component of the path are their own safe
// names.  Placing such pairs before the others keeps their names as they are.
bool IsSafePair(const std::string& domain, const std::string& relativePath);

// Places (domain, relative path) pairs below a root: the domain is the first
// component, then each component of the path split at "/".  A pair placed
// again gets the same place; two pairs whose components differ never share
// one, even when their reductions are equal: the later one's name gets
// "~2", "~3", ...  Places depend on the order of the calls, so callers place
// in a fixed order (sorted).  Names in reserved are taken at the root.
class SafePathMap {
 public:
  explicit SafePathMap(const std::vector<std::string>& reserved = {});
  // The place of the pair, relative to the root ("Domain/a/b").
  const std::string& Place(const std::string& domain, const std::string& relativePath);

 private:
  const std::string& Child(const std::string& parentKey, const std::string& parentPlace, const std::string& name);

  std::map<std::string, std::string> m_places;  // original key -> place
  std::set<std::string> m_taken;                // every place given (and the reserved names)
};

}  // namespace cli

#endif  // VELMORIA_TOOLS_VELMORIA_SAFENAMES_H
