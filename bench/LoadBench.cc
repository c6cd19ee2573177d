// Load: a full analysis of a builder backup holding 1,000,000 messages (1 %
// of them deleted) in sms.db and 100,000 further files, through the public
// interface.  Prints the time to build the fixture, the analysis time, the
// records found, the peak resident memory of the process and what the copies
// of the databases the analysis reads cost in disk and time.  Too slow for
// the test run: run by hand (bench/run-load.sh).
//   load_bench [MESSAGES [FILES]]
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "BackupBuilder.h"
#include "BenchSupport.h"
#include "categories/CategoryDb.h"
#include "categories/SmsDb.h"
#include "iTunesBackup_Interface.h"
#include "runtime/SourceFile.h"

namespace {

// A size line of /proc/self/status ("VmHWM:", the peak resident size since
// the last ResetPeakRss, or "VmRSS:"), in MiB.
long StatusMiB(const char* key) {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, key, strlen(key)) == 0) kb = strtol(line + strlen(key), nullptr, 10);
  }
  fclose(status);
  return kb < 0 ? -1 : kb / 1024;
}

// Starts the peak resident size anew from what is resident now.
void ResetPeakRss() {
  if (FILE* refs = fopen("/proc/self/clear_refs", "w")) {
    fputs("5", refs);
    fclose(refs);
  }
}

// The sqlite3 shell's scan of the message table, best of two (page cache
// warm for both readers alike).
// The text of the fixture's message i.
std::string MessageText(int i) {
  return "Message " + std::to_string(i) + ": see you at the harbour at " + std::to_string(i % 24) + ":00";
}

double SqliteScanSeconds(const std::string& database) {
  const std::string command =
      "sqlite3 -readonly '" + database + "' 'select count(*), sum(length(text)) from message' > /dev/null";
  double best = -1;
  for (int run = 0; run < 2; ++run) {
    const auto start = std::chrono::steady_clock::now();
    if (system(command.c_str()) != 0) return -1;
    const double took = bench::Seconds(start);
    if (best < 0 || took < best) best = took;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? atoi(argv[1]) : 1000000;
  const int files = argc > 2 ? atoi(argv[2]) : 100000;
  bench::ScratchDir scratch;
  if (scratch.path.empty()) return 1;
  std::string root = scratch.path + "/backups", out = scratch.path + "/out";
  mkdir(root.c_str(), 0755);
  mkdir(out.c_str(), 0755);
  // The fixture is built by a child process: the heap it leaves behind is
  // not counted with the analysis.
  auto start = std::chrono::steady_clock::now();
  const pid_t builder = fork();
  if (builder < 0) return 1;
  if (builder == 0) {
    mkbackup::SmsSpec sms;
    sms.messageKeyBase = 4000;
    for (int h = 0; h < 500; ++h) {
      mkbackup::SmsHandle handle;
      handle.id = "+4477009" + std::to_string(10000 + h);
      handle.service = h % 2 ? "iMessage" : "SMS";
      sms.handles.push_back(handle);
      mkbackup::SmsChat chat;
      chat.members = {h};
      chat.service = handle.service;
      sms.chats.push_back(chat);
    }
    sms.messages.reserve(size_t(messages));
    for (int i = 0; i < messages; ++i) {
      mkbackup::SmsMessage message;
      message.chat = i % 500;
      message.text = MessageText(i);
      message.date = 1580000000 + int64_t(i) * 30;
      message.fromMe = i % 3 == 0;
      message.deleted = i % 100 == 7;
      sms.messages.push_back(std::move(message));
    }
    mkbackup::CategoryFiles category;
    std::string error;
    if (!mkbackup::BuildSmsDb(sms, &category, &error)) {
      fprintf(stderr, "sms.db: %s\n", error.c_str());
      _exit(1);
    }
    sms.messages.clear();
    sms.messages.shrink_to_fit();
    mkbackup::BackupSpec spec;
    spec.device.uniqueId = "7070707070707070707070707070707070707070";
    spec.files = category.files;
    category.files.clear();
    for (int i = 0; i < files; ++i) {
      spec.files.push_back(mkbackup::CategoryFile("AppDomain-net.example.load",
                                                  "Documents/cache/item-" + std::to_string(i) + ".dat",
                                                  "cached item " + std::to_string(i)));
    }
    if (!mkbackup::WriteBackup(spec, root + "/" + spec.device.uniqueId, &error)) {
      fprintf(stderr, "backup: %s\n", error.c_str());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  struct rusage builderUsage;
  if (wait4(builder, &status, 0, &builderUsage) != builder || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return 1;
  }
  const double buildSeconds = bench::Seconds(start);
  const long buildPeak = builderUsage.ru_maxrss / 1024;  // kilobytes on Linux

  // sms.db of the backup: HomeDomain-Library/SMS/sms.db.
  const double scanSeconds =
      SqliteScanSeconds(root + "/" + std::string("7070707070707070707070707070707070707070") +
                        "/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28");
  ResetPeakRss();
  const long startMiB = StatusMiB("VmRSS:");
  if (chdir(out.c_str()) != 0) return 1;  // the diagnostic log goes here
  bench::WaitingSink sink;
  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  enumerator->SetiTunesBackupCallbackSink(&sink);
  if (enumerator->SetiTunesFolderPath(root.c_str()) != 1) return 1;
  iTunesBackup* backup = enumerator->GetiTunesBackupItem(0);
  start = std::chrono::steady_clock::now();
  if (backup->StartAnalyze(0x7FF, out.c_str()) != 0) return 1;
  sink.Wait();
  const double analysisSeconds = bench::Seconds(start);
  int live = 0, deleted = 0;
  // A deleted record is one of the fixture's deleted messages when its text
  // is that message's, whole ("Message i: ..." with i % 100 == 7).
  std::set<int> found;
  for (int i = 0; i < backup->GetRecordCount(SMS); ++i) {
    iRecordNode* record = backup->GetRecordNode(SMS, i);
    (record && record->bDeleted ? deleted : live)++;
    const SMSRecord* sms = dynamic_cast<const SMSRecord*>(record);
    if (!sms || !sms->bDeleted) continue;
    int n = -1;
    if (sscanf(sms->messageText.c_str(), "Message %d:", &n) == 1 && n >= 0 && n < messages && n % 100 == 7 &&
        sms->messageText == MessageText(n)) {
      found.insert(n);
    }
  }
  const int expected = (messages + 92) / 100;
  printf("fixture: %d messages (%d deleted), %d extra files; built in %.1f s (peak RSS %ld MiB while building)\n",
         messages, (messages + 92) / 100, files, buildSeconds, buildPeak);
  printf("analysis: %.1f s; %ld files announced; SMS records %d live, %d deleted\n", analysisSeconds, sink.files,
         live, deleted);
  printf("deleted messages: %d, found %zu; recall %.4f, precision %.4f\n", expected, found.size(),
         expected ? double(found.size()) / expected : 1.0, deleted ? double(found.size()) / deleted : 1.0);
  // The peak was started anew when the analysis began: what it shows is the
  // analysis's own, on top of what the process held then.
  printf("peak RSS during the analysis: %ld MiB (resident when it began: %ld MiB)\n", StatusMiB("VmHWM:"), startMiB);
  printf("sqlite3 scan of sms.db's message table: %.2f s; analysis / scan = %.1f\n", scanSeconds,
         scanSeconds > 0 ? analysisSeconds / scanSeconds : 0.0);
  // What the analysis copied before reading it (the manifest and the
  // databases): disk used in the output folder, and the time the same
  // copies take when taken again from the source as the analysis takes them.
  const std::string copies = out + "/" + backup->uniqueId + "/databases";
  const std::string source = root + "/" + backup->uniqueId;
  const std::string again = scratch.path + "/again";
  mkdir(again.c_str(), 0755);
  long long copiedBytes = 0;
  int copiedFiles = 0;
  double copySeconds = 0;
  if (DIR* folder = opendir(copies.c_str())) {
    while (dirent* entry = readdir(folder)) {
      struct stat st;
      const std::string name = entry->d_name;
      if (stat((copies + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      copiedBytes += st.st_size;
      ++copiedFiles;
      // Manifest.db lies in the backup folder, the others under their ids.
      const std::string from = name == "Manifest.db" ? source + "/" + name : source + "/" + name.substr(0, 2) + "/" + name;
      const auto copyStart = std::chrono::steady_clock::now();
      if (CopySourceFile(from, again + "/" + name, SourceCopyCheck::kSqliteDatabase, nullptr) != kSourceFileOk) {
        fprintf(stderr, "copy of %s failed\n", from.c_str());
      }
      copySeconds += bench::Seconds(copyStart);
    }
    closedir(folder);
  }
  printf("copies read by the analysis: %d files, %.1f MiB in %s\n", copiedFiles, double(copiedBytes) / (1 << 20),
         copies.c_str());
  printf("taking those copies: %.2f s (%.1f %% of the analysis time)\n", copySeconds,
         analysisSeconds > 0 ? 100.0 * copySeconds / analysisSeconds : 0.0);
  enumerator->OnQuitProcess();
  if (chdir("/") != 0) return 1;
  return 0;
}
