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
    "Exit status: 0 analysis ran to its end, 3 stopped, 2 usage error, unreadable\n"
    "folder, not a backup, or an encrypted backup without its right password.\n";

constexpr const char* kDefaultOutFolder = "velmoria-out";
// TryDecryptKey's answer to a password that does not open the keybag.
constexpr int kWrongBackupPassword = -2;

struct TypeName {
  const char* name;
  RECORD_TYPE type;
};
const TypeName kTypeNames[] = {
    {"photo", Photo},         {"video", Video},     {"contacts", AddressBook}, {"sms", SMS},
    {"whatsapp", WhatsApp},   {"calls", CallHistory}, {"reminders", Reminder},  {"notes", Notes},
    {"safari", Bookmark},     {"calendar", Calendar}, {"voicememos", VoiceMemo},
};
constexpr int kAllTypes = (1 << kRecordTypeCount) - 1;

const char* ShortName(int type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return "?";
}

// Parses "sms,notes" into a type mask; false on an unknown name.
bool ParseTypes(const std::string& list, int* mask, std::string* bad) {
  *mask = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name == "all") {
      *mask |= kAllTypes;
    } else {
      bool found = false;
      for (const TypeName& t : kTypeNames) {
        if (name == t.name) {
          *mask |= 1 << t.type;
          found = true;
        }
      }
      if (!found) {
        *bad = name;
        return false;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return *mask != 0;
}

volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

// The host side of the analysis.  Callbacks arrive on the analysis thread;
// the main thread waits for the end and reacts to Ctrl-C.
class AnalyzeSink : public iTunesBackupCallbackSink {
 public:
  AnalyzeSink(FILE* jsonl, FILE* filesOut, bool terminal) : m_jsonl(jsonl), m_filesOut(filesOut), m_terminal(terminal) {
    for (auto& count : m_found) count = 0;
  }

  int OnGotBackupFile(iTunesBackupFile* file) override {
    int indexed = ++m_files;
    if (m_filesOut) {
      std::string line = BackupFileJson(*file);
      line += '\n';
      std::lock_guard<std::mutex> guard(m_outLock);
      fputs(line.c_str(), m_filesOut);
    }
    if (m_terminal && indexed % 500 == 0) Render();
    return 0;
  }
  int OnDecryptFinished() override {
    m_phase = "analyzing";
    if (m_terminal) Render();
    return 0;
  }
  int AnalyzeProgress(long long total, long long current) override {
    if (total == 100 && current == 100) {
      {
        std::lock_guard<std::mutex> guard(m_doneLock);
        m_done = true;
      }
      m_doneSignal.notify_all();
      return 0;
    }
    m_percent = int(total > 0 ? current * 100 / total : 0);
    Render();
    return 0;
  }
  int OnGotiRecordNode(RECORD_TYPE type, iRecordNode* /*record*/) override {
    if (int(type) >= 0 && int(type) < kRecordTypeCount) ++m_found[type];
    return 0;
  }

  // Waits up to the given time for the end; true once it came.
  bool WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_doneLock);
    return m_doneSignal.wait_for(lock, timeout, [&] { return m_done; });
  }
  void Finish() {
    if (m_terminal && m_drawn) fputs("\n", stderr);
  }
  int FilesIndexed() const { return m_files; }

 private:
  // A progress bar on a terminal; one plain line per progress step otherwise.
  void Render() {
    std::lock_guard<std::mutex> guard(m_renderLock);
    int percent = m_percent;
    std::string counts;
    for (int t = 0; t < kRecordTypeCount; ++t) {
      int n = m_found[t];
      if (n) counts += std::string("  ") + ShortName(t) + " " + std::to_string(n);
    }
    if (m_terminal) {
      constexpr int kWidth = 24;
      int filled = percent * kWidth / 100;
      fprintf(stderr, "\r\033[K%-9s [%s%s] %3d%%  files %d%s", m_phase.load(), std::string(filled, '#').c_str(),
              std::string(kWidth - filled, '.').c_str(), percent, m_files.load(), counts.c_str());
      m_drawn = true;
    } else if (percent != m_lastPrinted) {
      fprintf(stderr, "progress %d%% %s files %d%s\n", percent, m_phase.load(), m_files.load(), counts.c_str());
      m_lastPrinted = percent;
    }
    fflush(stderr);
  }

  FILE* m_jsonl;
  FILE* m_filesOut;
  bool m_terminal;
  std::atomic<const char*> m_phase{"indexing"};
  std::atomic<int> m_percent{0};
  std::atomic<int> m_files{0};
  std::atomic<int> m_found[kRecordTypeCount];
  std::mutex m_outLock, m_renderLock, m_doneLock;
  std::condition_variable m_doneSignal;
  bool m_done = false;
  bool m_drawn = false;
  int m_lastPrinted = -1;
};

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

  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  int count = enumerator->SetiTunesFolderPath(folder.c_str());
  iTunesBackup* backup = nullptr;
  for (int i = 0; i < count; ++i) {
    iTunesBackup* candidate = enumerator->GetiTunesBackupItem(i);
    if (candidate && candidate->folderPath == folder) backup = candidate;
  }
  auto fail = [&](int status) {
    enumerator->OnQuitProcess();
    if (jsonlFile) fclose(jsonlFile);
    return status;
  };
  if (!backup) {
    fprintf(stderr,
            "velmoria analyze: '%s' is not a device backup (no Info.plist or Manifest.plist naming a device);\n"
            "  'velmoria list FOLDER' shows the backups a folder holds\n",
            folder.c_str());
    return fail(kExitUsage);
  }
  if (backup->encrypted) {
    std::string password, error;
    if (!passwordFile.empty()) {
      if (!ReadPasswordFile(passwordFile, &password, &error)) {
        fprintf(stderr, "velmoria analyze: %s\n", error.c_str());
        return fail(kExitUsage);
      }
    } else if (!isatty(STDIN_FILENO) || !PromptPassword("Backup password: ", &password)) {
      fprintf(stderr,
              "velmoria analyze: the backup in '%s' is encrypted and no password was given; it cannot be\n"
              "  analysed without its backup password (--password-file FILE, or type it at the prompt)\n",
              folder.c_str());
      return fail(kExitUsage);
    }
    const int unlocked = backup->TryDecryptKey(&password[0], nullptr);
    WipePassword(&password);
    if (unlocked == kWrongBackupPassword) {
      fprintf(stderr, "velmoria analyze: wrong password for the encrypted backup in '%s'\n", folder.c_str());
      return fail(kExitUsage);
    }
    if (unlocked != 0) {
      fprintf(stderr, "velmoria analyze: the encrypted backup in '%s' cannot be unlocked (result %d: %s)\n",
              folder.c_str(), unlocked, unlocked == -1 ? "no keybag in Manifest.plist" : "key derivation failed");
      return fail(kExitUsage);
    }
  }

  AnalyzeSink sink(jsonl, filesOut, isatty(STDERR_FILENO) != 0);
  enumerator->SetiTunesBackupCallbackSink(&sink);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = &OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  int started = backup->StartAnalyze(mask, outFolder.c_str());
  if (started != 0) {
    fprintf(stderr, "velmoria analyze: the analysis could not be started (result %d)\n", started);
    enumerator->SetiTunesBackupCallbackSink(nullptr);
    return fail(kExitUsage);
  }
  bool stopped = false;
  while (!sink.WaitForEnd(std::chrono::milliseconds(100))) {
    if (g_interrupted && !stopped) {
      stopped = true;
      backup->StopAnalyze();
    }
  }
  if (g_interrupted) stopped = true;
  sink.Finish();
  // Waits for the analysis thread: the records are complete afterwards.
  enumerator->SetiTunesBackupCallbackSink(nullptr);
  enumerator->OnQuitProcess();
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
  fprintf(summaryOut, "%d files indexed; output in %s\n", sink.FilesIndexed(), outFolder.c_str());
  if (unlockNotes) fprintf(summaryOut, "notes unlocked: %d\n", unlocked < 0 ? 0 : unlocked);
  if (stopped) fprintf(summaryOut, "stopped before the end: the records found so far are listed\n");
  fflush(summaryOut);
  if (jsonlFile) fclose(jsonlFile);
  return stopped ? kExitStopped : kExitOk;
}

}  // namespace cli
