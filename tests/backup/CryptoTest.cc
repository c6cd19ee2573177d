// SHA-1 text and CRC-32 against published values, and file ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/FileId.h"
#include "crypto/Crc32.h"
#include "crypto/Sha1.h"

namespace {

TEST(Sha1Test, KnownDigestsAsLowercaseText) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    char out[SHA_1::kSha1TextBufferSize];
    memset(out, 'X', sizeof out);
    EXPECT_EQ(SHA_1::GetSHA1String(c.input.data(), c.input.size(), out), 40);
    EXPECT_STREQ(out, c.digest);
  }
}

TEST(Crc32Test, StandardCheckValues) {
  EXPECT_EQ(crc32_Single("", 0), 0u);
  EXPECT_EQ(crc32_Single(nullptr, 0), 0u);
  EXPECT_EQ(crc32_Single("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_Single("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(Crc32Test, ChainedPiecesEqualTheWhole) {
  const std::string whole = "+447700910123" "03-14-2021 09:26:53" "see you at the harbour";
  // Cut points, empty pieces at either end and in the middle included.
  const std::vector<std::vector<size_t>> cuts = {{}, {0}, {13}, {13, 32}, {13, 13, 32}, {whole.size()}, {1, 2, 3}};
  for (const std::vector<size_t>& points : cuts) {
    uint32_t crc = 0;
    size_t from = 0;
    for (size_t to : points) {
      crc = crc32_Continue(crc, whole.data() + from, to - from);
      from = to;
    }
    crc = crc32_Continue(crc, whole.data() + from, whole.size() - from);
    EXPECT_EQ(crc, crc32_Single(whole.data(), whole.size())) << points.size();
  }
  EXPECT_EQ(crc32_Continue(0x1234u, nullptr, 0), 0x1234u);
}

TEST(FileIdTest, DigestOfDomainHyphenPath) {
  // The messages database, as analyzers name it.
  EXPECT_EQ(MakeFileId("HomeDomain", "Library/SMS/sms.db"), "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
  EXPECT_EQ(MakeFileId("HomeDomain", "Library/SMS/sms.db"), MakeFileId("HomeDomain", "Library/SMS/sms.db"));
  EXPECT_NE(MakeFileId("HomeDomain", "Library/SMS/sms.db"), MakeFileId("HomeDomain-Library", "SMS/sms.db"));
}

TEST(FileIdTest, OnlyFortyLowercaseHexDigitsAreSafe) {
  EXPECT_TRUE(IsSafeFileId("3d0d7e5fb2ce288813306e4d4636395e047a3d28"));
  const char* unsafe[] = {
      "3D0D7E5FB2CE288813306E4D4636395E047A3D28",   // upper case
      "3d0d7e5fb2ce288813306e4d4636395e047a3d2",    // 39
      "3d0d7e5fb2ce288813306e4d4636395e047a3d281",  // 41
      "../../../../../../../../../../../etc/pwd",   // 40 characters
      "3d/d7e5fb2ce288813306e4d4636395e047a3d28",
      "",
  };
  for (const char* id : unsafe) EXPECT_FALSE(IsSafeFileId(std::string(id))) << id;
  EXPECT_FALSE(IsSafeFileId(std::string("3d0d7e5fb2ce288813306e4d4636395e047a3d2\0", 40)));
  EXPECT_FALSE(IsSafeFileId(nullptr, 40));
}

}  // namespace
