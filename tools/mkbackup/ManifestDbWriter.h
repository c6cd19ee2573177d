// Manifest.db of iOS 10 and later backups: an SQLite database whose table
// "Files" lists every backed-up file with its archived file record.
//
//   CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT,
//                       relativePath TEXT, flags INTEGER, file BLOB);
//   CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);
//   + indexes on Files(domain), Files(relativePath), Files(flags)
//
// The "file" column holds a binary property list written by a keyed
// archiver:
//
//   { "$version": 100000, "$archiver": "NSKeyedArchiver",
//     "$top": { "root": UID 1 },
//     "$objects": [ "$null", <MBFile dictionary>, <relative path>, ...,
//                   { "$classname": "MBFile", "$classes": ["MBFile", "NSObject"] } ] }
//
// The MBFile dictionary holds the integers LastModified, Flags (file flags,
// mostly 0), GroupID,
// LastStatusChange, Birth, Size, InodeNumber, Mode, UserID, ProtectionClass
// (times in seconds since 1970) and UIDs into "$objects": "$class",
// "RelativePath", and when present "Digest" (data), "EncryptionKey" (an
// NSMutableData object whose "NS.data" is the wrapped key), "Target" (the
// link target text) and "ExtendedAttributes" (data: a binary property list
// mapping attribute names to their bytes).  Objects follow in that order,
// each class description right after its first user, MBFile's last.
#ifndef VELMORIA_TOOLS_MKBACKUP_MANIFESTDBWRITER_H
#define VELMORIA_TOOLS_MKBACKUP_MANIFESTDBWRITER_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FileRecord.h"

namespace mkbackup {

// The archived record of one file: the bytes of the "file" column.
std::string EncodeFileRecord(const FileRecord& record);

struct ManifestDbOptions {
  bool wal = true;  // journal mode of real manifests
  std::vector<std::pair<std::string, std::string>> properties;  // "Properties" rows
  // When set, maps each archived record to the bytes stored in its row.
  std::function<std::string(const std::string&)> recordTransform;
};

// Creates the database at path (replacing a file there) with one "Files" row
// per record, in order.  Returns false with *error on an SQLite failure.
bool WriteManifestDb(const std::string& path, const std::vector<FileRecord>& records,
                     const ManifestDbOptions& options, std::string* error);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_MANIFESTDBWRITER_H
