#include "runtime/TextEncoding.h"

#include <cstdint>

std::string Utf16ToUtf8(const unsigned char* bytes, size_t size, bool bigEndian) {
  std::string out;
  if (!bytes) return out;
  out.reserve(size);
  auto unit = [&](size_t i) -> uint32_t {
    return bigEndian ? uint32_t(bytes[i] << 8 | bytes[i + 1]) : uint32_t(bytes[i + 1] << 8 | bytes[i]);
  };
  for (size_t i = 0; i + 1 < size; i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < size && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}
