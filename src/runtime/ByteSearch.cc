#include "runtime/ByteSearch.h"

#include <cstring>

namespace {

// Places in a row without the text after which memmem takes over.
constexpr int kDenseMisses = 32;

// The byte of text memchr looks for: the first that is no lower-case letter,
// digit, space or zero (the bytes that fill texts, numbers and padding), else
// the first.
size_t AnchorOf(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (!((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == ' ' || b == 0)) return i;
  }
  return 0;
}

}  // namespace

const uint8_t* FindBytes(const uint8_t* data, size_t size, const char* text, size_t length) {
  if (!data || !text || length == 0 || length > size) return nullptr;
  const size_t anchor = AnchorOf(text, length);
  const unsigned char wanted = static_cast<unsigned char>(text[anchor]);
  // p runs over the anchor bytes of the places [0, size - length].
  const uint8_t* p = data + anchor;
  const uint8_t* const last = data + (size - length) + anchor;
  for (int misses = 0; misses < kDenseMisses; ++misses) {
    if (p > last) return nullptr;
    p = static_cast<const uint8_t*>(memchr(p, wanted, size_t(last - p) + 1));
    if (!p) return nullptr;
    const uint8_t* place = p - anchor;
    if (memcmp(place, text, length) == 0) return place;
    ++p;
  }
  if (p > last) return nullptr;
  const uint8_t* place = p - anchor;
  return static_cast<const uint8_t*>(memmem(place, size - size_t(place - data), text, length));
}
