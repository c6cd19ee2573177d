// The CLI's commands.  Each takes the arguments after the command name
// (argv[0] is the command name) and returns the process's exit status.
#ifndef VELMORIA_TOOLS_COMMANDS_H
#define VELMORIA_TOOLS_COMMANDS_H

namespace cli {
int RunList(int argc, char** argv);
int RunAnalyze(int argc, char** argv);
}  // namespace cli

#endif  // VELMORIA_TOOLS_COMMANDS_H
