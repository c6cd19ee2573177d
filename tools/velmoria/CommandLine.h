// The command line of the CLI, parsed by CLI11: the command tree, the options
// several commands share, one-line usage errors, --version, and the bash
// completion script generated from the same tree.
#ifndef VELMORIA_TOOLS_COMMANDLINE_H
#define VELMORIA_TOOLS_COMMANDLINE_H

#include <string>

#include <CLI/CLI.hpp>

namespace cli {

// "velmoria 0.1.0"
std::string VersionText();

// Prints "velmoria COMMAND: message (see 'velmoria COMMAND --help')" on
// standard error and returns the usage exit status.
int UsageError(const std::string& command, const std::string& message);

// Options shared by several commands, worded once.  The value names
// (DIR, FILE, LIST, ZONE) also tell the completion script what to offer.
CLI::Option* AddBackupFolder(CLI::App* command, std::string* folder);
CLI::Option* AddTypesOption(CLI::App* command, std::string* list);
CLI::Option* AddTimezoneOption(CLI::App* command, std::string* zone);
CLI::Option* AddVerboseFlag(CLI::App* command, bool* verbose);
CLI::Option* AddPasswordFileOption(CLI::App* command, std::string* file);

// Parses --types LIST into *mask; on a bad list prints the usage error and
// returns its status, else 0.
int ParseTypesOption(const char* command, const std::string& list, int* mask);

// The bash completion script for the whole command tree.
std::string BashCompletion(const CLI::App& root);

}  // namespace cli

#endif  // VELMORIA_TOOLS_COMMANDLINE_H
