// `velmoria analyze --notes-password-file`: the password-protected notes of a
// builder backup are unlocked after the analysis and counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "BackupBuilder.h"
#include "NotesDb.h"
#include "support/TempDir.h"

// No standard header is bound to declare environ, so it is declared here. RunCli passes it on, and
// the child thus inherits the test's environment.
extern char** environ;

namespace {

const std::string kCli = std::string(VELMORIA_BINARY_DIR) + "/tools/velmoria/velmoria";

struct CliRun {
  // Stays -1 when the spawn fails, a value that no exit code (0 to 255) and no 128 + signal result
  // can equal.
  int status = -1;
  std::string out, err;
};

// Output goes to files in scratch rather than through pipes, so a child that prints a lot cannot
// block on a full pipe while waitpid waits for it.
CliRun RunCli(std::vector<std::string> args, const TempDir& scratch) {
  args.insert(args.begin(), kCli);
  std::vector<char*> argv;
  // argv borrows the characters of args, so args must not change between this loop and the spawn.
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The cases share one scratch folder; O_TRUNC keeps the text of an earlier run out of the next
  // one's result.
  posix_spawn_file_actions_addopen(&actions, 1, (scratch / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CliRun run;
  pid_t pid;
  if (posix_spawn(&pid, kCli.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // As in a shell, death by signal 11 gives 139, so a crash is not taken for exit code 0.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadFile(scratch / "stdout");
  run.err = ReadFile(scratch / "stderr");
  return run;
}

TEST(NotesCli, PasswordFileUnlocksNotesAfterTheAnalysis) {
  TempDir dir;
  mkbackup::NoteStoreSpec store;
  mkbackup::StoreNote open;
  open.text = "Open note\nvisible to all";
  open.created = 1614000000;
  open.modified = 1614000060;
  store.notes.push_back(open);
  mkbackup::StoreNote locked = open;
  locked.text = "Locked plans\nthe secret plans of the week";
  locked.password = "pass phrase";
  locked.attachments.push_back({"public.png", "plan.png", mkbackup::MakePng(12, 12, 4)});
  store.notes.push_back(locked);
  mkbackup::BackupSpec spec;
  mkbackup::CategoryFiles files;
  std::string error;
  ASSERT_TRUE(mkbackup::BuildNoteStore(store, &files, &error)) << error;
  mkbackup::AddCategoryFiles(files, &spec);
  const std::string folder = dir / "backup";
  ASSERT_TRUE(mkbackup::WriteBackup(spec, folder, &error)) << error;

  struct Case {
    const char* password;
    const char* summary;
    bool unlocked;
  };
  // A wrong password is no error: the run still ends with 0 and counts no note. The second case
  // ends in CR LF, so it passes only if the line ending is not taken as part of the password.
  const Case cases[] = {{"wrong\n", "notes unlocked: 0\n", false}, {"pass phrase\r\n", "notes unlocked: 1\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    ASSERT_TRUE(WriteFile(dir / "password", c.password));
    CliRun run = RunCli({"analyze", folder, "--types", "notes", "--jsonl", "-", "--out", dir / "out",
                         "--notes-password-file", dir / "password"},
                        dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(c.summary), std::string::npos) << run.err;
    // Comparing two bools checks both directions: the secret text must show after unlocking and
    // must not show after the wrong password.
    EXPECT_EQ(run.out.find("the secret plans of the week") != std::string::npos, c.unlocked) << run.out;
    EXPECT_EQ(run.out.find("pass phrase"), std::string::npos) << "the password is never shown";
    EXPECT_EQ(run.err.find("pass phrase"), std::string::npos);
    EXPECT_NE(run.out.find("visible to all"), std::string::npos);
  }
  // An unreadable password file is a usage error, before any analysis.
  CliRun missing = RunCli({"analyze", folder, "--notes-password-file", dir / "absent"}, dir);
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read a password"), std::string::npos) << missing.err;
}

}  // namespace
