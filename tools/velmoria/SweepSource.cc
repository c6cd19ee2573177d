#include "SweepSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "iTunesBackup_Interface.h"
#include "CliSupport.h"
#include "runtime/SourceFile.h"

namespace cli {

namespace {

const char kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
const char kLogSuffix[] = "-wal";

int64_t RegularFileSize(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

}  // namespace

bool DomainChosen(const std::vector<std::string>& chosen, const std::string& domain) {
  if (chosen.empty()) return true;
  for (const std::string& name : chosen) {
    if (!name.empty() && name.back() == '*') {
      if (domain.compare(0, name.size() - 1, name, 0, name.size() - 1) == 0) return true;
    } else if (name == domain) {
      return true;
    }
  }
  return false;
}

bool HasSqliteHeader(const std::string& path, std::string* error) {
  struct stat st;
  int result = 0;
  const int fd = OpenRegularFile(path.c_str(), &st, &result);
  if (fd < 0) {
    *error = strerror(errno);
    return false;
  }
  char head[sizeof kSqliteMagic];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = pread(fd, head + got, sizeof head - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = strerror(errno);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  return got == sizeof head && memcmp(head, kSqliteMagic, sizeof head) == 0;
}

void ListSweepDatabases(const iTunesBackup& backup, const std::vector<std::string>& domains, SweepSourceResult* result) {
  // (domain, relative path) -> readable path, for finding each log.
  std::map<std::pair<std::string, std::string>, std::string> byName;
  for (const auto& item : backup.files) {
    const iTunesBackupFile& file = item.second;
    if (!file.localPath.empty()) byName[{file.domain, file.relativePath}] = file.localPath;
  }
  for (const auto& item : backup.files) {
    const iTunesBackupFile& file = item.second;
    if (file.localPath.empty() || !DomainChosen(domains, file.domain)) continue;
    const int64_t size = RegularFileSize(file.localPath);
    if (size < 0) continue;  // a folder or a link of the manifest, or a file never stored
    std::string error;
    if (!HasSqliteHeader(file.localPath, &error)) {
      if (!error.empty()) result->unopened.emplace_back(file.localPath, error);
      continue;
    }
    SweepDatabase database;
    database.domain = file.domain;
    database.relativePath = file.relativePath;
    database.path = file.localPath;
    database.bytes = size;
    auto log = byName.find({file.domain, file.relativePath + kLogSuffix});
    if (log != byName.end()) {
      const int64_t logSize = RegularFileSize(log->second);
      if (logSize >= 0) {
        database.walPath = log->second;
        database.bytes += logSize;
      }
    }
    result->databases.push_back(std::move(database));
  }
  std::stable_sort(result->databases.begin(), result->databases.end(),
                   [](const SweepDatabase& a, const SweepDatabase& b) {
                     if (a.bytes != b.bytes) return a.bytes > b.bytes;
                     return a.domain != b.domain ? a.domain < b.domain : a.relativePath < b.relativePath;
                   });
}

int OpenSweepSource(const SweepSourceOptions& options, SweepSourceResult* result) {
  AnalysisOptions analysis = options.analysis;
  analysis.mask = 0;  // the index only
  const int status = RunAnalysis(analysis, &result->run);
  if (status != kExitOk) return status;
  ListSweepDatabases(*result->run.backup, options.domains, result);
  return kExitOk;
}

}  // namespace cli
