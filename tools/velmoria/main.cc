// velmoria: examine the device backups a computer keeps and recover what they
// hold.  Each command lives in a file of its own.
#include <cstdio>
#include <cstring>

#include "CliSupport.h"
#include "Commands.h"
#include "RecoverSqlite.h"

namespace {

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

const Command kCommands[] = {
    {"list", cli::RunList, "list the backups in a folder with their device properties"},
    {"analyze", cli::RunAnalyze, "index a backup's files and recover its records, deleted ones included"},
    {"recover-sqlite", RunRecoverSqlite, "list the live and deleted rows of any SQLite database"},
};

void PrintUsage(FILE* out) {
  fputs("usage: velmoria COMMAND [ARGS...]\n\ncommands:\n", out);
  for (const Command& command : kCommands) fprintf(out, "  %-16s %s\n", command.name, command.summary);
  fputs("\nRun 'velmoria COMMAND --help' for the options of a command.\n", out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return cli::kExitUsage;
  }
  if (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help") || !strcmp(argv[1], "help")) {
    PrintUsage(stdout);
    return cli::kExitOk;
  }
  for (const Command& command : kCommands) {
    if (!strcmp(argv[1], command.name)) return command.run(argc - 1, argv + 1);
  }
  fprintf(stderr, "velmoria: unknown command '%s'\n\n", argv[1]);
  PrintUsage(stderr);
  return cli::kExitUsage;
}
