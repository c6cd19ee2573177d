// File ids of backed-up files and the digests behind them (OpenSSL).
#ifndef VELMORIA_TOOLS_MKBACKUP_FILEID_H
#define VELMORIA_TOOLS_MKBACKUP_FILEID_H

#include <string>

namespace mkbackup {

// The 20-byte SHA-1 digest of bytes.
std::string Sha1(const std::string& bytes);

// Lowercase hexadecimal text of bytes, two digits per byte.
std::string HexLower(const std::string& bytes);

// The id under which a backup stores a file: SHA-1 of domain, "-" and the
// relative path (no terminating zero), as 40 lowercase hexadecimal digits.
std::string FileId(const std::string& domain, const std::string& relativePath);

// True when name can be one path component inside the backup folder: not
// empty, not "." or "..", no '/' and no zero byte.
bool IsSafeComponent(const std::string& name);

// True when path is relative and none of its '/'-separated components is
// empty, "." or ".." (so that it stays inside the folder it is joined to).
bool IsSafeRelativePath(const std::string& path);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_FILEID_H
