// Property lists from backups: Info.plist, Manifest.plist, keybags and file
// records all enter through this layer.  The object finder of binary lists
// reads the same bytes: what it finds under a key of the top dictionary must
// be what the parser finds there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Plist.h"

namespace {

// The finder over a list: on its own it may refuse anything, never read out
// of bounds; against a list that parses it must agree with the parser.
void CheckFinder(const uint8_t* data, size_t size, const char* const keys[], size_t keyCount, WCF::CFType* root) {
  WCF::BinaryObjects objects;
  if (!objects.Open(data, size)) return;
  uint64_t values[16];
  if (keyCount > 16 || !objects.DictValues(objects.Top(), keys, keyCount, values)) return;
  for (size_t k = 0; k < keyCount; ++k) {
    uint64_t element = 0, count = 0;
    objects.ArrayElement(values[k], 1, &element, &count);
    // The parser reads a binary list only after this magic (XML otherwise).
    if (!root || size < 8 || memcmp(data, "bplist00", 8) != 0) continue;
    WCF::CFType* expected = WCF::Plist::GetDictRef(root, keys[k]);
    if ((values[k] == WCF::BinaryObjects::kAbsent) != (expected == nullptr)) abort();
    if (!expected) continue;
    std::string copy(reinterpret_cast<const char*>(data), size);
    WCF::Plist value;
    if (!WCF::SetBinaryTopObject(copy, values[k]) || value.CreateWithData(copy.data(), int(size)) != WCF::kPlistOk ||
        WCF::IsArray(value.GetRoot()) != WCF::IsArray(expected) ||
        WCF::GetArrayCount(value.GetRoot()) != WCF::GetArrayCount(expected) ||
        WCF::GetValueFromNumberRef(value.GetRoot()) != WCF::GetValueFromNumberRef(expected) ||
        WCF::GetValueFromCFStringRef(value.GetRoot()) != WCF::GetValueFromCFStringRef(expected)) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // Read every key the enumerator reads, whatever their types are.
  const char* keys[] = {"Product Type", "Display Name", "Product Version", "Last Backup Date", "IsEncrypted",
                        "Lockdown", "$objects", "NS.data", "BackupKeyBag", "ManifestKey"};
  WCF::Plist list;
  if (list.CreateWithData(data, int(size)) != WCF::kPlistOk) {
    CheckFinder(data, size, keys, sizeof keys / sizeof *keys, nullptr);
    return 0;
  }
  WCF::CFType* root = list.GetRoot();
  CheckFinder(data, size, keys, sizeof keys / sizeof *keys, root);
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
