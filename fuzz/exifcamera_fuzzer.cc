// A picture's first bytes as the camera reader sees them: a JPEG head or an
// Exif block.  Texts it gives are printable ASCII of bounded length.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ExifCamera.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string make, model;
  const bool found = ReadExifCamera(data, size, &make, &model);
  if (found != (!make.empty() || !model.empty())) __builtin_trap();
  for (const std::string* text : {&make, &model}) {
    if (text->size() > kExifMaxText) __builtin_trap();
    for (char c : *text)
      if (c < 0x20 || c > 0x7E) __builtin_trap();
  }
  return 0;
}
