// Property lists (XML and binary) through libplist, behind the small set of
// operations the rest of the library uses.  A Plist owns its parsed root;
// values taken out of it are borrowed and live as long as the Plist.
#ifndef VELMORIA_PLATFORM_PLIST_H
#define VELMORIA_PLATFORM_PLIST_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace WCF {

// A node of a parsed list (a libplist node); null means absent.
typedef void CFType;
typedef void CFDictionary;
typedef void CFString;

// Result codes of loading.
constexpr int kPlistOk = 0;
constexpr int kFileMissingOrEmpty = -1;
constexpr int kFileUnreadable = -2;
constexpr int kFileDoesNotParse = -3;
constexpr int kDataNoBuffer = -1;
constexpr int kDataDoesNotParse = -2;

// Containers nested deeper than this are refused before parsing: real lists
// nest a few levels, and deep ones would exhaust the stack of the parser.
constexpr int kMaxNesting = 512;

class Plist {
 public:
  Plist() = default;
  ~Plist();
  Plist(const Plist&) = delete;
  Plist& operator=(const Plist&) = delete;

  // 0 loaded; -1 missing or empty; -2 cannot be opened; -3 does not parse.
  int CreateWithFile(const char* path);
  // 0 loaded; -1 no buffer; -2 does not parse.
  int CreateWithData(const void* data, int length);

  // The root object; null when nothing is loaded.
  CFType* GetRoot() const { return m_root; }

  // The value under key in dict (any type); null when absent or when dict is
  // not a dictionary.
  static CFType* GetDictRef(const CFDictionary* dict, const char* key);
  static CFType* GetDictDataRef(const CFDictionary* dict, const char* key);

 private:
  void Release();
  CFType* m_root = nullptr;
};

// -1 dict or key null (out untouched); otherwise out = the text (empty for a
// missing key or a value that is not text) and 0, or -2 when out is empty.
int GeStringFromtDict(const CFDictionary* dict, const char* key, std::string& out);
// -1 null argument; -2 absent or not a date (out untouched); 0 with out =
// seconds since 2001-01-01 00:00:00 GMT.
int GetDateFromDict(const CFDictionary* dict, const char* key, double& out);
// The number's value; booleans read 1/0; 0 when absent.
int64_t GetIntFromDict(const CFDictionary* dict, const char* key);
// UTF-8 text of a string value; empty for null, non-text, or text of more
// than 4095 bytes.
std::string GetValueFromCFStringRef(const CFString* s);
// All 64 bits of an integer value, 1/0 for a boolean, 0 otherwise.
int64_t GetValueFromNumberRef(const void* n);
void InitCoreFunction();

// Accessors for walking archived objects.
bool IsDictionary(const CFType* node);
bool IsArray(const CFType* node);
uint32_t GetArrayCount(const CFType* node);
CFType* GetArrayItem(const CFType* node, uint32_t index);
// The bytes of a data value; false when node is not data.
bool GetDataValue(const CFType* node, std::string& out);
// The index of a keyed-archiver reference; false when node is not one.
bool GetUidValue(const CFType* node, uint64_t& out);

// True when the bytes' containers nest at most kMaxNesting deep and, for the
// binary form, every reference stays inside the object table and no object
// contains itself.  Called before handing bytes to the parser.
bool CheckNesting(const uint8_t* data, size_t size);

}  // namespace WCF

#endif  // VELMORIA_PLATFORM_PLIST_H
