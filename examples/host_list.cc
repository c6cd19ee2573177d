// A minimal host: loads the library at run time, resolves its entry point,
// installs a callback sink and lists the backups of a folder.  It is built
// against the public header only, the way a desktop application uses the
// library.
//
//   host_list LIBRARY_PATH BACKUP_FOLDER
#include <dlfcn.h>

#include <cstdio>

#include "iTunesBackup_Interface.h"

namespace {

class PrintingSink : public iTunesBackupCallbackSink {
 public:
  int OnGotBackupFile(iTunesBackupFile*) override { return 0; }
  int OnDecryptFinished() override { return 0; }
  int AnalyzeProgress(long long, long long) override { return 0; }
  int OnGotiRecordNode(RECORD_TYPE, iRecordNode*) override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY_PATH BACKUP_FOLDER\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  auto getEnumerator = reinterpret_cast<GetEnumiTunesBackupFn>(dlsym(library, "GetEnumiTunesBackup"));
  if (!getEnumerator) {
    fprintf(stderr, "no entry point GetEnumiTunesBackup: %s\n", dlerror());
    return 1;
  }
  EnumiTunesBackup* enumerator = getEnumerator();
  PrintingSink sink;
  enumerator->SetiTunesBackupCallbackSink(&sink);
  int count = enumerator->SetiTunesFolderPath(argv[2]);
  fprintf(stderr, "backups: %d\n", count);
  for (int i = 0; i < count; ++i) {
    iTunesBackup* backup = enumerator->GetiTunesBackupItem(i);
    fprintf(stderr, "backup|%s|%s|%s|%s|%s|%d|%s\n", backup->deviceName.c_str(), backup->productType.c_str(),
            backup->productVersion.c_str(), backup->serialNumber.c_str(), backup->uniqueId.c_str(),
            backup->encrypted, backup->folderPath.c_str());
  }
  enumerator->OnQuitProcess();
  // The library stays loaded until exit: its singletons live until then.
  return 0;
}
