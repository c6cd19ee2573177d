// The text of an archived attributed string.  Messages keep a body archived
// in the typedstream format (the serialisation of NSArchiver): the message
// table's attributedBody, the versions of an edited message, the parts kept
// for Recently Deleted.  Recent devices leave the text column NULL for many
// messages, so the archive is the only copy of their words.
//
// The reader walks the archive's values far enough to reach the first string
// object (the attributed string's own string comes first) and stops there;
// what follows (attribute runs and dictionaries) is never needed.  Every
// length and reference is checked against the bytes and tables read so far,
// nesting is limited and the number of values read is bounded, so no input
// reads outside [data, data + size) or runs long.
#ifndef VELMORIA_ANALYZERS_TYPEDSTREAM_H
#define VELMORIA_ANALYZERS_TYPEDSTREAM_H

#include <cstddef>
#include <cstdint>
#include <string>

enum class ArchiveResult {
  kOk = 0,       // *text holds the string (UTF-8, may be empty)
  kNotArchive,   // no little-endian typedstream header of streamer version 4
  kTruncated,    // a value runs past the end of the bytes
  kMalformed,    // a tag, reference or type encoding the format does not allow there
  kTooDeep,      // objects or types nested deeper than kMaxArchiveDepth, or too many values
  kNoText,       // the root object is no string or attributed string, or its string is not
                 // stored as bytes
  kNotUtf8,      // the string's bytes are not well-formed UTF-8
};

constexpr int kMaxArchiveDepth = 32;
constexpr int kMaxArchiveValues = 1 << 16;

// Reads the text of the archive in [data, data + size).  *text is set only on
// kOk.
ArchiveResult ReadArchivedText(const uint8_t* data, size_t size, std::string* text);

// "ok", "not-archive", ... for logs and test names.
const char* ArchiveResultName(ArchiveResult result);

#endif  // VELMORIA_ANALYZERS_TYPEDSTREAM_H
