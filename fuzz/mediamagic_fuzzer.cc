// The first bytes of unindexed files and the names media analyzers sort:
// the signature table and the extension classifier.  The input's first 512
// bytes are a file head; the whole input, cut at its first NUL, is a name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/FileMagic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t head = size < kMagicReadSize ? size : kMagicReadSize;
  int index = MatchFileMagic(data, head);
  if (index >= kMagicCount) __builtin_trap();
  (void)MagicLabel(index);
  (void)MagicTargetOf(index);
  // A HEIF match is a picture, named, and has its box type where it belongs.
  if (IsHeifMagic(index) && (MagicTargetOf(index) != MagicTarget::kPhoto || !MagicLabel(index) || head < 12 ||
                             memcmp(data + 4, "ftyp", 4) != 0)) {
    __builtin_trap();
  }
  std::string name(reinterpret_cast<const char*>(data), size);
  int kind = CheckFileExt(name.c_str());
  if (kind < kFileExtOther || kind > kFileExtContact) __builtin_trap();
  return 0;
}
