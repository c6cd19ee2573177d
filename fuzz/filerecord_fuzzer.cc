// Archived file records of Manifest.db: any bytes, any result code; no
// crash, no leak, no hang.  Whenever the whole record parses as an archive,
// the fields read must be the ones the whole parse holds: binary records are
// read without parsing all of them, and this checks that the shortcut agrees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "backup/DecryptIOS10.h"
#include "platform/Plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(kMaxFileRecordBytes)) return 0;
  iTunesBackupFile entry;
  const int read = DecryptIOS10::AnalyzeFileBPList(data, int(size), entry);

  WCF::Plist whole;
  if (size == 0 || whole.CreateWithData(data, int(size)) != WCF::kPlistOk) return 0;
  WCF::CFType* objects = WCF::Plist::GetDictRef(whole.GetRoot(), "$objects");
  WCF::CFType* file = WCF::GetArrayCount(objects) > 3 ? WCF::GetArrayItem(objects, 1) : nullptr;
  if (!WCF::IsDictionary(file)) return 0;
  if (read != kRecordRead || entry.inode != uint32_t(WCF::GetIntFromDict(file, "InodeNumber")) ||
      entry.userId != uint32_t(WCF::GetIntFromDict(file, "UserID")) ||
      entry.birth != uint32_t(WCF::GetIntFromDict(file, "Birth")) ||
      entry.lastModified != uint32_t(WCF::GetIntFromDict(file, "LastModified")) ||
      entry.lastStatusChange != uint32_t(WCF::GetIntFromDict(file, "LastStatusChange")) ||
      entry.size != WCF::GetIntFromDict(file, "Size")) {
    abort();
  }
  return 0;
}
