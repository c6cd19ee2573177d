// Desktop helpers for the host application.  The window, menu, panel and
// pasteboard calls have no counterpart in a library on Linux: they are no-ops
// that return false or null and leave their outputs untouched.  The rest use
// the Linux equivalents: a random UUID, xdg-open, posix_spawn with pipes, the
// current locale, the executable's folder, a keep-awake timer thread.
#include <fcntl.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iTunesBackup_Interface.h"
#include "runtime/StdAfx.h"

extern char** environ;

bool getUserChooseFolder(char* /*out*/, const char* /*startFolder*/) { return false; }

bool getSaveFilePath(char* /*out*/, const char* /*startFolder*/, int /*count*/, const char** /*types*/) {
  return false;
}

void getVisibleScreen(int* /*x*/, int* /*y*/, int* /*width*/, int* /*height*/) {}

int getMacMenuHeight() { return 0; }

void* getMenuItem(int /*index*/, ...) { return nullptr; }

void setSystemMenuItemState(bool /*visible*/, int /*index*/, ...) {}

void modifyMenuTitle(const char* /*title*/, int /*index*/, ...) {}

const char* getPastboardContent() { return nullptr; }

void setTaskBtnState(int /*button*/, bool /*enabled*/) {}

void setWndZoomBtnState(bool /*enabled*/) {}

bool isZoomed() { return false; }

void setWindowSize(int /*width*/, int /*height*/) {}

namespace {

// An address is a scheme (a letter, then letters, digits, "+", "-" or ".")
// followed by ":" and at least one printable character without blanks.
bool IsValidAddress(const char* url) {
  if (!url || !isalpha(static_cast<unsigned char>(url[0]))) return false;
  const char* p = url;
  while (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
  if (*p != ':' || p[1] == '\0') return false;
  for (const char* q = p + 1; *q; ++q) {
    unsigned char c = static_cast<unsigned char>(*q);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Runs program with argv without a shell; returns its exit status or -1.
int SpawnAndWait(const char* program, char* const argv[]) {
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool OpenUrl(const char* url) {
  if (!IsValidAddress(url)) return false;
  // The address travels as one argument, never through a shell.
  std::string address(url);
  char* argv[] = {const_cast<char*>("xdg-open"), address.data(), nullptr};
  return SpawnAndWait("xdg-open", argv) == 0;
}

void CreateGUID(char* out, int size) {
  if (!out || size <= 0) return;
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return;
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  char text[37];
  snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
           bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  snprintf(out, size_t(size), "%s", text);
}

namespace {

// The keep-awake timer: ticks at once, then every 30 seconds, until stopped.
struct SleepTimer {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

std::mutex g_timerMutex;
SleepTimer* timer = nullptr;
constexpr int kTimerSeconds = 30;

}  // namespace

void MyTimerCallback(void* /*timer*/, void* /*context*/) {
  // Linux has no user-activity report to make; the tick is what remains.
  _SYSTEMTIME now;
  GetLocalTime(&now);
  printf("%02d:%02d:%02d ", now.wHour, now.wMinute, now.wSecond);
  printf("call UpdateSystemActivity\n");
  fflush(stdout);
}

void PreventSleep() {
  std::lock_guard<std::mutex> guard(g_timerMutex);
  if (timer) return;
  SleepTimer* created = new SleepTimer();
  created->thread = std::thread([created] {
    std::unique_lock<std::mutex> lock(created->mutex);
    while (!created->stop) {
      lock.unlock();
      MyTimerCallback(created, nullptr);
      lock.lock();
      created->wake.wait_for(lock, std::chrono::seconds(kTimerSeconds), [created] { return created->stop; });
    }
  });
  timer = created;
}

void ReleasePreventObj() {
  SleepTimer* stopping;
  {
    std::lock_guard<std::mutex> guard(g_timerMutex);
    stopping = timer;
    timer = nullptr;
  }
  if (!stopping) return;
  {
    std::lock_guard<std::mutex> lock(stopping->mutex);
    stopping->stop = true;
  }
  stopping->wake.notify_all();
  stopping->thread.join();
  delete stopping;
}

bool GetCurWorkDirectory(char* out, int size) {
  if (!out || size <= 0) return false;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  char* slash = strrchr(exe, '/');
  if (!slash) return false;
  slash[1] = '\0';
  if (strlen(exe) + 1 > size_t(size)) return false;
  memcpy(out, exe, strlen(exe) + 1);
  return true;
}

int RunProcess(bool wait, const char* program, ...) {
  if (!program) return -1;
  std::vector<std::string> args{program};
  va_list list;
  va_start(list, program);
  while (const char* arg = va_arg(list, const char*)) args.emplace_back(arg);
  va_end(list);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int input[2], errors[2];
  if (pipe2(input, O_CLOEXEC) != 0) return -1;
  if (pipe2(errors, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  if (wait) posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  printf("%p with %s\n", static_cast<const void*>(program), program);
  pid_t pid;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(errors[1]);
  close(input[1]);
  if (rc != 0) {
    close(errors[0]);
    return -1;
  }
  if (!wait) {
    // Nobody reads the child's error output then: it keeps ours.  A thread
    // reaps it so that it leaves no zombie.
    close(errors[0]);
    std::thread([pid] {
      int status;
      waitpid(pid, &status, 0);
    }).detach();
    return int(pid);
  }
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(errors[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
  close(errors[0]);
  int status;
  waitpid(pid, &status, 0);
  printf("%s", text.c_str());
  return int(text.size());
}

const char* GetCountry() {
  // The territory of the current locale, e.g. "US" of "en_US.UTF-8", given as
  // its English name where known.
  static thread_local std::string country;
  const char* name = setlocale(LC_CTYPE, nullptr);
  std::string locale = name ? name : "";
  if (locale.empty() || locale == "C" || locale == "POSIX") {
    const char* env = getenv("LC_ALL");
    if (!env || !*env) env = getenv("LANG");
    locale = env ? env : "";
  }
  size_t underscore = locale.find('_');
  std::string code = underscore == std::string::npos ? "" : locale.substr(underscore + 1, 2);
  static const struct {
    const char* code;
    const char* name;
  } kNames[] = {{"US", "United States"}, {"GB", "United Kingdom"}, {"CA", "Canada"}, {"AU", "Australia"},
                {"DE", "Germany"},       {"FR", "France"},         {"IT", "Italy"},  {"ES", "Spain"},
                {"JP", "Japan"},         {"CN", "China"},          {"TW", "Taiwan"}, {"HK", "Hong Kong"},
                {"KR", "South Korea"},   {"BR", "Brazil"},         {"MX", "Mexico"}, {"IN", "India"},
                {"NL", "Netherlands"},   {"SE", "Sweden"},         {"CH", "Switzerland"},
                {"RU", "Russia"}};
  country = code;
  for (const auto& entry : kNames) {
    if (code == entry.code) country = entry.name;
  }
  return country.c_str();
}
