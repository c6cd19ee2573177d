// Known-answer tests of the cryptographic primitives, from the documents that
// define them: RFC 3394 (key wrap), RFC 6070 and RFC 7914 (PBKDF2), RFC 7748
// (X25519), NIST SP 800-38A (CBC) and FIPS 180 (digests).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <dlfcn.h>
#include <unistd.h>

#include "Hex.h"
#include "crypto/Aes.h"
#include "crypto/Curve25519.h"
#include "crypto/KeyWrap.h"
#include "crypto/Pbkdf2.h"
#include "crypto/Sha256.h"
#include "support/TempDir.h"

namespace {

// Checks the key wrap, PBKDF2, X25519, SHA and AES-CBC code against fixed inputs with published
// outputs, and checks how it reacts to wrong lengths, counts and damaged data. The vectors are
// stored as hex or plain text; a test turns the hex into bytes, calls the primitive with its own
// output buffer and compares the result as hex, so that a mismatch prints readably. The PBKDF2
// tests share process-wide state, the crypto library found by Resolve. A test that changes the
// library name through ResetForTesting therefore has to put it back before it ends.
struct WrapVector {
  const char* name;
  const char* kek;
  const char* plain;
  const char* wrapped;
};
// RFC 3394 section 4.
const WrapVector kWrapVectors[] = {
    {"4.1 128-bit key data, 128-bit KEK", "000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
     "1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5"},
    {"4.3 128-bit key data, 256-bit KEK", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA2 63E9777905818A2A 93C8191E7D6E8AE7"},
    {"4.6 256-bit key data, 256-bit KEK", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
     "28C9F404C4B810F4 CBCCB35CFB87F826 3F5786E2D80ED326 CBC7F0E71A99F43B FB988B9B7A02DD21"},
};

// Runs each vector in both directions. The wrap is always 8 bytes longer than the key data,
// because RFC 3394 adds one 64-bit check block: 16 bytes become 24 and 32 become 40. Both calls
// return the number of bytes written, which is compared with the expected size before the contents
// are.
TEST(KeyWrap, Rfc3394VectorsWrapAndUnwrap) {
  for (const WrapVector& v : kWrapVectors) {
    SCOPED_TRACE(v.name);
    auto kek = Hex(v.kek), plain = Hex(v.plain), wrapped = Hex(v.wrapped);
    std::vector<uint8_t> out(wrapped.size(), 0);
    ASSERT_EQ(keywrap::WrapKey(kek.data(), kek.size(), plain.data(), plain.size(), out.data()), int(wrapped.size()));
    EXPECT_EQ(ToHex(out), ToHex(wrapped));
    std::vector<uint8_t> back(plain.size(), 0);
    ASSERT_EQ(keywrap::UnwrapKey(kek.data(), kek.size(), wrapped.data(), wrapped.size(), back.data()),
              int(plain.size()));
    EXPECT_EQ(ToHex(back), ToHex(plain));
  }
}

TEST(KeyWrap, FailuresLeaveOutputUntouched) {
  // Picked by index for its sizes: a 32-byte KEK and a 40-byte wrap. The lengths in the cases
  // below rely on them, so a vector added to the table must go after this one.
  const WrapVector& v = kWrapVectors[2];
  auto kek = Hex(v.kek), wrapped = Hex(v.wrapped);
  // keyBytes and inLength are only what UnwrapKey is told; the buffers behind them keep their full
  // 32 and 40 bytes. flipByte is an index into the wrap: 0 lies in the leading 8-byte block, 17 in
  // the third.
  struct Case {
    const char* name;
    size_t keyBytes;
    size_t inLength;
    int flipByte;  // -1: none
    int expected;
  };
  const Case kCases[] = {
      {"one bit of the wrap changed", 32, 40, 17, keywrap::kIntegrityCheckFailed},
      {"check value changed", 32, 40, 0, keywrap::kIntegrityCheckFailed},
      {"36 bytes: not a multiple of 8", 32, 36, -1, keywrap::kBadLength},
      {"8 bytes: below 16", 32, 8, -1, keywrap::kBadLength},
      {"wrong key size", 20, 40, -1, keywrap::kBadLength},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto in = wrapped;
    if (c.flipByte >= 0) in[size_t(c.flipByte)] ^= 0x01;
    // The fill value makes a stray write visible. The unwrap computes the key data before it can
    // test the check value, so a version that worked directly in the output buffer would leave
    // unverified bytes here and fail the comparison below.
    std::vector<uint8_t> out(40, 0xEE);
    EXPECT_EQ(keywrap::UnwrapKey(kek.data(), c.keyBytes, in.data(), c.inLength, out.data()), c.expected);
    EXPECT_EQ(out, std::vector<uint8_t>(40, 0xEE));
  }
  // The wrong key: the same wrap under another KEK.
  auto otherKek = kek;
  // A single changed bit in the last KEK byte is enough. The lengths are all valid here, so the
  // only thing that can reject the input is the integrity check.
  otherKek[31] ^= 0x80;
  std::vector<uint8_t> out(32, 0);
  EXPECT_EQ(keywrap::UnwrapKey(otherKek.data(), 32, wrapped.data(), 40, out.data()), keywrap::kIntegrityCheckFailed);
}

// The count is 64 bits wide like the parameter of Derive. The length of expected also sets how
// many bytes are derived.
struct Pbkdf2Vector {
  const char* name;
  pbkdf2::Hash hash;
  const char* password;
  const char* salt;
  uint64_t iterations;
  const char* expected;
};
// Several outputs are longer than one hash block, which exercises the block counter of PBKDF2: the
// long RFC 6070 vector asks for 25 bytes from 20-byte SHA-1, and the RFC 7914 vectors ask for 64
// bytes from 32-byte SHA-256.
const Pbkdf2Vector kPbkdf2Vectors[] = {
    {"RFC 6070 c=1", pbkdf2::Hash::kSha1, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
    {"RFC 6070 c=2", pbkdf2::Hash::kSha1, "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
    {"RFC 6070 c=4096", pbkdf2::Hash::kSha1, "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
    {"RFC 6070 long password and salt", pbkdf2::Hash::kSha1, "passwordPASSWORDpassword",
     "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {"RFC 7914 section 11 c=1", pbkdf2::Hash::kSha256, "passwd", "salt", 1,
     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
    {"RFC 7914 section 11 c=80000", pbkdf2::Hash::kSha256, "Password", "NaCl", 80000,
     "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
     "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
};

TEST(Pbkdf2, PublishedVectors) {
  // Stops here if the crypto library cannot be found; otherwise each vector would fail for the
  // same unrelated reason.
  ASSERT_TRUE(pbkdf2::Resolve(nullptr));
  for (const Pbkdf2Vector& v : kPbkdf2Vectors) {
    SCOPED_TRACE(v.name);
    auto expected = Hex(v.expected);
    std::vector<uint8_t> out(expected.size(), 0);
    ASSERT_TRUE(pbkdf2::Derive(v.hash, v.password, strlen(v.password), reinterpret_cast<const uint8_t*>(v.salt),
                               strlen(v.salt), v.iterations, out.data(), out.size()));
    EXPECT_EQ(ToHex(out), ToHex(expected));
  }
}

TEST(Pbkdf2, RefusesCountsOutsideThe32BitRange) {
  ASSERT_TRUE(pbkdf2::Resolve(nullptr));
  uint8_t out[32];
  // The two counts lie just outside the accepted range at either end: 0, and 2^31 = 2147483648,
  // one more than the largest signed 32-bit value. The second would turn negative if it were
  // narrowed to an int instead of being refused.
  EXPECT_FALSE(pbkdf2::Derive(pbkdf2::Hash::kSha1, "p", 1, nullptr, 0, 0, out, sizeof out));
  EXPECT_FALSE(pbkdf2::Derive(pbkdf2::Hash::kSha1, "p", 1, nullptr, 0, uint64_t(1) << 31, out, sizeof out));
}

// The library is looked for by the system's search first and inside the
// host's folder second.
TEST(Pbkdf2, LooksInsideTheLibraryFolderWhenTheSearchFails) {
  // The name must not exist on the machine running the test, or the first Resolve would succeed
  // through the system's search.
  const char* kAbsentName = "libvelmoria-test-crypto.so.3";
  pbkdf2::ResetForTesting(kAbsentName);
  // Without a folder only the system's search is left, so this shows that the earlier resolution
  // was dropped by ResetForTesting.
  EXPECT_FALSE(pbkdf2::Resolve(nullptr));
  TempDir folder;
  // The folder is still empty. Together with the success further down this shows that the file
  // inside it makes the difference, and that a failed lookup is not remembered.
  EXPECT_FALSE(pbkdf2::Resolve(folder.path().c_str()));

  // A copy of the real crypto library under that name inside the folder.
  Dl_info info{};
  // dladdr reports the path of the loaded object that contains EVP_sha1, so the test needs no
  // fixed library location.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&EVP_sha1), &info), 0);
  // A symlink is enough, since the loader follows it to the real library.
  ASSERT_EQ(symlink(info.dli_fname, (folder / kAbsentName).c_str()), 0);
  EXPECT_TRUE(pbkdf2::Resolve(folder.path().c_str()));
  // A successful Resolve only shows that something was loaded; deriving the RFC 6070 c=1 value
  // shows that the functions taken from it work.
  uint8_t out[20];
  ASSERT_TRUE(pbkdf2::Derive(pbkdf2::Hash::kSha1, "password", 8, reinterpret_cast<const uint8_t*>("salt"), 4, 1,
                             out, sizeof out));
  EXPECT_EQ(ToHex(out, sizeof out), "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6");
  // Undoes the test name. Otherwise later tests in this process would go on looking for a library
  // that the system does not have.
  pbkdf2::ResetForTesting(nullptr);
}

// The first scalar is not in clamped form, so the published result only comes out if the function
// clamps it: the first byte a5 becomes a0 (low three bits cleared) and the last byte c4 becomes 44
// (top bit cleared, next one set).
TEST(Curve25519, Rfc7748Vectors) {
  // Section 5.2, first vector.
  auto scalar = Hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = Hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  uint8_t out[32];
  ASSERT_EQ(Curve25519_Donna(out, scalar.data(), u.data()), kCurve25519Ok);
  EXPECT_EQ(ToHex(out, 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1: both sides of the exchange agree on the published value.
  auto alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  uint8_t alicePublic[32], bobPublic[32], shared1[32], shared2[32];
  ASSERT_EQ(Curve25519_PublicKey(alicePublic, alice.data()), kCurve25519Ok);
  ASSERT_EQ(Curve25519_PublicKey(bobPublic, bob.data()), kCurve25519Ok);
  EXPECT_EQ(ToHex(alicePublic, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bobPublic, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public value. The public values are the
  // ones computed above, so this also ties Curve25519_PublicKey to Curve25519_Donna.
  ASSERT_EQ(Curve25519_Donna(shared1, alice.data(), bobPublic), kCurve25519Ok);
  ASSERT_EQ(Curve25519_Donna(shared2, bob.data(), alicePublic), kCurve25519Ok);
  EXPECT_EQ(ToHex(shared1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(ToHex(shared2, 32), ToHex(shared1, 32));

  // A point of small order gives an all-zero value, which is refused.
  uint8_t zero[32] = {0};
  EXPECT_EQ(Curve25519_Donna(out, alice.data(), zero), kCurve25519Failed);
  // The buffer still held the result of the first vector, so zeros here mean that the failing call
  // wrote to it. A caller must go by the return code and not by whether the output changed.
  EXPECT_EQ(ToHex(out, 32), std::string(64, '0'));
}

TEST(Digest, Fips180Vectors) {
  uint8_t sha1[20], sha256[32];
  ASSERT_TRUE(digest::Sha1("abc", 3, sha1));
  ASSERT_TRUE(digest::Sha256("abc", 3, sha256));
  EXPECT_EQ(ToHex(sha1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(ToHex(sha256, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Incremental input gives the one-shot digest; no input after the result.
  const char* kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  digest::Hasher h(digest::Algorithm::kSha256);
  // The text has 56 bytes, so this makes eleven updates of 5 bytes and a last one of 1; std::min
  // keeps that one inside the string. With its padding the message no longer fits one 64-byte
  // block, so the hasher has to carry data across a block boundary.
  for (size_t i = 0; i < strlen(kTwoBlocks); i += 5) ASSERT_TRUE(h.Update(kTwoBlocks + i, std::min<size_t>(5, strlen(kTwoBlocks) - i)));
  ASSERT_TRUE(h.Final(sha256));
  EXPECT_EQ(ToHex(sha256, 32), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_FALSE(h.Update("x", 1));
}

// NIST SP 800-38A F.2.6, CBC-AES256.Decrypt.
TEST(AesCbc, Sp80038aVectorInAnyChunking) {
  auto key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  auto cipher = Hex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  // Each row adds up to the 64 bytes of cipher text. The uneven rows leave partial blocks between
  // calls: with 7, 50, 7 there are 0, 3 and then 4 complete blocks available, and the decryptor
  // must hold the remainder.
  const std::vector<std::vector<size_t>> kChunkings = {{64}, {16, 16, 16, 16}, {1, 15, 17, 31}, {7, 50, 7}};
  for (const auto& chunks : kChunkings) {
    // A new object for each row, because the chaining value and any held bytes carry over from one
    // Update to the next.
    aes::CbcDecryptor d;
    ASSERT_TRUE(d.Init(key.data(), key.size(), iv.data()));
    // One block more than the input, since an Update may also release bytes held from an earlier
    // call.
    std::vector<uint8_t> out(64 + 16), all;
    size_t offset = 0;
    for (size_t n : chunks) {
      size_t written = 0;
      ASSERT_TRUE(d.Update(cipher.data() + offset, n, out.data(), &written));
      all.insert(all.end(), out.begin(), out.begin() + long(written));
      offset += n;
    }
    // The whole 64 bytes must have come out of Update alone; there is no finishing call, and no
    // padding is removed.
    EXPECT_EQ(ToHex(all), plain);
  }
  aes::CbcDecryptor bad;
  // 20 bytes is no AES key size. After the failed Init the object must also refuse data, which the
  // Update below checks.
  EXPECT_FALSE(bad.Init(key.data(), 20, nullptr));
  size_t written = 0;
  uint8_t out[32];
  EXPECT_FALSE(bad.Update(cipher.data(), 16, out, &written));
}

TEST(AesCbc, Aes128WithPaddingRoundTripsAndRejectsDamage) {
  auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  for (size_t length : {0, 1, 15, 16, 17, 1000}) {
    SCOPED_TRACE(length);
    std::string plain(length, 'x'), sealed, opened;
    ASSERT_TRUE(aes::Aes128CbcEncrypt(key.data(), iv.data(), reinterpret_cast<const uint8_t*>(plain.data()),
                                      plain.size(), &sealed));
    // PKCS#7 padding always adds between 1 and 16 bytes, so a full last block gains another one:
    // 15 bytes seal to 16, 16 seal to 32, 1000 seal to 1008.
    EXPECT_EQ(sealed.size(), (length / 16 + 1) * 16);
    ASSERT_TRUE(aes::Aes128CbcDecrypt(key.data(), iv.data(), reinterpret_cast<const uint8_t*>(sealed.data()),
                                      sealed.size(), &opened));
    EXPECT_EQ(opened, plain);
    // Not a whole number of blocks.
    EXPECT_FALSE(aes::Aes128CbcDecrypt(key.data(), iv.data(), reinterpret_cast<const uint8_t*>(sealed.data()),
                                       sealed.size() - 1, &opened));
    // opened held the plaintext of the successful call just before, so the failing call has to
    // clear it rather than leave old data for the caller.
    EXPECT_TRUE(opened.empty());
  }
  // SP 800-38A F.2.1 first block, which decrypts to no valid padding.
  auto block = Hex("7649abac8119b246cee98e9b12e9197d");
  std::string opened;
  // Under this key and IV the block decrypts to bytes ending in 2a, which is 42 and so above the
  // largest padding length of 16.
  EXPECT_FALSE(aes::Aes128CbcDecrypt(key.data(), iv.data(), block.data(), block.size(), &opened));
}

TEST(AesCbc, Pkcs7PaddingLength) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;  // the last bytes of a 32-byte buffer of 'a'
    size_t expected;
  };
  // The last byte names the run length, which must be 1 to 16, and that many bytes must all hold
  // the same value. In the last case the final 03 asks for three bytes, but the first of them is
  // 02. A result of 0 means no valid padding.
  const Case kCases[] = {
      {"one byte", {0x01}, 1},
      {"three bytes", {0x03, 0x03, 0x03}, 3},
      {"a whole block", std::vector<uint8_t>(16, 0x10), 16},
      {"zero is no padding", {0x00}, 0},
      {"above the block size", std::vector<uint8_t>(17, 0x11), 0},
      {"one byte of the run differs", {0x02, 0x03, 0x03}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The filler 'a' is 97, above the block size, so it can never be taken for padding itself.
    std::vector<uint8_t> data(32, 'a');
    std::copy(c.tail.begin(), c.tail.end(), data.end() - long(c.tail.size()));
    EXPECT_EQ(aes::Pkcs7PaddingLength(data.data(), data.size()), c.expected);
  }
  // The final 01 would count as one byte of padding in a buffer of whole blocks; 17 bytes is not
  // one, so the answer is 0. Length 0 must return before a last byte is read.
  uint8_t odd[17] = {0};
  odd[16] = 1;
  EXPECT_EQ(aes::Pkcs7PaddingLength(odd, sizeof odd), 0u);
  EXPECT_EQ(aes::Pkcs7PaddingLength(odd, 0), 0u);
}

}  // namespace
