// velmoria keychain on builder backups: what it prints, what it writes, and
// that no secret reaches any output the user did not ask for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../cli/CliRun.h"
#include "BackupBuilder.h"
#include "KeychainWriter.h"
#include "support/TempDir.h"

namespace {

constexpr char kPassword[] = "cli keychain password";

// One encrypted and one unencrypted backup, the same keychain recipe.
class KeychainCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    mkbackup::BackupSpec spec;
    spec.keychain = mkbackup::SampleKeychain();
    std::string error;
    ASSERT_TRUE(mkbackup::WriteBackup(spec, *dir_ / "plain", &error)) << error;
    mkbackup::EncryptionOptions options;
    options.password = kPassword;
    options.iterations = 1;
    options.doubleProtectionIterations = 1;
    spec.encryption.options = options;
    ASSERT_TRUE(mkbackup::WriteBackup(spec, *dir_ / "encrypted", &error)) << error;
    ASSERT_TRUE(WriteFile(*dir_ / "password", std::string(kPassword) + "\n"));
  }
  static void TearDownTestSuite() { delete dir_; }

  // Runs the command with HOME and the state folder (where the diagnostic
  // log goes) inside scratch_.
  ShellRun Keychain(const std::string& backup, const std::string& options) {
    const std::string home = scratch_ / "home";
    return RunShell("HOME=" + Quote(home) + " XDG_STATE_HOME=" + Quote(home + "/state") + " " + VELMORIA_CLI +
                        " keychain " + Quote(*dir_ / backup) + " --password-file " + Quote(*dir_ / "password") +
                        " " + options,
                    scratch_);
  }

  // Every file the runs left in scratch_ but those named, whole.
  std::string EverythingWritten(const std::string& except) {
    std::string all;
    for (const std::string& name : ListFiles(scratch_.path()))
      if (name != except) all += ReadFile(scratch_ / name);
    return all;
  }

  static TempDir* dir_;
  TempDir scratch_;
};

TempDir* KeychainCli::dir_ = nullptr;

// The secrets of the items that decrypt, as the recipe has them.
std::vector<std::string> Secrets() {
  std::vector<std::string> secrets;
  for (const mkbackup::KeychainItemSpec& item : mkbackup::SampleKeychain())
    if (item.secret.size() >= 4 && item.protectionClass < 9) secrets.push_back(item.secret);
  return secrets;
}

TEST_F(KeychainCli, TableAndLinesKeepSecretsMasked) {
  ShellRun table = Keychain("encrypted", "--verbose");
  ASSERT_EQ(table.status, 0) << table.err;
  for (const char* expected : {"Wi-Fi", "Harbour View 5G", "accounts.example.org", "certificate", "(21 bytes)",
                               "11 keychain items, 8 decrypted, 3 not recoverable"})
    EXPECT_NE(table.out.find(expected), std::string::npos) << expected;

  ShellRun lines = Keychain("encrypted", "--jsonl " + Quote(scratch_ / "items.jsonl"));
  ASSERT_EQ(lines.status, 0) << lines.err;
  struct stat st;
  ASSERT_EQ(stat((scratch_ / "items.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string jsonl = ReadFile(scratch_ / "items.jsonl");
  EXPECT_EQ(std::count(jsonl.begin(), jsonl.end(), '\n'), 11);
  EXPECT_EQ(jsonl.find("\"secret\""), std::string::npos);
  EXPECT_NE(jsonl.find("\"recoverable\":false,\"reason\":\"this-device-only"), std::string::npos);

  const std::string everything = table.out + table.err + lines.out + lines.err + EverythingWritten("");
  for (const std::string& secret : Secrets()) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

TEST_F(KeychainCli, ShowSecretsWritesThemOnlyWhereAsked) {
  ShellRun run = Keychain("encrypted", "--show-secrets --jsonl " + Quote(scratch_ / "secrets.jsonl"));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string jsonl = ReadFile(scratch_ / "secrets.jsonl");
  EXPECT_NE(jsonl.find("\"secret\":{\"text\":\"correct horse battery\"}"), std::string::npos);
  EXPECT_NE(jsonl.find("\"secret\":{\"text\":\"\"}"), std::string::npos);          // the empty secret
  EXPECT_NE(jsonl.find("\"secret\":{\"base64\":\"AAH+/4B0b2s=\"}"), std::string::npos);  // the binary one
  const std::string elsewhere = run.out + run.err + EverythingWritten("secrets.jsonl");
  for (const std::string& secret : Secrets()) EXPECT_EQ(elsewhere.find(secret), std::string::npos) << secret;
}

TEST_F(KeychainCli, UnencryptedAndWrongPassword) {
  ShellRun plain = Keychain("plain", "");
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("only in encrypted backups"), std::string::npos) << plain.err;

  ASSERT_TRUE(WriteFile(scratch_ / "wrong", "not it\n"));
  ShellRun wrong = RunShell(std::string("HOME=") + Quote(scratch_ / "home") + " " + VELMORIA_CLI + " keychain " +
                                Quote(*dir_ / "encrypted") + " --password-file " + Quote(scratch_ / "wrong"),
                            scratch_);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("password is wrong"), std::string::npos) << wrong.err;
  EXPECT_TRUE(wrong.out.empty());
}

}  // namespace
