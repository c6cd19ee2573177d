// Running the CLI (or a shell line) as a program from the tests, with its
// standard output and standard error kept apart.
#ifndef VELMORIA_TESTS_CLI_CLIRUN_H
#define VELMORIA_TESTS_CLI_CLIRUN_H

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/TempDir.h"

struct ShellRun {
  int status = -1;
  std::string out, err;
};

inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

// Runs a shell line built from fixed parts and quoted values.
inline ShellRun RunShell(const std::string& line, const TempDir& scratch) {
  ShellRun run;
  const std::string errFile = scratch / "stderr.txt";
  FILE* pipe = popen((line + " 2>" + Quote(errFile)).c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer;
  size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), got);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadFile(errFile);
  return run;
}

#endif  // VELMORIA_TESTS_CLI_CLIRUN_H
