/*
 * Writes a time-stamped diagnostic log and prints a stack trace when a fatal signal arrives. The
 * first call of Instance builds the one object, which adjusts process limits and logs the start;
 * its destructor logs the end at exit. Signal handling begins only with Install, while WriteLog is
 * static and opens its file on first use.
 */
#include "runtime/CatchExeception.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/SimpleCs.h"
#include "runtime/StdAfx.h"

namespace {

SimpleCs& LogLock() {
  static SimpleCs* lock = new SimpleCs();  // outlives every static destructor
  return *lock;
}

// Opened by the first WriteLog that succeeds in doing so, then kept open; used only while LogLock
// is held.
FILE* hFile = nullptr;
char g_workingDirector[1024];
int g_init = 0;

constexpr size_t kLineBufferSize = 2048;
// The stamp takes 9 characters ("12:34:56 "), so 9 + 1999 and the terminator stay below 2048;
// longer messages are cut.
constexpr size_t kMaxMessageLength = 1999;
constexpr int kMaxTraceFrames = 128;
const int kHandledSignals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV};

}  // namespace

CatchExeception* CatchExeception::Instance() {
  static CatchExeception instance;
  return &instance;
}

CatchExeception::CatchExeception() {
  struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_CORE, &unlimited);
  setrlimit(RLIMIT_NOFILE, &unlimited);

  char name[64] = "Velmoria";
  if (FILE* comm = fopen("/proc/self/comm", "r")) {
    char read[64] = {0};
    if (fgets(read, sizeof read, comm) && read[0]) {
      // The kernel ends the name with a newline, which would split the log line.
      read[strcspn(read, "\n")] = '\0';
      if (read[0]) snprintf(name, sizeof name, "%s", read);
    }
    fclose(comm);
  }
  WriteLog("process[%s:%d] started\n", name, int(getpid()));
}

CatchExeception::~CatchExeception() { WriteLog("process[%d] existed\n", int(getpid())); }

int CatchExeception::Install() {
  for (int sig : kHandledSignals) signal(sig, &CatchExeception::SignalHandle);
  // Writing to a closed pipe then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGALRM, SIG_IGN);
  return 0;
}

void CatchExeception::SignalHandle(int /*signal*/) {
  // Defaults come back first, so a further fault while tracing does not enter this handler again.
  for (int sig : kHandledSignals) signal(sig, SIG_DFL);
  void* frames[kMaxTraceFrames];
  int count = backtrace(frames, kMaxTraceFrames);
  char** symbols = backtrace_symbols(frames, count);
  if (symbols) {
    for (int i = 0; i < count; ++i) printf("%s\n", symbols[i]);
    free(symbols);
  }
  fflush(stdout);
  // Returning repeats the faulting operation under the default action.
}

const char* CatchExeception::GetWorkPath() {
  // A path once found is kept, so a later chdir does not move the log; a failed lookup is tried
  // again.
  if (g_init == 0 || g_workingDirector[0] == '\0') {
    if (getcwd(g_workingDirector, sizeof g_workingDirector - 1)) {
      g_init = int(strlen(g_workingDirector));
    } else {
      g_workingDirector[0] = '\0';
      g_init = 0;
    }
  }
  return g_workingDirector;
}

int CatchExeception::WriteLog(const char* format, ...) {
  char line[kLineBufferSize] = {0};
  _SYSTEMTIME now;
  GetLocalTime(&now);
  int prefix = snprintf(line, sizeof line, "%02d:%02d:%02d ", now.wHour, now.wMinute, now.wSecond);
  va_list args;
  va_start(args, format);
  vsnprintf(line + prefix, kMaxMessageLength + 1, format, args);
  va_end(args);
  size_t length = strlen(line);

  SimpleLock guard(&LogLock(), "WriteLog");
  fputs(line, stdout);
  if (!hFile) {
    char path[256];
    snprintf(path, sizeof path, "%s/KX.log", GetWorkPath());
    hFile = fopen(path, "a+");
  }
  if (hFile) {
    // Flushing each line keeps it out of the stdio buffer, whose content a crash would lose.
    if (fwrite(line, 1, length, hFile) != length || fflush(hFile) != 0) {
      printf("%s failed with %s\n", "WriteLog", strerror(errno));
    }
  }
  return int(length);
}
