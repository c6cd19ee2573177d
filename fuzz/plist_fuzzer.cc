// Property lists from backups: Info.plist, Manifest.plist, keybags and file
// records all enter through this layer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  WCF::Plist list;
  if (list.CreateWithData(data, int(size)) != WCF::kPlistOk) return 0;
  WCF::CFType* root = list.GetRoot();
  // Read every key the enumerator reads, whatever their types are.
  const char* keys[] = {"Product Type", "Display Name", "Product Version", "Last Backup Date", "IsEncrypted",
                        "Lockdown", "$objects", "NS.data", "BackupKeyBag", "ManifestKey"};
  for (const char* key : keys) {
    std::string text;
    double date;
    WCF::GeStringFromtDict(root, key, text);
    WCF::GetDateFromDict(root, key, date);
    WCF::GetIntFromDict(root, key);
    WCF::CFType* value = WCF::Plist::GetDictRef(root, key);
    WCF::GetDataValue(value, text);
    uint64_t uid;
    WCF::GetUidValue(value, uid);
    for (uint32_t i = 0; i < WCF::GetArrayCount(value) && i < 64; ++i) {
      WCF::CFType* item = WCF::GetArrayItem(value, i);
      WCF::GetValueFromCFStringRef(item);
      WCF::GetValueFromNumberRef(item);
      WCF::GetIntFromDict(item, "Size");
    }
  }
  return 0;
}
