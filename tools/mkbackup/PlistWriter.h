// The property lists of a backup folder (Info.plist, Manifest.plist,
// Status.plist) built with libplist, and the few helpers that the manifest
// writers share with them.
#ifndef VELMORIA_TOOLS_MKBACKUP_PLISTWRITER_H
#define VELMORIA_TOOLS_MKBACKUP_PLISTWRITER_H

#include <plist/plist.h>

#include <memory>
#include <string>

#include "BackupSpec.h"

namespace mkbackup {

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
// Owns a libplist node tree.
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// A new libplist node holding value (the caller owns it).
plist_t NewPlistNode(const PlistValue& value);

// A date node for unix seconds; the value must pass PlistDateFits.
plist_t NewPlistDate(int64_t unixSeconds);

// True when unixSeconds can be written as a date by libplist, which keeps
// seconds from 2001-01-01 in 32 bits (about 1933 to 2069).
bool PlistDateFits(int64_t unixSeconds);

// Sets or removes the key of edit in the dictionary root.  Fails when a
// component of the path names something other than a dictionary.
bool ApplyPlistEdit(plist_t root, const PlistEdit& edit, std::string* error);

// The bytes of root as a binary ("bplist00") or XML property list.
std::string SerializePlist(plist_t root, bool xml);

// The lists as a desktop backup writes them, from the device and options of
// the BackupSpec (the file's edits are not applied yet).
PlistPtr BuildInfoPlist(const BackupSpec& spec);
PlistPtr BuildManifestPlist(const BackupSpec& spec);
PlistPtr BuildStatusPlist(const BackupSpec& spec);

// The bytes of one plist file: root with the file's edits applied and
// serialised in its format, or its raw bytes, then truncated.  Returns false
// with *error set when an edit fails.  For Kind::kMissing *bytes is left
// empty and the caller writes nothing.
bool RenderPlistFile(plist_t root, const PlistFile& file, std::string* bytes, std::string* error);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_PLISTWRITER_H
