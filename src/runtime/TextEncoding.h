#ifndef VELMORIA_RUNTIME_TEXTENCODING_H
#define VELMORIA_RUNTIME_TEXTENCODING_H

#include <cstddef>
#include <string>

// UTF-16 text (as SQLite stores it in databases of encoding 2 or 3) as UTF-8.
// Unpaired surrogates become U+FFFD; a trailing odd byte is dropped.  Reads
// exactly size bytes.
std::string Utf16ToUtf8(const unsigned char* bytes, size_t size, bool bigEndian);

// Length of the valid UTF-8 sequence at p (1 to 4 bytes, at most
// available), or 0 when none starts there: overlong forms, surrogates and
// code points above U+10FFFF are not valid.
size_t Utf8SequenceLength(const unsigned char* p, size_t available);

// True when all size bytes are valid UTF-8.
bool IsValidUtf8(const unsigned char* p, size_t size);

#endif  // VELMORIA_RUNTIME_TEXTENCODING_H
