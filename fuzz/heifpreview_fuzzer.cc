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
    auto u32 = [&](size_t at) {
      return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
             uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
    };
    const uint32_t width = u32(16), height = u32(20);
    if (width == 0 || width > uint32_t(kSide) || height == 0 || height > uint32_t(kSide)) __builtin_trap();
  }
  return 0;
}
