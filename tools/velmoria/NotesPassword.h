// The notes password of `velmoria analyze`: read from a file or typed at a
// prompt without echo, never taken from the command line.
#ifndef VELMORIA_TOOLS_VELMORIA_NOTESPASSWORD_H
#define VELMORIA_TOOLS_VELMORIA_NOTESPASSWORD_H

#include <string>

namespace cli {

// The first line of the file at path, without its line ending.  False when
// the file cannot be read or the line is empty.
bool ReadNotesPasswordFile(const std::string& path, std::string* password);
// Asks on the terminal (/dev/tty) with echo off.  False without a terminal
// or when nothing was typed.
bool PromptNotesPassword(std::string* password);
// Overwrites the password's bytes, then empties it.
void WipePassword(std::string* password);

}  // namespace cli

#endif  // VELMORIA_TOOLS_VELMORIA_NOTESPASSWORD_H
