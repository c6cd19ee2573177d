// velmoria keychain on builder backups: what it prints, what it writes, and
// that no secret reaches any output the user did not ask for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../cli/CliRun.h"
#include "BackupBuilder.h"
#include "Keychain.h"
#include "KeychainWriter.h"
#include "categories/DeviceStores.h"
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

// The analysis commands: "KeychainItem" lines and the Keychain page, secrets
// in them only when asked for, in files only their owner reads.
TEST_F(KeychainCli, AnalyzeLinesAndReportPage) {
  auto run = [&](const std::string& command, const std::string& options) {
    const std::string home = scratch_ / "home";
    return RunShell("HOME=" + Quote(home) + " XDG_STATE_HOME=" + Quote(home + "/state") + " " + VELMORIA_CLI + " " +
                        command + " " + Quote(*dir_ / "encrypted") + " --password-file " + Quote(*dir_ / "password") +
                        " " + options,
                    scratch_);
  };
  auto mode = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  };
  ShellRun masked = run("analyze", "--out " + Quote(scratch_ / "a1") + " --jsonl " + Quote(scratch_ / "a1.jsonl"));
  ASSERT_EQ(masked.status, 0) << masked.err;
  const std::string lines = ReadFile(scratch_ / "a1.jsonl");
  size_t keychainLines = 0;
  for (size_t at = 0; (at = lines.find("{\"type\":\"KeychainItem\"", at)) != std::string::npos; ++at) ++keychainLines;
  EXPECT_EQ(keychainLines, 11u);
  EXPECT_EQ(lines.find("\"secret\""), std::string::npos);

  ShellRun report = run("report", "--out " + Quote(scratch_ / "r1"));
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(ReadFile(scratch_ / "r1/keychain.html").find("Secrets are masked"), std::string::npos);
  EXPECT_NE(ReadFile(scratch_ / "r1/data/keychain-all-0.js").find("(21 bytes)"), std::string::npos);
  const std::string everything = masked.out + masked.err + report.out + report.err + EverythingWritten("");
  for (const std::string& secret : Secrets()) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;

  ShellRun shown = run("analyze", "--show-secrets --out " + Quote(scratch_ / "a2") + " --jsonl " +
                                      Quote(scratch_ / "a2.jsonl"));
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(mode(scratch_ / "a2.jsonl"), 0600);
  EXPECT_NE(ReadFile(scratch_ / "a2.jsonl").find("{\"text\":\"correct horse battery\"}"), std::string::npos);
  ShellRun page = run("report", "--show-secrets --out " + Quote(scratch_ / "r2"));
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(ReadFile(scratch_ / "r2/keychain.html").find("this folder now holds passwords"), std::string::npos);
  EXPECT_NE(ReadFile(scratch_ / "r2/data/keychain-all-0.js").find("correct horse battery"), std::string::npos);
  for (const char* file : {"r2/keychain.html", "r2/data/keychain-all-0.js", "r2/data/keychain-deleted-0.js"})
    EXPECT_EQ(mode(scratch_ / file), 0600) << file;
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

// Texts from a backup reach the terminal without control characters, and
// only valid UTF-8 counts as text.
TEST(KeychainText, TerminalSafeAndStrictUtf8) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string printable;
  };
  const std::string kBad = "\xEF\xBF\xBD";
  const Case kCases[] = {
      {"plain", "Harbour View 5G", true, "Harbour View 5G"},
      {"two-byte and three-byte", "Z\xC3\xBCrich \xE2\x82\xAC", true, "Z\xC3\xBCrich \xE2\x82\xAC"},
      {"escape sequence", "\x1B[31mred", true, kBad + "[31mred"},
      {"C1 control", "a\xC2\x9B" "b", true, "a" + kBad + "b"},
      {"overlong slash", "\xC0\xAF", false, kBad + kBad},
      {"surrogate", "\xED\xA0\x80", false, kBad + kBad + kBad},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, kBad + kBad + kBad + kBad},
      {"cut sequence", "ab\xE2\x82", false, "ab" + kBad + kBad},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(cli::IsValidUtf8(c.text), c.valid) << c.name;
    EXPECT_EQ(cli::PrintableText(c.text), c.printable) << c.name;
  }
}

}  // namespace

namespace {

// The JSON line of the Wi-Fi network named ssid in jsonl; empty when none.
std::string WiFiLine(const std::string& jsonl, const std::string& ssid) {
  size_t start = 0;
  for (size_t end; (end = jsonl.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = jsonl.substr(start, end - start);
    if (line.find("\"type\":\"WiFiNetwork\"") != std::string::npos &&
        line.find("\"ssid\":\"" + ssid + "\"") != std::string::npos)
      return line;
  }
  return std::string();
}

}  // namespace

// The keychain's Wi-Fi passwords join the networks of the Wi-Fi category:
// whether one is saved always, the password itself only when asked for.
TEST(KeychainWiFi, NetworksSayWhetherTheKeychainHoldsTheirPassword) {
  TempDir dir, scratch;
  mkbackup::BackupSpec spec;
  spec.keychain = mkbackup::SampleKeychain();
  mkbackup::DeviceStoresSpec stores;
  stores.networks = {{"Harbour View 5G", {"a0:b1:c2:d3:e4:f5"}}, {"Cafe Guest", {}}};
  stores.networks[0].added = stores.networks[1].added = 1580000000;
  std::string error;
  ASSERT_TRUE(mkbackup::AddDeviceStores(stores, &spec, &error)) << error;
  mkbackup::EncryptionOptions options;
  options.password = kPassword;
  options.iterations = 1;
  options.doubleProtectionIterations = 1;
  spec.encryption.options = options;
  ASSERT_TRUE(mkbackup::WriteBackup(spec, dir / "encrypted", &error)) << error;
  ASSERT_TRUE(WriteFile(dir / "password", std::string(kPassword) + "\n"));
  std::string secret;
  for (const mkbackup::KeychainItemSpec& item : mkbackup::SampleKeychain()) {
    for (const auto& attribute : item.attributes)
      if (attribute.key == "acct" && attribute.bytes == "Harbour View 5G") secret = item.secret;
  }
  ASSERT_FALSE(secret.empty());

  for (bool show : {false, true}) {
    const std::string jsonl = scratch / (show ? "shown.jsonl" : "masked.jsonl");
    const std::string home = scratch / "home";
    ShellRun run = RunShell("HOME=" + Quote(home) + " XDG_STATE_HOME=" + Quote(home + "/state") + " " +
                                VELMORIA_CLI + " analyze " + Quote(dir / "encrypted") + " --password-file " +
                                Quote(dir / "password") + " --out " + Quote(scratch / "out") + " --jsonl " +
                                Quote(jsonl) + (show ? " --show-secrets" : ""),
                            scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string lines = ReadFile(jsonl);
    const std::string harbour = WiFiLine(lines, "Harbour View 5G"), cafe = WiFiLine(lines, "Cafe Guest");
    ASSERT_FALSE(harbour.empty() || cafe.empty()) << lines;
    EXPECT_NE(harbour.find("\"passwordSaved\":true"), std::string::npos) << harbour;
    EXPECT_NE(cafe.find("\"passwordSaved\":false"), std::string::npos) << cafe;
    EXPECT_EQ(cafe.find("\"password\":"), std::string::npos) << cafe;
    EXPECT_EQ(harbour.find("\"password\":{\"text\":\"" + secret + "\"}") != std::string::npos, show) << harbour;
    if (!show) EXPECT_EQ(lines.find(secret), std::string::npos) << "no secret without --show-secrets";
  }
}
