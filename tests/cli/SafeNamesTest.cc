#include <gtest/gtest.h>

#include <set>
#include <string>

#include "SafeNames.h"

namespace {

using cli::SafeComponent;
using cli::SafePathMap;

// Every component of a place is a plain name: never empty, "." or "..",
// without NUL, at most 255 bytes.
bool PlainComponents(const std::string& place) {
  if (place.empty() || place.front() == '/') return false;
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

TEST(SafeComponent, ReducesHostileNames) {
  const std::string longName(300, 'a');
  struct Case {
    const char* what;
    std::string name;
    std::string expected;  // empty: only the general rules are checked
  } cases[] = {
      {"plain name stays", "Library", "Library"},
      {"dot file stays", ".com.apple.metadata.plist", ".com.apple.metadata.plist"},
      {"spaces and UTF-8 stay", "Caf\xc3\xa9 photos", "Caf\xc3\xa9 photos"},
      {"empty", "", "_"},
      {"dot", ".", "_."},
      {"dot dot", "..", "_.."},
      {"slash inside (a domain)", "AppDomain-../../etc", "AppDomain-.._.._etc"},
      {"NUL inside", std::string("a\0b", 3), "a_b"},
      {"three dots stay", "...", "..."},
      {"over 255 bytes", longName, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string safe = SafeComponent(c.name);
    if (!c.expected.empty()) EXPECT_EQ(safe, c.expected);
    EXPECT_TRUE(PlainComponents(safe)) << safe;
    EXPECT_EQ(safe.find('/'), std::string::npos);
  }
  // A cut name keeps its start and tells different long names apart.
  const std::string cut = SafeComponent(longName);
  EXPECT_EQ(cut.size(), cli::kMaxNameBytes);
  EXPECT_EQ(cut.compare(0, 200, longName, 0, 200), 0);
  EXPECT_NE(cut, SafeComponent(longName + "b"));
  // A cut never splits a UTF-8 character: 200 two-byte letters.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  const std::string cutAccents = SafeComponent(accents);
  EXPECT_LE(cutAccents.size(), cli::kMaxNameBytes);
  const size_t tilde = cutAccents.rfind('~');
  ASSERT_NE(tilde, std::string::npos);
  EXPECT_EQ(tilde % 2, 0u) << "cut inside a character";
}

TEST(SafePathMap, EveryPairGetsItsOwnPlainPlace) {
  SafePathMap map({"files.jsonl"});
  const std::string longName(300, 'x');
  const std::pair<std::string, std::string> pairs[] = {
      {"HomeDomain", ""},
      {"HomeDomain", "Library/a_b"},
      {"HomeDomain", std::string("Library/a\0b", 11)},  // reduces to the one above
      {"HomeDomain", "Library//a_b"},                   // empty component
      {"HomeDomain", "Library/_/a_b"},                  // what that reduces to
      {"HomeDomain", "/etc/passwd"},
      {"HomeDomain", "../../../etc/passwd"},
      {"HomeDomain", "a/../../x"},
      {"HomeDomain", ".."},
      {"HomeDomain", "Library/" + longName},
      {"HomeDomain", "Library/" + longName + "y"},
      {"../..", "x"},
      {"/", "x"},
      {"a/b", "c"},
      {"a_b", "c"},
      {"files.jsonl", ""},  // a reserved name at the root
      {"", "x"},
  };
  std::set<std::string> places;
  for (const auto& [domain, path] : pairs) {
    SCOPED_TRACE(domain + " | " + path);
    const std::string place = map.Place(domain, path);
    EXPECT_TRUE(PlainComponents(place)) << place;
    EXPECT_TRUE(places.insert(place).second) << "shared place " << place;
    EXPECT_NE(place, "files.jsonl");
    EXPECT_EQ(map.Place(domain, path), place) << "placed again elsewhere";
  }
  // Children follow their parent's place.
  EXPECT_EQ(map.Place("HomeDomain", "Library/a_b"), "HomeDomain/Library/a_b");
  EXPECT_EQ(map.Place("HomeDomain", std::string("Library/a\0b", 11)), "HomeDomain/Library/a_b~2");
  EXPECT_EQ(map.Place("HomeDomain", std::string("Library/a\0b/c", 13)), "HomeDomain/Library/a_b~2/c");
  EXPECT_EQ(map.Place("files.jsonl", "z"), "files.jsonl~2/z");

  // The same calls in the same order give the same places.
  SafePathMap again({"files.jsonl"});
  for (const auto& [domain, path] : pairs) EXPECT_EQ(again.Place(domain, path), map.Place(domain, path));
}

}  // namespace
