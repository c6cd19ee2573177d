#include "backup/BackupFileReader.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "backup/DecryptIOS10.h"
#include "backup/FileId.h"
#include "backup/MbdbAnalyzer.h"
#include "backup/SourceDatabase.h"
#include "crypto/Aes.h"
#include "crypto/Sha256.h"
#include "platform/Plist.h"
#include "runtime/SourceFile.h"
#include "runtime/StdAfx.h"

namespace {

constexpr char kFilesQuery[] = "select fileID, domain, relativePath, flags, file from Files";
constexpr char kSaltQuery[] = "select value from Properties where key='salt'";
constexpr uint32_t kFileObjectIndex = 1;

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  const int length = sqlite3_column_bytes(statement, column);
  if (!text || length <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(text), size_t(length));
}

BackupFileItem::Kind KindOf(uint32_t mode, int64_t flags) {
  switch (mode & kBackupModeTypeMask) {
    case kBackupModeDirectory: return BackupFileItem::Kind::kDirectory;
    case kBackupModeSymlink: return BackupFileItem::Kind::kSymlink;
    case kBackupModeRegular: return BackupFileItem::Kind::kFile;
    default: break;
  }
  if (flags == kBackupFlagsDirectory) return BackupFileItem::Kind::kDirectory;
  if (flags == kBackupFlagsSymlink) return BackupFileItem::Kind::kSymlink;
  return BackupFileItem::Kind::kFile;
}

// The object a keyed-archiver reference under key of dict points to.
WCF::CFType* Referenced(WCF::CFType* objects, WCF::CFType* dict, const char* key) {
  uint64_t uid = 0;
  if (!WCF::GetUidValue(WCF::Plist::GetDictRef(dict, key), uid) || uid >= WCF::GetArrayCount(objects))
    return nullptr;
  return WCF::GetArrayItem(objects, uint32_t(uid));
}

}  // namespace

bool BackupFileReader::ParseFileRecord(const void* data, int length, BackupFileItem& item) {
  if (!data || length <= 0 || length > kMaxFileRecordBytes) return false;
  WCF::Plist list;
  if (list.CreateWithData(data, length) != WCF::kPlistOk) return false;
  WCF::CFType* objects = WCF::Plist::GetDictRef(list.GetRoot(), "$objects");
  if (!WCF::IsArray(objects) || WCF::GetArrayCount(objects) <= kFileObjectIndex) return false;
  WCF::CFType* file = WCF::GetArrayItem(objects, kFileObjectIndex);
  if (!WCF::IsDictionary(file)) return false;
  item.sizeKnown = WCF::Plist::GetDictRef(file, "Size") != nullptr;
  item.size = WCF::GetIntFromDict(file, "Size");
  item.mode = uint32_t(WCF::GetIntFromDict(file, "Mode"));
  item.userId = uint32_t(WCF::GetIntFromDict(file, "UserID"));
  item.groupId = uint32_t(WCF::GetIntFromDict(file, "GroupID"));
  item.inode = uint64_t(WCF::GetIntFromDict(file, "InodeNumber"));
  item.birth = WCF::GetIntFromDict(file, "Birth");
  item.lastModified = WCF::GetIntFromDict(file, "LastModified");
  item.lastStatusChange = WCF::GetIntFromDict(file, "LastStatusChange");
  item.protectionClass = int(WCF::GetIntFromDict(file, "ProtectionClass"));
  if (WCF::CFType* target = Referenced(objects, file, "Target"))
    item.linkTarget = WCF::GetValueFromCFStringRef(target);
  std::string key;
  if (WCF::CFType* wrapped = Referenced(objects, file, "EncryptionKey")) {
    WCF::GetDataValue(WCF::Plist::GetDictRef(wrapped, "NS.data"), key);
  }
  if (key.size() < kMinWrappedKeyLength) {
    key.clear();
    DecryptIOS10::GetNSDataFromPList(data, length, key);
  }
  item.wrappedKey.swap(key);
  return true;
}

namespace {

bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// A source that is missing is a file the backup does not hold; one that is
// there but cannot be read is unreadable.
BackupFileReader::Read SourceResult(int result) {
  return result == kSourceFileGone ? BackupFileReader::Read::kNotInBackup : BackupFileReader::Read::kUnreadable;
}

// A file the manifest gives as empty needs no stored copy: backups may
// leave it out.
bool EmptyWithoutCopy(const std::string& source, const BackupFileItem& item) {
  struct stat st;
  return item.sizeKnown && item.size == 0 && lstat(source.c_str(), &st) != 0 && errno == ENOENT;
}

bool MakeFolderPath(const std::string& folder) {
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i != folder.size() && folder[i] != '/') continue;
    const std::string prefix = folder.substr(0, i);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const char* BackupFileReader::ReadText(Read result) {
  switch (result) {
    case Read::kOk: return "read";
    case Read::kNotInBackup: return "not in the backup";
    case Read::kUnreadable: return "unreadable";
    case Read::kKeyNotUnwrapped: return "its key does not unwrap";
    case Read::kBadPadding: return "decryption gave no valid padding";
    case Read::kShort: return "decrypted size is not the manifest's";
    case Read::kNotWritten: return "not written";
    case Read::kStopped: return "stopped";
  }
  return "?";
}

BackupFileReader::~BackupFileReader() {
  if (!m_manifestCopy.empty()) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((m_manifestCopy + suffix).c_str());
  }
}

std::string BackupFileReader::StoredPath(const BackupFileItem& item) const {
  if (!IsSafeFileId(item.fileId)) return std::string();
  if (m_manifestDb) return m_folder + "/" + item.fileId.substr(0, 2) + "/" + item.fileId;
  return m_folder + "/" + item.fileId;
}

int BackupFileReader::Open(const std::string& backupFolder, const std::string& password,
                           const std::string& workFolder, std::string* error) {
  m_folder = backupFolder;
  m_workFolder = workFolder;
  m_items.clear();
  std::string ignored;
  if (!error) error = &ignored;
  if (!MakeFolderPath(workFolder)) {
    *error = "cannot create the folder " + workFolder + ": " + strerror(errno);
    return kOpenWorkFolderNotWritten;
  }
  struct stat st;
  m_manifestDb = stat((backupFolder + "/Manifest.db").c_str(), &st) == 0;
  if (!m_manifestDb && stat((backupFolder + "/Manifest.mbdb").c_str(), &st) != 0) {
    *error = "the folder has neither Manifest.db nor Manifest.mbdb";
    return kOpenNoManifest;
  }
  WCF::Plist manifest;
  const std::string plistPath = backupFolder + "/Manifest.plist";
  const bool plistRead = manifest.CreateWithFile(plistPath.c_str()) == WCF::kPlistOk;
  m_encrypted = plistRead && WCF::GetIntFromDict(manifest.GetRoot(), "IsEncrypted") != 0;
  if (m_encrypted) {
    if (password.empty()) {
      *error = "the backup is encrypted; its password is needed";
      return kOpenNeedsPassword;
    }
    if (m_unlock.GetBackupKeyBagFromManifestPlist(backupFolder) != kKeyBagRead || m_unlock.classKeys.empty()) {
      *error = "Manifest.plist has no readable keybag";
      return kOpenNoKeyBag;
    }
    const int unlocked = m_unlock.UnlockWithPasscodeKey(password.c_str(), nullptr);
    if (unlocked == ::kWrongPassword) {
      *error = "wrong password";
      return kOpenWrongPassword;
    }
    if (unlocked != kUnlocked) {
      *error = "the keybag cannot be unlocked (result " + std::to_string(unlocked) + ")";
      return kOpenNoKeyBag;
    }
  }
  return m_manifestDb ? ReadManifestDb(error) : ReadManifestMbdb(error);
}

int BackupFileReader::ReadManifestDb(std::string* error) {
  const std::string source = m_folder + "/Manifest.db";
  sqlite3* db = nullptr;
  std::string manifestKey;
  WCF::Plist manifest;
  if (m_encrypted && manifest.CreateWithFile((m_folder + "/Manifest.plist").c_str()) == WCF::kPlistOk &&
      WCF::GetDataValue(WCF::Plist::GetDictDataRef(manifest.GetRoot(), "ManifestKey"), manifestKey) &&
      !manifestKey.empty()) {
    // Manifest.db itself is encrypted like a file of the backup.
    BackupFileItem database;
    database.wrappedKey = manifestKey;
    const std::string copy = m_workFolder + "/Manifest.db";
    const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = "cannot write " + copy + ": " + strerror(errno);
      return kOpenWorkFolderNotWritten;
    }
    m_manifestCopy = copy;
    std::string reason;
    const Read read = DecryptItem(source, database, nullptr,
                                  [&](const uint8_t* data, size_t length) {
                                    return write(fd, data, length) == ssize_t(length);
                                  },
                                  nullptr, &reason);
    close(fd);
    if (read != Read::kOk) {
      *error = "Manifest.db does not decrypt: " + reason;
      return kOpenManifestNotDecrypted;
    }
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      *error = std::string("the decrypted Manifest.db does not open: ") + (db ? sqlite3_errmsg(db) : "no memory");
      sqlite3_close(db);
      return kOpenManifestNotDecrypted;
    }
  } else {
    std::string failure;
    m_manifestCopy = m_workFolder + "/Manifest.db";
    if (OpenSourceDatabase(source, m_workFolder, &db, &failure) != SQLITE_OK) {
      *error = "Manifest.db cannot be read: " + (failure.empty() ? std::string(db ? sqlite3_errmsg(db) : "") : failure);
      sqlite3_close(db);
      return kOpenNoManifest;
    }
  }

  bool salted = false;
  uint8_t recordKey[16] = {0};
  if (m_encrypted) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, kSaltQuery, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const void* salt = sqlite3_column_blob(statement, 0);
      const int saltLength = sqlite3_column_bytes(statement, 0);
      uint8_t digestBytes[digest::kSha1Length];
      digest::Hasher hasher(digest::Algorithm::kSha1);
      const std::string& secret = m_unlock.password;
      if (hasher.Update(secret.data(), secret.size()) && hasher.Update(salt, salt ? size_t(saltLength) : 0) &&
          hasher.Final(digestBytes)) {
        memcpy(recordKey, digestBytes, sizeof recordKey);
        salted = true;
      }
      OPENSSL_cleanse(digestBytes, sizeof digestBytes);
    }
    sqlite3_finalize(statement);
  }

  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kFilesQuery, -1, &statement, nullptr) != SQLITE_OK) {
    *error = std::string("Manifest.db has no table of files: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    OPENSSL_cleanse(recordKey, sizeof recordKey);
    return kOpenNoManifest;
  }
  std::string plain;
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    BackupFileItem item;
    item.fileId = ColumnText(statement, 0);
    item.domain = ColumnText(statement, 1);
    item.relativePath = ColumnText(statement, 2);
    item.flags = sqlite3_column_int64(statement, 3);
    const void* record = sqlite3_column_blob(statement, 4);
    int recordLength = sqlite3_column_bytes(statement, 4);
    if (salted) {
      plain.clear();
      const bool unsalted = DecryptIOS10::UnsaltRecordWithKey(recordKey, record, recordLength, plain);
      record = unsalted ? plain.data() : nullptr;
      recordLength = unsalted ? int(plain.size()) : 0;
    }
    item.recordRead = ParseFileRecord(record, recordLength, item);
    item.kind = KindOf(item.mode, item.flags);
    m_items.push_back(std::move(item));
  }
  OPENSSL_cleanse(recordKey, sizeof recordKey);
  sqlite3_finalize(statement);
  if (step != SQLITE_DONE && error) *error = std::string("Manifest.db is damaged: ") + sqlite3_errmsg(db);
  sqlite3_close(db);
  return kOpened;
}

namespace {

struct MbdbCollector {
  std::vector<BackupFileItem>* items;
  static void OnRecord(void* userData, void* recordPointer) {
    auto* self = static_cast<MbdbCollector*>(userData);
    const auto& record = *static_cast<MbdbAnalyzer::MBFileRecord*>(recordPointer);
    BackupFileItem item;
    item.domain = record.domain;
    item.relativePath = record.relativePath;
    item.fileId = MakeFileId(record.domain, record.relativePath);
    item.linkTarget = record.linkTarget;
    item.wrappedKey.assign(record.encryptionKey.begin(), record.encryptionKey.end());
    item.mode = record.mode;
    item.inode = record.inode;
    item.userId = uint32_t(record.userId);
    item.groupId = uint32_t(record.groupId);
    item.birth = int64_t(record.birth);
    item.lastModified = int64_t(record.lastModified);
    item.lastStatusChange = int64_t(record.lastStatusChange);
    item.size = record.size;
    item.sizeKnown = true;
    item.protectionClass = record.protectionClass;
    item.kind = KindOf(record.mode, kBackupFlagsFile);
    item.flags = item.kind == BackupFileItem::Kind::kDirectory ? kBackupFlagsDirectory
                 : item.kind == BackupFileItem::Kind::kSymlink ? kBackupFlagsSymlink
                                                               : kBackupFlagsFile;
    self->items->push_back(std::move(item));
  }
};

}  // namespace

int BackupFileReader::ReadManifestMbdb(std::string* error) {
  const std::string source = m_folder + "/Manifest.mbdb";
  const std::string copy = m_workFolder + "/Manifest.mbdb";
  std::string reason;
  if (CopySourceFile(source, copy, SourceCopyCheck::kMbdbManifest, &reason) != kSourceFileOk) {
    *error = "Manifest.mbdb cannot be read: " + reason;
    return kOpenNoManifest;
  }
  m_manifestCopy = copy;
  MbdbCollector collector{&m_items};
  MbdbAnalyzer reader;
  reader.SetOnGotMBFileRecordCallBack(&MbdbCollector::OnRecord, &collector);
  if (reader.AnalyzeFile(copy.c_str()) != kMbdbRead) {
    *error = "Manifest.mbdb does not parse";
    return kOpenNoManifest;
  }
  if (reader.EndedEarly()) *error = "Manifest.mbdb ends in a damaged record (read up to it)";
  return kOpened;
}

BackupFileReader::Read BackupFileReader::ReadItem(const BackupFileItem& item, const RestartSink& restart,
                                                  const ChunkSink& sink, const std::atomic<bool>* stop,
                                                  std::string* reason) const {
  const std::string source = StoredPath(item);
  if (source.empty()) {
    if (reason) *reason = "its file id is not 40 hexadecimal digits";
    return Read::kNotInBackup;
  }
  if (!item.recordRead) {
    // Neither its size nor, in an encrypted backup, its key is known.
    if (reason) *reason = "its manifest record does not parse";
    return Read::kUnreadable;
  }
  if (EmptyWithoutCopy(source, item)) return Read::kOk;
  if (m_encrypted && !item.wrappedKey.empty()) return DecryptItem(source, item, restart, sink, stop, reason);
  uint64_t emitted = 0, total = 0;
  const uint64_t limit = item.sizeKnown && item.size >= 0 ? uint64_t(item.size) : UINT64_MAX;
  auto begin = [&](const struct stat&) {
    emitted = total = 0;
    return !restart || restart() ? kSourceFileOk : kSourceFileNotWritten;
  };
  auto pass = [&](const uint8_t* data, size_t length) {
    if (Stopped(stop)) return false;
    total += length;
    const size_t take = size_t(std::min<uint64_t>(length, limit - emitted));
    emitted += take;
    return take == 0 || sink(data, take);
  };
  std::string why;
  const int result = ReadStableSourceFile(source.c_str(), begin, pass, &why);
  if (Stopped(stop)) return Read::kStopped;
  if (result == kSourceFileNotWritten) return Read::kNotWritten;
  if (result != kSourceFileOk) {
    if (reason) *reason = why;
    return SourceResult(result);
  }
  if (limit != UINT64_MAX && total < limit) {
    if (reason) *reason = "its " + std::to_string(total) + " bytes are fewer than the manifest's " +
                          std::to_string(limit);
    return Read::kShort;
  }
  return Read::kOk;
}

BackupFileReader::Read BackupFileReader::DecryptItem(const std::string& source, const BackupFileItem& item,
                                                     const RestartSink& restart, const ChunkSink& sink,
                                                     const std::atomic<bool>* stop, std::string* reason) const {
  uint8_t key[256];
  struct Wipe {
    uint8_t* p;
    size_t n;
    ~Wipe() { OPENSSL_cleanse(p, n); }
  } wipeKey{key, sizeof key};
  if (m_unlock.UnwarpFileKey(reinterpret_cast<const uint8_t*>(item.wrappedKey.data()), item.wrappedKey.size(),
                             key) != kFileKeyLength) {
    if (reason) *reason = "its key does not unwrap with the key of protection class " +
                          std::to_string(item.protectionClass);
    return Read::kKeyNotUnwrapped;
  }
  std::unique_ptr<uint8_t[]> plain(new uint8_t[kChunkBytes + aes::kBlockSize]);
  // Only the bytes that held plain text are wiped: a small file does not pay
  // for the whole buffer.
  struct WipeUsed {
    uint8_t* p;
    size_t used = 0;
    ~WipeUsed() { OPENSSL_cleanse(p, used); }
  } wipePlain{plain.get()};
  aes::CbcDecryptor cipher;
  // The last decrypted block is held back until the next one comes: it may
  // be the one that ends in the padding.
  uint8_t held[aes::kBlockSize];
  Wipe wipeHeld{held, sizeof held};
  bool haveHeld = false, cipherFailed = false;
  uint64_t emitted = 0, cipherTotal = 0;
  const uint64_t limit = item.sizeKnown && item.size >= 0 ? uint64_t(item.size) : UINT64_MAX;
  auto emit = [&](const uint8_t* data, size_t length) {
    const size_t take = size_t(std::min<uint64_t>(length, limit - emitted));
    emitted += take;
    return take == 0 || sink(data, take);
  };
  auto begin = [&](const struct stat&) {
    haveHeld = false;
    emitted = cipherTotal = 0;
    if (!cipher.Init(key, kFileKeyLength, nullptr)) {
      cipherFailed = true;
      return kSourceFileBadContent;
    }
    return !restart || restart() ? kSourceFileOk : kSourceFileNotWritten;
  };
  auto decrypt = [&](const uint8_t* data, size_t length) {
    if (Stopped(stop)) return false;
    cipherTotal += length;
    while (length > 0) {
      const size_t piece = std::min(length, kChunkBytes);
      size_t written = 0;
      if (!cipher.Update(data, piece, plain.get(), &written)) {
        cipherFailed = true;
        return false;
      }
      wipePlain.used = std::max(wipePlain.used, written);
      data += piece;
      length -= piece;
      if (written == 0) continue;
      if (haveHeld && !emit(held, sizeof held)) return false;
      if (!emit(plain.get(), written - aes::kBlockSize)) return false;
      memcpy(held, plain.get() + written - aes::kBlockSize, aes::kBlockSize);
      haveHeld = true;
    }
    return true;
  };
  std::string why;
  const int result = ReadStableSourceFile(source.c_str(), begin, decrypt, &why);
  if (Stopped(stop)) return Read::kStopped;
  if (cipherFailed) {
    if (reason) *reason = "the cipher failed";
    return Read::kUnreadable;
  }
  if (result == kSourceFileNotWritten) return Read::kNotWritten;
  if (result != kSourceFileOk) {
    if (reason) *reason = why;
    return SourceResult(result);
  }
  uint64_t plainTotal = 0;
  if (cipherTotal > 0) {
    if (cipherTotal % aes::kBlockSize != 0 || !haveHeld) {
      if (reason) *reason = std::to_string(cipherTotal) + " bytes are not whole blocks of the cipher";
      return Read::kBadPadding;
    }
    const size_t padding = aes::Pkcs7PaddingLength(held, sizeof held);
    if (padding == 0) {
      if (reason) *reason = "its last block does not end in a valid padding";
      return Read::kBadPadding;
    }
    plainTotal = cipherTotal - padding;
    if (!emit(held, sizeof held - padding)) return Read::kNotWritten;
  }
  if (limit != UINT64_MAX && plainTotal < limit) {
    if (reason) *reason = "it decrypts to " + std::to_string(plainTotal) + " bytes, fewer than the manifest's " +
                          std::to_string(limit);
    return Read::kShort;
  }
  return Read::kOk;
}

BackupFileReader::Read BackupFileReader::CopyPlainItem(const std::string& source, const BackupFileItem& item,
                                                       int fd, const std::atomic<bool>* stop,
                                                       std::atomic<uint64_t>* copied, std::string* reason) const {
  struct stat opened;
  int result = kSourceFileOk;
  const int in = OpenRegularFile(source.c_str(), &opened, &result);
  if (in < 0) {
    if (reason) *reason = SourceFileReason(result, errno);
    return SourceResult(result);
  }
  const uint64_t want = item.sizeKnown && item.size >= 0 ? uint64_t(item.size) : uint64_t(opened.st_size);
  const uint64_t have = uint64_t(opened.st_size);
  if (have < want) {
    close(in);
    if (reason) *reason = "its " + std::to_string(have) + " bytes are fewer than the manifest's " +
                          std::to_string(want);
    return Read::kShort;
  }
  // The kernel copies between the files; chunks keep the stop flag heard.
  constexpr size_t kCopyChunk = size_t(16) << 20;
  loff_t inOffset = 0, outOffset = 0;
  Read outcome = Read::kOk;
  bool fallback = false;
  while (uint64_t(inOffset) < want) {
    if (Stopped(stop)) {
      outcome = Read::kStopped;
      break;
    }
    const size_t piece = size_t(std::min<uint64_t>(kCopyChunk, want - uint64_t(inOffset)));
    const ssize_t n = copy_file_range(in, &inOffset, fd, &outOffset, piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && inOffset == 0) {
      fallback = true;
      break;
    }
    if (n < 0) {
      if (reason) *reason = std::string("copying failed (") + strerror(errno) + ")";
      outcome = Read::kNotWritten;
      break;
    }
    if (n == 0) {
      if (reason) *reason = "it ended while it was read";
      outcome = Read::kUnreadable;
      break;
    }
    if (copied) *copied += uint64_t(n);
  }
  struct stat after;
  if (outcome == Read::kOk && !fallback &&
      (fstat(in, &after) != 0 || after.st_size != opened.st_size || after.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
       after.st_mtim.tv_nsec != opened.st_mtim.tv_nsec || after.st_ctim.tv_sec != opened.st_ctim.tv_sec ||
       after.st_ctim.tv_nsec != opened.st_ctim.tv_nsec)) {
    // Changed while it was copied: read it the careful way, with retries.
    fallback = true;
  }
  close(in);
  if (!fallback) return outcome;
  // A truncation is made only when there is something to drop: on ext4 a
  // file truncated to 0 is flushed to disk when it is closed.
  if (outOffset > 0 && ftruncate(fd, 0) != 0) return Read::kNotWritten;
  uint64_t offset = 0;
  return ReadItem(
      item, [&] { return std::exchange(offset, 0) == 0 || ftruncate(fd, 0) == 0; },
      [&](const uint8_t* data, size_t length) {
        if (!WriteAllAt(fd, data, length, offset)) return false;
        offset += length;
        if (copied) *copied += length;
        return true;
      },
      stop, reason);
}

BackupFileReader::Read BackupFileReader::WriteItemTo(const BackupFileItem& item, int fd,
                                                     const std::atomic<bool>* stop, std::atomic<uint64_t>* copied,
                                                     std::string* reason) const {
  const std::string source = StoredPath(item);
  if (source.empty()) {
    if (reason) *reason = "its file id is not 40 hexadecimal digits";
    return Read::kNotInBackup;
  }
  if (!item.recordRead) {
    if (reason) *reason = "its manifest record does not parse";
    return Read::kUnreadable;
  }
  if (EmptyWithoutCopy(source, item)) return Read::kOk;
  if (!m_encrypted || item.wrappedKey.empty()) return CopyPlainItem(source, item, fd, stop, copied, reason);
  uint64_t offset = 0;
  int writeError = 0;
  const Read read = DecryptItem(
      source, item,
      [&] {
        return std::exchange(offset, 0) == 0 || ftruncate(fd, 0) == 0;
      },
      [&](const uint8_t* data, size_t length) {
        if (!WriteAllAt(fd, data, length, offset)) {
          writeError = errno;
          return false;
        }
        offset += length;
        if (copied) *copied += length;
        return true;
      },
      stop, reason);
  if (read == Read::kNotWritten && reason) *reason = std::string("writing failed (") + strerror(writeError) + ")";
  return read;
}
