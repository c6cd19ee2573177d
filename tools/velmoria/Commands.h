// The CLI's commands.  Each defines its options on its CLI11 subcommand and
// sets the runner that main calls once the command line parsed; the runner
// returns the process's exit status.
#ifndef VELMORIA_TOOLS_COMMANDS_H
#define VELMORIA_TOOLS_COMMANDS_H

#include <functional>

namespace CLI {
class App;
}

namespace cli {

using CommandRunner = std::function<int()>;

void DefineList(CLI::App* command, CommandRunner* run);
void DefineAnalyze(CLI::App* command, CommandRunner* run);
void DefineReport(CLI::App* command, CommandRunner* run);
void DefineExport(CLI::App* command, CommandRunner* run);
void DefineUnlock(CLI::App* command, CommandRunner* run);
void DefineRecoverSqlite(CLI::App* command, CommandRunner* run);
void DefineKeychain(CLI::App* command, CommandRunner* run);
void DefineExtract(CLI::App* command, CommandRunner* run);
void DefineSweep(CLI::App* command, CommandRunner* run);

// Parses the command line and runs the command it names.
int RunCommandLine(int argc, char** argv);

}  // namespace cli

#endif  // VELMORIA_TOOLS_COMMANDS_H
