// The keybag walk, the password unlock and the unwrap of per-file keys.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include "Hex.h"
#include "KeyBagFixture.h"
#include "backup/UnlockPassword.h"
#include "crypto/Pbkdf2.h"
#include "support/TempDir.h"

namespace {

using fixture::Bytes;

// Follows the path from keybag bytes to a clear file key. ParseKeyBag fills the header fields and
// classKeys, UnlockWithPasscodeKey derives the passcode key and fills unwrappedKey for the classes
// wrapped with it, and UnwarpFileKey uses the class number in front of a stored key to choose the
// class key that opens it. The calls must come in that order, as each uses what the one before
// left in the object. The recipe keeps the class keys in clear, so the tests can compare results
// with what went in; Class finds one by number and returns a reference into the recipe, which must
// outlive it.
const fixture::ClassKey& Class(const fixture::KeyBagRecipe& recipe, uint32_t c) {
  for (const auto& k : recipe.classes)
    if (k.protectionClass == c) return k;
  // Thrown rather than returned as a default, so that a wrong class number in a test shows up as a
  // failure of that test and not as an odd unwrap result.
  throw std::logic_error("no such class");
}

// Uses EXPECT because the ASSERT macros need a function returning void. Damaged input passes
// through here as well, since the walk reports kKeyBagRead for it too.
UnlockPassword Parsed(const Bytes& keyBag) {
  UnlockPassword u;
  EXPECT_EQ(u.ParseKeyBag(keyBag.data(), keyBag.size()), kKeyBagRead);
  return u;
}

TEST(KeyBag, ReadsHeaderAndEveryClassEntry) {
  auto recipe = fixture::StandardRecipe(true);
  UnlockPassword u = Parsed(fixture::Build(recipe));
  EXPECT_EQ(u.salt, recipe.salt);
  EXPECT_EQ(u.iterations, recipe.iterations);
  EXPECT_EQ(u.doubleProtectionSalt, recipe.doubleProtectionSalt);
  EXPECT_EQ(u.doubleProtectionIterations, recipe.doubleProtectionIterations);
  // Checked before the loop so that a surplus entry is noticed too; the loop only visits the
  // classes of the recipe.
  ASSERT_EQ(u.classKeys.size(), recipe.classes.size());
  for (const auto& k : recipe.classes) {
    SCOPED_TRACE(k.protectionClass);
    const auto& entry = u.classKeys.at(k.protectionClass);
    EXPECT_EQ(entry.protectionClass, k.protectionClass);
    EXPECT_EQ(entry.wrapType, k.wrapType);
    EXPECT_EQ(entry.keyType, k.keyType);
    // The fixture derives each entry's UUID from its class, for example sixteen bytes of C3 for
    // class 3, so an item credited to the neighbouring entry would be seen here.
    EXPECT_EQ(entry.uuid, Bytes(16, uint8_t(0xC0 + k.protectionClass)));
    // A wrapped 32-byte key takes 40 bytes because of the 8-byte check block; a key that is not
    // wrapped is stored as its 32 bytes.
    EXPECT_EQ(entry.wrappedKey.size(), k.wrapType == 2 ? 40u : 32u);
    EXPECT_EQ(entry.publicKey, k.publicKey);
    // Parsing alone opens nothing, not even the classes stored without a wrap.
    EXPECT_TRUE(entry.unwrappedKey.empty());
  }
}

// Damaged keybags: the walk keeps what it read before the damage.
TEST(KeyBag, DamageEndsTheWalkAndKeepsWhatWasRead) {
  using fixture::AppendInt;
  using fixture::AppendItem;
  // The first UUID belongs to the keybag, and a later one starts a class entry. That is why the
  // header has to come first in the cases built from it.
  Bytes header;
  AppendItem(header, "UUID", Bytes(16, 0xB0));  // the keybag's own
  AppendItem(header, "SALT", Bytes(20, 1));
  AppendInt(header, "ITER", 7);
  Bytes entry1 = header;
  AppendItem(entry1, "UUID", Bytes(16, 0xC1));
  AppendInt(entry1, "CLAS", 1);
  AppendInt(entry1, "WRAP", 2);
  AppendItem(entry1, "WPKY", Bytes(40, 0xAA));

  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<uint64_t> classes;
    uint64_t iterations;
  };
  std::vector<Case> cases;
  {
    // Nothing follows the second entry, so the end of the data must close it just as a new UUID
    // closes the first.
    Bytes b = entry1;
    AppendItem(b, "UUID", Bytes(16, 0xC3));
    AppendInt(b, "CLAS", 3);
    cases.push_back({"two entries", b, {1, 3}, 7});
  }
  {
    Bytes b = entry1;
    // The skipped value has 9 bytes, so the walk must advance by the stated length; a step of a
    // fixed or rounded size would lose the UUID that follows.
    AppendItem(b, "XYZW", Bytes(9, 0));
    AppendItem(b, "DPWT", Bytes(4, 0));
    AppendItem(b, "UUID", Bytes(16, 0xC3));
    AppendInt(b, "CLAS", 3);
    cases.push_back({"unknown tags are skipped", b, {1, 3}, 7});
  }
  {
    Bytes b = entry1;
    // The empty ITER must not replace the count of 7, and the intact class 3 entry behind it is no
    // longer reached.
    AppendItem(b, "ITER", Bytes{});  // length 0 ends the walk
    AppendItem(b, "UUID", Bytes(16, 0xC3));
    AppendInt(b, "CLAS", 3);
    cases.push_back({"length 0 ends the walk; the open entry is kept", b, {1}, 7});
  }
  {
    Bytes b = entry1;
    AppendItem(b, "UUID", Bytes(16, 0xC3));
    AppendInt(b, "CLAS", 3);
    // An item is a 4-byte tag, a 4-byte big-endian length and the value. With a 4-byte value at
    // the end, the lowest length byte is the fifth from last, so the length changes from 4 to 16.
    // Class 3 is then missing because its entry was opened by the UUID but never received a
    // number.
    b[b.size() - 5] = 0x10;  // the CLAS length now runs 12 bytes past the end
    cases.push_back({"length past the end", b, {1}, 7});
  }
  {
    Bytes b = entry1;
    AppendInt(b, "ITER", 9);
    // Leaves two of the four value bytes. The partial 9 must not be used, so the count from the
    // header stays.
    b.resize(b.size() - 2);
    cases.push_back({"value cut short", b, {1}, 7});
  }
  {
    // The header fields do not depend on SALT: the count of 5 is still read, although no class
    // entry is kept.
    Bytes b;
    AppendItem(b, "UUID", Bytes(16, 0xC1));
    AppendInt(b, "CLAS", 1);
    AppendItem(b, "WPKY", Bytes(40, 0xAA));
    AppendInt(b, "ITER", 5);
    cases.push_back({"no SALT: no class entries", b, {}, 5});
  }
  cases.push_back({"empty", Bytes{}, {}, 0});
  // A complete tag and length with no value, the shortest input that holds an item header at all.
  cases.push_back({"eight bytes only", Bytes{'S', 'A', 'L', 'T', 0, 0, 0, 0}, {}, 0});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnlockPassword u = Parsed(c.bytes);
    std::vector<uint64_t> got;
    for (const auto& e : u.classKeys) got.push_back(e.first);
    EXPECT_EQ(got, c.classes);
    EXPECT_EQ(u.iterations, c.iterations);
  }
}

// Every prefix of a real-format keybag reads without going past its end
// (the sanitizer builds check the reads) and yields a subset of the entries.
TEST(KeyBag, EveryTruncatedPrefixReadsCleanly) {
  auto recipe = fixture::StandardRecipe(true);
  const Bytes keyBag = fixture::Build(recipe);
  // Runs up to and including the full size, so both the empty input and the undamaged keybag are
  // covered. An empty vector may hand over a null pointer with length 0.
  for (size_t n = 0; n <= keyBag.size(); ++n) {
    Bytes prefix(keyBag.begin(), keyBag.begin() + long(n));  // own allocation: exact bounds
    UnlockPassword u;
    ASSERT_EQ(u.ParseKeyBag(prefix.data(), prefix.size()), kKeyBagRead);
    ASSERT_LE(u.classKeys.size(), recipe.classes.size());
  }
}

TEST(KeyBag, ReadsManifestPlist) {
  TempDir dir;
  // The folder is still empty here, so there is no Manifest.plist to open.
  EXPECT_EQ(UnlockPassword().GetBackupKeyBagFromManifestPlist(dir.path()), kManifestPlistUnreadable);

  // Writes a binary Manifest.plist and replaces the one before. Items set into the dictionary
  // belong to it, so freeing the root frees them too, while the buffer from plist_to_bin is freed
  // separately.
  auto write = [&](bool withKeyBag) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "IsEncrypted", plist_new_bool(1));
    const Bytes keyBag = fixture::Build(fixture::StandardRecipe(false));
    if (withKeyBag)
      plist_dict_set_item(root, "BackupKeyBag",
                          plist_new_data(reinterpret_cast<const char*>(keyBag.data()), keyBag.size()));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    WriteFile(dir / "Manifest.plist", std::string(bin, length));
    free(bin);
    plist_free(root);
  };
  // A readable plist without BackupKeyBag has its own result code, distinct from a file that
  // cannot be read.
  write(false);
  EXPECT_EQ(UnlockPassword().GetBackupKeyBagFromManifestPlist(dir.path()), kKeyBagMissing);
  write(true);
  UnlockPassword u;
  EXPECT_EQ(u.GetBackupKeyBagFromManifestPlist(dir.path()), kKeyBagRead);
  EXPECT_EQ(u.classKeys.size(), 10u);
}

// The second stage is used only when both the count and the salt are present. The flags describe
// the items added to a single-stage keybag; the twoStage row gets its items from the recipe
// instead.
struct DerivationCase {
  const char* name;
  bool dpic;  // a nonzero DPIC
  bool dpsl;  // a non-empty DPSL
  bool twoStage;
};

TEST(Unlock, ChoosesTheSingleOrTwoStageDerivation) {
  const DerivationCase kCases[] = {
      {"no DPIC, no DPSL: single", false, false, false},
      {"DPIC and DPSL: two stages", true, true, true},
      {"DPSL with DPIC 0: single", false, true, false},
      {"DPIC without DPSL: single", true, false, false},
  };
  for (const DerivationCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto recipe = fixture::StandardRecipe(c.twoStage);
    Bytes keyBag = fixture::Build(recipe);
    using fixture::AppendInt;
    using fixture::AppendItem;
    if (!c.twoStage) {
      // Prepend the double-protection items that must not be used.  They sit
      // before the keybag's own UUID, where header items may appear.
      Bytes extra;
      // A false flag still adds the item, with the value 0, so these rows also test that a zero
      // count does not select two stages. If the added values were used, the passcode key would
      // differ from the fixture's and the unlock below would fail.
      AppendInt(extra, "DPIC", c.dpic ? 33 : 0);
      if (c.dpsl) AppendItem(extra, "DPSL", Bytes(20, 0x77));
      keyBag.insert(keyBag.begin(), extra.begin(), extra.end());
    }
    UnlockPassword u = Parsed(keyBag);
    ASSERT_EQ(u.UnlockWithPasscodeKey(recipe.password.c_str(), nullptr), kUnlocked);
    EXPECT_EQ(u.password, recipe.password);
    for (const auto& k : recipe.classes) {
      SCOPED_TRACE(k.protectionClass);
      const auto& entry = u.classKeys.at(k.protectionClass);
      // Only wrap type 2 depends on the passcode key; the other entries keep an empty unwrappedKey
      // even after a successful unlock.
      if (k.wrapType == 2)
        EXPECT_EQ(entry.unwrappedKey, k.key);
      else
        EXPECT_TRUE(entry.unwrappedKey.empty());
    }
  }
}

TEST(Unlock, WrongPasswordChangesNothing) {
  auto recipe = fixture::StandardRecipe(true);
  UnlockPassword u = Parsed(fixture::Build(recipe));
  // The near misses differ in the last letter or by a trailing space, so a password that was
  // trimmed or cut short would be wrongly accepted.
  for (const char* wrong : {"", "correct horsf", "correct horse "}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(u.UnlockWithPasscodeKey(wrong, nullptr), kWrongPassword);
    EXPECT_TRUE(u.password.empty());
    for (const auto& e : u.classKeys) EXPECT_TRUE(e.second.unwrappedKey.empty());
  }
  EXPECT_EQ(u.UnlockWithPasscodeKey(nullptr, nullptr), kUnlockFailed);
  // The same object unlocks after the failed attempts, so they must leave the salts, counts and
  // wrapped keys as parsed.
  EXPECT_EQ(u.UnlockWithPasscodeKey(recipe.password.c_str(), nullptr), kUnlocked);
}

TEST(Unlock, ResultCodesOfTheDerivation) {
  auto recipe = fixture::StandardRecipe(true);
  {
    UnlockPassword u = Parsed(fixture::Build(recipe));
    // Derive refuses this count, and as the first stage is the one that uses it, the result names
    // that stage.
    u.doubleProtectionIterations = uint64_t(1) << 31;  // beyond the 32-bit count
    EXPECT_EQ(u.UnlockWithPasscodeKey(recipe.password.c_str(), nullptr), kFirstStageFailed);
  }
  {
    UnlockPassword u = Parsed(fixture::Build(recipe));
    // Now the first stage succeeds with its count of 20 and the second one is refused for its
    // count of 0, which gives a different code.
    u.iterations = 0;
    EXPECT_EQ(u.UnlockWithPasscodeKey(recipe.password.c_str(), nullptr), kDerivationUnavailable);
    // The iteration count set above is still 0, so neither count is usable now, and that is
    // reported as a general failure.
    u.doubleProtectionIterations = 0;
    EXPECT_EQ(u.UnlockWithPasscodeKey(recipe.password.c_str(), nullptr), kUnlockFailed);
  }
  {
    // Build still works while the name is changed, because the fixture calls OpenSSL directly.
    // Although the recipe has two stages, a library that cannot be found is not reported as a
    // first-stage failure.
    pbkdf2::ResetForTesting("libvelmoria-absent-crypto.so.3");
    UnlockPassword u = Parsed(fixture::Build(recipe));
    EXPECT_EQ(u.UnlockWithPasscodeKey(recipe.password.c_str(), nullptr), kDerivationUnavailable);
    pbkdf2::ResetForTesting(nullptr);
  }
}

// With no passcode-wrapped class nothing checks the password; no file key of
// those classes unwraps afterwards.
TEST(Unlock, KeyBagWithoutPasscodeClassesUnlocksButOpensNothing) {
  auto recipe = fixture::StandardRecipe(false);
  // Any type other than 2 would do: no entry is then tried with the passcode key, so there is no
  // integrity check that could reject a password.
  for (auto& k : recipe.classes) k.wrapType = 3;
  UnlockPassword u = Parsed(fixture::Build(recipe));
  EXPECT_EQ(u.UnlockWithPasscodeKey("anything", nullptr), kUnlocked);
  uint8_t out[256];
  const Bytes wrapped = fixture::WrapFileKey(3, Class(recipe, 3).key, fixture::RandomBytes(32));
  // Class 3 is present but has no unwrapped key, hence kClassKeyLocked and not kNoClassKey.
  EXPECT_EQ(u.UnwarpFileKey(wrapped.data(), wrapped.size(), out), kClassKeyLocked);
}

TEST(UnwarpFileKey, BothFormsAndEveryFailure) {
  auto recipe = fixture::StandardRecipe(false);
  // Class 5 holds a key of the wrong size, wrapped with the passcode key.
  fixture::ClassKey odd;
  odd.protectionClass = 12;
  // RFC 3394 wraps data of any multiple of 8 bytes from 16 up, so a 40-byte key passes the unlock.
  // It cannot serve as an AES key, so the failure appears only when a file key is unwrapped with
  // it.
  odd.key = fixture::RandomBytes(40);
  recipe.classes.push_back(odd);
  UnlockPassword u = Parsed(fixture::Build(recipe));
  ASSERT_EQ(u.UnlockWithPasscodeKey(recipe.password.c_str(), nullptr), kUnlocked);
  ASSERT_EQ(u.classKeys.at(12).unwrappedKey.size(), 40u);

  const Bytes fileKey = fixture::RandomBytes(32);
  const Bytes ephemeral = fixture::RandomBytes(32);
  // The 44 bytes are a 4-byte class and a 40-byte wrap. The 76-byte form has a 32-byte public
  // value between them, so offsets 4 to 35 are the public value and 36 to 75 the wrap; the cases
  // below change bytes 10 and 70 accordingly.
  const Bytes good44 = fixture::WrapFileKey(3, Class(recipe, 3).key, fileKey);
  const Bytes good76 = fixture::WrapAgreementFileKey(2, Class(recipe, 2), fileKey, ephemeral);
  ASSERT_EQ(good44.size(), kWrappedFileKeyLength);
  ASSERT_EQ(good76.size(), kAgreementFileKeyLength);

  struct Case {
    const char* name;
    Bytes wrapped;
    int expected;
  };
  // The length selects the form before the class is looked at, so 40, 48 and 0 bytes fail on
  // length alone. Class 265 (9 + 0x100) is not in the keybag. In the class 12 case the file key is
  // wrapped with another class's key, because a 40-byte key cannot wrap. Setting byte 0 to 3
  // changes the little-endian class number from 2 to 3, which has no public value to agree with.
  std::vector<Case> cases = {
      {"44 bytes, class 3", good44, kFileKeyLength},
      {"76 bytes, agreement class 2", good76, kFileKeyLength},
      {"absent class", fixture::WrapFileKey(9 + 0x100, Class(recipe, 3).key, fileKey), kNoClassKey},
      {"class not unlocked (not passcode-wrapped)", fixture::WrapFileKey(6, Class(recipe, 6).key, fileKey),
       kClassKeyLocked},
      {"wrapped with another class's key", fixture::WrapFileKey(3, Class(recipe, 1).key, fileKey),
       kFileKeyNotUnwrapped},
      {"class key of 40 bytes", fixture::WrapFileKey(12, Class(recipe, 3).key, fileKey), kFileKeyNotUnwrapped},
      {"40 bytes", Bytes(good44.begin(), good44.begin() + 40), kBadFileKeyLength},
      {"48 bytes", [&] { Bytes b = good44; b.resize(48); return b; }(), kBadFileKeyLength},
      {"0 bytes", Bytes{}, kBadFileKeyLength},
      {"76 bytes, public value changed", [&] { Bytes b = good76; b[10] ^= 1; return b; }(),
       kAgreementUnwrapFailed},
      {"76 bytes, wrap changed", [&] { Bytes b = good76; b[70] ^= 1; return b; }(), kAgreementUnwrapFailed},
      {"76 bytes naming a class without PBKY", [&] { Bytes b = good76; b[0] = 3; return b; }(),
       kAgreementUnwrapFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[256] = {0};
    EXPECT_EQ(u.UnwarpFileKey(c.wrapped.data(), c.wrapped.size(), out), c.expected);
    // The success code is the length of the key, 32, and only then is the output compared.
    if (c.expected == kFileKeyLength) {
      EXPECT_EQ(ToHex(out, 32), ToHex(fileKey));
    }
  }
}

TEST(UnlockPassword, CopiesKeepTheUnlockedState) {
  auto recipe = fixture::StandardRecipe(false);
  UnlockPassword u = Parsed(fixture::Build(recipe));
  ASSERT_EQ(u.UnlockWithPasscodeKey(recipe.password.c_str(), nullptr), kUnlocked);
  UnlockPassword copy;
  copy = u;
  // Emptying the source after the copy shows that the copy owns its entries, including the
  // unwrapped keys, and needs no second unlock.
  u.classKeys.clear();
  const Bytes fileKey = fixture::RandomBytes(32);
  const Bytes wrapped = fixture::WrapFileKey(1, Class(recipe, 1).key, fileKey);
  uint8_t out[256];
  EXPECT_EQ(copy.UnwarpFileKey(wrapped.data(), wrapped.size(), out), kFileKeyLength);
  EXPECT_EQ(ToHex(out, 32), ToHex(fileKey));
}

// The first byte is the most significant, as in the lengths and integers of keybag items. The
// class number in front of a stored file key is little-endian and must not be read with this.
TEST(UnlockPassword, SwapDWORDIsBigEndian) {
  const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(UnlockPassword::SwapDWORD(bytes), 0x12345678u);
}

}  // namespace
