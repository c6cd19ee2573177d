// The keybag the backup builder writes carries the items of real backup
// keybags, walked here item by item without the library's reader.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "Encryption.h"

namespace {

struct Item {
  std::string tag;
  std::string value;
};

std::vector<Item> Items(const std::string& bag) {
  std::vector<Item> items;
  size_t pos = 0;
  while (bag.size() - pos >= 8) {
    const auto* p = reinterpret_cast<const uint8_t*>(bag.data() + pos);
    const size_t n = size_t(p[4]) << 24 | size_t(p[5]) << 16 | size_t(p[6]) << 8 | p[7];
    if (n > bag.size() - pos - 8) break;
    items.push_back({bag.substr(pos, 4), bag.substr(pos + 8, n)});
    pos += 8 + n;
  }
  EXPECT_EQ(pos, bag.size()) << "items do not fill the keybag";
  return items;
}

uint32_t Int(const std::string& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  return v.size() < 4 ? 0 : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

TEST(BuilderKeyBag, HeaderAndElevenClasses) {
  for (uint32_t dp : {0u, 7u}) {
    SCOPED_TRACE(dp ? "iOS 10.2 and later" : "before iOS 10.2");
    mkbackup::EncryptionOptions options;
    options.password = "x";
    options.iterations = 3;
    options.doubleProtectionIterations = dp;
    mkbackup::BackupEncryptor encryptor;
    std::string error;
    ASSERT_TRUE(encryptor.Init(options, &error)) << error;
    const auto items = Items(encryptor.KeyBag());

    // The header runs up to the second UUID, which opens the first class.
    std::vector<std::string> header;
    size_t i = 0, uuids = 0;
    for (; i < items.size(); ++i) {
      if (items[i].tag == "UUID" && ++uuids == 2) break;
      header.push_back(items[i].tag);
    }
    std::vector<std::string> expected = {"VERS", "TYPE", "UUID", "HMCK", "WRAP", "SALT", "ITER"};
    if (dp) expected.insert(expected.end(), {"DPWT", "DPIC", "DPSL"});
    EXPECT_EQ(header, expected);

    std::map<uint32_t, std::map<std::string, std::string>> classes;
    std::map<std::string, std::string>* current = nullptr;
    std::map<std::string, std::string> entry;
    for (; i < items.size(); ++i) {
      if (items[i].tag == "UUID") {
        entry.clear();
        current = &entry;
      }
      ASSERT_NE(current, nullptr);
      entry[items[i].tag] = items[i].value;
      if (items[i].tag == "WPKY" || items[i].tag == "PBKY") classes[Int(entry["CLAS"])] = entry;
    }
    ASSERT_EQ(classes.size(), 11u);
    for (const auto& [c, fields] : classes) {
      SCOPED_TRACE(c);
      EXPECT_EQ(fields.at("UUID").size(), 16u);
      // Passcode-wrapped: the file classes 1-4 and the keychain classes 6-8;
      // the device key too (3): the this-device-only classes 9-11.
      EXPECT_EQ(Int(fields.at("WRAP")), c <= 4 || (c >= 6 && c <= 8) ? 2u : c >= 9 ? 3u : 1u);
      EXPECT_EQ(Int(fields.at("KTYP")), c == 2 ? 1u : 0u);
      EXPECT_EQ(fields.at("WPKY").size(), 40u);
      EXPECT_EQ(fields.count("PBKY"), c == 2 ? 1u : 0u);
    }
  }
}

TEST(BuilderKeyBag, FileKeysOfBothForms) {
  mkbackup::EncryptionOptions options;
  options.password = "x";
  options.iterations = 1;
  options.doubleProtectionIterations = 0;
  mkbackup::BackupEncryptor encryptor;
  std::string error;
  ASSERT_TRUE(encryptor.Init(options, &error));
  std::string key, wrapped;
  ASSERT_TRUE(encryptor.NewFileKey(3, &key, &wrapped, &error));
  EXPECT_EQ(wrapped.size(), 44u);
  EXPECT_EQ(wrapped.substr(0, 4), std::string("\x03\x00\x00\x00", 4));
  ASSERT_TRUE(encryptor.NewFileKey(2, &key, &wrapped, &error));
  EXPECT_EQ(wrapped.size(), 76u);
  // Classes the backup cannot open are refused.
  EXPECT_FALSE(encryptor.NewFileKey(9, &key, &wrapped, &error));
  EXPECT_FALSE(encryptor.NewFileKey(0, &key, &wrapped, &error));
}

}  // namespace
