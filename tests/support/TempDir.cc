/*
 * Gives each test its own temporary folder and offers whole-file reading, writing and listing. The
 * constructor creates a uniquely named folder under TMPDIR, or /tmp when that is unset or empty,
 * and the destructor removes the tree. If creation fails, path_ stays empty and nothing is
 * removed.
 */
#include "support/TempDir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <ftw.h>

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmoria-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
  buffer.push_back('\0');
  if (mkdtemp(buffer.data())) path_ = buffer.data();
}

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  chmod(path, 0700);
  return remove(path);
}

TempDir::~TempDir() {
  // VELMORIA_KEEP_TEST_DIRS=1 keeps a test's files to look at afterwards.
  const char* keep = getenv("VELMORIA_KEEP_TEST_DIRS");
  if (keep && *keep == '1') {
    fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  // Contents are visited before their folder, which must be empty to be removed, and links are not
  // followed, so their targets' contents stay.
  if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

static void ListInto(const std::string& root, const std::string& prefix, std::vector<std::string>& out) {
  DIR* dir = opendir((root + prefix).c_str());
  if (!dir) return;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // prefix is empty or starts with a slash, which substr(1) drops: "/a" and "b" give "a/b".
    std::string relative = prefix.empty() ? name : prefix.substr(1) + "/" + name;
    struct stat st;
    if (lstat((root + prefix + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListInto(root, prefix + "/" + name, out);
    } else {
      out.push_back(relative);
    }
  }
  closedir(dir);
}

std::vector<std::string> ListFiles(const std::string& root) {
  std::vector<std::string> out;
  ListInto(root, "", out);
  std::sort(out.begin(), out.end());
  return out;
}
