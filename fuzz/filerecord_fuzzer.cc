// Archived file records of Manifest.db: any bytes, any result code; no
// crash, no leak, no hang.
#include <cstddef>
#include <cstdint>

#include "backup/DecryptIOS10.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(kMaxFileRecordBytes)) return 0;
  iTunesBackupFile entry;
  DecryptIOS10::AnalyzeFileBPList(data, int(size), entry);
  return 0;
}
