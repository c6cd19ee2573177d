/*
 * Converts UTF-16 to UTF-8 and validates UTF-8 with plain bit arithmetic, keeping no state between
 * calls. The validator loops over the sequence-length function; the converter builds its own
 * sequences and consults neither.
 */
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
    // The bound on i + 3 keeps the second unit inside the buffer. D83D DE00 gives 0x10000 + 0xF400
    // + 0x200 = 0x1F600.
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

size_t Utf8SequenceLength(const unsigned char* p, size_t available) {
  if (available == 0) return 0;
  const unsigned char c = p[0];
  size_t length;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (length > available) return 0;
  // Keeps the lead byte's payload bits: length 3 masks with 0x0F, so E2 82 AC builds 0x20AC.
  uint32_t code = c & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = code << 6 | (p[i] & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool IsValidUtf8(const unsigned char* p, size_t size) {
  size_t i = 0;
  while (i < size) {
    const size_t length = Utf8SequenceLength(p + i, size - i);
    // Returning here also keeps the loop finite, since a length of 0 would never advance i.
    if (length == 0) return false;
    i += length;
  }
  return true;
}
