// Searching a region of bytes for a short text.
#ifndef VELMORIA_RUNTIME_BYTESEARCH_H
#define VELMORIA_RUNTIME_BYTESEARCH_H

#include <cstddef>
#include <cstdint>

// The first place in data[0, size) where text[0, length) stands whole, or
// null; for a text of at least one byte the same answer as memmem.
//
// Meant for texts of a few bytes searched over and over in a large region
// where most places hold none of them (the raw scans of a database): memchr
// jumps to the next place of the text's least common looking byte and the
// rest is compared there.  Where that byte turns out frequent (a run of
// places without the text), memmem, whose speed does not depend on it,
// takes the rest.
const uint8_t* FindBytes(const uint8_t* data, size_t size, const char* text, size_t length);

#endif  // VELMORIA_RUNTIME_BYTESEARCH_H
