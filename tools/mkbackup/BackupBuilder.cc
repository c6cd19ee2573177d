/*
 * Turns a BackupSpec into a folder on disk. WriteBackup passes a spec with encryption options to
 * the encryption writer; for others it checks extra paths and the backup date before it creates
 * anything, then writes the property lists, the manifest, the stored contents and the extra files
 * in that order. ResolveFiles fills in the defaults, so both manifest formats are written from the
 * same kind of record, while the contents come straight from the entries of the BackupSpec. A
 * failure returns false with a message in *error and leaves whatever was already written in place.
 */
#include "BackupBuilder.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "Encryption.h"
#include "FileId.h"
#include "ManifestDbWriter.h"
#include "MbdbWriter.h"
#include "PlistWriter.h"

namespace mkbackup {

namespace {

uint32_t DefaultMode(FileType type) {
  switch (type) {
    case FileType::kRegular: return kModeRegular | 0644;
    case FileType::kDirectory: return kModeDirectory | 0755;
    case FileType::kSymlink: return kModeSymlink | 0755;
  }
  // Reached only for a value outside the enumeration; having no default label lets compilers warn
  // when a new type is not handled.
  return 0;
}

int64_t DefaultFlags(FileType type) {
  switch (type) {
    case FileType::kRegular: return kFlagsFile;
    case FileType::kDirectory: return kFlagsDirectory;
    case FileType::kSymlink: return kFlagsSymlink;
  }
  return 0;
}

FileRecord Resolve(const FileEntry& entry, const BackupSpec& spec, uint64_t position) {
  const bool regular = entry.type == FileType::kRegular;
  const int64_t when = spec.device.lastBackupDate;
  FileRecord r;
  // WriteBackup works out the id again with the same expression to place the content, so change
  // both together or the manifest will point at the wrong file.
  r.fileId = entry.fileId ? *entry.fileId : FileId(entry.domain, entry.relativePath);
  r.domain = entry.domain;
  r.relativePath = entry.relativePath;
  // A target given for anything but a symlink is dropped here.
  r.linkTarget = entry.type == FileType::kSymlink ? entry.linkTarget : std::string();
  // Manifest.mbdb carries the content digest of every regular file;
  // Manifest.db records of current systems mostly have none.
  bool digest = spec.layout == Layout::kManifestMbdb ? regular : entry.writeDigest;
  // The override wins for every type and layout, even when it is an empty string.
  if (entry.digestOverride) r.digest = *entry.digestOverride;
  else if (digest) r.digest = Sha1(entry.content);
  r.wrappedKey = entry.wrappedKey;
  r.mode = entry.mode ? *entry.mode : DefaultMode(entry.type);
  // position counts the implicit directories too: with firstInode 100000 the third record gets
  // 100002.
  r.inode = entry.inode ? *entry.inode : spec.firstInode + position;
  r.userId = entry.userId;
  r.groupId = entry.groupId;
  r.birth = entry.birth.value_or(when);
  r.lastModified = entry.lastModified.value_or(when);
  r.lastStatusChange = entry.lastStatusChange.value_or(when);
  // recordSize may disagree with the content on purpose; the stored bytes are not cut or padded to
  // match it.
  r.size = entry.recordSize ? *entry.recordSize : regular ? static_cast<int64_t>(entry.content.size()) : 0;
  r.protectionClass = entry.protectionClass.value_or(regular ? 3 : 0);
  r.flags = entry.flags.value_or(DefaultFlags(entry.type));
  r.fileFlags = entry.fileFlags;
  r.extendedAttributes = entry.extendedAttributes;
  return r;
}

bool WriteBytes(const std::filesystem::path& path, const std::string& bytes, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = "cannot create " + path.string();
    return false;
  }
  // An empty string writes 0 of 0 bytes, so creating an empty file counts as success.
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose flushes buffered bytes and can fail even when fwrite succeeded. It stands first so that
  // the file is closed after a short write too.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) *error = "cannot write " + path.string();
  return ok;
}

bool MakeFolders(const std::filesystem::path& path, std::string* error) {
  std::error_code ec;
  // The return value is also false when the folder already exists, so only the error code tells a
  // failure.
  std::filesystem::create_directories(path, ec);
  if (ec) {
    *error = "cannot create folder " + path.string() + ": " + ec.message();
    return false;
  }
  return true;
}

bool WritePlist(PlistPtr root, const PlistFile& file, const std::filesystem::path& path, std::string* error) {
  std::string bytes;
  // Rendering comes before the check for kMissing, so a failure here is reported even for a file
  // that would not be written.
  if (!RenderPlistFile(root.get(), file, &bytes, error)) {
    *error = path.filename().string() + ": " + *error;
    return false;
  }
  if (file.kind == PlistFile::Kind::kMissing) return true;
  return WriteBytes(path, bytes, error);
}

}  // namespace

std::vector<FileRecord> ResolveFiles(const BackupSpec& spec) {
  // listed holds what the BackupSpec names itself, emitted the directories generated so far;
  // together they keep a generated directory from appearing twice or beside a listed entry.
  std::set<std::pair<std::string, std::string>> listed, emitted;
  for (const FileEntry& entry : spec.files) listed.insert({entry.domain, entry.relativePath});

  std::vector<FileRecord> records;
  auto addDirectory = [&](const std::string& domain, const std::string& path) {
    // A listed path is skipped even when its own entry comes later in the list, so that directory
    // can follow its children.
    if (listed.count({domain, path}) || !emitted.insert({domain, path}).second) return;
    FileEntry directory;
    directory.domain = domain;
    directory.relativePath = path;
    directory.type = FileType::kDirectory;
    records.push_back(Resolve(directory, spec, records.size()));
  };
  for (const FileEntry& entry : spec.files) {
    if (spec.implicitDirectories) {
      addDirectory(entry.domain, "");
      // Each slash ends one parent: "a/b/c.txt" adds "a" and then "a/b", after the domain root
      // added above. The entry itself follows below.
      for (size_t slash = entry.relativePath.find('/'); slash != std::string::npos;
           slash = entry.relativePath.find('/', slash + 1))
        addDirectory(entry.domain, entry.relativePath.substr(0, slash));
    }
    records.push_back(Resolve(entry, spec, records.size()));
  }
  return records;
}

// Id "abcd" gives "ab/abcd" for Manifest.db and "abcd" for Manifest.mbdb. A one-character id has
// no subfolder name and gives an empty path in the Manifest.db layout.
std::string StoredFilePath(Layout layout, const std::string& fileId) {
  if (!IsSafeComponent(fileId)) return {};
  if (layout == Layout::kManifestMbdb) return fileId;
  if (fileId.size() < 2) return {};
  std::string subfolder = fileId.substr(0, 2);
  // The first two characters become a folder name of their own, so they are checked apart from the
  // whole id: "..ab" would otherwise lead to the folder "..".
  if (!IsSafeComponent(subfolder)) return {};
  return subfolder + "/" + fileId;
}

bool WriteBackup(const BackupSpec& spec, const std::string& folderText, std::string* error) {
  // Everything below runs with options unset. Code that calls back into this function with
  // encrypted contents must clear them first, or the two would call each other without end.
  if (spec.encryption.options) return WriteEncryptedBackup(spec, folderText, error);
  const std::filesystem::path folder(folderText);
  for (const ExtraFile& extra : spec.extraFiles) {
    if (!IsSafeRelativePath(extra.path)) {
      *error = "extra file path '" + extra.path + "' is not a relative path inside the backup folder";
      return false;
    }
  }
  if (!PlistDateFits(spec.device.lastBackupDate)) {
    *error = "last backup date " + std::to_string(spec.device.lastBackupDate) + " does not fit a property list";
    return false;
  }
  if (!MakeFolders(folder, error)) return false;

  // The three lists are written for every layout, and the first failure stops the rest.
  if (!WritePlist(BuildInfoPlist(spec), spec.infoPlist, folder / "Info.plist", error) ||
      !WritePlist(BuildManifestPlist(spec), spec.manifestPlist, folder / "Manifest.plist", error) ||
      !WritePlist(BuildStatusPlist(spec), spec.statusPlist, folder / "Status.plist", error))
    return false;

  std::vector<FileRecord> records = ResolveFiles(spec);
  if (spec.layout == Layout::kManifestDb) {
    ManifestDbOptions options;
    options.wal = spec.manifestDbWal;
    options.properties = spec.manifestDbProperties;
    options.recordTransform = spec.encryption.recordTransform;
    if (!WriteManifestDb((folder / "Manifest.db").string(), records, options, error)) return false;
  } else if (spec.layout == Layout::kManifestMbdb) {
    std::string bytes;
    if (!EncodeMbdb(records, spec.mbdbVersion, &bytes, error) || !WriteBytes(folder / "Manifest.mbdb", bytes, error))
      return false;
  }

  // The one place where file contents reach the folder (encrypted backups
  // arrive here with their contents already encrypted).
  if (spec.layout != Layout::kPlistsOnly) {
    // This walks the listed entries, not the records, because implicit directories have no bytes
    // to store.
    for (const FileEntry& entry : spec.files) {
      if (entry.type != FileType::kRegular || !entry.stored) continue;
      std::string id = entry.fileId ? *entry.fileId : FileId(entry.domain, entry.relativePath);
      std::string relative = StoredFilePath(spec.layout, id);
      if (relative.empty()) continue;  // an id that names no file inside the folder
      std::filesystem::path path = folder / relative;
      if (!MakeFolders(path.parent_path(), error) || !WriteBytes(path, entry.content, error)) return false;
    }
  }

  // These come last and WriteBytes truncates, so an extra file at the path of one written above,
  // such as "Manifest.db", replaces it.
  for (const ExtraFile& extra : spec.extraFiles) {
    std::filesystem::path path = folder / extra.path;
    if (!MakeFolders(path.parent_path(), error) || !WriteBytes(path, extra.content, error)) return false;
  }
  return true;
}

}  // namespace mkbackup
