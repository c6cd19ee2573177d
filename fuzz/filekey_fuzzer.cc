// Archived file records of Manifest.db as the encrypted walk reads them: the
// wrapped key and the file's fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/DecryptIOS10.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(kMaxFileRecordBytes)) return 0;
  std::string key;
  DecryptIOS10::GetNSDataFromPList(data, int(size), key);
  iTunesBackupFile entry;
  DecryptIOS10::AnalyzeFileBPList(data, int(size), entry);
  return 0;
}
