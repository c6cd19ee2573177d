// File ids: the SHA-1 of "<domain>-<relativePath>" (no terminating zero, no
// separator at either end) written as 40 lowercase hexadecimal digits.  A
// backup stores each file under its id, so an id read from a manifest names a
// path in the backup folder; it is used only when it has exactly that form.
#ifndef VELMORIA_BACKUP_FILEID_H
#define VELMORIA_BACKUP_FILEID_H

#include <cstddef>
#include <string>

constexpr size_t kFileIdLength = 40;

// The file id of a domain and relative path; empty if the digest failed.
std::string MakeFileId(const std::string& domain, const std::string& relativePath);

// True when text is exactly 40 characters of 0-9 and a-f: nothing that could
// climb out of a folder ("..", "/") or name a different file.
bool IsSafeFileId(const char* text, size_t length);
inline bool IsSafeFileId(const std::string& text) { return IsSafeFileId(text.data(), text.size()); }

#endif  // VELMORIA_BACKUP_FILEID_H
