// Every file a backup's manifest lists, and the plain bytes of each one.
//
// BackupFileReader reads the manifest of a backup folder (Manifest.db of
// iOS 10 and later, Manifest.mbdb before), plain or encrypted, into a list
// of entries with all the manifest says of each file: kind, size, mode,
// times, protection class, link target and wrapped key.  Then any entry's
// content can be read, from any number of threads at once, in bounded
// chunks: a file of any size needs the same small buffers.
//
// An encrypted file is AES-256-CBC with a zero initialisation vector under
// its own key (the entry's wrapped key, unwrapped with its protection class's
// key) and ends in PKCS #7 padding.  Its plain bytes are the decrypted ones
// without the padding, cut to the manifest's size when they are longer; a
// padding that is not valid, a length that is not whole blocks, or fewer
// plain bytes than the manifest's size make the reading fail.  The readers
// never map a source file and notice one that changes while it is read
// (runtime/SourceFile.h).
//
// Knows nothing of the session or the host: it reads the folder it is given.
#ifndef VELMORIA_BACKUP_BACKUPFILEREADER_H
#define VELMORIA_BACKUP_BACKUPFILEREADER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/UnlockPassword.h"

// Type bits of a file mode, as devices record them.
constexpr uint32_t kBackupModeTypeMask = 0170000;
constexpr uint32_t kBackupModeRegular = 0100000;
constexpr uint32_t kBackupModeDirectory = 0040000;
constexpr uint32_t kBackupModeSymlink = 0120000;

// Values of the Manifest.db "flags" column.
constexpr int64_t kBackupFlagsFile = 1;
constexpr int64_t kBackupFlagsDirectory = 2;
constexpr int64_t kBackupFlagsSymlink = 4;

// One file, folder or link of the manifest.
struct BackupFileItem {
  enum class Kind { kFile, kDirectory, kSymlink };
  std::string fileId;        // 40 hexadecimal digits (computed for Manifest.mbdb)
  std::string domain;
  std::string relativePath;  // "" for a domain's root
  std::string linkTarget;    // links only, as the device recorded it
  std::string wrappedKey;    // protection class + wrapped key; empty when none
  Kind kind = Kind::kFile;
  int64_t size = 0;
  bool sizeKnown = false;    // false when the record gave no size
  uint32_t mode = 0;         // with type bits
  uint32_t userId = 0;
  uint32_t groupId = 0;
  uint64_t inode = 0;
  int64_t birth = 0;         // seconds since 1970
  int64_t lastModified = 0;
  int64_t lastStatusChange = 0;
  int protectionClass = 0;
  int64_t flags = 0;         // Manifest.db "flags"; for Manifest.mbdb the value of the kind
  bool recordRead = true;    // false when its archived record did not parse
};

class BackupFileReader {
 public:
  // Results of Open.
  static constexpr int kOpened = 0;
  static constexpr int kOpenNoManifest = -1;          // neither manifest, or it cannot be read
  static constexpr int kOpenNeedsPassword = -2;       // encrypted, and no password given
  static constexpr int kOpenWrongPassword = -3;
  static constexpr int kOpenNoKeyBag = -4;            // encrypted, without a readable keybag
  static constexpr int kOpenManifestNotDecrypted = -5;
  static constexpr int kOpenWorkFolderNotWritten = -6;

  // Outcome of reading one file.
  enum class Read {
    kOk,
    kNotInBackup,    // the manifest lists it, the folder has no stored copy
    kUnreadable,     // it cannot be opened or read, or changed at every attempt
    kKeyNotUnwrapped,
    kBadPadding,     // not whole blocks, or no valid padding: not its key, or damaged
    kShort,          // fewer plain bytes than the manifest's size
    kNotWritten,     // the sink refused the bytes
    kStopped,        // the stop flag was set
  };
  // A short text for each outcome ("not in the backup", ...).
  static const char* ReadText(Read result);

  BackupFileReader() = default;
  ~BackupFileReader();
  BackupFileReader(const BackupFileReader&) = delete;
  BackupFileReader& operator=(const BackupFileReader&) = delete;

  // Reads the manifest of backupFolder.  An encrypted backup is unlocked
  // with password (a secret: kept only in the unlock state, never logged).
  // workFolder receives the reader's copy of Manifest.db (decrypted when need
  // be) and is made if missing; the copy is removed when the reader goes.
  // *error says what failed.
  int Open(const std::string& backupFolder, const std::string& password, const std::string& workFolder,
           std::string* error);

  bool Encrypted() const { return m_encrypted; }
  bool IsManifestDb() const { return m_manifestDb; }
  const std::vector<BackupFileItem>& Items() const { return m_items; }
  // Where the stored copy of item lies in the backup folder.
  std::string StoredPath(const BackupFileItem& item) const;

  // Called before a reading starts (again, when the source changed while it
  // was read): what the sink built so far is to be dropped.  False stops.
  using RestartSink = std::function<bool()>;
  using ChunkSink = std::function<bool(const uint8_t* data, size_t length)>;

  // Streams the plain bytes of a file entry to sink, in chunks of at most
  // kChunkBytes.  The chunks of a reading that fails were not the whole
  // file.  stop, when set during the reading, ends it with kStopped.  *reason
  // (when given) says why a reading failed.  Safe to call from many threads.
  Read ReadItem(const BackupFileItem& item, const RestartSink& restart, const ChunkSink& sink,
                const std::atomic<bool>* stop, std::string* reason) const;

  // The same into the open file fd, from its offset 0; fd holds exactly the
  // plain bytes on kOk.  An unencrypted file is copied by the kernel
  // (copy_file_range) where it can.  *copied, when given, grows by the bytes
  // as they are written.
  Read WriteItemTo(const BackupFileItem& item, int fd, const std::atomic<bool>* stop,
                   std::atomic<uint64_t>* copied, std::string* reason) const;

  static constexpr size_t kChunkBytes = size_t(1) << 20;

  // Fills item's fields from an archived MBFile record of Manifest.db (size,
  // mode, owner, inode, times, protection class, link target, wrapped key);
  // false, item partly filled, when it does not parse.  Never reads outside
  // [data, data + length).
  static bool ParseFileRecord(const void* data, int length, BackupFileItem& item);

 private:
  int ReadManifestDb(std::string* error);
  int ReadManifestMbdb(std::string* error);
  Read DecryptItem(const std::string& source, const BackupFileItem& item, const RestartSink& restart,
                   const ChunkSink& sink, const std::atomic<bool>* stop, std::string* reason) const;
  Read CopyPlainItem(const std::string& source, const BackupFileItem& item, int fd,
                     const std::atomic<bool>* stop, std::atomic<uint64_t>* copied, std::string* reason) const;

  std::string m_folder;
  std::string m_workFolder;
  std::string m_manifestCopy;  // removed by the destructor
  bool m_encrypted = false;
  bool m_manifestDb = false;
  UnlockPassword m_unlock;
  std::vector<BackupFileItem> m_items;
};

#endif  // VELMORIA_BACKUP_BACKUPFILEREADER_H
