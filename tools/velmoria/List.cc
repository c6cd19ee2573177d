// velmoria list [FOLDER] [--json]: one row per backup found in FOLDER (or the
// user's default backup folder).
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "CommandLine.h"
#include "Commands.h"
#include "JsonWriter.h"
#include "Times.h"
#include "backup/DeviceIdentifiers.h"
#include "iTunesBackup_Interface.h"

namespace cli {
namespace {

std::string BackupJson(const iTunesBackup& b) {
  JsonObject o;
  o.Str("folderPath", b.folderPath)
      .Str("deviceName", b.deviceName)
      .Str("serialNumber", b.serialNumber)
      .Str("uniqueId", b.uniqueId)
      .Str("productType", b.productType)
      .Str("productVersion", b.productVersion)
      .Int("majorVersion", b.majorVersion)
      .Bool("encrypted", b.encrypted != 0);
  if (b.lastBackupDate != 0) {
    o.Str("lastBackupDate", OutputAppleTime(b.lastBackupDate));
  } else {
    o.Null("lastBackupDate");
  }
  o.Int("backupSize", b.backupSize).Int("sourceKind", b.sourceKind);
  // What the folder's Info.plist and Status.plist say besides.
  const DeviceIdentifiers ids = ReadDeviceIdentifiers(b.folderPath);
  o.Str("imei", ids.imei)
      .Str("meid", ids.meid)
      .Str("iccid", ids.iccid)
      .Str("phoneNumber", ids.phoneNumber)
      .Str("buildVersion", ids.buildVersion)
      .Str("desktopAppVersion", ids.desktopAppVersion)
      .Str("backupState", ids.backupState)
      .Str("snapshotState", ids.snapshotState)
      .Str("isFullBackup", ids.isFullBackup);
  return o.Finish();
}

void PrintTable(FILE* out, const std::vector<iTunesBackup*>& backups) {
  const char* headers[] = {"DEVICE", "MODEL", "IOS", "SERIAL", "UNIQUE ID", "LAST BACKUP", "ENCRYPTED", "FOLDER"};
  constexpr size_t kColumns = sizeof headers / sizeof headers[0];
  std::vector<std::vector<std::string>> rows;
  for (const iTunesBackup* b : backups) {
    rows.push_back({b->deviceName, b->productType, b->productVersion, b->serialNumber, b->uniqueId,
                    b->lastBackupDate != 0 ? OutputAppleTime(b->lastBackupDate) : "-", b->encrypted ? "yes" : "no",
                    b->folderPath});
  }
  size_t widths[kColumns];
  for (size_t c = 0; c < kColumns; ++c) {
    widths[c] = strlen(headers[c]);
    for (const auto& row : rows) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  auto printRow = [&](const std::vector<std::string>& cells) {
    for (size_t c = 0; c + 1 < kColumns; ++c) fprintf(out, "%s  ", PadRight(cells[c], widths[c]).c_str());
    fprintf(out, "%s\n", cells[kColumns - 1].c_str());
  };
  printRow(std::vector<std::string>(std::begin(headers), std::end(headers)));
  for (const auto& row : rows) printRow(row);
}

struct ListArgs {
  std::string folder, timezone;  // the zone is applied before the run
  bool json = false, verbose = false;
};

// Checks the folder, enumerates the backups, prints them and maps the outcome to an exit status.
// Results go to ResultStream, messages to standard error.
int RunList(const ListArgs& args) {
  std::string folder = args.folder;
  const bool json = args.json;
  if (!folder.empty()) {
    folder = AbsolutePath(folder);
    if (!IsReadableDirectory(folder)) {
      // strerror reads the errno left by the directory check, so no other call may come between
      // the two.
      fprintf(stderr, "velmoria list: cannot read the folder '%s': %s\n", folder.c_str(), strerror(errno));
      return kExitUsage;
    }
  }

  SeparateLibraryOutput(args.verbose);
  UseLogFolder(DefaultLogFolder());
  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  // A null path asks for the default folder.
  int count = enumerator->SetiTunesFolderPath(folder.empty() ? nullptr : folder.c_str());
  std::vector<iTunesBackup*> backups;
  for (int i = 0; i < count; ++i) {
    // Null items are skipped, so from here on the size of backups counts, not count.
    if (iTunesBackup* b = enumerator->GetiTunesBackupItem(i)) backups.push_back(b);
  }

  FILE* out = ResultStream();
  if (json) {
    std::string text = "[";
    for (size_t i = 0; i < backups.size(); ++i) {
      // Puts each object on its own line, indented by one space to line up after the opening
      // bracket.
      if (i) text += ",\n ";
      text += BackupJson(*backups[i]);
    }
    // With no backups the JSON form still prints a valid empty array, while the table form prints
    // nothing.
    text += "]\n";
    fputs(text.c_str(), out);
  } else if (!backups.empty()) {
    PrintTable(out, backups);
  }
  fflush(out);
  // Called only after printing, because backups holds pointers obtained from the enumerator.
  enumerator->OnQuitProcess();
  if (backups.empty()) {
    fprintf(stderr, "velmoria list: no backups found in '%s'\n",
            folder.empty() ? "the default backup folder" : folder.c_str());
    return kExitNothingFound;
  }
  return kExitOk;
}

}  // namespace

void DefineList(CLI::App* command, CommandRunner* run) {
  // Shared ownership keeps the arguments alive after this function returns: the parser fills them
  // through the raw pointers given below, and the runner reads them later.
  auto args = std::make_shared<ListArgs>();
  command->add_option("FOLDER", args->folder,
                      "where to look, subfolders included (default: the user's backup folder, "
                      "~/Library/Application Support/MobileSync/Backup)");
  command->add_flag("--json", args->json, "print a JSON array, one object per backup");
  AddTimezoneOption(command, &args->timezone);
  AddVerboseFlag(command, &args->verbose);
  command->footer("Exit status: 0 backups listed, 1 none found, 2 usage error.");
  *run = [args] { return RunList(*args); };
}

}  // namespace cli
