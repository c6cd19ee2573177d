// Manifest.mbdb reader: any bytes, any result code; no read past the buffer,
// no crash, no leak.
#include <cstddef>
#include <cstdint>

#include "backup/MbdbAnalyzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MbdbAnalyzer reader;
  size_t total = 0;
  reader.SetOnGotMBFileRecordCallBack(
      [](void* user, void* record) {
        auto* r = static_cast<MbdbAnalyzer::MBFileRecord*>(record);
        // Touch every decoded byte so that a bad copy shows.
        size_t* sum = static_cast<size_t*>(user);
        for (char c : r->domain + r->relativePath + r->linkTarget + r->dataHash) *sum += uint8_t(c);
        for (uint8_t b : r->encryptionKey) *sum += b;
      },
      &total);
  reader.AnalyzeBuffer(data, size);
  return 0;
}
