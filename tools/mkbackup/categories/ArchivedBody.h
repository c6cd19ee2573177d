// Message bodies as the messages app archives them: an NSMutableAttributedString
// in the typedstream format (NSArchiver, little-endian), the bytes of
// message.attributedBody, of each version kept for an edited message and of
// a part kept for Recently Deleted.
#ifndef VELMORIA_TOOLS_MKBACKUP_CATEGORIES_ARCHIVEDBODY_H
#define VELMORIA_TOOLS_MKBACKUP_CATEGORIES_ARCHIVEDBODY_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace mkbackup {

// The archive of text (UTF-8) with the one attribute run a plain message
// has: __kIMMessagePartAttributeName = 0 over the whole text (its length in
// UTF-16 units).  Laid out byte for byte as device bodies are.
std::string ArchiveMessageText(const std::string& text);

// The length of UTF-8 text in UTF-16 units (the unit of attribute runs and
// message part ranges).
size_t Utf16Length(const std::string& text);

// An integer as typedstream writes it: one byte when it fits and is no tag,
// else 0x81 and 16 bits or 0x82 and 32 bits, little-endian.
std::string TypedStreamInteger(int64_t value);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_CATEGORIES_ARCHIVEDBODY_H
