#include "ArchivedBody.h"

namespace mkbackup {

namespace {

// A new shared string: 0x84, its length, its bytes.
std::string NewString(const std::string& s) { return "\x84" + TypedStreamInteger(int64_t(s.size())) + s; }

// A new class with its version; the superclass follows.
std::string NewClass(const std::string& name, int version) {
  return "\x84" + NewString(name) + TypedStreamInteger(version);
}

}  // namespace

size_t Utf16Length(const std::string& text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

std::string TypedStreamInteger(int64_t value) {
  std::string out;
  auto le = [&](int bytes) {
    for (int i = 0; i < bytes; ++i) out += char(uint8_t(uint64_t(value) >> (8 * i)));
  };
  if (value >= -110 && value <= 127) {
    out += char(uint8_t(int8_t(value)));
  } else if (value >= -32768 && value <= 32767) {
    out += '\x81';
    le(2);
  } else {
    out += '\x82';
    le(4);
  }
  return out;
}

// Shared strings are numbered from 0 in the order written, objects likewise
// (each object before its class chain, then each class, then C strings);
// a reference is 0x92 + its number.
//   strings: 0 "@"  1 NSMutableAttributedString  2 NSAttributedString  3 NSObject
//            4 NSMutableString  5 NSString  6 "+"  7 "iI"  8 NSDictionary  9 "i"
//            10 NSNumber  11 NSValue  12 "*"
//   objects: 0 the attributed string  1-3 its classes  4 the string  5-6 its
//            classes  7 the attribute dictionary  8 its class  9 the key
//            10 the number  11-12 its classes  13 the C string "i"
std::string ArchiveMessageText(const std::string& text) {
  std::string out("\x04\x0bstreamtyped", 13);
  out += TypedStreamInteger(1000);
  out += NewString("@");
  out += "\x84";  // the attributed string
  out += NewClass("NSMutableAttributedString", 0) + NewClass("NSAttributedString", 0) + NewClass("NSObject", 0);
  out += "\x85";
  out += "\x92\x84";  // "@": its string
  out += NewClass("NSMutableString", 1) + NewClass("NSString", 1) + "\x95";
  out += NewString("+") + TypedStreamInteger(int64_t(text.size())) + text;
  out += "\x86";
  // One run: attribute dictionary 1 over the whole text.
  out += NewString("iI") + TypedStreamInteger(1) + TypedStreamInteger(int64_t(Utf16Length(text)));
  out += "\x92\x84" + NewClass("NSDictionary", 0) + "\x95";
  out += NewString("i") + TypedStreamInteger(1);
  const std::string key = "__kIMMessagePartAttributeName";
  out += "\x92\x84\x98\x98" + TypedStreamInteger(int64_t(key.size())) + key + "\x86";
  out += "\x92\x84" + NewClass("NSNumber", 0) + NewClass("NSValue", 0) + "\x95";
  out += NewString("*") + "\x84\x9b";  // objCType "i" (shared string 9)
  out += "\x9b" + TypedStreamInteger(0) + "\x86";  // "i": 0
  out += "\x86\x86";
  return out;
}

}  // namespace mkbackup
