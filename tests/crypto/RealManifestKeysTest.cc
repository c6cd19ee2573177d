// The wrapped file keys of a real iOS 14.3 manifest (decrypted, with every
// file record keeping its key): each one is found in its archived record and
// has the 44-byte form of a class the passcode unlocks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <map>

#include "backup/DecryptIOS10.h"
#include "backup/SourceDatabase.h"
#include "backup/UnlockPassword.h"
#include "platform/Plist.h"
#include "support/TempDir.h"

namespace {

TEST(RealManifest, EveryRecordWithAKeyYieldsA44ByteClassKey) {
  const std::string folder = std::string(VELMORIA_REFERENCE_DIR) + "/ios-samples/mvt-ios14-backup";
  if (access((folder + "/Manifest.db").c_str(), R_OK) != 0) GTEST_SKIP() << "reference data absent";
  TempDir scratch;
  sqlite3* db = nullptr;
  std::string failure;
  ASSERT_EQ(OpenSourceDatabase(folder + "/Manifest.db", scratch.path(), &db, &failure), SQLITE_OK) << failure;
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select file from Files", -1, &rows, nullptr), SQLITE_OK);
  int withKey = 0, found = 0;
  std::map<uint32_t, int> perClass;
  while (sqlite3_step(rows) == SQLITE_ROW) {
    const auto* record = static_cast<const char*>(sqlite3_column_blob(rows, 0));
    const int length = sqlite3_column_bytes(rows, 0);
    if (!record) continue;
    const std::string bytes(record, size_t(length));
    if (bytes.find("EncryptionKey") != std::string::npos) ++withKey;
    std::string key;
    if (DecryptIOS10::GetNSDataFromPList(record, length, key) != kKeyFound) continue;
    ++found;
    ASSERT_EQ(key.size(), kWrappedFileKeyLength);
    // The class in the key's first four bytes, little-endian, is the one the
    // record's own ProtectionClass names.
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    const uint32_t keyClass = uint32_t(k[0]) | uint32_t(k[1]) << 8 | uint32_t(k[2]) << 16 | uint32_t(k[3]) << 24;
    WCF::Plist list;
    ASSERT_EQ(list.CreateWithData(record, length), WCF::kPlistOk);
    WCF::CFType* file = WCF::GetArrayItem(WCF::Plist::GetDictRef(list.GetRoot(), "$objects"), 1);
    EXPECT_EQ(int64_t(keyClass), WCF::GetIntFromDict(file, "ProtectionClass"));
    ++perClass[keyClass];
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  EXPECT_EQ(found, withKey);
  EXPECT_GT(found, 1000);
  for (const auto& [c, count] : perClass) EXPECT_TRUE(c >= 1 && c <= 4) << c << ": " << count;
}

}  // namespace
