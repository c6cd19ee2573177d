// Writes a test backup folder from a BackupSpec, in the formats of the
// backups that a desktop computer keeps of iOS devices:
//
//   Info.plist, Manifest.plist, Status.plist   property lists (binary or XML)
//   Manifest.db + xx/<file id>                 iOS 10 and later
//   Manifest.mbdb + <file id>                  iOS 9 and earlier
//
// Every path written stays inside the folder: stored files are named by their
// file id (skipped when an overridden id is not a plain file name) and extra
// files must have safe relative paths.
#ifndef VELMORIA_TOOLS_MKBACKUP_BACKUPBUILDER_H
#define VELMORIA_TOOLS_MKBACKUP_BACKUPBUILDER_H

#include <string>
#include <vector>

#include "BackupSpec.h"
#include "FileRecord.h"

namespace mkbackup {

// The manifest entries of a BackupSpec with every default filled in, in the order
// they are written: the listed files, each preceded by the implicit
// directories it needs when implicitDirectories is set.
//
// Defaults: file id FileId(domain, relativePath); mode 0100644, 040755 or
// 0120755 by type; inode firstInode + position in this list; every time
// device.lastBackupDate; size the content size for regular files, else 0;
// protection class 3 for regular files, else 0; flags 1, 2 or 4 by type;
// digest: SHA-1 of the content of regular files in Manifest.mbdb backups, and
// in Manifest.db ones only when FileEntry::writeDigest is set.
std::vector<FileRecord> ResolveFiles(const BackupSpec& spec);

// Where the bytes of a file with this id go, relative to the backup folder:
// "ab/ab12..." for Manifest.db backups, "ab12..." for Manifest.mbdb ones.
// Empty when the id cannot name a file inside the folder.
std::string StoredFilePath(Layout layout, const std::string& fileId);

// Creates folder (and its parents) and writes the backup into it.  Returns
// false with a message in *error when something cannot be written or the
// BackupSpec holds a value that its format cannot carry.
bool WriteBackup(const BackupSpec& spec, const std::string& folder, std::string* error);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_BACKUPBUILDER_H
