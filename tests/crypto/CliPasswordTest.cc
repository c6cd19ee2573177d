// `velmoria analyze` of an encrypted backup: the password comes from a file,
// a wrong or missing one ends with status 2, and the password appears in no
// output and no file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "BackupBuilder.h"
#include "support/TempDir.h"

namespace {

constexpr char kPassword[] = "cli secret 42";

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error
};

CommandResult Velmoria(const std::string& arguments) {
  const std::string command =
      std::string(VELMORIA_BINARY_DIR) + "/tools/velmoria/velmoria " + arguments + " </dev/null 2>&1";
  CommandResult run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(CliPassword, AnalyzeOfAnEncryptedBackup) {
  TempDir dir;
  mkbackup::BackupSpec recipe;
  mkbackup::FileEntry file;
  file.domain = "HomeDomain";
  file.relativePath = "Library/Notes/notes.txt";
  file.content = "plain words";
  recipe.files.push_back(file);
  mkbackup::EncryptionOptions options;
  options.password = kPassword;
  options.iterations = 2;
  options.doubleProtectionIterations = 2;
  recipe.encryption.options = options;
  std::string error;
  ASSERT_TRUE(mkbackup::WriteBackup(recipe, dir / "backup", &error)) << error;
  ASSERT_TRUE(WriteFile(dir / "right", std::string(kPassword) + "\n"));
  ASSERT_TRUE(WriteFile(dir / "wrong", "cli secret 43\n"));

  struct Case {
    const char* name;
    std::string passwordArguments;
    int status;
    const char* says;
  };
  const Case kCases[] = {
      {"right password", "--password-file " + dir / "right", 0, "1 files indexed"},
      {"wrong password", "--password-file " + dir / "wrong", 2, "wrong password"},
      {"no password, no terminal", "", 2, "no password was given"},
      {"unreadable password file", "--password-file " + dir / "absent", 2, "cannot read the password file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / (std::string("out-") + std::to_string(&c - kCases));
    const CommandResult run = Velmoria("analyze " + dir / "backup" + " --types sms --out " + out + " --files --jsonl - " +
                             c.passwordArguments);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(kPassword), std::string::npos);
    for (const std::string& name : ListFiles(out))
      EXPECT_EQ(ReadFile(out + "/" + name).find(kPassword), std::string::npos) << name;
    if (c.status == 0) {
      EXPECT_NE(run.output.find("Library/Notes/notes.txt"), std::string::npos);
    }
  }
}

}  // namespace
