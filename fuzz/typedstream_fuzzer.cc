// Fuzz target of the archived-body reader: the input is taken as a message's
// attributedBody.  Any result is fine; a crash, a sanitizer report, or a text
// that is not a run of the input's own bytes, is not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "analyzers/TypedStream.h"
#include "runtime/TextEncoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of exactly the input's size, so that a read past the end shows.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) memcpy(copy.get(), data, size);
  std::string text;
  if (ReadArchivedText(copy.get(), size, &text) != ArchiveResult::kOk) return 0;
  if (text.size() > size) abort();
  if (!IsValidUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size())) abort();
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (input.find(text) == std::string::npos) abort();
  return 0;
}
