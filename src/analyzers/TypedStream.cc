#include "analyzers/TypedStream.h"

#include <string_view>
#include <vector>

#include "runtime/ByteReader.h"
#include "runtime/TextEncoding.h"

// The typedstream format, little-endian flavour (the only one devices write).
//
// Header:
//   OFFSET  SIZE  DESCRIPTION
//      0     1    streamer version: 4
//      1     1    signature length: 11
//      2    11    signature "streamtyped" ("typedstream" would be big-endian)
//     13     -    system version, an integer (1000)
//
// Then typed groups: a type encoding (a shared string such as "@", "iI",
// "[12c]") followed by one value per type it names.
//
// Every value starts with a head byte, read as signed.  -128..-111
// (0x80..0x91) are tags, the rest are literal one-byte integers:
//   HEAD  TAG      FOLLOWED BY
//   0x81  int16    2 bytes, little-endian
//   0x82  int32    4 bytes, little-endian
//   0x83  real     4 (float) or 8 (double) bytes
//   0x84  new      a value stored here for the first time
//   0x85  nil      nothing
//   0x86  end      nothing: the end of an object's groups
// A reference is an integer (literal head or int16/int32) counted from -110:
// head 0x92 is entry 0, 0x93 entry 1, ...
//
// Two tables of earlier values are referred to:
//   shared strings   class names and type encodings (new: 0x84, a length, the bytes)
//   objects          in the order read: each object (added at its 0x84,
//                    before its class), each class of a class chain, each
//                    C string ('*' values)
//
// Values by type code:
//   c C B          one raw byte                 s S i I l L q Q  an integer
//   f d            0x83 and 4/8 bytes, or an integer
//   *              nil | new, a shared string | a reference to a C string
//   % :            a shared string (atom, selector name)
//   +              nil | a length, then that many bytes (an unshared string)
//   #              a class
//   @              nil | new, a class, typed groups, 0x86 | a reference to an object
//   !              nothing
//   [Nt]           N values of type t; N raw bytes when t is c or C
//   {name=types}   one value per field type
// A class is nil, a reference to a class, or new: its name (a shared
// string), its version (an integer) and its superclass (a class again).
//
// An NSString stores its characters as one "+" value in UTF-8; an
// NSAttributedString's first group is "@" with its string, e.g.
//   84 01 40                    type "@"
//   84                          new object: the attributed string
//   84 84 19 NSMutable...String 00   class chain ...
//   85                          ... ending in nil
//   92                          type "@" again (shared string entry 0)
//   84 84 84 0F NSMutableString 01 84 84 08 NSString 01 95
//                               new object of class NSMutableString : NSString : (object entry 3)
//   84 01 2B  5A  <90 bytes>    type "+", length 90, the text
namespace {

namespace tag {
constexpr int kInt16 = -127;
constexpr int kInt32 = -126;
constexpr int kReal = -125;
constexpr int kNew = -124;
constexpr int kNil = -123;
constexpr int kEnd = -122;
constexpr int kFirst = -128;
constexpr int kLast = -111;
constexpr int64_t kFirstReference = -110;
}  // namespace tag

constexpr uint8_t kStreamerVersion = 4;
constexpr char kSignature[] = "streamtyped";
constexpr size_t kSignatureLength = sizeof(kSignature) - 1;
// Type encodings of archived values are a few characters ("iI", "[1049c]");
// a longer one is refused, which also bounds the work of walking it.
constexpr size_t kMaxTypeEncoding = 256;
// Element counts of array types: more would not fit any archive.
constexpr size_t kMaxArrayCount = size_t(1) << 32;

// Class flags, inherited down a class chain.
constexpr unsigned kStringClass = 1;      // NSString or a subclass
constexpr unsigned kAttributedClass = 2;  // NSAttributedString or a subclass

struct Entry {
  enum Kind { kObject, kClass, kCString } kind;
  unsigned flags;  // classes only
};

// Reads until the first string object's text.  Every Read* returns false to
// stop: on a failure (m_result set) or when the text was found (m_found).
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : m_in(data, size) {}

  ArchiveResult Run(std::string* text) {
    if (!ReadHeader()) return m_result;
    int head = 0;
    std::string_view types;
    bool nil = false;
    // The root group: one object.
    if (!ReadHead(&head) || !ReadSharedString(head, &types, &nil)) return m_result;
    if (nil || types != "@") return ArchiveResult::kNoText;
    if (!ReadHead(&head)) return m_result;
    if (head != tag::kNew) return ArchiveResult::kNoText;
    ReadObject(head, 0);
    if (!m_found) return m_result == ArchiveResult::kOk ? ArchiveResult::kNoText : m_result;
    if (!IsValidUtf8(reinterpret_cast<const unsigned char*>(m_text.data()), m_text.size())) return ArchiveResult::kNotUtf8;
    text->assign(m_text.data(), m_text.size());
    return ArchiveResult::kOk;
  }

 private:
  bool Fail(ArchiveResult result) {
    if (m_result == ArchiveResult::kOk) m_result = result;
    return false;
  }
  bool Stopped() const { return m_found || m_result != ArchiveResult::kOk; }

  bool ReadHeader() {
    uint8_t version = 0, length = 0;
    std::string signature;
    if (!m_in.ReadU8(&version) || !m_in.ReadU8(&length)) return Fail(ArchiveResult::kNotArchive);
    if (version != kStreamerVersion || length != kSignatureLength) return Fail(ArchiveResult::kNotArchive);
    if (!m_in.ReadString(kSignatureLength, &signature) || signature != kSignature) {
      return Fail(ArchiveResult::kNotArchive);
    }
    int head = 0;
    int64_t systemVersion = 0;
    return ReadHead(&head) && ReadInteger(head, &systemVersion);
  }

  bool ReadHead(int* head) {
    uint8_t byte = 0;
    if (!m_in.ReadU8(&byte)) return Fail(ArchiveResult::kTruncated);
    *head = int(int8_t(byte));
    return true;
  }

  // A literal head or a 16/32-bit integer after its tag.
  bool ReadInteger(int head, int64_t* value) {
    if (head < tag::kFirst || head > tag::kLast) {
      *value = head;
      return true;
    }
    uint8_t bytes[4] = {};
    if (head == tag::kInt16) {
      if (!m_in.ReadBytes(bytes, 2)) return Fail(ArchiveResult::kTruncated);
      *value = int16_t(uint16_t(bytes[0] | bytes[1] << 8));
      return true;
    }
    if (head == tag::kInt32) {
      if (!m_in.ReadBytes(bytes, 4)) return Fail(ArchiveResult::kTruncated);
      *value = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                       uint32_t(bytes[3]) << 24);
      return true;
    }
    return Fail(ArchiveResult::kMalformed);
  }

  // A byte count: a literal 0..127, or 16 (unsigned) or 32 bits; it must fit
  // in the bytes left.
  bool ReadLength(int head, size_t* length) {
    int64_t value = 0;
    if (head < 0 && head != tag::kInt16 && head != tag::kInt32) {
      return Fail(ArchiveResult::kMalformed);
    }
    if (!ReadInteger(head, &value)) return false;
    if (head == tag::kInt16) value = uint16_t(value);
    if (value < 0) return Fail(ArchiveResult::kMalformed);
    if (uint64_t(value) > m_in.remaining()) return Fail(ArchiveResult::kTruncated);
    *length = size_t(value);
    return true;
  }

  // The entry index of a reference head; false unless it names an entry
  // below count.
  bool ReadReference(int head, size_t count, size_t* index) {
    int64_t value = 0;
    if (!ReadInteger(head, &value)) return false;
    const int64_t at = value - tag::kFirstReference;
    if (at < 0 || uint64_t(at) >= count) return Fail(ArchiveResult::kMalformed);
    *index = size_t(at);
    return true;
  }

  bool ReadUnsharedBytes(int head, std::string_view* out, bool* nil) {
    *nil = head == tag::kNil;
    if (*nil) return true;
    size_t length = 0;
    const uint8_t* bytes = nullptr;
    if (!ReadLength(head, &length) || !m_in.ReadSpan(length, &bytes)) return false;
    *out = std::string_view(reinterpret_cast<const char*>(bytes), length);
    return true;
  }

  bool ReadSharedString(int head, std::string_view* out, bool* nil) {
    *nil = head == tag::kNil;
    if (*nil) return true;
    if (head == tag::kNew) {
      bool inner = false;
      if (!ReadHead(&head) || !ReadUnsharedBytes(head, out, &inner)) return false;
      if (inner) return Fail(ArchiveResult::kMalformed);
      m_strings.push_back(*out);
      return true;
    }
    size_t index = 0;
    if (!ReadReference(head, m_strings.size(), &index)) return false;
    *out = m_strings[index];
    return true;
  }

  // A class chain; *flags are the flags of its first class (0 for nil).
  bool ReadClass(int head, unsigned* flags) {
    std::vector<size_t> chain;
    while (head == tag::kNew) {
      std::string_view name;
      bool nil = false;
      int64_t version = 0;
      if (!ReadHead(&head) || !ReadSharedString(head, &name, &nil)) return false;
      if (nil) return Fail(ArchiveResult::kMalformed);
      if (!ReadHead(&head) || !ReadInteger(head, &version)) return false;
      const unsigned own = name == "NSString" ? kStringClass : name == "NSAttributedString" ? kAttributedClass : 0;
      chain.push_back(m_objects.size());
      m_objects.push_back(Entry{Entry::kClass, own});
      if (!ReadHead(&head)) return false;
    }
    unsigned inherited = 0;
    if (head != tag::kNil) {
      size_t index = 0;
      if (!ReadReference(head, m_objects.size(), &index)) return false;
      if (m_objects[index].kind != Entry::kClass) return Fail(ArchiveResult::kMalformed);
      inherited = m_objects[index].flags;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      m_objects[*it].flags |= inherited;
      inherited = m_objects[*it].flags;
    }
    *flags = inherited;
    return true;
  }

  bool ReadObject(int head, int depth) {
    if (depth > kMaxArchiveDepth) return Fail(ArchiveResult::kTooDeep);
    if (head == tag::kNil) return true;
    if (head != tag::kNew) {
      size_t index = 0;
      if (!ReadReference(head, m_objects.size(), &index)) return false;
      if (m_objects[index].kind != Entry::kObject) return Fail(ArchiveResult::kMalformed);
      return true;
    }
    m_objects.push_back(Entry{Entry::kObject, 0});
    unsigned flags = 0;
    if (!ReadHead(&head) || !ReadClass(head, &flags)) return false;
    if (depth == 0 && !(flags & (kStringClass | kAttributedClass))) return Fail(ArchiveResult::kNoText);
    if (flags & kStringClass) return ReadStringContents();
    for (;;) {
      if (!ReadHead(&head)) return false;
      if (head == tag::kEnd) return true;
      if (!ReadGroup(head, depth)) return false;
    }
  }

  // The first string object: its characters are its first group, one "+".
  bool ReadStringContents() {
    int head = 0;
    std::string_view types;
    bool nil = false;
    if (!ReadHead(&head)) return false;
    if (head == tag::kEnd) return Fail(ArchiveResult::kNoText);
    if (!ReadSharedString(head, &types, &nil)) return false;
    if (nil || types != "+") return Fail(ArchiveResult::kNoText);
    if (!ReadHead(&head) || !ReadUnsharedBytes(head, &m_text, &nil)) return false;
    if (nil) return Fail(ArchiveResult::kNoText);
    m_found = true;
    return false;
  }

  bool ReadGroup(int head, int depth) {
    std::string_view types;
    bool nil = false;
    if (!ReadSharedString(head, &types, &nil)) return false;
    if (nil || types.empty() || types.size() > kMaxTypeEncoding) return Fail(ArchiveResult::kMalformed);
    size_t pos = 0;
    while (pos < types.size()) {
      if (!ReadValue(types, &pos, depth + 1)) return false;
    }
    return true;
  }

  // Where the field types of the struct type "{name=fields}" (or "{fields}"
  // without a name) start.
  static size_t FieldsStart(std::string_view type) {
    size_t at = 1;
    while (at < type.size() && type[at] != '=' && type[at] != '}') ++at;
    return at < type.size() && type[at] == '=' ? at + 1 : 1;
  }

  // The extent of the one type that starts at pos: its end in *end.
  bool TypeEnd(std::string_view types, size_t pos, size_t* end, int depth) {
    if (depth > kMaxArchiveDepth) return Fail(ArchiveResult::kTooDeep);
    if (pos >= types.size()) return Fail(ArchiveResult::kMalformed);
    const char open = types[pos];
    if (open != '[' && open != '{') {
      *end = pos + 1;
      return true;
    }
    const char close = open == '[' ? ']' : '}';
    size_t at = pos + 1;
    if (open == '[') {
      while (at < types.size() && types[at] >= '0' && types[at] <= '9') ++at;
    } else {
      at = pos + FieldsStart(types.substr(pos));
    }
    while (at < types.size() && types[at] != close) {
      if (!TypeEnd(types, at, &at, depth + 1)) return false;
    }
    if (at >= types.size()) return Fail(ArchiveResult::kMalformed);
    *end = at + 1;
    return true;
  }

  // Reads the value of the type at *pos and moves *pos past that type.
  bool ReadValue(std::string_view types, size_t* pos, int depth) {
    if (++m_values > kMaxArchiveValues || depth > kMaxArchiveDepth) return Fail(ArchiveResult::kTooDeep);
    size_t end = 0;
    if (!TypeEnd(types, *pos, &end, depth)) return false;
    const std::string_view type = types.substr(*pos, end - *pos);
    *pos = end;
    int head = 0;
    int64_t integer = 0;
    std::string_view text;
    bool nil = false;
    switch (type[0]) {
      case 'c': case 'C': case 'B':
        return m_in.Skip(1) || Fail(ArchiveResult::kTruncated);
      case 's': case 'S': case 'i': case 'I': case 'l': case 'L': case 'q': case 'Q':
        return ReadHead(&head) && ReadInteger(head, &integer);
      case 'f': case 'd':
        if (!ReadHead(&head)) return false;
        if (head == tag::kReal) return m_in.Skip(type[0] == 'f' ? 4 : 8) || Fail(ArchiveResult::kTruncated);
        return ReadInteger(head, &integer);
      case '*':
        if (!ReadHead(&head)) return false;
        if (head == tag::kNil) return true;
        if (head == tag::kNew) {
          if (!ReadHead(&head) || !ReadSharedString(head, &text, &nil)) return false;
          if (nil) return Fail(ArchiveResult::kMalformed);
          m_objects.push_back(Entry{Entry::kCString, 0});
          return true;
        } else {
          size_t index = 0;
          if (!ReadReference(head, m_objects.size(), &index)) return false;
          return m_objects[index].kind == Entry::kCString || Fail(ArchiveResult::kMalformed);
        }
      case '%': case ':':
        return ReadHead(&head) && ReadSharedString(head, &text, &nil);
      case '+':
        return ReadHead(&head) && ReadUnsharedBytes(head, &text, &nil);
      case '#': {
        unsigned flags = 0;
        return ReadHead(&head) && ReadClass(head, &flags);
      }
      case '@':
        return ReadHead(&head) && ReadObject(head, depth);
      case '!':
        return true;
      case '[': {
        size_t at = 1, count = 0;
        while (at < type.size() && type[at] >= '0' && type[at] <= '9') {
          if (count > kMaxArrayCount / 10) return Fail(ArchiveResult::kMalformed);
          count = count * 10 + size_t(type[at++] - '0');
        }
        const std::string_view element = type.substr(at, type.size() - 1 - at);
        if (element.empty()) return Fail(ArchiveResult::kMalformed);
        if (element == "c" || element == "C") return m_in.Skip(count) || Fail(ArchiveResult::kTruncated);
        for (size_t i = 0; i < count; ++i) {
          size_t elementPos = 0;
          if (!ReadValue(element, &elementPos, depth + 1)) return false;
          if (elementPos != element.size()) return Fail(ArchiveResult::kMalformed);
        }
        return true;
      }
      case '{': {
        size_t at = FieldsStart(type);
        const std::string_view fields = type.substr(at, type.size() - 1 - at);
        size_t fieldPos = 0;
        while (fieldPos < fields.size()) {
          if (!ReadValue(fields, &fieldPos, depth + 1)) return false;
        }
        return true;
      }
      default:
        return Fail(ArchiveResult::kMalformed);
    }
  }

  ByteReader m_in;
  std::vector<std::string_view> m_strings;
  std::vector<Entry> m_objects;
  int m_values = 0;
  ArchiveResult m_result = ArchiveResult::kOk;
  bool m_found = false;
  std::string_view m_text;
};

}  // namespace

ArchiveResult ReadArchivedText(const uint8_t* data, size_t size, std::string* text) {
  if (!data || !text) return ArchiveResult::kNotArchive;
  Decoder decoder(data, size);
  return decoder.Run(text);
}

const char* ArchiveResultName(ArchiveResult result) {
  switch (result) {
    case ArchiveResult::kOk: return "ok";
    case ArchiveResult::kNotArchive: return "not-archive";
    case ArchiveResult::kTruncated: return "truncated";
    case ArchiveResult::kMalformed: return "malformed";
    case ArchiveResult::kTooDeep: return "too-deep";
    case ArchiveResult::kNoText: return "no-text";
    case ArchiveResult::kNotUtf8: return "not-utf8";
  }
  return "?";
}
