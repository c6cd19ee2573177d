// The wrapped file keys of iOS 10+ file records.  In a real iOS 14.3
// manifest every file record keeps its key: NS.data of an NSMutableData
// object, 44 bytes (the protection class in four little-endian bytes, then
// the 40-byte wrapped key), with the record's ProtectionClass one of 1..4.
// The key object's place among "$objects" moves with the objects before it
// (a digest) and after it (extended attributes); the builder writes each
// layout as real records have it (tests/tools/MkbackupManifestTest.cc).
#include <gtest/gtest.h>

#include <string>

#include "FileId.h"
#include "FileRecord.h"
#include "ManifestDbWriter.h"
#include "backup/DecryptIOS10.h"
#include "backup/UnlockPassword.h"
#include "platform/Plist.h"

namespace {

// A 44-byte wrapped key of protection class protectionClass.
std::string WrappedKey(uint32_t protectionClass) {
  std::string key(kWrappedFileKeyLength, '\0');
  for (int i = 0; i < 4; ++i) key[size_t(i)] = char((protectionClass >> (8 * i)) & 0xFF);
  for (size_t i = 4; i < key.size(); ++i) key[i] = char(0x41 + i);
  return key;
}

TEST(FileRecordKeys, EveryRealLayoutYieldsTheClassKeyOfItsRecord) {
  struct Case {
    const char* layout;
    bool digest;
    bool attributes;
  };
  const Case kLayouts[] = {
      {"key", false, false},
      {"digest and key", true, false},
      {"key and attributes", false, true},
      {"digest, key and attributes", true, true},
  };
  for (const Case& c : kLayouts) {
    for (uint32_t protectionClass = 1; protectionClass <= 4; ++protectionClass) {
      SCOPED_TRACE(std::string(c.layout) + ", class " + std::to_string(protectionClass));
      mkbackup::FileRecord r;
      r.domain = "HomeDomain";
      r.relativePath = "Library/Preferences/com.apple.example.plist";
      r.fileId = mkbackup::FileId(r.domain, r.relativePath);
      r.flags = mkbackup::kFlagsFile;
      r.mode = 0100644;
      r.size = 1620;
      r.protectionClass = int(protectionClass);
      r.wrappedKey = WrappedKey(protectionClass);
      if (c.digest) r.digest = std::string(20, '\xAB');
      if (c.attributes) r.extendedAttributes["com.apple.TextEncoding"] = "utf-8;134217984";
      const std::string record = mkbackup::EncodeFileRecord(r);

      std::string key;
      ASSERT_EQ(DecryptIOS10::GetNSDataFromPList(record.data(), int(record.size()), key), kKeyFound);
      EXPECT_EQ(key, r.wrappedKey);
      // The class in the key's first four bytes is the one the record's own
      // ProtectionClass names.
      WCF::Plist list;
      ASSERT_EQ(list.CreateWithData(record.data(), int(record.size())), WCF::kPlistOk);
      WCF::CFType* file = WCF::GetArrayItem(WCF::Plist::GetDictRef(list.GetRoot(), "$objects"), 1);
      EXPECT_EQ(WCF::GetIntFromDict(file, "ProtectionClass"), int64_t(protectionClass));
    }
  }
  // A folder's record holds no key.
  mkbackup::FileRecord folder;
  folder.domain = "HomeDomain";
  folder.relativePath = "Library/SMS";
  folder.flags = mkbackup::kFlagsDirectory;
  folder.mode = 040700;
  const std::string record = mkbackup::EncodeFileRecord(folder);
  std::string key;
  EXPECT_EQ(DecryptIOS10::GetNSDataFromPList(record.data(), int(record.size()), key), kKeyRecordNoKey);
}

}  // namespace
