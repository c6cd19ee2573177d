#ifndef VELMORIA_RUNTIME_TEXTENCODING_H
#define VELMORIA_RUNTIME_TEXTENCODING_H

#include <cstddef>
#include <string>

// UTF-16 text (as SQLite stores it in databases of encoding 2 or 3) as UTF-8.
// Unpaired surrogates become U+FFFD; a trailing odd byte is dropped.  Reads
// exactly size bytes.
std::string Utf16ToUtf8(const unsigned char* bytes, size_t size, bool bigEndian);

// True when the bytes are well-formed UTF-8: shortest forms only, no
// surrogate code points, nothing above U+10FFFF, no sequence cut at the end.
bool IsUtf8(const unsigned char* bytes, size_t size);

#endif  // VELMORIA_RUNTIME_TEXTENCODING_H
