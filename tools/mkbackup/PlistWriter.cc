/*
 * Builds the backup's Info, Manifest and Status property lists as libplist trees, applies edits to
 * them and turns them into file bytes. A Build function creates a tree from a BackupSpec;
 * RenderPlistFile runs edits on a tree through ApplyPlistEdit, which makes nodes with
 * NewPlistNode, and serializes the result. Edits work in place and in order, so a later one sees
 * what earlier ones left. A node belongs to its container once added; before that its creator must
 * look after it.
 */
#include "PlistWriter.h"

#include <cstdint>
#include <cstdlib>

#include "FileId.h"

namespace mkbackup {

// The factories set type plus the one member NewPlistNode reads for it: bytes for text and data,
// number for integers, booleans, dates and nesting depth, real for reals. A dictionary needs none.
PlistValue PlistValue::String(std::string text) {
  PlistValue v;
  v.type = Type::kString;
  v.bytes = std::move(text);
  return v;
}
PlistValue PlistValue::Integer(int64_t value) {
  PlistValue v;
  v.type = Type::kInteger;
  v.number = value;
  return v;
}
PlistValue PlistValue::Bool(bool value) {
  PlistValue v;
  v.type = Type::kBool;
  v.number = value ? 1 : 0;
  return v;
}
PlistValue PlistValue::Date(int64_t unixSeconds) {
  PlistValue v;
  v.type = Type::kDate;
  v.number = unixSeconds;
  return v;
}
PlistValue PlistValue::Data(std::string bytes) {
  PlistValue v;
  v.type = Type::kData;
  v.bytes = std::move(bytes);
  return v;
}
PlistValue PlistValue::Real(double value) {
  PlistValue v;
  v.type = Type::kReal;
  v.real = value;
  return v;
}
PlistValue PlistValue::Dict() {
  PlistValue v;
  v.type = Type::kDict;
  return v;
}
PlistValue PlistValue::NestedArrays(int64_t depth) {
  PlistValue v;
  v.type = Type::kNestedArrays;
  v.number = depth;
  return v;
}

// The difference has to fit a signed 32-bit field, so the range reaches about 68 years to either
// side of 2001.
bool PlistDateFits(int64_t unixSeconds) {
  int64_t sinceReference = unixSeconds - kPlistEpochOffset;
  return sinceReference >= INT32_MIN && sinceReference <= INT32_MAX;
}

plist_t NewPlistDate(int64_t unixSeconds) {
  // libplist dates count seconds from 2001-01-01 in a 32-bit field.
  return plist_new_date(static_cast<int32_t>(unixSeconds - kPlistEpochOffset), 0);
}

// Returns a new node without a parent, which the caller must attach or free. Text goes through
// c_str() and ends at its first zero byte, while data carries its size and keeps such bytes.
plist_t NewPlistNode(const PlistValue& value) {
  switch (value.type) {
    case PlistValue::Type::kString:
      return plist_new_string(value.bytes.c_str());
    case PlistValue::Type::kInteger:
      // libplist keeps the 64 bits; a negative value is written as the
      // 8-byte two's complement integer of the binary format.
      return plist_new_uint(static_cast<uint64_t>(value.number));
    case PlistValue::Type::kBool:
      return plist_new_bool(value.number != 0);
    case PlistValue::Type::kDate:
      return NewPlistDate(value.number);
    case PlistValue::Type::kData:
      return plist_new_data(value.bytes.data(), value.bytes.size());
    case PlistValue::Type::kReal:
      return plist_new_real(value.real);
    case PlistValue::Type::kDict:
      return plist_new_dict();
    case PlistValue::Type::kNestedArrays: {
      // Built from the inside out: depth 2 wraps the string twice and gives [["nested"]]; depth 0
      // or below gives the bare string.
      plist_t inner = plist_new_string("nested");
      for (int64_t level = 0; level < value.number; ++level) {
        plist_t array = plist_new_array();
        plist_array_append_item(array, inner);
        inner = array;
      }
      return inner;
    }
  }
  return plist_new_string("");
}

// Walks keyPath one '/'-separated key at a time, with dict as the dictionary reached so far.
// Setting "A/B/C" enters A, then B, creating either if missing, and stores C there. root must be a
// dictionary, and a key that itself contains '/' cannot be addressed.
bool ApplyPlistEdit(plist_t root, const PlistEdit& edit, std::string* error) {
  if (edit.keyPath.empty()) {
    *error = "empty key path";
    return false;
  }
  // Tested before the walk so that a date out of range leaves the tree unchanged.
  if (!edit.remove && edit.value.type == PlistValue::Type::kDate && !PlistDateFits(edit.value.number)) {
    *error = "date " + std::to_string(edit.value.number) + " of '" + edit.keyPath + "' does not fit a property list";
    return false;
  }
  plist_t dict = root;
  size_t start = 0;
  while (true) {
    size_t slash = edit.keyPath.find('/', start);
    std::string key = edit.keyPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Catches a leading, trailing or doubled slash. Dictionaries created for earlier components
    // stay in the tree.
    if (key.empty()) {
      *error = "empty component in key path '" + edit.keyPath + "'";
      return false;
    }
    if (slash == std::string::npos) {
      if (edit.remove) {
        if (plist_dict_get_item(dict, key.c_str())) plist_dict_remove_item(dict, key.c_str());
      } else {
        // An existing value of whatever type is replaced; only the components before the last must
        // be dictionaries.
        plist_dict_set_item(dict, key.c_str(), NewPlistNode(edit.value));
      }
      return true;
    }
    plist_t next = plist_dict_get_item(dict, key.c_str());
    if (!next) {
      if (edit.remove) return true;  // nothing to remove
      plist_dict_set_item(dict, key.c_str(), plist_new_dict());
      next = plist_dict_get_item(dict, key.c_str());
    }
    if (plist_get_node_type(next) != PLIST_DICT) {
      *error = "'" + key + "' in key path '" + edit.keyPath + "' is not a dictionary";
      return false;
    }
    dict = next;
    start = slash + 1;
  }
}

// libplist allocates the buffer, so it is copied and then released with the function that matches
// the format. If no buffer comes back, the result is an empty string.
std::string SerializePlist(plist_t root, bool xml) {
  char* buffer = nullptr;
  uint32_t length = 0;
  std::string bytes;
  if (xml) {
    plist_to_xml(root, &buffer, &length);
    if (buffer) bytes.assign(buffer, length);
    plist_to_xml_free(buffer);
  } else {
    plist_to_bin(root, &buffer, &length);
    if (buffer) bytes.assign(buffer, length);
    plist_to_bin_free(buffer);
  }
  return bytes;
}

namespace {

void SetString(plist_t dict, const char* key, const std::string& value) {
  plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

// An empty value leaves the key out instead of writing an empty string.
void SetOptionalString(plist_t dict, const char* key, const std::string& value) {
  if (!value.empty()) SetString(dict, key, value);
}

// Changes ASCII letters alone, whatever the locale, so digits, hyphens and UTF-8 bytes pass
// unchanged.
std::string ToUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

std::string ToLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

}  // namespace

// Keys in the order a desktop backup writes them.
PlistPtr BuildInfoPlist(const BackupSpec& spec) {
  const DeviceInfo& d = spec.device;
  plist_t root = plist_new_dict();
  SetString(root, "Build Version", d.buildVersion);
  SetString(root, "Device Name", d.deviceName);
  SetString(root, "Display Name", d.displayName);
  SetString(root, "GUID", d.guid);
  SetOptionalString(root, "ICCID", d.iccid);
  SetOptionalString(root, "IMEI", d.imei);
  // Without apps the key is left out, unlike "Applications" in BuildManifestPlist, which is
  // written even when empty.
  if (!d.installedApps.empty()) {
    plist_t apps = plist_new_array();
    for (const std::string& app : d.installedApps) plist_array_append_item(apps, plist_new_string(app.c_str()));
    plist_dict_set_item(root, "Installed Applications", apps);
  }
  plist_dict_set_item(root, "Last Backup Date", NewPlistDate(d.lastBackupDate));
  SetOptionalString(root, "MEID", d.meid);
  SetOptionalString(root, "Phone Number", d.phoneNumber);
  SetOptionalString(root, "Product Name", d.productName);
  SetString(root, "Product Type", d.productType);
  SetString(root, "Product Version", d.productVersion);
  SetString(root, "Serial Number", d.serialNumber);
  SetString(root, "Target Identifier", ToLower(d.uniqueId));
  SetString(root, "Target Type", d.targetType);
  SetString(root, "Unique Identifier", ToUpper(d.uniqueId));
  SetString(root, "iTunes Version", d.desktopAppVersion);
  return PlistPtr(root);
}

PlistPtr BuildManifestPlist(const BackupSpec& spec) {
  const DeviceInfo& d = spec.device;
  plist_t root = plist_new_dict();
  const std::string& keyBag = spec.encryption.backupKeyBag;
  // An empty key bag, like an empty manifest key further down, leaves its key out. IsEncrypted
  // comes from its own flag and does not depend on either.
  if (!keyBag.empty()) plist_dict_set_item(root, "BackupKeyBag", plist_new_data(keyBag.data(), keyBag.size()));

  plist_t lockdown = plist_new_dict();
  SetString(lockdown, "BuildVersion", d.buildVersion);
  SetString(lockdown, "DeviceName", d.displayName);
  SetString(lockdown, "ProductType", d.productType);
  SetString(lockdown, "ProductVersion", d.productVersion);
  SetString(lockdown, "SerialNumber", d.serialNumber);
  SetString(lockdown, "UniqueDeviceID", ToLower(d.uniqueId));
  plist_dict_set_item(root, "Lockdown", lockdown);

  SetString(root, "SystemDomainsVersion", spec.systemDomainsVersion);
  std::string version = spec.manifestVersion;
  if (version.empty()) version = spec.layout == Layout::kManifestMbdb ? "9.1" : "10.0";
  SetString(root, "Version", version);
  plist_dict_set_item(root, "Date", NewPlistDate(d.lastBackupDate));
  plist_dict_set_item(root, "WasPasscodeSet", plist_new_bool(d.passcodeSet));
  plist_dict_set_item(root, "IsEncrypted", plist_new_bool(spec.encryption.isEncrypted));
  const std::string& manifestKey = spec.encryption.manifestKey;
  if (!manifestKey.empty())
    plist_dict_set_item(root, "ManifestKey", plist_new_data(manifestKey.data(), manifestKey.size()));

  plist_t applications = plist_new_dict();
  // Entries are keyed by the app's identifier, so a repeated name replaces its own entry and
  // appears once.
  for (const std::string& app : d.installedApps) {
    plist_t entry = plist_new_dict();
    SetString(entry, "CFBundleIdentifier", app);
    SetString(entry, "CFBundleVersion", "1");
    SetString(entry, "ContainerContentClass", "Data/Application");
    plist_dict_set_item(applications, app.c_str(), entry);
  }
  plist_dict_set_item(root, "Applications", applications);
  return PlistPtr(root);
}

PlistPtr BuildStatusPlist(const BackupSpec& spec) {
  std::string uuid = spec.statusUuid;
  if (uuid.empty()) {
    // A stable UUID-shaped text so that equal descriptions give equal folders.
    std::string hex = ToUpper(HexLower(Sha1("Status.plist-" + spec.device.uniqueId + "-" +
                                            std::to_string(spec.device.lastBackupDate))));
    // Cuts the first 32 of the 40 digits into groups of 8, 4, 4, 4 and 12; the last 8 are unused.
    uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
  }
  plist_t root = plist_new_dict();
  SetString(root, "BackupState", "new");
  plist_dict_set_item(root, "Date", NewPlistDate(spec.device.lastBackupDate));
  plist_dict_set_item(root, "IsFullBackup", plist_new_bool(false));
  SetString(root, "SnapshotState", "finished");
  SetString(root, "UUID", uuid);
  SetString(root, "Version", spec.layout == Layout::kManifestMbdb ? "2.4" : "3.3");
  return PlistPtr(root);
}

// Edits change root itself, so a second call with the same tree starts from the edited state.
// After a failed edit *bytes stays empty, but the edits before it remain in root.
bool RenderPlistFile(plist_t root, const PlistFile& file, std::string* bytes, std::string* error) {
  bytes->clear();
  switch (file.kind) {
    case PlistFile::Kind::kMissing:
      return true;
    case PlistFile::Kind::kRaw:
      *bytes = file.rawBytes;
      break;
    case PlistFile::Kind::kBinary:
    case PlistFile::Kind::kXml:
      for (const PlistEdit& edit : file.edits)
        if (!ApplyPlistEdit(root, edit, error)) return false;
      *bytes = SerializePlist(root, file.kind == PlistFile::Kind::kXml);
      break;
  }
  // Applies to raw bytes too and can only shorten: a truncateTo of 10 cuts 50 bytes to 10, while
  // 80 leaves them as they are.
  if (file.truncateTo && *file.truncateTo < bytes->size()) bytes->resize(*file.truncateTo);
  return true;
}

}  // namespace mkbackup
