// velmoria report BACKUP_FOLDER --out DIR ...   the HTML report of a backup
// velmoria export BACKUP_FOLDER --out DIR ...   one CSV/JSONL file per category
// velmoria unlock BACKUP_FOLDER ...             checks a backup password
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "AnalysisRun.h"
#include "CliSupport.h"
#include "Commands.h"
#include "ExportWriter.h"
#include "Password.h"
#include "ReportWriter.h"
#include "iTunesBackup_Interface.h"

namespace cli {
namespace {

const char kReportUsage[] =
    "usage: velmoria report BACKUP_FOLDER --out DIR [--types LIST] [--password-file FILE]\n"
    "                       [--notes-password-file FILE] [--verbose]\n"
    "  Analyses the backup in BACKUP_FOLDER and writes a static HTML report into DIR:\n"
    "  open DIR/index.html in a browser (it needs no network and can be moved with\n"
    "  its folder).  Deleted records are marked; every page can show only them.\n"
    "  --out DIR     the report folder (created); the analysis output goes to DIR/analysis\n";
const char kExportUsage[] =
    "usage: velmoria export BACKUP_FOLDER --out DIR [--format csv|jsonl] [--types LIST]\n"
    "                       [--password-file FILE] [--notes-password-file FILE] [--verbose]\n"
    "  Analyses the backup in BACKUP_FOLDER and writes one file per category into DIR:\n"
    "  messages.csv, contacts.csv, ... (CSV per RFC 4180 with a header row of the\n"
    "  record fields; lists as JSON text in their cell) or .jsonl (one object a line).\n"
    "  --out DIR     the export folder (created); the analysis output goes to DIR/analysis\n"
    "  --format F    csv (default) or jsonl\n";
const char kCommonHelp[] =
    "  --password-file FILE\n"
    "                the password of an encrypted backup, on the first line of FILE;\n"
    "                without it the password is asked for on the terminal\n"
    "  --notes-password-file FILE\n"
    "                the password of locked notes, on the first line of FILE\n"
    "  --verbose     show the library's diagnostic lines on standard error\n"
    "Exit status: 0 done, 3 stopped by Ctrl-C (what was found is written), 4 done but\n"
    "files of the backup could not be read (named on standard error; the rest is\n"
    "written), 2 usage error, unreadable folder, not a backup, wrong password or\n"
    "unwritable output.\n";
const char kUnlockUsage[] =
    "usage: velmoria unlock BACKUP_FOLDER [--password-file FILE] [--verbose]\n"
    "  Checks the password of the encrypted backup in BACKUP_FOLDER and says whether\n"
    "  it is right, with the time the key derivation took.  The password is read\n"
    "  from the first line of FILE or asked for on the terminal without echo.\n"
    "Exit status: 0 the password is right (or the backup is not encrypted), 1 it is\n"
    "wrong, 2 usage error, unreadable folder or not a backup.\n";

constexpr int kWrongBackupPassword = -2;

void PrintUsage(const char* command, FILE* out) {
  if (!strcmp(command, "report")) fputs(kReportUsage, out);
  if (!strcmp(command, "export")) fputs(kExportUsage, out);
  if (!strcmp(command, "unlock")) {
    fputs(kUnlockUsage, out);
    return;
  }
  fputs(kTypesHelp, out);
  fputs(kCommonHelp, out);
}

int UsageError(const char* command, const std::string& message) {
  fprintf(stderr, "velmoria %s: %s\n\n", command, message.c_str());
  PrintUsage(command, stderr);
  return kExitUsage;
}

struct Arguments {
  std::string folder, out, passwordFile, notesPasswordFile, format = "csv";
  int mask = kAllTypes;
  bool verbose = false;
};

// 0 parsed; -1 --help printed; else the exit status of a usage error.
int Parse(const char* command, int argc, char** argv, Arguments* a) {
  bool analyses = strcmp(command, "unlock") != 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc && *argv[i + 1] ? argv[++i] : nullptr; };
    if (arg == "-h" || arg == "--help") {
      PrintUsage(command, stdout);
      return -1;
    } else if (arg == "--password-file") {
      const char* file = value();
      if (!file) return UsageError(command, "--password-file needs a file name");
      a->passwordFile = AbsolutePath(file);
    } else if (arg == "--verbose") {
      a->verbose = true;
    } else if (analyses && arg == "--out") {
      const char* dir = value();
      if (!dir) return UsageError(command, "--out needs a folder");
      a->out = dir;
    } else if (analyses && arg == "--types") {
      const char* list = value();
      std::string bad;
      if (!list) return UsageError(command, "--types needs a list of types");
      if (!ParseTypes(list, &a->mask, &bad)) return UsageError(command, "unknown type '" + bad + "'");
    } else if (analyses && arg == "--notes-password-file") {
      const char* file = value();
      if (!file) return UsageError(command, "--notes-password-file needs a file name");
      a->notesPasswordFile = AbsolutePath(file);
    } else if (!strcmp(command, "export") && arg == "--format") {
      const char* format = value();
      if (!format || (strcmp(format, "csv") && strcmp(format, "jsonl")))
        return UsageError(command, "--format needs csv or jsonl");
      a->format = format;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError(command, "unknown option '" + arg + "'");
    } else if (a->folder.empty()) {
      a->folder = arg;
    } else {
      return UsageError(command, "more than one backup folder given ('" + arg + "')");
    }
  }
  if (a->folder.empty()) return UsageError(command, "no backup folder given");
  if (analyses && a->out.empty()) return UsageError(command, "no output folder given (--out DIR)");
  a->folder = AbsolutePath(a->folder);
  if (!IsReadableDirectory(a->folder)) {
    fprintf(stderr, "velmoria %s: cannot read the folder '%s': %s\n", command, a->folder.c_str(), strerror(errno));
    return kExitUsage;
  }
  return 0;
}

// Runs the analysis for report and export into <out>/analysis.
int Analyse(const char* command, Arguments& a, AnalysisRun* run) {
  a.out = AbsolutePath(a.out);
  SeparateLibraryOutput(a.verbose);
  std::string analysisFolder = a.out + "/analysis";
  if (!UseLogFolder(analysisFolder)) {
    fprintf(stderr, "velmoria %s: cannot create the output folder '%s'\n", command, analysisFolder.c_str());
    return kExitUsage;
  }
  AnalysisOptions options;
  options.command = command;
  options.folder = a.folder;
  options.outFolder = analysisFolder;
  options.passwordFile = a.passwordFile;
  options.mask = a.mask;
  int status = RunAnalysis(options, run);
  if (status != kExitOk) return status;
  if (!a.notesPasswordFile.empty() && (a.mask & (1 << Notes))) {
    std::string password, error;
    if (!ReadPasswordFile(a.notesPasswordFile, &password, &error)) {
      fprintf(stderr, "velmoria %s: %s\n", command, error.c_str());
      return kExitUsage;
    }
    int opened = run->backup->DecrypteNotes(password, nullptr);
    WipePassword(&password);
    if (opened < 0) fprintf(stderr, "velmoria %s: locked notes could not be opened (result %d)\n", command, opened);
  }
  return kExitOk;
}

std::vector<const iRecordNode*> RecordsOf(iTunesBackup* backup, RECORD_TYPE type) {
  std::vector<const iRecordNode*> records;
  int n = backup->GetRecordCount(type);
  for (int i = 0; i < n; ++i) {
    if (const iRecordNode* r = backup->GetRecordNode(type, i)) records.push_back(r);
  }
  return records;
}

std::string NowText() {
  time_t now = time(nullptr);
  struct tm tm;
  char text[40] = "";
  if (localtime_r(&now, &tm)) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string iso(text);
  if (iso.size() >= 5) iso.insert(iso.size() - 2, ":");
  return iso;
}

}  // namespace

int RunReport(int argc, char** argv) {
  Arguments a;
  int parsed = Parse("report", argc, argv, &a);
  if (parsed) return parsed < 0 ? kExitOk : parsed;
  AnalysisRun run;
  int status = Analyse("report", a, &run);
  if (status != kExitOk) return status;
  ReportInput in;
  iTunesBackup* b = run.backup;
  in.deviceName = b->deviceName;
  in.productType = b->productType;
  in.productVersion = b->productVersion;
  in.serialNumber = b->serialNumber;
  in.uniqueId = b->uniqueId;
  in.folderPath = run.sourceFolder;
  in.lastBackupDate = b->lastBackupDate;
  in.encrypted = run.sourceEncrypted;
  in.analysisDate = NowText();
  in.stopped = run.stopped;
  in.mask = a.mask;
  for (int t = 0; t < kRecordTypeCount; ++t) {
    if (a.mask & (1 << t)) in.records[t] = RecordsOf(b, RECORD_TYPE(t));
  }
  std::string error;
  if (!WriteReport(in, a.out, &error)) {
    fprintf(stderr, "velmoria report: %s\n", error.c_str());
    return kExitUsage;
  }
  FILE* out = ResultStream();
  fprintf(out, "%-12s %8s %8s\n", "TYPE", "LIVE", "DELETED");
  for (int t = 0; t < kRecordTypeCount; ++t) {
    if (!(a.mask & (1 << t))) continue;
    size_t deleted = 0;
    for (const iRecordNode* r : in.records[t]) deleted += r->bDeleted;
    fprintf(out, "%-12s %8zu %8zu\n", ShortName(t), in.records[t].size() - deleted, deleted);
  }
  if (run.stopped) fprintf(out, "stopped before the end: the report shows the records found so far\n");
  fprintf(out, "Report: %s/index.html\n", a.out.c_str());
  fflush(out);
  return FinishedStatus("report", run);
}

int RunExport(int argc, char** argv) {
  Arguments a;
  int parsed = Parse("export", argc, argv, &a);
  if (parsed) return parsed < 0 ? kExitOk : parsed;
  AnalysisRun run;
  int status = Analyse("export", a, &run);
  if (status != kExitOk) return status;
  ExportFormat format = a.format == "jsonl" ? ExportFormat::kJsonl : ExportFormat::kCsv;
  FILE* out = ResultStream();
  for (int t = 0; t < kRecordTypeCount; ++t) {
    if (!(a.mask & (1 << t))) continue;
    std::vector<const iRecordNode*> records = RecordsOf(run.backup, RECORD_TYPE(t));
    std::string path, error;
    if (!WriteExportFile(RECORD_TYPE(t), records, format, a.out, &path, &error)) {
      fprintf(stderr, "velmoria export: %s\n", error.c_str());
      return kExitUsage;
    }
    fprintf(out, "%-12s %8zu  %s\n", ShortName(t), records.size(), path.c_str());
  }
  if (run.stopped) fprintf(out, "stopped before the end: the files hold the records found so far\n");
  fflush(out);
  return FinishedStatus("export", run);
}

int RunUnlock(int argc, char** argv) {
  Arguments a;
  int parsed = Parse("unlock", argc, argv, &a);
  if (parsed) return parsed < 0 ? kExitOk : parsed;
  SeparateLibraryOutput(a.verbose);
  UseLogFolder(DefaultLogFolder());
  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  int count = enumerator->SetiTunesFolderPath(a.folder.c_str());
  iTunesBackup* backup = nullptr;
  for (int i = 0; i < count; ++i) {
    iTunesBackup* candidate = enumerator->GetiTunesBackupItem(i);
    if (candidate && candidate->folderPath == a.folder) backup = candidate;
  }
  FILE* out = ResultStream();
  int status = kExitOk;
  if (!backup) {
    fprintf(stderr,
            "velmoria unlock: '%s' is not a device backup (no Info.plist or Manifest.plist naming a device);\n"
            "  'velmoria list FOLDER' shows the backups a folder holds\n",
            a.folder.c_str());
    status = kExitUsage;
  } else if (!backup->encrypted) {
    fprintf(out, "The backup of %s is not encrypted: it needs no password.\n", backup->deviceName.c_str());
  } else {
    std::string password, error;
    if (!a.passwordFile.empty()) {
      if (!ReadPasswordFile(a.passwordFile, &password, &error)) {
        fprintf(stderr, "velmoria unlock: %s\n", error.c_str());
        status = kExitUsage;
      }
    } else if (!isatty(STDIN_FILENO) || !PromptPassword("Backup password: ", &password)) {
      fprintf(stderr, "velmoria unlock: no password given (--password-file FILE, or type it at the prompt)\n");
      status = kExitUsage;
    }
    if (status == kExitOk) {
      auto start = std::chrono::steady_clock::now();
      int unlocked = backup->TryDecryptKey(&password[0], nullptr);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      WipePassword(&password);
      if (unlocked == 0) {
        fprintf(out, "The password is right: the backup of %s is unlocked (key derivation took %.2f s).\n",
                backup->deviceName.c_str(), seconds);
      } else if (unlocked == kWrongBackupPassword) {
        fprintf(out, "The password is wrong for the backup of %s (key derivation took %.2f s).\n",
                backup->deviceName.c_str(), seconds);
        status = kExitNothingFound;
      } else {
        fprintf(stderr, "velmoria unlock: the backup in '%s' cannot be unlocked (result %d: %s)\n",
                a.folder.c_str(), unlocked, unlocked == -1 ? "no keybag in Manifest.plist" : "key derivation failed");
        status = kExitUsage;
      }
    }
  }
  fflush(out);
  enumerator->OnQuitProcess();
  return status;
}

}  // namespace cli
