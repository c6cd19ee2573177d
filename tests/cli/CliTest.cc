/*
 * Starts built programs as child processes on a freshly written sample root and checks their exit
 * status and captured output. SetUp writes the backups and the environment prefix that the CLI
 * runs put before their command, while the host program is run without it and gets the library's
 * path as an argument. The expected counts come from SampleBackups(), so they follow the sample
 * set.
 */
#include <gtest/gtest.h>

#include <string>

#include "CliRun.h"
#include "SampleRoot.h"
#include "support/TempDir.h"

namespace {

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mkbackup::WriteSampleRoot(root_.path(), &error)) << error;
    // Keep the diagnostic log out of the user's folders.
    env_ = "HOME=" + Quote(home_.path()) + " XDG_STATE_HOME=" + Quote(home_ / "state") + " ";
  }
  ShellRun RunCommand(const std::string& line) { return RunShell(line, scratch_); }
  // Each test gets its own folders. scratch_ holds the captured standard error, which the next run
  // overwrites, so RunShell reads it back before returning.
  TempDir root_, home_, scratch_;
  std::string env_;
};

}  // namespace

TEST_F(Cli, ListPrintsOneRowPerSampleBackup) {
  ShellRun table = RunCommand(env_ + VELMORIA_CLI " list " + Quote(root_.path()));
  EXPECT_EQ(table.status, 0);
  size_t expected = mkbackup::SampleBackups().size();
  size_t lines = 0;
  for (char c : table.out) lines += c == '\n';
  EXPECT_EQ(lines, expected + 1) << table.out;  // a header, then the backups
  EXPECT_NE(table.out.find("DEVICE"), std::string::npos);
  EXPECT_EQ(table.out.find("build date"), std::string::npos) << "library lines must not reach the results";

  ShellRun json = RunCommand(env_ + VELMORIA_CLI " list --json " + Quote(root_.path()));
  EXPECT_EQ(json.status, 0);
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.front(), '[');
  size_t objects = 0;
  // The ++at moves past the start of a match, otherwise find would return the same one forever.
  for (size_t at = 0; (at = json.out.find("\"folderPath\":", at)) != std::string::npos; ++at) ++objects;
  EXPECT_EQ(objects, expected);
  for (const char* key : {"\"deviceName\":", "\"serialNumber\":", "\"uniqueId\":", "\"productType\":",
                          "\"productVersion\":", "\"encrypted\":true", "\"encrypted\":false", "\"lastBackupDate\":"}) {
    EXPECT_NE(json.out.find(key), std::string::npos) << key;
  }
  // XDG_STATE_HOME in env_ points below home_, so the log must turn up there after the runs above.
  EXPECT_TRUE(FileExists(home_ / "state/velmoria/KX.log"));
}

TEST_F(Cli, ListExitStatuses) {
  TempDir empty;
  // An existing folder without backups gives 1; a missing folder or bad usage gives 2.
  EXPECT_EQ(RunCommand(env_ + VELMORIA_CLI " list " + Quote(empty.path())).status, 1);
  EXPECT_EQ(RunCommand(env_ + VELMORIA_CLI " list /nonexistent/folder").status, 2);
  EXPECT_EQ(RunCommand(env_ + VELMORIA_CLI " list --bogus").status, 2);
  EXPECT_EQ(RunCommand(env_ + VELMORIA_CLI " list a b").status, 2);
  EXPECT_EQ(RunCommand(env_ + VELMORIA_CLI " nosuchcommand").status, 2);
  EXPECT_EQ(RunCommand(env_ + VELMORIA_CLI " list --help").status, 0);
}

TEST_F(Cli, HostLoadsTheLibraryAtRunTimeAndListsTheBackups) {
  // RunShell appends its own 2> after this >/dev/null, so standard output is dropped but run.err
  // still gets the lines counted below.
  ShellRun run = RunCommand(std::string(VELMORIA_HOST_EXAMPLE " " VELMORIA_LIBRARY " ") + Quote(root_.path()) +
                            " >/dev/null");
  EXPECT_EQ(run.status, 0) << run.err;
  size_t expected = mkbackup::SampleBackups().size();
  EXPECT_NE(run.err.find("backups: " + std::to_string(expected)), std::string::npos) << run.err;
  size_t rows = 0;
  for (size_t at = 0; (at = run.err.find("backup|", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, expected);
}
