// Runs a fuzz target once over every file in the folders (or files) named on
// the command line: the committed crash inputs and seeds.  Used by ctest in
// builds without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int RunFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 1;
}

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      count += RunFile(argv[i]);
      continue;
    }
    DIR* dir = opendir(argv[i]);
    if (!dir) continue;
    while (struct dirent* entry = readdir(dir)) {
      std::string path = std::string(argv[i]) + "/" + entry->d_name;
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) count += RunFile(path);
    }
    closedir(dir);
  }
  // An empty-input run proves the target copes with nothing at all.
  LLVMFuzzerTestOneInput(nullptr, 0);
  printf("replayed %d inputs\n", count);
  return 0;
}
