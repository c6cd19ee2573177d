/*
 * Keeps results apart from the library's own output and prepares the folders and paths a command
 * works with. SeparateLibraryOutput sets the stream that ResultStream hands out, and UseLogFolder
 * changes the working directory of the whole process, so relative paths must go through
 * AbsolutePath before it.
 */
#include "CliSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cli {
namespace {
FILE* g_results = stdout;
}  // namespace

void SeparateLibraryOutput(bool verbose) {
  fflush(stdout);
  // Works on descriptors, not on the FILE, so that output written by any code to descriptor 1 is
  // redirected too.
  int kept = dup(STDOUT_FILENO);
  if (kept < 0) return;
  FILE* results = fdopen(kept, "w");
  if (!results) {
    close(kept);
    return;
  }
  g_results = results;
  int target = verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
  if (target >= 0) {
    dup2(target, STDOUT_FILENO);
    close(target);
  }
}

FILE* ResultStream() { return g_results; }

static bool MakeFolderTree(const std::string& folder) {
  // Creates each parent in turn: for "/a/b" first "/a", then "/a/b". Existing entries are
  // accepted, and the final check refuses a path that ends in a plain file.
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i != folder.size() && folder[i] != '/') continue;
    std::string prefix = folder.substr(0, i);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return IsDirectory(folder);
}

bool UseLogFolder(const std::string& folder) {
  if (folder.empty() || !MakeFolderTree(folder)) return false;
  return chdir(folder.c_str()) == 0;
}

std::string DefaultLogFolder() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state && *state == '/') return std::string(state) + "/velmoria";
  const char* home = getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.local/state/velmoria";
  return std::string();
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  char resolved[PATH_MAX];
  // Fails for a path that does not exist yet, such as a new output folder; the working directory
  // is then put in front.
  if (realpath(path.c_str(), resolved)) return resolved;
  if (path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsReadableDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  closedir(dir);
  return true;
}

}  // namespace cli
