// `velmoria analyze` end to end, on backups written by the backup builder:
// the CLI drives the library through its public interface only.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BackupBuilder.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

const std::string kCli = std::string(VELMORIA_BINARY_DIR) + "/tools/velmoria/velmoria";

struct CliRun {
  int status = -1;
  std::string out, err;
};

CliRun RunCli(const std::vector<std::string>& args, const TempDir& scratch) {
  std::vector<char*> argv;
  std::vector<std::string> all = {kCli};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (scratch / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CliRun run;
  pid_t pid;
  if (posix_spawn(&pid, kCli.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadFile(scratch / "stdout");
  run.err = ReadFile(scratch / "stderr");
  return run;
}

// Values of one flat JSON object as the CLI writes them (no nested quotes in
// these fixtures).
std::string JsonText(const std::string& line, const std::string& key) {
  size_t at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 4;
  return line.substr(at, line.find('"', at) - at);
}
long long JsonInt(const std::string& line, const std::string& key) {
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return -999;
  return std::stoll(line.substr(at + key.size() + 3));
}

mkbackup::BackupSpec Spec(mkbackup::Layout layout, const char* version) {
  mkbackup::BackupSpec spec;
  spec.layout = layout;
  spec.device.productVersion = version;
  spec.implicitDirectories = true;
  auto add = [&](const char* domain, const char* path, mkbackup::FileType type, std::string content) {
    mkbackup::FileEntry f;
    f.domain = domain;
    f.relativePath = path;
    f.type = type;
    f.content = std::move(content);
    if (type == mkbackup::FileType::kSymlink) f.linkTarget = "/private/var/mobile/target";
    spec.files.push_back(f);
  };
  add("HomeDomain", "Library/SMS/sms.db", mkbackup::FileType::kRegular, std::string(5000, 's'));
  add("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG", mkbackup::FileType::kRegular, "\xff\xd8\xff\xe0jpeg");
  add("AppDomain-net.example.app", "Documents/empty.txt", mkbackup::FileType::kRegular, "");
  add("AppDomain-net.example.app", "Documents/link", mkbackup::FileType::kSymlink, "");
  add("AppDomainGroup-group.com.apple.notes", "Accounts/a/Media/x/photo.png", mkbackup::FileType::kRegular,
      std::string(300, 'p'));
  spec.files.back().lastModified = 1500000000;
  spec.files.back().inode = (uint64_t(7) << 32) | 4242;  // only the low 32 bits are indexed
  return spec;
}

class AnalyzeCliTest : public ::testing::TestWithParam<mkbackup::Layout> {};

TEST_P(AnalyzeCliTest, FilesListsExactlyTheFilesTheBuilderWrote) {
  TempDir dir;
  const mkbackup::Layout layout = GetParam();
  mkbackup::BackupSpec spec = Spec(layout, layout == mkbackup::Layout::kManifestDb ? "14.4" : "9.3.5");
  const std::string folder = dir / "backup";
  std::string error;
  ASSERT_TRUE(mkbackup::WriteBackup(spec, folder, &error)) << error;
  const std::vector<std::string> before = ListFiles(folder);

  CliRun run = RunCli({"analyze", folder, "--files", "--jsonl", "-", "--out", dir / "out"}, dir);
  // The stand-in sms.db holds no database: named, and the exit status says
  // that a file could not be read.
  ASSERT_EQ(run.status, 4) << run.err;
  EXPECT_NE(run.err.find("1 file of the backup could not be read"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("  sms          " + folder), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("3d0d7e5fb2ce288813306e4d4636395e047a3d28: not an SQLite database"), std::string::npos)
      << run.err;

  // Every line on standard output is one file object; the summary and the
  // progress lines are on standard error.
  std::map<std::string, std::string> listed;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.front(), '{') << line;
    ASSERT_EQ(JsonText(line, "type"), "file") << line;
    listed[JsonText(line, "fileId")] = line;
  }
  size_t expected = 0;
  for (const mkbackup::FileRecord& r : mkbackup::ResolveFiles(spec)) {
    if ((r.mode & mkbackup::kModeTypeMask) != mkbackup::kModeRegular || r.size <= 0) {
      EXPECT_EQ(listed.count(r.fileId), 0u) << r.relativePath;
      continue;
    }
    ++expected;
    ASSERT_EQ(listed.count(r.fileId), 1u) << r.relativePath;
    const std::string& line = listed[r.fileId];
    EXPECT_EQ(JsonText(line, "domain"), r.domain);
    EXPECT_EQ(JsonText(line, "relativePath"), r.relativePath);
    EXPECT_EQ(JsonText(line, "localPath"), folder + "/" + mkbackup::StoredFilePath(layout, r.fileId));
    EXPECT_EQ(JsonInt(line, "size"), r.size);
    EXPECT_EQ(JsonInt(line, "inode"), (long long)(uint32_t(r.inode)));
    EXPECT_EQ(JsonInt(line, "userId"), r.userId);
    EXPECT_EQ(JsonInt(line, "lastModified"), r.lastModified);
    EXPECT_EQ(JsonInt(line, "birth"), r.birth);
    EXPECT_EQ(JsonInt(line, "lastStatusChange"), r.lastStatusChange);
  }
  EXPECT_EQ(expected, 3u);
  EXPECT_EQ(listed.size(), expected);
  EXPECT_NE(run.err.find("3 files indexed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("sms"), std::string::npos);
  // The backup is read, never written (no journal or WAL side files).
  EXPECT_EQ(ListFiles(folder), before);
  EXPECT_TRUE(FileExists(dir / "out/KX.log"));
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, AnalyzeCliTest,
                         ::testing::Values(mkbackup::Layout::kManifestDb, mkbackup::Layout::kManifestMbdb));

TEST(AnalyzeCliErrorsTest, UsageAndFolderErrorsExitWithTwo) {
  TempDir dir;
  mkbackup::BackupSpec encrypted = Spec(mkbackup::Layout::kManifestDb, "14.4");
  encrypted.encryption.isEncrypted = true;
  std::string error;
  ASSERT_TRUE(mkbackup::WriteBackup(encrypted, dir / "encrypted", &error)) << error;
  ASSERT_EQ(mkdir((dir / "plain").c_str(), 0777), 0);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"analyze"}, "no backup folder given"},
      {{"analyze", dir / "missing"}, "cannot read the folder"},
      {{"analyze", dir / "plain", "--out", dir / "o"}, "is not a device backup"},
      {{"analyze", dir / "encrypted", "--out", dir / "o"}, "is encrypted and no password was given"},
      {{"analyze", dir / "plain", "--types", "sms,faxes"}, "unknown type 'faxes'"},
      {{"analyze", dir / "plain", "--jsonl"}, "--jsonl needs"},
      {{"analyze", dir / "plain", "--bogus"}, "unknown option '--bogus'"},
  };
  for (const Case& c : cases) {
    CliRun run = RunCli(c.args, dir);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.message;
  }
  CliRun help = RunCli({"analyze", "--help"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("velmoria-out"), std::string::npos);
}

}  // namespace
