// Encrypted backups written by the backup builder, unlocked and decrypted
// through the session as a host does it: every file comes out byte for byte
// as the builder put it in, and a wrong password changes nothing.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "../session/RecordingSink.h"
#include "BackupBuilder.h"
#include "FileId.h"
#include "KeyBagFixture.h"
#include "backup/DecryptIOS10.h"
#include "backup/DecryptIOS9.h"
#include "backup/UnlockPassword.h"
#include "session/DetourUISink.h"
#include "runtime/StdAfx.h"
#include "session/iTunesBackupImpl.h"
#include "support/TempDir.h"

namespace {

constexpr char kPassword[] = "backup password 1";
constexpr char kUniqueId[] = "00112233445566778899aabbccddeeff00112233";

struct PlainFile {
  std::string domain, path, content;
  int protectionClass;  // 3 default, 1 complete, 2 agreement
};

std::vector<PlainFile> MixedFiles() {
  std::vector<PlainFile> files;
  // Sizes around the block size: every padding length, and one file of
  // several decryption chunks.
  const size_t kSizes[] = {1, 15, 16, 17, 33, 8191, 8192, 8193, 100000};
  for (size_t n : kSizes) {
    std::string content;
    for (size_t i = 0; i < n; ++i) content += char('a' + (i * 7 + n) % 26);
    files.push_back({"HomeDomain", "Library/file-" + std::to_string(n), content, 3});
  }
  files.push_back({"HomeDomain", "Library/SMS/sms.db", std::string(5000, '\x01') + "SQLite", 1});
  files.push_back({"CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(777, 'j'), 2});
  files.push_back({"AppDomain-net.example", "Documents/agreement.bin", std::string(48, '\x10'), 2});
  return files;
}

mkbackup::BackupSpec MakeRecipe(mkbackup::Layout layout, const std::vector<PlainFile>& files, uint32_t dpIterations,
                              bool salted) {
  mkbackup::BackupSpec recipe;
  recipe.layout = layout;
  recipe.device.uniqueId = kUniqueId;
  recipe.device.productVersion = layout == mkbackup::Layout::kManifestMbdb ? "9.3.5" : "14.4";
  for (const PlainFile& f : files) {
    mkbackup::FileEntry e;
    e.domain = f.domain;
    e.relativePath = f.path;
    e.content = f.content;
    e.protectionClass = f.protectionClass;
    recipe.files.push_back(e);
  }
  // An empty file and a directory: listed, never indexed or written.
  mkbackup::FileEntry empty;
  empty.domain = "HomeDomain";
  empty.relativePath = "Library/empty";
  recipe.files.push_back(empty);
  mkbackup::FileEntry folder;
  folder.domain = "HomeDomain";
  folder.relativePath = "Library";
  folder.type = mkbackup::FileType::kDirectory;
  recipe.files.push_back(folder);
  mkbackup::EncryptionOptions options;
  options.password = kPassword;
  options.iterations = 3;
  options.doubleProtectionIterations = dpIterations;
  options.saltedRecords = salted;
  recipe.encryption.options = options;
  return recipe;
}

// Every file below root with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const std::string& name : ListFiles(root)) out[name] = ReadFile(root + "/" + name);
  return out;
}

class EncryptedBackupTest : public ::testing::Test {
 protected:
  void SetUp() override { DetourUISink::Instance()->SetiTunesBackupCallbackSink(&host); }
  void TearDown() override {
    DetourUISink::Instance()->OnQuitProcess();
    DetourUISink::Instance()->SetiTunesBackupCallbackSink(nullptr);
  }
  void Prepare(iTunesBackupImpl& impl, int majorVersion) {
    iTunesBackup* handle = impl.GetiTunesBackup();
    handle->folderPath = source.path();
    handle->uniqueId = kUniqueId;
    handle->majorVersion = majorVersion;
    handle->encrypted = 1;
  }

  TempDir source;
  RecordingSink host;
};

struct LayoutCase {
  const char* name;
  mkbackup::Layout layout;
  int majorVersion;
  uint32_t dpIterations;  // 0: single-stage derivation
  bool salted;
};

const LayoutCase kLayouts[] = {
    {"iOS 14, two-stage derivation", mkbackup::Layout::kManifestDb, 14, 5, false},
    {"iOS 14, salted file records", mkbackup::Layout::kManifestDb, 14, 5, true},
    {"iOS 10.1, single derivation", mkbackup::Layout::kManifestDb, 10, 0, false},
    {"iOS 9, single derivation", mkbackup::Layout::kManifestMbdb, 9, 0, false},
};

TEST_F(EncryptedBackupTest, DecryptsEveryFileByteExact) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    TempDir src, dst;
    const auto files = MixedFiles();
    std::string error;
    ASSERT_TRUE(mkbackup::WriteBackup(MakeRecipe(c.layout, files, c.dpIterations, c.salted), src.path(), &error))
        << error;
    const auto before = Snapshot(src.path());

    iTunesBackupImpl impl;
    iTunesBackup* handle = impl.GetiTunesBackup();
    handle->folderPath = src.path();
    handle->uniqueId = kUniqueId;
    handle->majorVersion = c.majorVersion;
    handle->encrypted = 1;
    std::string password = kPassword;
    ASSERT_EQ(impl.TryDecryptKey(&password[0], nullptr), kUnlocked);
    const int ends = host.ends;
    ASSERT_EQ(impl.StartAnalyze(0, dst.path().c_str()), kStartOk);
    ASSERT_TRUE(host.WaitForEnds(ends + 1));
    for (int i = 0; i < 2000 && impl.IsAnalyzing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const std::string outFolder = dst.path() + "/" + kUniqueId;
    std::vector<std::string> expectedNames;
    // The decrypted Manifest.db, or the copy of Manifest.mbdb that was read.
    expectedNames.push_back(c.layout == mkbackup::Layout::kManifestDb ? "Manifest.db" : "databases/Manifest.mbdb");
    ASSERT_EQ(handle->files.size(), files.size());
    for (const PlainFile& f : files) {
      SCOPED_TRACE(f.path);
      const std::string id = mkbackup::FileId(f.domain, f.path);
      expectedNames.push_back(id);
      auto found = handle->files.find(id);
      ASSERT_NE(found, handle->files.end());
      EXPECT_EQ(found->second.localPath, outFolder + "/" + id);
      EXPECT_EQ(found->second.size, int64_t(f.content.size()));
      EXPECT_TRUE(ReadFile(found->second.localPath) == f.content) << "bytes differ";
    }
    // Nothing else in the output folder: no temporary file, no copy of the
    // empty file, no side files of the decrypted Manifest.db; the source is
    // as it was.
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(ListFiles(outFolder), expectedNames);
    EXPECT_EQ(Snapshot(src.path()), before);
    // The analyzers read the decrypted copies.
    EXPECT_EQ(handle->folderPath, outFolder);
  }
}

TEST_F(EncryptedBackupTest, WrongPasswordTouchesNothing) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    TempDir src, dst;
    std::string error;
    ASSERT_TRUE(mkbackup::WriteBackup(MakeRecipe(c.layout, MixedFiles(), c.dpIterations, c.salted), src.path(), &error))
        << error;
    const auto before = Snapshot(src.path());
    iTunesBackupImpl impl;
    iTunesBackup* handle = impl.GetiTunesBackup();
    handle->folderPath = src.path();
    handle->uniqueId = kUniqueId;
    handle->majorVersion = c.majorVersion;
    handle->encrypted = 1;
    std::string wrong = "backup password 2";
    EXPECT_EQ(impl.TryDecryptKey(&wrong[0], nullptr), kWrongPassword);
    EXPECT_EQ(impl.StartAnalyze(0, dst.path().c_str()), kStartLocked);
    EXPECT_TRUE(ListFiles(dst.path()).empty());
    EXPECT_TRUE(handle->files.empty());
    EXPECT_EQ(Snapshot(src.path()), before);
    // The right password still opens it afterwards.
    std::string right = kPassword;
    EXPECT_EQ(impl.TryDecryptKey(&right[0], nullptr), kUnlocked);
  }
}

TEST_F(EncryptedBackupTest, TryDecryptKeyResults) {
  iTunesBackupImpl impl;
  Prepare(impl, 14);
  std::string password = kPassword;
  // No Manifest.plist at all.
  EXPECT_EQ(impl.TryDecryptKey(&password[0], nullptr), kUnlockNoKeybag);
  // Not encrypted: 0 at once, Manifest.plist not read.
  impl.GetiTunesBackup()->encrypted = 0;
  EXPECT_EQ(impl.TryDecryptKey(&password[0], nullptr), 0);
}

// Damage to one part of an encrypted backup: the walk goes on with what it
// can read, and no file appears under a final name that it did not decrypt.
TEST_F(EncryptedBackupTest, DamagedBackupsIndexWhatTheyCan) {
  const auto files = MixedFiles();
  const std::string smsId = mkbackup::FileId("HomeDomain", "Library/SMS/sms.db");
  const std::string id33 = mkbackup::FileId("HomeDomain", "Library/file-33");
  const std::string id100k = mkbackup::FileId("HomeDomain", "Library/file-100000");
  auto stored = [](const std::string& id) { return id.substr(0, 2) + "/" + id; };
  struct Case {
    const char* name;
    std::function<void(mkbackup::BackupSpec&)> edit;      // before writing
    std::function<void(const std::string&)> damage;       // after writing
    size_t expectedFiles;
    std::map<std::string, std::string> expectedContent;   // id -> bytes; "" absent
  };
  const std::vector<Case> kCases = {
      {"no ManifestKey: Manifest.db read where it is",
       [](mkbackup::BackupSpec& recipe) {
         recipe.encryption.manifestKey = "plain";  // keeps Manifest.db unencrypted
         recipe.manifestPlist.Remove("ManifestKey");
       },
       nullptr, files.size(), {{smsId, files[9].content}}},
      {"ManifestKey that does not unwrap: Manifest.db read where it is",
       [](mkbackup::BackupSpec& recipe) { recipe.encryption.manifestKey = std::string(43, 'k'); }, nullptr,
       files.size(), {{smsId, files[9].content}}},
      {"Manifest.db cut inside a block", nullptr,
       [](const std::string& folder) { truncate((folder + "/Manifest.db").c_str(), GetFileSizeWithPath((folder + "/Manifest.db").c_str()) - 5); },
       files.size(), {{smsId, files[9].content}}},
      {"one file missing", nullptr, [&](const std::string& folder) { unlink((folder + "/" + stored(smsId)).c_str()); },
       files.size() - 1, {{smsId, ""}, {id33, files[4].content}}},
      {"one file shorter than its record says", nullptr,
       [&](const std::string& folder) { truncate((folder + "/" + stored(id100k)).c_str(), 100000 - 16 * 100); },
       files.size(), {{id100k, files[8].content.substr(0, 100000 - 16 * 100)}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir src, dst;
    auto recipe = MakeRecipe(mkbackup::Layout::kManifestDb, files, 0, false);
    if (c.edit) c.edit(recipe);
    std::string error;
    ASSERT_TRUE(mkbackup::WriteBackup(recipe, src.path(), &error)) << error;
    if (c.damage) c.damage(src.path());

    iTunesBackupImpl impl;
    iTunesBackup* handle = impl.GetiTunesBackup();
    handle->folderPath = src.path();
    handle->uniqueId = kUniqueId;
    handle->majorVersion = 14;
    handle->encrypted = 1;
    std::string password = kPassword;
    ASSERT_EQ(impl.TryDecryptKey(&password[0], nullptr), kUnlocked);
    const int ends = host.ends;
    ASSERT_EQ(impl.StartAnalyze(0, dst.path().c_str()), kStartOk);
    ASSERT_TRUE(host.WaitForEnds(ends + 1));
    for (int i = 0; i < 2000 && impl.IsAnalyzing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EXPECT_EQ(handle->files.size(), c.expectedFiles);
    const std::string outFolder = dst.path() + "/" + kUniqueId;
    for (const auto& [id, content] : c.expectedContent) {
      SCOPED_TRACE(id);
      if (content.empty()) {
        EXPECT_EQ(handle->files.count(id), 0u);
        EXPECT_FALSE(FileExists(outFolder + "/" + id));
      } else {
        ASSERT_EQ(handle->files.count(id), 1u);
        EXPECT_TRUE(ReadFile(handle->files[id].localPath) == content) << "bytes differ";
      }
    }
    for (const std::string& name : ListFiles(outFolder)) EXPECT_NE(name[0], '.') << name;
  }
}

// A host that answers a decryption progress report with non-zero keeps the
// file just decrypted out of the index (its copy stays); the walk goes on.
TEST_F(EncryptedBackupTest, RefusedProgressReportLeavesThatFileOut) {
  TempDir src, dst;
  const auto files = MixedFiles();
  std::string error;
  ASSERT_TRUE(mkbackup::WriteBackup(MakeRecipe(mkbackup::Layout::kManifestMbdb, files, 0, false), src.path(), &error))
      << error;
  UnlockPassword unlock;
  ASSERT_EQ(unlock.GetBackupKeyBagFromManifestPlist(src.path()), kKeyBagRead);
  ASSERT_EQ(unlock.UnlockWithPasscodeKey(kPassword, nullptr), kUnlocked);
  iTunesBackup handle;
  handle.encrypted = 1;
  std::vector<long long> reports;
  host.progressAnswer = [&](long long current) {
    reports.push_back(current);
    return -1;
  };
  RunAsAnalysisThread([&] {
    DecryptIOS10::g_lastUpdateTs = 0;  // the first decrypted file is due a report
    DecryptIOS9 walker(&handle, &unlock);
    EXPECT_EQ(walker.DecryptToPath(src.path(), dst.path()), kIOS9WalkDone);
  });
  host.progressAnswer = nullptr;
  // One decryption report (1), then the end of the analysis thread (100).
  ASSERT_EQ(reports, (std::vector<long long>{1, 100}));
  // Within two seconds only the first file was reported, and it alone is
  // missing from the index.
  EXPECT_EQ(handle.files.size(), files.size() - 1);
  // Every file decrypted, and the copy of the manifest.
  EXPECT_EQ(ListFiles(dst.path()).size(), files.size() + 1);
}

// ---------------------------------------------------------------------------
// DecryptFile on its own: the plain size, and failures that leave nothing.
// ---------------------------------------------------------------------------

class DecryptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No progress report falls due: outside an analysis the library sink
    // would answer one with "stop".
    DecryptIOS10::g_lastUpdatePercent = DecryptIOS10::g_decryptTotalCount + 1;
    recipe = fixture::StandardRecipe(false);
    const fixture::Bytes keyBag = fixture::Build(recipe);
    unlock.ParseKeyBag(keyBag.data(), keyBag.size());
    ASSERT_EQ(unlock.UnlockWithPasscodeKey(recipe.password.c_str(), nullptr), kUnlocked);
    fileKey = fixture::RandomBytes(32);
    for (const auto& k : recipe.classes)
      if (k.protectionClass == 3) wrapped = fixture::WrapFileKey(3, k.key, fileKey);
  }
  // AES-256-CBC, zero vector; padding as given (already in plain when off).
  std::string Encrypt(const std::string& plain, bool pad) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {0};
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, fileKey.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    std::string outBytes(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(&outBytes[0]), &n,
                      reinterpret_cast<const uint8_t*>(plain.data()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(&outBytes[0]) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    outBytes.resize(size_t(n + tail));
    return outBytes;
  }
  int Decrypt(const std::string& id, iTunesBackupFile& entry, const std::string& outFolder,
              const fixture::Bytes& key) {
    return DecryptIOS10::DecryptFile(id, "", key.data(), key.size(), &unlock, entry, src.path(), outFolder, true);
  }

  fixture::KeyBagRecipe recipe;
  UnlockPassword unlock;
  fixture::Bytes fileKey, wrapped;
  TempDir src, out;
};

const char kId[] = "0123456789abcdef0123456789abcdef01234567";

TEST_F(DecryptFileTest, OutputHasThePlainSize) {
  const std::string plain33(33, 'p');
  const std::string block = std::string(15, 'q') + '\x01';  // ends like a padding
  struct Case {
    const char* name;
    std::string plain;   // what the device had
    bool pad;            // encrypted with PKCS #7 padding
    int64_t recordSize;  // the manifest's size
    std::string expected;
  };
  const Case kCases[] = {
      {"record size cuts the padding", plain33, true, 33, plain33},
      {"record size 0: padding removed", plain33, true, 0, plain33},
      {"negative record size: padding removed", plain33, true, -1, plain33},
      {"record size above the decrypted length: padding removed", plain33, true, 4096, plain33},
      {"record size keeps bytes that look like padding", block, false, 16, block},
      {"no size, no valid padding: all blocks kept", std::string(32, 'z'), false, 0, std::string(32, 'z')},
      {"record size shorter than the content", plain33, true, 20, plain33.substr(0, 20)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    mkdir((src / std::string(kId, 2)).c_str(), 0755);
    ASSERT_TRUE(WriteFile(src / (std::string(kId, 2) + "/" + kId), Encrypt(c.plain, c.pad)));
    iTunesBackupFile entry;
    entry.size = c.recordSize;
    ASSERT_EQ(Decrypt(kId, entry, out.path(), wrapped), kFileDecrypted);
    EXPECT_EQ(entry.localPath, out / kId);
    EXPECT_EQ(ReadFile(out / kId), c.expected);
  }
}

TEST_F(DecryptFileTest, FailuresLeaveNothingInTheOutputFolder) {
  mkdir((src / std::string(kId, 2)).c_str(), 0755);
  const std::string stored = Encrypt(std::string(100, 'x'), true);
  ASSERT_TRUE(WriteFile(src / (std::string(kId, 2) + "/" + kId), stored));
  fixture::Bytes damaged = wrapped;
  damaged[20] ^= 1;
  fixture::Bytes longer = wrapped;
  longer.push_back(0);
  struct Case {
    const char* name;
    std::string id;
    fixture::Bytes key;
    std::string outFolder;
    int expected;
  };
  const Case kCases[] = {
      {"key does not unwrap", kId, damaged, out.path(), kFileKeyDoesNotUnwrap},
      {"key of 45 bytes", kId, longer, out.path(), kFileKeyDoesNotUnwrap},
      {"source missing", "fedcba9876543210fedcba9876543210fedcba98", wrapped, out.path(), kSourceUnreadable},
      {"output folder missing", kId, wrapped, out / "absent", kOutputNotWritten},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    iTunesBackupFile entry;
    entry.size = 100;
    EXPECT_EQ(Decrypt(c.id, entry, c.outFolder, c.key), c.expected);
    EXPECT_TRUE(ListFiles(out.path()).empty());
  }
  // An output folder that cannot be written (root ignores the mode).
  if (geteuid() != 0) {
    mkdir((out / "locked").c_str(), 0500);
    iTunesBackupFile entry;
    EXPECT_EQ(Decrypt(kId, entry, out / "locked", wrapped), kOutputNotWritten);
    EXPECT_TRUE(ListFiles(out.path()).empty());
  }
  // A final name taken by a folder: the rename fails and the temporary
  // file goes away.
  mkdir((out / kId).c_str(), 0755);
  WriteFile(out / (std::string(kId) + "/inside"), "x");
  iTunesBackupFile entry;
  EXPECT_EQ(Decrypt(kId, entry, out.path(), wrapped), kOutputNotWritten);
  EXPECT_EQ(ListFiles(out.path()), std::vector<std::string>{std::string(kId) + "/inside"});
}

}  // namespace
