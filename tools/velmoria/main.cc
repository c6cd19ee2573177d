// velmoria: examine the device backups a computer keeps and recover what they
// hold.  Each command lives in a file of its own; CommandLine parses.
#include "Commands.h"
#include "Times.h"

int main(int argc, char** argv) {
  // Before any library call: the library's record times are then UTC.
  cli::UseUtcForLibraryTimes();
  return cli::RunCommandLine(argc, argv);
}
