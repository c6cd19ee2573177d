/*
 * Reads one password line straight from a file descriptor, with no stdio buffer to hold a second
 * copy. Both readers share ReadLine and wipe whatever was collected when it fails. On success the
 * caller owns the password and must wipe it.
 */
#include "Password.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace cli {

namespace {
// Longer lines are not passwords anyone types.
constexpr size_t kMaxPasswordBytes = 4096;

// Reads one line from fd into password (no line end).
bool ReadLine(int fd, std::string* password) {
  password->clear();
  char c;
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    // End of input or a read error: a last line without a newline still counts if it has any
    // bytes.
    if (n <= 0) return !password->empty();
    if (c == '\n') break;
    // 4096 bytes pass; one more before the newline fails rather than being cut short.
    if (password->size() >= kMaxPasswordBytes) return false;
    password->push_back(c);
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}
}  // namespace

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read the password file '" + path + "'";
    return false;
  }
  const bool ok = ReadLine(fd, password);
  close(fd);
  if (!ok) {
    WipePassword(password);
    *error = "the password file '" + path + "' holds no password on its first line";
  }
  return ok;
}

bool PromptPassword(const char* prompt, std::string* password) {
  const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios saved, quiet;
  const bool terminal = tcgetattr(fd, &saved) == 0;
  if (terminal) {
    quiet = saved;
    quiet.c_lflag &= tcflag_t(~ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  if (write(fd, prompt, strlen(prompt)) < 0) {
    // The prompt is a courtesy; the read decides.
  }
  // Without terminal settings echo cannot be turned off, so nothing is read.
  const bool ok = terminal && ReadLine(fd, password);
  if (terminal) tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
  if (!ok) WipePassword(password);
  return ok;
}

void WipePassword(std::string* password) {
  // OPENSSL_cleanse is not optimised away as a plain memset before clear might be.
  if (!password->empty()) OPENSSL_cleanse(&(*password)[0], password->size());
  password->clear();
}

}  // namespace cli
