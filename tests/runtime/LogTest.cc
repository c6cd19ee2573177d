// Runs in its own process: the log file is placed by the first log line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CatchExeception.h"
#include "support/TempDir.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(WriteLog, LinesGoToStdoutAndToTheFirstWorkingDirectory) {
  TempDir first, second;
  char original[4096];
  ASSERT_TRUE(getcwd(original, sizeof original));
  ASSERT_EQ(chdir(first.path().c_str()), 0);

  testing::internal::CaptureStdout();
  int length = CatchExeception::WriteLog("%s:%s\r\n", "AnalyzeThread", "/backups/abc");
  ASSERT_EQ(chdir(second.path().c_str()), 0);  // later changes do not move the log
  CatchExeception::WriteLog("second %d\n", 2);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(chdir(original), 0);

  EXPECT_EQ(length, 9 + int(strlen("AnalyzeThread:/backups/abc\r\n")));
  EXPECT_TRUE(std::regex_search(printed, std::regex("^\\d\\d:\\d\\d:\\d\\d AnalyzeThread:/backups/abc\r\n")));
  EXPECT_EQ(CatchExeception::GetWorkPath(), first.path());
  std::string logged = ReadFile(first / "KX.log");
  EXPECT_EQ(logged, printed);
  EXPECT_FALSE(FileExists(second / "KX.log"));

  // A long message is cut to 1999 characters after the 9-character prefix.
  testing::internal::CaptureStdout();
  std::string long_message(3000, 'x');
  EXPECT_EQ(CatchExeception::WriteLog("%s", long_message.c_str()), 9 + 1999);
  testing::internal::GetCapturedStdout();

  // Two threads writing at once produce whole lines, each with its prefix.
  testing::internal::CaptureStdout();
  auto writer = [](char c) {
    for (int i = 0; i < 200; ++i) CatchExeception::WriteLog("%s\n", std::string(300, c).c_str());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::string mixed = testing::internal::GetCapturedStdout();
  std::regex whole("\\d\\d:\\d\\d:\\d\\d (a{300}|b{300})");
  std::vector<std::string> lines = Lines(mixed);
  ASSERT_EQ(lines.size(), 400u);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 40);
}
