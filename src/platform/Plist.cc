#include "platform/Plist.h"

#include <plist/plist.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/ByteReader.h"
#include "runtime/SourceFile.h"
#include "runtime/StdAfx.h"

namespace WCF {
namespace {

constexpr size_t kMaxTextBytes = 4095;
// Larger files are not property lists a backup writes; libplist takes 32-bit
// lengths.
constexpr int64_t kMaxPlistFileBytes = int64_t(1) << 30;

plist_t AsNode(const void* node) { return const_cast<void*>(node); }

// Binary property list trailer, the last 32 bytes of the file.
//
//   OFFSET  SIZE  DESCRIPTION
//      0     6    unused
//      6     1    size in bytes of each offset-table entry
//      7     1    size in bytes of each object reference
//      8     8    number of objects
//     16     8    index of the top object
//     24     8    offset of the offset table
namespace bplist {
constexpr char kMagic[] = "bplist00";
constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;
constexpr uint8_t kMarkerArray = 0xA;
constexpr uint8_t kMarkerSet = 0xC;
constexpr uint8_t kMarkerDict = 0xD;
constexpr uint8_t kMarkerInt = 0x1;
constexpr uint8_t kCountFollows = 0xF;
}  // namespace bplist

bool ReadSizedInt(ByteReader& reader, size_t width, uint64_t* out) {
  if (width == 0 || width > 8) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    uint8_t byte;
    if (!reader.ReadU8(&byte)) return false;
    value = value << 8 | byte;
  }
  *out = value;
  return true;
}

// Checks the object graph of a binary list: references in range, no cycle,
// nesting bounded.  Iterative, with a memo of each object's depth so that
// shared sub-objects are walked once.
bool CheckBinaryNesting(const uint8_t* data, size_t size) {
  using namespace bplist;
  if (size < kHeaderSize + kTrailerSize) return false;
  ByteReader trailer(data + size - kTrailerSize, kTrailerSize);
  trailer.Skip(6);
  uint8_t offsetSize = 0, refSize = 0;
  uint64_t objectCount = 0, topObject = 0, tableOffset = 0;
  if (!trailer.ReadU8(&offsetSize) || !trailer.ReadU8(&refSize) || !trailer.ReadU64BE(&objectCount) ||
      !trailer.ReadU64BE(&topObject) || !trailer.ReadU64BE(&tableOffset)) {
    return false;
  }
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8) return false;
  if (objectCount == 0 || topObject >= objectCount) return false;
  // Every object takes at least one byte, so the count is bounded by the size.
  if (objectCount > size) return false;
  ByteReader file(data, size - kTrailerSize);
  auto table = file.Sub(size_t(tableOffset), size_t(objectCount) * offsetSize);
  if (!table || tableOffset > size) return false;

  auto objectOffset = [&](uint64_t index, uint64_t* out) {
    ByteReader entry = *table;
    return entry.Seek(size_t(index) * offsetSize) && ReadSizedInt(entry, offsetSize, out);
  };
  // Reads the references of a container object; false when it is malformed.
  auto childrenOf = [&](uint64_t index, std::vector<uint64_t>& children) {
    children.clear();
    uint64_t offset;
    if (!objectOffset(index, &offset)) return false;
    ByteReader object(data, size - kTrailerSize);
    uint8_t marker;
    if (!object.Seek(size_t(offset)) || !object.ReadU8(&marker)) return false;
    uint8_t kind = marker >> 4;
    if (kind != kMarkerArray && kind != kMarkerSet && kind != kMarkerDict) return true;
    uint64_t count = marker & 0xF;
    if (count == kCountFollows) {
      uint8_t intMarker;
      if (!object.ReadU8(&intMarker) || (intMarker >> 4) != kMarkerInt) return false;
      if (!ReadSizedInt(object, size_t(1) << (intMarker & 0xF), &count)) return false;
    }
    uint64_t refs = kind == kMarkerDict ? count * 2 : count;
    if (count > object.remaining() || refs > object.remaining() / refSize) return false;
    children.reserve(size_t(refs));
    for (uint64_t i = 0; i < refs; ++i) {
      uint64_t child;
      if (!ReadSizedInt(object, refSize, &child) || child >= objectCount) return false;
      children.push_back(child);
    }
    return true;
  };

  enum : uint8_t { kUnseen, kOpen, kDone };
  std::vector<uint8_t> state(size_t(objectCount), kUnseen);
  std::vector<uint32_t> depth(size_t(objectCount), 0);
  struct Frame {
    uint64_t index;
    std::vector<uint64_t> children;
    size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back({topObject, {}, 0});
  if (!childrenOf(topObject, stack.back().children)) return false;
  state[size_t(topObject)] = kOpen;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      uint32_t deepest = 0;
      for (uint64_t child : frame.children) deepest = std::max(deepest, depth[size_t(child)]);
      depth[size_t(frame.index)] = deepest + 1;
      state[size_t(frame.index)] = kDone;
      if (deepest + 1 > uint32_t(kMaxNesting)) return false;
      stack.pop_back();
      continue;
    }
    uint64_t child = frame.children[frame.next++];
    if (state[size_t(child)] == kOpen) return false;  // contains itself
    if (state[size_t(child)] == kDone) continue;
    if (stack.size() > size_t(kMaxNesting)) return false;
    Frame next{child, {}, 0};
    if (!childrenOf(child, next.children)) return false;
    state[size_t(child)] = kOpen;
    stack.push_back(std::move(next));
  }
  return true;
}

bool StartsWith(const uint8_t* p, const uint8_t* end, const char* word) {
  size_t n = strlen(word);
  return size_t(end - p) >= n && memcmp(p, word, n) == 0;
}

// Counts the open <array> and <dict> elements of an XML list.  Markup in
// comments counts too, which can only refuse, never admit, a deep list.
bool CheckXmlNesting(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  int depth = 0;
  for (const uint8_t* p = data; p < end; ++p) {
    if (*p != '<') continue;
    const uint8_t* tag = p + 1;
    bool closing = tag < end && *tag == '/';
    if (closing) ++tag;
    bool container = StartsWith(tag, end, "array") || StartsWith(tag, end, "dict");
    if (!container) continue;
    const uint8_t* close = static_cast<const uint8_t*>(memchr(tag, '>', size_t(end - tag)));
    if (!close) return true;  // unterminated: the parser refuses it
    if (closing) {
      --depth;
    } else if (close[-1] != '/') {
      if (++depth > kMaxNesting) return false;
    }
    p = close;
  }
  return true;
}

}  // namespace

bool CheckNesting(const uint8_t* data, size_t size) {
  if (!data || size == 0) return true;
  if (size >= bplist::kHeaderSize && memcmp(data, bplist::kMagic, bplist::kHeaderSize) == 0) {
    return CheckBinaryNesting(data, size);
  }
  return CheckXmlNesting(data, size);
}

Plist::~Plist() { Release(); }

void Plist::Release() {
  if (m_root) plist_free(m_root);
  m_root = nullptr;
}

int Plist::CreateWithFile(const char* path) {
  Release();
  if (!path) return kFileMissingOrEmpty;
  // The lists of a backup folder are rewritten when the backup is: read
  // without blocking or following a link, and again when it changed
  // meanwhile.
  std::vector<uint8_t> buffer;
  const int read = ReadStableSourceFile(
      path,
      [&](const struct stat& st) {
        buffer.clear();
        if (st.st_size <= 0) return kSourceFileGone;
        if (st.st_size > kMaxPlistFileBytes) return kSourceFileBadContent;
        buffer.reserve(size_t(st.st_size) + 1);
        return kSourceFileOk;
      },
      [&](const uint8_t* data, size_t length) {
        buffer.insert(buffer.end(), data, data + length);
        return true;
      },
      nullptr);
  switch (read) {
    case kSourceFileOk: break;
    case kSourceFileGone:
    case kSourceFileNotRegular: return kFileMissingOrEmpty;
    case kSourceFileBadContent: return kFileDoesNotParse;
    default: return kFileUnreadable;
  }
  buffer.push_back(0);
  CreateWithData(buffer.data(), int(buffer.size() - 1));
  return m_root ? kPlistOk : kFileDoesNotParse;
}

int Plist::CreateWithData(const void* data, int length) {
  Release();
  if (length < 0 || (!data && length > 0)) return kDataNoBuffer;
  if (length == 0) return kDataDoesNotParse;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (!CheckNesting(bytes, size_t(length))) return kDataDoesNotParse;
  plist_t root = nullptr;
  plist_from_memory(static_cast<const char*>(data), uint32_t(length), &root);
  m_root = root;
  return m_root ? kPlistOk : kDataDoesNotParse;
}

CFType* Plist::GetDictRef(const CFDictionary* dict, const char* key) {
  if (!dict || !key || plist_get_node_type(AsNode(dict)) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(AsNode(dict), key);
}

CFType* Plist::GetDictDataRef(const CFDictionary* dict, const char* key) { return GetDictRef(dict, key); }

int GeStringFromtDict(const CFDictionary* dict, const char* key, std::string& out) {
  if (!dict || !key) return -1;
  out = GetValueFromCFStringRef(Plist::GetDictRef(dict, key));
  return out.empty() ? -2 : 0;
}

int GetDateFromDict(const CFDictionary* dict, const char* key, double& out) {
  if (!dict || !key) return -1;
  plist_t value = Plist::GetDictRef(dict, key);
  if (!value || plist_get_node_type(value) != PLIST_DATE) return -2;
  int32_t seconds = 0, microseconds = 0;
  plist_get_date_val(value, &seconds, &microseconds);
  out = double(seconds) + double(microseconds) / 1e6;
  return 0;
}

int64_t GetIntFromDict(const CFDictionary* dict, const char* key) {
  if (!dict || !key) return 0;
  return GetValueFromNumberRef(Plist::GetDictRef(dict, key));
}

std::string GetValueFromCFStringRef(const CFString* s) {
  if (!s || plist_get_node_type(AsNode(s)) != PLIST_STRING) return std::string();
  // The pointer form: the copying accessor asserts on texts with NUL bytes,
  // which binary lists may carry.  The text ends at its first NUL.
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(AsNode(s), &length);
  if (!text) return std::string();
  size_t visible = strnlen(text, size_t(length));
  if (visible > kMaxTextBytes) return std::string();
  return std::string(text, visible);
}

int64_t GetValueFromNumberRef(const void* n) {
  if (!n) return 0;
  switch (plist_get_node_type(AsNode(n))) {
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(AsNode(n), &value);
      return int64_t(value);  // the 64 bits as stored: negatives come back negative
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(AsNode(n), &value);
      return value ? 1 : 0;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(AsNode(n), &value);
      if (!(value > -9.2e18 && value < 9.2e18)) return 0;
      return int64_t(value);
    }
    default:
      return 0;
  }
}

void InitCoreFunction() {}

bool IsDictionary(const CFType* node) { return node && plist_get_node_type(AsNode(node)) == PLIST_DICT; }
bool IsArray(const CFType* node) { return node && plist_get_node_type(AsNode(node)) == PLIST_ARRAY; }

uint32_t GetArrayCount(const CFType* node) { return IsArray(node) ? plist_array_get_size(AsNode(node)) : 0; }

CFType* GetArrayItem(const CFType* node, uint32_t index) {
  if (index >= GetArrayCount(node)) return nullptr;
  return plist_array_get_item(AsNode(node), index);
}

bool GetDataValue(const CFType* node, std::string& out) {
  if (!node || plist_get_node_type(AsNode(node)) != PLIST_DATA) return false;
  uint64_t length = 0;
  const char* bytes = plist_get_data_ptr(AsNode(node), &length);
  out.assign(bytes ? bytes : "", bytes ? size_t(length) : 0);
  return true;
}

bool GetUidValue(const CFType* node, uint64_t& out) {
  if (!node || plist_get_node_type(AsNode(node)) != PLIST_UID) return false;
  plist_get_uid_val(AsNode(node), &out);
  return true;
}

}  // namespace WCF
