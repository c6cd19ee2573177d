// Fuzz target of the note-body decoding: the input is taken as a gzip note
// body (inflated into the 1 MiB buffer, then its leading key/length pairs
// walked to the text field) and, on its own, as inflated body bytes.  Any
// result is fine; a crash, a sanitizer report or a text that reaches past
// the data is not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "analyzers/NotesAnalyzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<unsigned char[]> buffer(new unsigned char[kNoteBodyBufferSize]);
  std::string text;
  const int inflated = NotesAnalyzer::UnzipZBodyContent(data, size, buffer.get(), text);
  if (inflated >= 0 && text.size() > size_t(inflated)) abort();

  // The same bytes as an inflated body, in a buffer of exactly their size so
  // that a read past the end is caught.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size ? size : 1]);
  if (size) memcpy(copy.get(), data, size);
  const unsigned char* start = nullptr;
  int length = 0;
  if (NotesAnalyzer::DecodeHeadSize(copy.get(), size, start, length) == 0) {
    if (start < copy.get() || start > copy.get() + size || length < 0) abort();
  }
  int count = 0;
  (void)NotesAnalyzer::DecodeVarint(copy.get(), copy.get() + size, count);
  if (count < 0 || count > 10 || size_t(count) > size) abort();
  return 0;
}
