// What a test backup holds: the device, the property lists of the backup
// folder, the manifest layout and the backed-up files.  BackupBuilder turns a
// BackupSpec into a folder in the on-disk formats that desktop backups of iOS
// devices use.
//
// Byte contents are held in std::string (any bytes, zeros included).
// Times are seconds since 1970-01-01 UTC; the writers convert them to the
// epoch of each format (property-list dates count from 2001-01-01).
#ifndef VELMORIA_TOOLS_MKBACKUP_BACKUPSPEC_H
#define VELMORIA_TOOLS_MKBACKUP_BACKUPSPEC_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mkbackup {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr int64_t kPlistEpochOffset = 978307200;

// One value that a PlistEdit puts into a property list.  Besides the plain
// types, NestedArrays builds `depth` arrays inside each other (the innermost
// holds one string), for readers that must survive deep nesting.
struct PlistValue {
  enum class Type { kString, kInteger, kBool, kDate, kData, kReal, kDict, kNestedArrays };
  Type type = Type::kString;
  std::string bytes;    // kString (UTF-8 text), kData
  int64_t number = 0;   // kInteger, kBool (0/1), kDate (unix seconds), kNestedArrays (depth)
  double real = 0;      // kReal

  static PlistValue String(std::string text);
  static PlistValue Integer(int64_t value);
  static PlistValue Bool(bool value);
  static PlistValue Date(int64_t unixSeconds);
  static PlistValue Data(std::string bytes);
  static PlistValue Real(double value);
  static PlistValue Dict();
  static PlistValue NestedArrays(int64_t depth);
};

// Changes a generated property list after the builder filled it: sets or
// removes one key.  keyPath names nested dictionaries with '/', for example
// "Lockdown/DeviceName".  Setting creates missing dictionaries on the way.
struct PlistEdit {
  std::string keyPath;
  bool remove = false;
  PlistValue value;  // when !remove
};

// How one property-list file of the backup folder is written.
struct PlistFile {
  enum class Kind {
    kBinary,   // "bplist00" binary list
    kXml,      // XML list
    kMissing,  // no file at all
    kRaw,      // rawBytes as they are (an empty or garbage file)
  };
  Kind kind = Kind::kBinary;
  std::string rawBytes;                // kRaw
  std::optional<size_t> truncateTo;    // cut the written bytes to this length
  std::vector<PlistEdit> edits;        // applied before serialising (kBinary, kXml)

  // Shorthands that append an edit.
  PlistFile& Set(std::string keyPath, PlistValue value) {
    edits.push_back({std::move(keyPath), false, std::move(value)});
    return *this;
  }
  PlistFile& Remove(std::string keyPath) {
    edits.push_back({std::move(keyPath), true, PlistValue()});
    return *this;
  }
};

// The device as Info.plist and Manifest.plist describe it.  Empty optional
// texts leave their key out, as real lists of devices without a SIM do.
struct DeviceInfo {
  std::string displayName = "iPhone";     // "Display Name"; Lockdown "DeviceName"
  std::string deviceName = "iPhone";      // "Device Name"
  std::string productType = "iPhone12,1"; // "Product Type"; Lockdown "ProductType"
  std::string productName;                // "Product Name" (optional)
  std::string productVersion = "14.4";    // "Product Version"; Lockdown "ProductVersion"
  std::string buildVersion = "18D52";     // "Build Version"; Lockdown "BuildVersion"
  std::string serialNumber = "F2LZK0AAN72Q";         // "Serial Number"; Lockdown "SerialNumber"
  // 40 hexadecimal digits.  Info.plist "Unique Identifier" carries it in upper
  // case, "Target Identifier" and Lockdown "UniqueDeviceID" in lower case.
  std::string uniqueId = "00112233445566778899aabbccddeeff00112233";
  std::string guid = "8D3C4A21F09B";    // "GUID"
  std::string imei;                     // "IMEI" (optional)
  std::string meid;                     // "MEID" (optional)
  std::string iccid;                    // "ICCID" (optional)
  std::string phoneNumber;              // "Phone Number" (optional)
  std::string targetType = "Device";    // "Target Type"
  std::string desktopAppVersion = "12.11.0.26";  // "iTunes Version"
  std::vector<std::string> installedApps;        // "Installed Applications", Manifest "Applications"
  int64_t lastBackupDate = 1612180800;  // "Last Backup Date", Manifest "Date", Status "Date"
  bool passcodeSet = true;              // Manifest "WasPasscodeSet"
};

enum class FileType { kRegular, kDirectory, kSymlink };

// One entry of the backup's manifest.  Unset optional fields take the
// defaults that BackupBuilder documents (ResolveFile).
struct FileEntry {
  std::string domain;         // "CameraRollDomain", "AppDomain-net.example.app", ...
  std::string relativePath;   // path inside the domain; "" is the domain's root
  FileType type = FileType::kRegular;
  std::string content;        // regular files: the bytes stored in the backup
  std::string linkTarget;     // symlinks: the absolute target on the device

  std::optional<uint32_t> mode;   // full mode with type bits; default 0100644, 040755, 0120755
  uint32_t userId = 501;          // "mobile"
  uint32_t groupId = 501;
  std::optional<uint64_t> inode;  // default: BackupSpec::firstInode + index
  std::optional<int64_t> birth;             // default: device.lastBackupDate
  std::optional<int64_t> lastModified;      // default: device.lastBackupDate
  std::optional<int64_t> lastStatusChange;  // default: device.lastBackupDate
  std::optional<int> protectionClass;       // default: 3 for files, 0 otherwise
  std::map<std::string, std::string> extendedAttributes;  // name -> value bytes

  // Manifest.db writes a "Digest" (SHA-1 of the content) only when asked, as
  // most records of current backups have none; Manifest.mbdb always carries
  // the content digest of regular files.  digestOverride replaces it in both.
  bool writeDigest = false;
  std::optional<std::string> digestOverride;

  // Wrapped per-file key as stored by encrypted backups: 4-byte little-endian
  // protection class followed by the wrapped key.  Empty in unencrypted
  // backups.  The encryption support fills it.
  std::string wrappedKey;

  // Overrides for bad-input fixtures.
  std::optional<int64_t> recordSize;   // size in the manifest; default content size (0 unless regular)
  std::optional<std::string> fileId;   // id in the manifest; default FileId(domain, relativePath)
  std::optional<int64_t> flags;        // Manifest.db "flags"; default 1 file, 2 directory, 4 symlink
  uint32_t fileFlags = 0;              // Manifest.db record "Flags" (the file's chflags word)
  bool stored = true;                  // regular files: write the content into the backup folder
};

// A file put into the backup folder at a path of its own, outside the
// manifest: unindexed media, stray folders.  path is relative to the backup
// folder and may not leave it.
struct ExtraFile {
  std::string path;
  std::string content;
};

enum class Layout {
  kPlistsOnly,     // Info.plist, Manifest.plist and Status.plist only
  kManifestDb,     // iOS 10 and later: Manifest.db, files in two-character subfolders
  kManifestMbdb,   // iOS 9 and earlier: Manifest.mbdb, files directly in the folder
};

// Real encryption (Encryption.h): the builder makes the keybag, wraps a key
// per file and encrypts every stored content and, for iOS 10 and later,
// Manifest.db.
struct EncryptionOptions {
  std::string password;                         // a secret: never written into the folder
  uint32_t iterations = 10000;                  // ITER: PBKDF2-HMAC-SHA1 rounds
  uint32_t doubleProtectionIterations = 10000000;  // DPIC: PBKDF2-HMAC-SHA256 rounds; 0 leaves
                                                // DPWT, DPIC, DPSL out (before iOS 10.2)
  bool saltedRecords = false;                   // Manifest.db records in the salted form
};

// Encryption of the backup.  Without options only the marks given here are
// written (fixtures); with options the encryption writer fills the keybag,
// the Manifest.db key and the wrapped keys of the files itself, keeping any
// of them preset here.
struct EncryptionSpec {
  bool isEncrypted = false;     // Manifest.plist "IsEncrypted"
  std::string backupKeyBag;     // Manifest.plist "BackupKeyBag" data; absent when empty
  std::string manifestKey;      // Manifest.plist "ManifestKey" data; absent when empty
  std::optional<EncryptionOptions> options;
  // Applied to each archived record before it goes into Manifest.db; set by
  // the encryption writer for salted records.
  std::function<std::string(const std::string&)> recordTransform;
};

// One item of the keychain an encrypted backup carries (KeychainWriter.h).
// Attributes are written in the form items have on devices: texts as
// UTF8String, bytes as OCTET STRING, numbers as INTEGER, times as
// GeneralizedTime (version 3), or the matching property-list types
// (version 2).
struct KeychainAttribute {
  enum class Kind { kText, kBytes, kInteger, kTime };
  std::string key;     // "acct", "svce", "agrp", ...
  Kind kind = Kind::kText;
  std::string bytes;   // kText, kBytes
  int64_t number = 0;  // kInteger; kTime: unix seconds
};

struct KeychainItemSpec {
  std::string table = "genp";   // genp, inet, cert, keys
  int protectionClass = 7;      // 6-8 open with the password; 9-11 only on the device
  int blobVersion = 3;          // 0 (CBC over the secret), 2 (plist), 3 (DER)
  bool staticVector = false;    // version 3: bit 31 set, static vector and additional data
  std::vector<KeychainAttribute> attributes;  // pdmn is added from the class
  std::string secret;           // v_Data
  int64_t rowId = 1;            // v_PersistentRef
  bool damageTag = false;       // versions 2 and 3: flips a bit of the GCM tag
};

struct BackupSpec {
  DeviceInfo device;
  Layout layout = Layout::kManifestDb;
  EncryptionSpec encryption;

  PlistFile infoPlist;
  PlistFile manifestPlist;
  PlistFile statusPlist;
  // Manifest.plist "Version": "10.0" for Manifest.db backups, "9.1" otherwise, when empty.
  std::string manifestVersion;
  std::string systemDomainsVersion = "24.0";
  // Status.plist "UUID"; derived from the unique id and date when empty.
  std::string statusUuid;

  std::vector<FileEntry> files;
  // Adds a directory entry for the domain root and every parent folder of the
  // listed entries that is not listed itself, as real manifests have them.
  bool implicitDirectories = false;
  uint64_t firstInode = 100000;

  // Manifest.db: journal mode as real manifests have it (WAL) or the
  // rollback journal; rows of the "Properties" table (key, value bytes).
  bool manifestDbWal = true;
  std::vector<std::pair<std::string, std::string>> manifestDbProperties;
  // Manifest.mbdb: the two version bytes after the magic.
  uint16_t mbdbVersion = 0x0500;

  std::vector<ExtraFile> extraFiles;

  // Encrypted backups (both manifests): KeychainDomain keychain-backup.plist with
  // these items, sealed with the backup's class keys.  None: no keychain.
  std::vector<KeychainItemSpec> keychain;
};

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_BACKUPSPEC_H
