// Archived MBFile records as the file reader takes them from Manifest.db:
// any bytes, parsed or not; no crash, no leak, no hang.  A wrapped key taken
// from a record is one of the lengths the unwrap accepts or at least the
// shortest a record may hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "backup/BackupFileReader.h"
#include "backup/DecryptIOS10.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(kMaxFileRecordBytes)) return 0;
  BackupFileItem item;
  if (BackupFileReader::ParseFileRecord(data, int(size), item) && !item.wrappedKey.empty() &&
      item.wrappedKey.size() < kMinWrappedKeyLength) {
    abort();
  }
  return 0;
}
