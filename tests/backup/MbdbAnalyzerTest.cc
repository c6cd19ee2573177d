// Manifest.mbdb reader: field decoders, record walk, and damaged files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/FileId.h"
#include "backup/MbdbAnalyzer.h"
#include "support/TempDir.h"

namespace {

using Record = MbdbAnalyzer::MBFileRecord;

// Big-endian pieces of hand-made manifests.
std::string U16(uint16_t v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string U32(uint32_t v) { return U16(uint16_t(v >> 16)) + U16(uint16_t(v)); }
std::string U64(uint64_t v) { return U32(uint32_t(v >> 32)) + U32(uint32_t(v)); }
std::string Field(const std::string& bytes) { return U16(uint16_t(bytes.size())) + bytes; }
const std::string kEmpty = U16(0xFFFF);

// A fixed block: mode, inode, uid, gid, three time stamps, size, class, count.
std::string Fixed(uint64_t size, uint8_t propertyCount = 0) {
  return U16(0100644) + U64(77) + U32(501) + U32(502) + U32(1000) + U32(2000) + U32(3000) + U64(size) +
         std::string(1, '\x03') + std::string(1, char(propertyCount));
}

std::string FileRecord(const std::string& domain, const std::string& path, uint64_t size) {
  return Field(domain) + Field(path) + kEmpty + kEmpty + kEmpty + Fixed(size);
}

const std::string kHeader = std::string("mbdb") + U16(0x0500);

std::vector<Record> Walk(const std::string& bytes, bool* endedEarly = nullptr) {
  std::vector<Record> got;
  MbdbAnalyzer reader;
  reader.SetOnGotMBFileRecordCallBack(
      [](void* user, void* record) {
        static_cast<std::vector<Record>*>(user)->push_back(*static_cast<Record*>(record));
      },
      &got);
  EXPECT_EQ(reader.AnalyzeBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), kMbdbRead);
  if (endedEarly) *endedEarly = reader.EndedEarly();
  return got;
}

TEST(MbdbFieldTest, StringLengths) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string value;
    size_t consumed;
  };
  const Case cases[] = {
      {"empty marker 0xFFFF", kEmpty + "xy", "", 2},
      {"zero length", U16(0) + "xy", "", 2},
      {"length with the top bit set", U16(0x8001) + "xy", "", 2},
      {"plain text", Field("HomeDomain") + "!", "HomeDomain", 12},
      {"zero byte inside ends the value", U16(5) + std::string("ab\0cd", 5), "ab", 7},
      {"3999 bytes are kept", Field(std::string(3999, 'a')), std::string(3999, 'a'), 4001},
      {"4000 bytes are consumed and dropped", Field(std::string(4000, 'a')), "", 4002},
  };
  for (const Case& c : cases) {
    ByteReader reader(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    std::string out = "stale";
    EXPECT_TRUE(MbdbAnalyzer::getString(reader, out)) << c.name;
    EXPECT_EQ(out, c.value) << c.name;
    EXPECT_EQ(reader.pos(), c.consumed) << c.name;
  }
}

TEST(MbdbFieldTest, KeysAndHashes) {
  // Keys of 1 or 2 bytes are consumed and left empty; 3 bytes are kept.
  for (size_t length : {1u, 2u, 3u, 44u}) {
    std::string bytes = Field(std::string(length, '\x07'));
    ByteReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::vector<uint8_t> key{1};
    ASSERT_TRUE(MbdbAnalyzer::getData(reader, key));
    EXPECT_EQ(reader.pos(), 2 + length);
    EXPECT_EQ(key.size(), length >= 3 ? length : 0u) << length;
  }
  std::string digest = Field(std::string("\x00\x01\xab\xff", 4) + std::string(16, '\x10'));
  ByteReader reader(reinterpret_cast<const uint8_t*>(digest.data()), digest.size());
  std::string hex;
  ASSERT_TRUE(MbdbAnalyzer::getstringHash(reader, hex));
  std::string expected = "0001abff";
  for (int i = 0; i < 16; ++i) expected += "10";
  EXPECT_EQ(hex, expected);
  // Hex-bytes read the length unsigned: 0xFFFF and lengths above 4000 are
  // two bytes and empty.
  for (uint16_t length : {uint16_t(0), uint16_t(0xFFFF), uint16_t(4001)}) {
    std::string bytes = U16(length) + std::string(8, 'z');
    ByteReader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::string out = "stale";
    ASSERT_TRUE(MbdbAnalyzer::getstringHash(r, out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(r.pos(), 2u) << length;
  }
}

TEST(MbdbFieldTest, FieldsThatRunPastTheEndFailWithoutMoving) {
  const std::string bytes = U16(10) + "abc";
  for (int which = 0; which < 3; ++which) {
    ByteReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::string text;
    std::vector<uint8_t> key;
    bool ok = which == 0 ? MbdbAnalyzer::getString(reader, text)
              : which == 1 ? MbdbAnalyzer::getData(reader, key)
                           : MbdbAnalyzer::getstringHash(reader, text);
    EXPECT_FALSE(ok) << which;
    EXPECT_EQ(reader.pos(), 0u) << which;
  }
}

TEST(MbdbAnalyzerTest, DecodesEveryFieldOfARecord) {
  std::string key = std::string("\x03\x00\x00\x00", 4) + std::string(40, '\x5a');
  std::string bytes = kHeader + Field("CameraRollDomain") + Field("Media/DCIM/100APPLE/IMG_0001.JPG") +
                      Field("/var/link") + Field(std::string(20, '\xee')) + Field(key) +
                      U16(0100600) + U64(0x1122334455667788ull) + U32(0xFFFFFFF0u) + U32(20) + U32(111) +
                      U32(222) + U32(333) + U64(4096) + "\x04" + "\x01" + Field("com.apple.attr") +
                      Field("\x01\x02");
  std::vector<Record> got = Walk(bytes);
  ASSERT_EQ(got.size(), 1u);
  const Record& r = got[0];
  EXPECT_EQ(r.domain, "CameraRollDomain");
  EXPECT_EQ(r.relativePath, "Media/DCIM/100APPLE/IMG_0001.JPG");
  EXPECT_EQ(r.linkTarget, "/var/link");
  EXPECT_EQ(r.dataHash, std::string(40, 'e'));
  EXPECT_EQ(std::string(r.encryptionKey.begin(), r.encryptionKey.end()), key);
  EXPECT_EQ(r.mode, 0100600);
  EXPECT_EQ(r.inode, 0x1122334455667788ull);
  EXPECT_EQ(r.userId, 0xFFFFFFF0u);
  EXPECT_EQ(r.groupId, 20u);
  EXPECT_EQ(r.lastStatusChange, 111u);
  EXPECT_EQ(r.lastModified, 222u);
  EXPECT_EQ(r.birth, 333u);
  EXPECT_EQ(r.size, 4096);
  EXPECT_EQ(r.protectionClass, 4);
  EXPECT_EQ(r.propertyCount, 1);
}

TEST(MbdbAnalyzerTest, EmptyPropertyNameEndsTheListOneByteBack) {
  // Property count 2, first name empty: the record is delivered without a
  // value read, and the next record starts at the second of the empty name's
  // two length bytes.  That byte becomes the high byte of the next domain's
  // length: 0x00 then 0x02 "D2", or 0xFF then 0xFF (the empty marker).
  const std::string first = Field("D1") + Field("a") + kEmpty + kEmpty + kEmpty + Fixed(5, 2);
  const std::string rest = Field("b") + kEmpty + kEmpty + kEmpty + Fixed(6);
  struct Case {
    std::string emptyName, nextDomainTail, nextDomain;
  };
  const Case cases[] = {{U16(0x0000), "\x02" "D2", "D2"}, {U16(0xFFFF), "\xFF", ""}};
  for (const Case& c : cases) {
    std::vector<Record> got = Walk(kHeader + first + c.emptyName + c.nextDomainTail + rest);
    ASSERT_EQ(got.size(), 2u) << c.nextDomain;
    EXPECT_EQ(got[0].domain, "D1");
    EXPECT_EQ(got[1].domain, c.nextDomain);
    EXPECT_EQ(got[1].relativePath, "b");
    EXPECT_EQ(got[1].size, 6);
  }
}

TEST(MbdbAnalyzerTest, EveryTruncatedPrefixDeliversOnlyWholeRecords) {
  std::string one = FileRecord("HomeDomain", "Library/SMS/sms.db", 100);
  std::string two = Field("MediaDomain") + Field("Media/Recordings/1.m4a") + kEmpty +
                    Field(std::string(20, '\x01')) + kEmpty + Fixed(7, 1) + Field("name") + Field("v");
  std::string bytes = kHeader + one + two;
  for (size_t length = 0; length <= bytes.size(); ++length) {
    std::string prefix = bytes.substr(0, length);
    if (length < 4) {
      MbdbAnalyzer reader;
      EXPECT_EQ(reader.AnalyzeBuffer(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()),
                kMbdbBadMagic);
      continue;
    }
    bool endedEarly = false;
    std::vector<Record> got = Walk(prefix, &endedEarly);
    // Only a prefix that ends between two records reads to its end.
    const bool boundary = length == kHeader.size() || length == kHeader.size() + one.size() || length == bytes.size();
    EXPECT_EQ(endedEarly, !boundary) << "prefix of " << length << " bytes";
    size_t expected = 0;
    if (length >= kHeader.size() + one.size()) expected = 1;
    // The second record is delivered once its fixed block is complete: a
    // property list cut by the end still delivers it.
    if (length >= kHeader.size() + one.size() + two.size() - Field("name").size() - Field("v").size()) expected = 2;
    ASSERT_EQ(got.size(), expected) << "prefix of " << length << " bytes";
    if (expected >= 1) {
      EXPECT_EQ(got[0].relativePath, "Library/SMS/sms.db");
    }
  }
}

TEST(MbdbAnalyzerTest, LengthFieldsPointingPastTheEndStopTheWalk) {
  std::string good = FileRecord("HomeDomain", "a", 1);
  // One broken length byte at a time, in the second record.
  struct Case {
    const char* name;
    size_t offset;  // inside the second record
    uint8_t value;
  };
  const Case cases[] = {
      {"domain length", 0, 0x7F},
      {"path length", 2 + 4, 0x7F},
      {"data hash length (0x0EFF)", 2 + 4 + 2 + 1 + 2, 0x0E},
      {"key length", 2 + 4 + 2 + 1 + 2 + 2, 0x7F},
  };
  std::string second = Field("Home") + Field("b") + kEmpty + kEmpty + kEmpty + Fixed(2);
  for (const Case& c : cases) {
    std::string broken = second;
    broken[c.offset] = char(c.value);
    bool endedEarly = false;
    std::vector<Record> got = Walk(kHeader + good + broken, &endedEarly);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_TRUE(endedEarly) << c.name;
    EXPECT_EQ(got[0].relativePath, "a") << c.name;
  }
}

TEST(MbdbAnalyzerTest, FileResults) {
  TempDir dir;
  MbdbAnalyzer reader;
  int calls = 0;
  reader.SetOnGotMBFileRecordCallBack([](void* user, void*) { ++*static_cast<int*>(user); }, &calls);
  // "mbdb", version and four zero bytes: two empty strings, then the link
  // target runs past the end.
  ASSERT_TRUE(WriteFile(dir / "ten", kHeader + std::string(4, '\0')));
  EXPECT_EQ(reader.AnalyzeFile((dir / "ten").c_str()), kMbdbRead);
  ASSERT_TRUE(WriteFile(dir / "nine", kHeader + std::string(3, '\0')));
  EXPECT_EQ(reader.AnalyzeFile((dir / "nine").c_str()), kMbdbUnmappable);
  EXPECT_EQ(reader.AnalyzeFile((dir / "missing").c_str()), kMbdbUnmappable);
  ASSERT_TRUE(WriteFile(dir / "magic", "mbdx" + U16(5) + FileRecord("D", "p", 1)));
  EXPECT_EQ(reader.AnalyzeFile((dir / "magic").c_str()), kMbdbBadMagic);
  ASSERT_TRUE(WriteFile(dir / "good", kHeader + FileRecord("D", "p", 1) + FileRecord("D", "q", 0)));
  EXPECT_EQ(reader.AnalyzeFile((dir / "good").c_str()), kMbdbRead);
  EXPECT_EQ(calls, 2);
  // Without user data the callback is not called.
  reader.SetOnGotMBFileRecordCallBack([](void* user, void*) { ++*static_cast<int*>(user); }, nullptr);
  EXPECT_EQ(reader.AnalyzeFile((dir / "good").c_str()), kMbdbRead);
  EXPECT_EQ(calls, 2);
}

}  // namespace
