/*
 * Calls the helpers declared in iTunesBackup_Interface.h directly and checks their results, the
 * buffers they fill and what they print. The tests share no data. Where printed text matters,
 * standard output is captured around the call, and each capture has to be fetched before the next
 * one starts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "iTunesBackup_Interface.h"

TEST(HostHelpers, CreateGUIDIsAnUpperCaseRandomUuid) {
  char first[64], second[64];
  CreateGUID(first, sizeof first);
  CreateGUID(second, sizeof second);
  // The fixed 4 is the UUID version for random ones, and 8, 9, A or B its variant digit.
  std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_STRNE(first, second);
  char small[9];
  CreateGUID(small, sizeof small);
  EXPECT_EQ(strlen(small), 8u);  // cut to the buffer, NUL included
}

TEST(HostHelpers, RunProcessReportsWhatTheProgramWroteToStandardError) {
  // The arguments end with a null pointer, so this call names no program at all.
  EXPECT_EQ(RunProcess(true, nullptr, nullptr), -1);
  testing::internal::CaptureStdout();
  int length = RunProcess(true, "sh", "-c", "printf 'oops' >&2; echo ignored", nullptr);
  std::string printed = testing::internal::GetCapturedStdout();
  // When waiting, the result is the number of bytes written to standard error: 4 for "oops". The
  // echo to standard output does not count.
  EXPECT_EQ(length, 4);
  EXPECT_NE(printed.find("with sh\n"), std::string::npos);
  EXPECT_NE(printed.find("oops"), std::string::npos);
  testing::internal::CaptureStdout();
  // Without waiting, the result is a process id instead of a length.
  int pid = RunProcess(false, "true", nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_GT(pid, 0);
}

TEST(HostHelpers, OpenUrlRefusesWhatIsNoAddress) {
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile.
  for (const char* bad : {static_cast<const char*>(nullptr), "", "no scheme", "-x:option", "http:", "1http://a",
                          "http://a b"}) {
    EXPECT_FALSE(OpenUrl(bad)) << (bad ? bad : "null");
  }
}

TEST(HostHelpers, GetCurWorkDirectoryIsTheExecutablesFolder) {
  char out[4096];
  ASSERT_TRUE(GetCurWorkDirectory(out, sizeof out));
  std::string folder = out;
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // The folder ends in a slash, so a file name can be appended directly; the test program itself
  // must be there.
  EXPECT_EQ(access((folder + "platform_tests").c_str(), X_OK), 0) << folder;
  char tiny[2] = {'x', 'y'};
  EXPECT_FALSE(GetCurWorkDirectory(tiny, sizeof tiny));
  // A buffer that is too small is left as it was, without even a terminator.
  EXPECT_EQ(tiny[0], 'x');
}

TEST(HostHelpers, PreventSleepTicksAtOnceAndStops) {
  testing::internal::CaptureStdout();
  PreventSleep();
  // Gives the first tick 100 ms to be printed before the release.
  usleep(100 * 1000);
  ReleasePreventObj();
  ReleasePreventObj();  // a second release does nothing
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_search(printed, std::regex("^\\d\\d:\\d\\d:\\d\\d call UpdateSystemActivity\n$")))
      << printed;
}

TEST(HostHelpers, DesktopCallsAreHarmlessNoOps) {
  int x = 7, y = 7;
  getVisibleScreen(&x, &y, nullptr, nullptr);
  EXPECT_EQ(x, 7);
  // The third argument is an invalid pointer, so the call would most likely crash if it were read.
  EXPECT_EQ(getMenuItem(0, "File", (const char*)-1), nullptr);
  EXPECT_EQ(getPastboardContent(), nullptr);
  EXPECT_FALSE(isZoomed());
  char out[16] = "keep";
  EXPECT_FALSE(getUserChooseFolder(out, nullptr));
  EXPECT_STREQ(out, "keep");
}
