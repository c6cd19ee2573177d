// velmoria analyze BACKUP_FOLDER [--types LIST] [--out DIR] [--jsonl FILE|-]
//                                [--files] [--verbose] [--password-file FILE]
//                                [--notes-password-file FILE | --notes-password]
// Runs an analysis of one backup through the public interface, as a host
// does: enumerator, sink, handle.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AnalysisRun.h"
#include "CliSupport.h"
#include "Commands.h"
#include "Password.h"
#include "RecordJson.h"
#include "iTunesBackup_Interface.h"

namespace cli {
namespace {

const char kAnalyzeUsage[] =
    "usage: velmoria analyze BACKUP_FOLDER [--types LIST] [--out DIR] [--jsonl FILE|-]\n"
    "                        [--files] [--verbose] [--password-file FILE]\n"
    "                        [--notes-password-file FILE | --notes-password]\n"
    "  Indexes the files of the backup in BACKUP_FOLDER and recovers its records,\n"
    "  deleted ones included.  Ctrl-C stops and keeps what was found so far.\n"
    "  --types LIST  comma-separated: photo, video, contacts, sms, whatsapp, calls,\n"
    "                reminders, notes, safari, calendar, voicememos, or all (default)\n"
    "  --out DIR     output folder (default: ./velmoria-out); the analysis writes\n"
    "                into DIR/<device id>, and the diagnostic log KX.log into DIR\n"
    "  --jsonl FILE  write one JSON object per record to FILE ('-': standard output)\n"
    "  --files       also write one JSON object per indexed backup file (to the\n"
    "                --jsonl stream, else to standard output)\n"
    "  --verbose     show the library's diagnostic lines on standard error\n"
    "  --password-file FILE\n"
    "                the password of an encrypted backup, on the first line of FILE;\n"
    "                without it the password is asked for on the terminal\n"
    "  --notes-password-file FILE  after the analysis, unlock password-protected\n"
    "                notes with the password on the first line of FILE\n"
    "  --notes-password  the same, with the notes password asked for on the terminal\n"
    "Exit status: 0 analysis ran to its end, 3 stopped, 4 ran to its end but files\n"
    "of the backup could not be read (named on standard error; the records of the\n"
    "rest are listed), 2 usage error, unreadable folder, not a backup, or an\n"
    "encrypted backup without its right password.\n";

constexpr const char* kDefaultOutFolder = "velmoria-out";

int UsageError(const char* format, const char* detail) {
  fprintf(stderr, "velmoria analyze: ");
  fprintf(stderr, format, detail);
  fprintf(stderr, "\n%s", kAnalyzeUsage);
  return kExitUsage;
}

}  // namespace

int RunAnalyze(int argc, char** argv) {
  std::string folder, outFolder, jsonlPath, passwordFile;
  int mask = kAllTypes;
  bool files = false, verbose = false, haveJsonl = false;
  bool unlockNotes = false;
  std::string notesPassword;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The argument after an option, or null when there is none.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "-h" || arg == "--help") {
      fputs(kAnalyzeUsage, stdout);
      return kExitOk;
    } else if (arg == "--types") {
      const char* list = value();
      if (!list) return UsageError("%s needs a list of types", "--types");
      std::string bad;
      if (!ParseTypes(list, &mask, &bad)) return UsageError("unknown type '%s'", bad.c_str());
    } else if (arg == "--out") {
      const char* dir = value();
      if (!dir || !*dir) return UsageError("%s needs a folder", "--out");
      outFolder = dir;
    } else if (arg == "--jsonl") {
      const char* file = value();
      if (!file || !*file) return UsageError("%s needs a file name or '-'", "--jsonl");
      jsonlPath = file;
      haveJsonl = true;
    } else if (arg == "--password-file") {
      const char* file = value();
      if (!file || !*file) return UsageError("%s needs a file name", "--password-file");
      passwordFile = AbsolutePath(file);
    } else if (arg == "--files") {
      files = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--notes-password-file") {
      const char* file = value();
      if (!file || !*file) return UsageError("%s needs a file name", "--notes-password-file");
      std::string error;
      if (!ReadPasswordFile(file, &notesPassword, &error) || notesPassword.empty()) {
        return UsageError("cannot read a password from '%s'", file);
      }
      unlockNotes = true;
    } else if (arg == "--notes-password") {
      if (!PromptPassword("Notes password: ", &notesPassword)) {
        return UsageError("%s: no password was typed", "--notes-password");
      }
      unlockNotes = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError("unknown option '%s'", arg.c_str());
    } else if (folder.empty()) {
      folder = arg;
    } else {
      return UsageError("more than one backup folder given ('%s')", arg.c_str());
    }
  }
  if (folder.empty()) return UsageError("%s", "no backup folder given");

  // Every path is made absolute before the working directory moves to the
  // output folder (where the library keeps its log).
  folder = AbsolutePath(folder);
  if (!IsReadableDirectory(folder)) {
    fprintf(stderr, "velmoria analyze: cannot read the folder '%s': %s\n", folder.c_str(), strerror(errno));
    return kExitUsage;
  }
  outFolder = AbsolutePath(outFolder.empty() ? kDefaultOutFolder : outFolder);
  bool jsonlToStdout = haveJsonl && jsonlPath == "-";
  FILE* jsonlFile = nullptr;
  if (haveJsonl && !jsonlToStdout) {
    jsonlPath = AbsolutePath(jsonlPath);
    jsonlFile = fopen(jsonlPath.c_str(), "w");
    if (!jsonlFile) {
      fprintf(stderr, "velmoria analyze: cannot write '%s': %s\n", jsonlPath.c_str(), strerror(errno));
      return kExitUsage;
    }
  }

  SeparateLibraryOutput(verbose);
  if (!UseLogFolder(outFolder)) {
    fprintf(stderr, "velmoria analyze: cannot create the output folder '%s'\n", outFolder.c_str());
    if (jsonlFile) fclose(jsonlFile);
    return kExitUsage;
  }
  FILE* jsonl = jsonlToStdout ? ResultStream() : jsonlFile;
  FILE* filesOut = files ? (jsonl ? jsonl : ResultStream()) : nullptr;
  FILE* summaryOut = jsonlToStdout || (files && !jsonl) ? stderr : ResultStream();

  AnalysisOptions options;
  options.folder = folder;
  options.outFolder = outFolder;
  options.passwordFile = passwordFile;
  options.mask = mask;
  options.filesOut = filesOut;
  AnalysisRun run;
  int status = RunAnalysis(options, &run);
  if (status != kExitOk) {
    WipePassword(&notesPassword);
    if (jsonlFile) fclose(jsonlFile);
    return status;
  }
  iTunesBackup* backup = run.backup;
  bool stopped = run.stopped;
  int unlocked = -1;
  if (unlockNotes && (mask & (1 << Notes))) unlocked = backup->DecrypteNotes(notesPassword, nullptr);
  WipePassword(&notesPassword);

  int live[kRecordTypeCount] = {0}, deleted[kRecordTypeCount] = {0};
  for (int t = 0; t < kRecordTypeCount; ++t) {
    if (!(mask & (1 << t))) continue;
    int n = backup->GetRecordCount(RECORD_TYPE(t));
    for (int i = 0; i < n; ++i) {
      iRecordNode* record = backup->GetRecordNode(RECORD_TYPE(t), i);
      if (!record) continue;
      (record->bDeleted ? deleted : live)[t]++;
      if (jsonl) {
        std::string line = RecordJson(RECORD_TYPE(t), *record);
        line += '\n';
        fputs(line.c_str(), jsonl);
      }
    }
  }
  if (jsonl) fflush(jsonl);
  if (filesOut) fflush(filesOut);

  fprintf(summaryOut, "%-12s %8s %8s\n", "TYPE", "LIVE", "DELETED");
  for (int t = 0; t < kRecordTypeCount; ++t) {
    if (mask & (1 << t)) fprintf(summaryOut, "%-12s %8d %8d\n", ShortName(t), live[t], deleted[t]);
  }
  fprintf(summaryOut, "%d files indexed; output in %s\n", run.filesIndexed, outFolder.c_str());
  if (unlockNotes) fprintf(summaryOut, "notes unlocked: %d\n", unlocked < 0 ? 0 : unlocked);
  if (stopped) fprintf(summaryOut, "stopped before the end: the records found so far are listed\n");
  fflush(summaryOut);
  if (jsonlFile) fclose(jsonlFile);
  return FinishedStatus("analyze", run);
}

}  // namespace cli
