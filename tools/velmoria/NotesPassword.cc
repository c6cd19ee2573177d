/*
 * Reads one password line through stdio, from a file or the terminal. The prompt changes the
 * terminal settings, reads, and restores them before closing; WipePassword is left to the caller.
 */
#include "NotesPassword.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace cli {

namespace {

// Reads one line from file into password (without "\n" or "\r\n").
bool ReadLine(FILE* file, std::string* password) {
  password->clear();
  // An int, so that EOF stays distinct from byte 0xFF.
  int c;
  while ((c = fgetc(file)) != EOF && c != '\n') password->push_back(char(c));
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return !password->empty();
}

}  // namespace

bool ReadNotesPasswordFile(const std::string& path, std::string* password) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return false;
  const bool ok = ReadLine(file, password);
  fclose(file);
  return ok;
}

bool PromptNotesPassword(std::string* password) {
  FILE* tty = fopen("/dev/tty", "r+");
  if (!tty) return false;
  const int fd = fileno(tty);
  struct termios saved;
  const bool isTerminal = tcgetattr(fd, &saved) == 0;
  if (isTerminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // Still echoes the Enter key, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  fputs("notes password: ", tty);
  // The stream must be flushed between writing and reading, and the prompt has to appear before
  // the wait.
  fflush(tty);
  const bool ok = ReadLine(tty, password);
  if (isTerminal) tcsetattr(fd, TCSAFLUSH, &saved);
  fclose(tty);
  return ok;
}

void WipePassword(std::string* password) {
  // Writes through volatile are kept even though the string is cleared next.
  volatile char* bytes = password->empty() ? nullptr : &(*password)[0];
  for (size_t i = 0; bytes && i < password->size(); ++i) bytes[i] = 0;
  password->clear();
}

}  // namespace cli
