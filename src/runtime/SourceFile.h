// Reading the files of a source backup.
//
// Another program may rewrite, cut or remove a backup's files while they are
// read (a desktop backup updates its folder in place), and the folder may be
// on a drive that goes away.  So a source file is never mapped into memory
// (touching a mapped page past the file's new end kills the process with
// SIGBUS), never opened by name after a check of that name, and never read
// without noticing that it changed meanwhile:
//
//   - OpenRegularFile opens without following a link in the last component
//     and without waiting on a FIFO, then checks the opened descriptor;
//   - StreamSourceFile reads an open file from its start to the size it had
//     when opened and tells when it ended early, grew, or its size, times or
//     identity moved;
//   - CopySourceFile takes a checked copy into the output folder.  The
//     analyzers, the recovery engine and the manifest readers read only such
//     copies (or the decrypted copies of an encrypted backup), so every reader
//     of a database sees the same state, and a copy, which no other program
//     writes, may be mapped.
#ifndef VELMORIA_RUNTIME_SOURCEFILE_H
#define VELMORIA_RUNTIME_SOURCEFILE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Results of the readers below.
constexpr int kSourceFileOk = 0;
constexpr int kSourceFileGone = -1;         // missing, or it vanished (with its folder or drive)
constexpr int kSourceFileNotRegular = -2;   // a FIFO, folder, device or symbolic link
constexpr int kSourceFileIoError = -3;      // opening or reading failed (EIO, EACCES, ...)
constexpr int kSourceFileChanged = -4;      // it changed while it was read, at every attempt
constexpr int kSourceFileNotWritten = -5;   // the copy (or what the reader makes of it) was not written
constexpr int kSourceFileBadContent = -6;   // not what the reader needs (see SourceCopyCheck)

// Readings of a file that changes while it is read, pauses between them
// included, before CopySourceFile and ReadStableSourceFile give up.
constexpr int kSourceFileAttempts = 4;

// Opens path read-only: O_NOFOLLOW (a link in its last component is refused),
// O_NONBLOCK (a FIFO does not stall the open), then fstat of the descriptor:
// only a regular file is kept.  Returns the descriptor with *st filled, or
// -1 with *result set to a code above and errno to the cause.
int OpenRegularFile(const char* path, struct stat* st, int* result);
// The same for name inside the open folder dirFd (or AT_FDCWD).
int OpenRegularFileAt(int dirFd, const char* name, struct stat* st, int* result);

// Receives the bytes of a reading in order; false stops the reading.
using SourceChunkSink = std::function<bool(const uint8_t* data, size_t length)>;

// One reading of the open regular file fd, whose state when opened is
// opened: its bytes from offset 0 to opened.st_size, in chunks to sink.
// kSourceFileOk; kSourceFileIoError (*error = errno); kSourceFileNotWritten
// when sink answered false; kSourceFileChanged when the file ended early,
// grew, or its size, modification or status-change time moved meanwhile.
int StreamSourceFile(int fd, const struct stat& opened, const SourceChunkSink& sink, int* error);

// Reads the regular file at path whole; when it changed while it was read,
// again after a pause, kSourceFileAttempts readings in all.  begin is called
// before each reading with the file's state (to start over what sink
// builds); a non-zero answer ends with that result.  kSourceFileOk, or a
// failure code with *reason filled (SourceFileReason).
int ReadStableSourceFile(const char* path, const std::function<int(const struct stat&)>& begin,
                         const SourceChunkSink& sink, std::string* reason);

// What a copy must hold before it is used, checked on the copy itself:
//
//   CHECK            THE COPY IS REFUSED WHEN
//   kAnyFile         never (the reading itself must be clean)
//   kSqliteDatabase  the 100-byte header lacks "SQLite format 3\0" or a page
//                    size (a power of two, 512 to 65536), or the file is
//                    shorter than the page count its header gives (when
//                    that count is valid: version-valid-for equal to the
//                    change counter).  SQLite itself refuses such a file.
//   kMbdbManifest    the first 4 bytes are not "mbdb"
//
// A copy refused by its check is taken again like one that changed (the
// file may be in the middle of a rewrite); after the last attempt the result
// is kSourceFileBadContent.
enum class SourceCopyCheck { kAnyFile, kSqliteDatabase, kMbdbManifest };

// The check of a copy, on a file the analysis wrote itself (a decrypted
// copy): empty when the regular file at path passes check, else why not.
std::string CheckCopiedFile(const std::string& path, SourceCopyCheck check);

// Copies the regular file source to target: streamed through a bounded
// buffer into a temporary file beside target, checked, then renamed to
// target (an existing target is replaced only by a complete, checked copy;
// a failure leaves no partial file).  Taken again after a pause when the
// source changed meanwhile, kSourceFileAttempts times in all.  kSourceFileOk,
// or a failure code with *reason filled.
int CopySourceFile(const std::string& source, const std::string& target, SourceCopyCheck check,
                   std::string* reason);

// Waits before the attempt-th further reading of a file that changed (1 to
// kSourceFileAttempts - 1): the pauses CopySourceFile makes, for callers
// that find a copy incomplete only when they read it.
void PauseBeforeSourceAttempt(int attempt);

// A short text of a result and its system error for logs and users, e.g.
// "it is gone (No such file or directory)".
std::string SourceFileReason(int result, int error);

#endif  // VELMORIA_RUNTIME_SOURCEFILE_H
