// The files of a backup the sweep reads: every file whose first bytes are an
// SQLite database header, whatever its name, with the write-ahead log the
// backup keeps beside it ("<relative path>-wal" in the same domain).
//
// The backup is indexed (and, when encrypted, its files decrypted into the
// output folder) by the library's own walk, with no category analysed; the
// files are then read where the index names them.  Nothing is written into
// the backup folder.
#ifndef VELMORIA_TOOLS_SWEEPSOURCE_H
#define VELMORIA_TOOLS_SWEEPSOURCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "AnalysisRun.h"

namespace cli {

struct SweepDatabase {
  std::string domain;
  std::string relativePath;
  std::string path;     // readable plain bytes
  std::string walPath;  // its log, empty when the backup has none
  int64_t bytes = 0;    // database and log together
};

struct SweepSourceOptions {
  AnalysisOptions analysis;
  // Domains to sweep (a name ending in '*' takes every domain it begins);
  // empty: every domain.
  std::vector<std::string> domains;
};

struct SweepSourceResult {
  AnalysisRun run;
  std::vector<SweepDatabase> databases;  // largest first
  // Indexed files of the chosen domains that could not be opened to look at
  // their header: path and why.
  std::vector<std::pair<std::string, std::string>> unopened;
};

// Whether domain is one of the chosen (see SweepSourceOptions::domains).
bool DomainChosen(const std::vector<std::string>& chosen, const std::string& domain);

// Whether the file at path starts with the SQLite 3 header; *error is set
// when it cannot be opened or read (not for a short file).
bool HasSqliteHeader(const std::string& path, std::string* error);

// Lists the databases among the indexed files of an analysed backup.
void ListSweepDatabases(const iTunesBackup& backup, const std::vector<std::string>& domains, SweepSourceResult* result);

// Indexes the backup and lists its databases.  Returns kExitOk with *result
// filled, or the exit status after printing what went wrong.
int OpenSweepSource(const SweepSourceOptions& options, SweepSourceResult* result);

}  // namespace cli

#endif  // VELMORIA_TOOLS_SWEEPSOURCE_H
