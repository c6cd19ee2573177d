// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
#ifndef VELMORIA_TESTS_TEMPDIR_H
#define VELMORIA_TESTS_TEMPDIR_H

#include <string>
#include <vector>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for tests.
bool WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Every regular file below root, as paths relative to it, sorted.
std::vector<std::string> ListFiles(const std::string& root);

#endif  // VELMORIA_TESTS_TEMPDIR_H
