// Fuzz target of the calendar, reminder and Safari analyzers: the input is
// read as Calendar.sqlitedb by the calendar and reminder analyzers, as a
// reminder store (Data-*.sqlite) by the reminder analyzer, and as
// Bookmarks.db, as History.db (items and visits) and as BrowserState.db by
// the Safari analyzer (SQL lookups and the record recovery engine both run
// on it).  Any result is fine; a crash, a hang or a sanitizer report is not.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analyzers/BookmarkAnalyzer.h"
#include "analyzers/CalendarAnalyzer.h"
#include "analyzers/ReminderAnalyzer.h"
#include "session/DetourUISink.h"

namespace {

// Takes every record, so that the analyzers run to the end.
class AcceptingSink : public iTunesBackupCallbackSink {
 public:
  int OnGotBackupFile(iTunesBackupFile*) override { return 0; }
  int OnDecryptFinished() override { return 0; }
  int AnalyzeProgress(long long, long long) override { return 0; }
  int OnGotiRecordNode(RECORD_TYPE, iRecordNode* record) override {
    // Touch what the host reads.
    volatile size_t sink = 0;
    if (record->recordType == Calendar) sink += static_cast<CalendarRecord*>(record)->title.size();
    if (record->recordType == Reminder) sink += static_cast<ReminderRecord*>(record)->title.size();
    if (record->recordType == Bookmark) sink += static_cast<BookmarkRecord*>(record)->url.size();
    (void)sink;
    return 0;
  }
};

std::string InputPath() {
  const char* base = getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/velmoria-calendar-fuzz-" + std::to_string(getpid()) + ".db";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AcceptingSink host;
  static bool registered = [] {
    DetourUISink::Instance()->SetiTunesBackupCallbackSink(&host);
    DetourUISink::Instance()->OnStartAnalyze(nullptr, pthread_self());
    return true;
  }();
  (void)registered;
  static const std::string path = InputPath();
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  if (size) fwrite(data, 1, size, file);
  fclose(file);

  {
    CalendarAnalyzer calendar(nullptr, nullptr);
    calendar.SetDatabasePath(path);
    calendar.StartAnalyze();
  }
  {
    ReminderAnalyzer reminders(nullptr, nullptr);
    reminders.SetDatabasePath(path);
    reminders.AddStorePath(path);
    reminders.StartAnalyze();
  }
  {
    BookmarkAnalyzer safari(nullptr, nullptr);
    safari.SetDatabasePaths(path, path, path);
    safari.StartAnalyze();
  }
  unlink(path.c_str());
  return 0;
}
