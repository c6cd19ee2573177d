// The iOS 9 walker over Manifest.mbdb.
#include <gtest/gtest.h>

#include <string>

#include "../session/RecordingSink.h"
#include "backup/DecryptIOS9.h"
#include "backup/FileId.h"
#include "backup/UnlockPassword.h"
#include "session/DetourUISink.h"
#include "support/TempDir.h"

namespace {

std::string U16(uint16_t v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string U32(uint32_t v) { return U16(uint16_t(v >> 16)) + U16(uint16_t(v)); }
std::string U64(uint64_t v) { return U32(uint32_t(v >> 32)) + U32(uint32_t(v)); }
std::string Field(const std::string& bytes) { return U16(uint16_t(bytes.size())) + bytes; }

std::string Record(const std::string& domain, const std::string& path, uint64_t size, uint64_t inode = 7,
                   const std::string& key = "") {
  return Field(domain) + Field(path) + U16(0xFFFF) + U16(0xFFFF) + (key.empty() ? U16(0xFFFF) : Field(key)) +
         U16(0100644) + U64((uint64_t(1) << 32) | inode) + U32(501) + U32(501) + U32(100) + U32(200) +
         U32(300) + U64(size) + "\x03" + std::string(1, '\0');
}

int Walk(iTunesBackup& backup, const std::string& folder, RecordingSink& host) {
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(&host);
  int result = 99;
  RunAsAnalysisThread([&] {
    UnlockPassword unlock;
    DecryptIOS9 walker(&backup, &unlock);
    result = walker.DecryptToPath(folder, folder + "/out");
  });
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(nullptr);
  return result;
}

TEST(DecryptIOS9Test, IndexesNonEmptyFilesFlat) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "Manifest.mbdb",
                        std::string("mbdb\x05\x00", 6) + Record("HomeDomain", "Library", 0) +
                            Record("HomeDomain", "Library/SMS/sms.db", 4096, 11) +
                            Record("MediaDomain", "Media/a.jpg", 10) + Record("MediaDomain", "Media/a.jpg", 20, 12)));
  iTunesBackup backup;
  RecordingSink host;
  EXPECT_EQ(Walk(backup, dir.path(), host), kIOS9WalkDone);
  ASSERT_EQ(backup.files.size(), 2u);
  const iTunesBackupFile& sms = backup.files.at("3d0d7e5fb2ce288813306e4d4636395e047a3d28");
  EXPECT_EQ(sms.localPath, dir.path() + "/3d0d7e5fb2ce288813306e4d4636395e047a3d28");
  EXPECT_EQ(sms.domain, "HomeDomain");
  EXPECT_EQ(sms.relativePath, "Library/SMS/sms.db");
  EXPECT_EQ(sms.inode, 11u);  // the low 32 bits
  EXPECT_EQ(sms.userId, 501u);
  EXPECT_EQ(sms.lastStatusChange, 100u);
  EXPECT_EQ(sms.lastModified, 200u);
  EXPECT_EQ(sms.birth, 300u);
  EXPECT_EQ(sms.size, 4096);
  EXPECT_EQ(sms.pBackup, &backup);
  // The later of two records with the same domain and path stays.
  EXPECT_EQ(backup.files.at(MakeFileId("MediaDomain", "Media/a.jpg")).size, 20);
  EXPECT_EQ(host.files.size(), 3u);
  // Only the copy of the manifest that was read is written.
  EXPECT_EQ(ListFiles(dir / "out"), std::vector<std::string>{"databases/Manifest.mbdb"});
}

TEST(DecryptIOS9Test, ANegativeSinkAnswerStopsIndexing) {
  TempDir dir;
  std::string bytes = std::string("mbdb\x05\x00", 6);
  for (int i = 0; i < 5; ++i) bytes += Record("D", "f" + std::to_string(i), 5);
  ASSERT_TRUE(WriteFile(dir / "Manifest.mbdb", bytes));
  iTunesBackup backup;
  RecordingSink host;
  host.fileAnswer = [](int index, iTunesBackupFile*) { return index == 3 ? -1 : 0; };
  EXPECT_EQ(Walk(backup, dir.path(), host), kIOS9WalkStopped);
  EXPECT_EQ(backup.files.size(), 3u);
  EXPECT_EQ(host.files.size(), 3u);
}

TEST(DecryptIOS9Test, UnreadableManifestGivesAnEmptyIndex) {
  TempDir dir;
  iTunesBackup backup;
  RecordingSink host;
  EXPECT_EQ(Walk(backup, dir.path(), host), kIOS9WalkDone);
  ASSERT_TRUE(WriteFile(dir / "Manifest.mbdb", "not a manifest at all"));
  EXPECT_EQ(Walk(backup, dir.path(), host), kIOS9WalkDone);
  EXPECT_TRUE(backup.files.empty());
}

}  // namespace
