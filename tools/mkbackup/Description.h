// The description text that velmoria-mkbackup reads: a line-based,
// INI-like format that fills a BackupSpec.  README.md beside this file gives
// the whole format with an example.
#ifndef VELMORIA_TOOLS_MKBACKUP_DESCRIPTION_H
#define VELMORIA_TOOLS_MKBACKUP_DESCRIPTION_H

#include <string>

#include "BackupSpec.h"

namespace mkbackup {

// Limits that keep a description from asking for unbounded work.
constexpr size_t kMaxDescriptionBytes = 16u << 20;   // whole text
constexpr size_t kMaxGeneratedBytes = 64u << 20;     // one repeat:/random: value
constexpr size_t kMaxTotalBytes = 512u << 20;        // all byte values together
constexpr int64_t kMaxNestingDepth = 10000;          // set.KEY = nested:N
constexpr size_t kMaxFiles = 1000000;                // [file] sections

// Parses text into *spec (starting from a default BackupSpec).  On failure
// returns false with *error = "<sourceName>:<line>: <what is wrong>".
bool ParseDescription(const std::string& text, const std::string& sourceName, BackupSpec* spec,
                      std::string* error);

// Reads a byte value as the description writes it: "text:..." (with \n, \t,
// \\, \0 and \xHH escapes), "hex:..." (spaces allowed), "repeat:N:TEXT" or
// "random:N:SEED" (N bytes from a fixed generator seeded with SEED).
bool ParseBytes(const std::string& value, std::string* bytes, std::string* error);

// Reads a date: unix seconds, or "YYYY-MM-DDTHH:MM:SSZ" (UTC).
bool ParseDate(const std::string& value, int64_t* unixSeconds, std::string* error);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_DESCRIPTION_H
