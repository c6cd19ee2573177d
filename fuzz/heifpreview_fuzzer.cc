// HEIF pictures handed to the preview maker: libheif reads them, the
// preview is scaled and written as PNG.  Any picture may fail to decode; a
// crash, a leak, a hang or a result that is not a bounded PNG may not.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/HeifPreview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int kSide = 48;
  std::string png;
  if (HeifToPng(data, size, kSide, &png, nullptr)) {
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) __builtin_trap();
    const uint32_t width = uint32_t(uint8_t(png[16])) << 24 | uint32_t(uint8_t(png[17])) << 16 |
                           uint32_t(uint8_t(png[18])) << 8 | uint8_t(png[19]);
    if (width == 0 || width > uint32_t(kSide)) __builtin_trap();
  }
  return 0;
}
