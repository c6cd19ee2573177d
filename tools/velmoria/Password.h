// Backup passwords for the CLI.  A password is a secret: it is read from a
// file or typed at a prompt without echo, never taken from the command line
// (where other users of the machine could read it), never printed, and
// wiped from memory once used.
#ifndef VELMORIA_TOOLS_VELMORIA_PASSWORD_H
#define VELMORIA_TOOLS_VELMORIA_PASSWORD_H

#include <string>

namespace cli {

// The first line of path, without its line end.  False with *error when the
// file cannot be read.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

// Asks on the terminal (/dev/tty) with echo off.  False when there is no
// terminal or nothing was typed.
bool PromptPassword(const char* prompt, std::string* password);

// Overwrites the text before it is freed.
void WipePassword(std::string* password);

}  // namespace cli

#endif  // VELMORIA_TOOLS_VELMORIA_PASSWORD_H
