#include "runtime/StdAfx.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

int64_t GetFileSizeWithPath(const char* path) {
  if (!path) return 0;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return int64_t(st.st_size);
}

int SSL_Base64Decode(char* in, int inLength, unsigned char* out, int* outLength) {
  if (!in || inLength <= 0 || !outLength) {
    if (outLength) *outLength = 0;
    return 0;
  }
  std::vector<unsigned char> buffer(static_cast<size_t>(inLength));
  BIO* source = BIO_new_mem_buf(in, inLength);
  BIO* filter = BIO_new(BIO_f_base64());
  if (!source || !filter) {
    BIO_free(source);
    BIO_free(filter);
    *outLength = 0;
    return 0;
  }
  BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
  BIO* chain = BIO_push(filter, source);
  int n = BIO_read(chain, buffer.data(), inLength);
  BIO_free_all(chain);
  if (n > 0 && out) memcpy(out, buffer.data(), size_t(n));
  *outLength = n > 0 ? n : 0;
  return n;
}

int SSL_Base64Encode(unsigned char* in, int inLength, char* out, int* outLength) {
  if (inLength < 0 || (!in && inLength > 0)) {
    if (outLength) *outLength = 0;
    return 0;
  }
  // EVP_EncodeBlock writes the standard alphabet with padding and no line
  // breaks: the same text the Base64 filter writes with its no-newline flag.
  std::vector<unsigned char> buffer(size_t(4 * ((inLength + 2) / 3) + 1));
  int n = EVP_EncodeBlock(buffer.data(), in, inLength);
  if (out) {
    memcpy(out, buffer.data(), size_t(n));
    out[n] = '\0';
  }
  if (outLength) *outLength = n;
  return n;
}

void SplitPath(const char* path, std::string& name, std::string& extension) {
  if (!path) return;
  const char* slash = strrchr(path, '/');
  if (!slash) return;
  std::string last(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string::npos) {
    name = last;
    return;
  }
  name = last.substr(0, dot);
  extension = last.substr(dot + 1);
}

static void FillSystemTime(const struct tm& tm, _SYSTEMTIME* t) {
  t->wYear = uint16_t(tm.tm_year + 1900);
  t->wMonth = uint16_t(tm.tm_mon + 1);
  t->wDayOfWeek = uint16_t(tm.tm_wday);
  t->wDay = uint16_t(tm.tm_mday);
  t->wHour = uint16_t(tm.tm_hour);
  t->wMinute = uint16_t(tm.tm_min);
  t->wSecond = uint16_t(tm.tm_sec);
  t->wMilliseconds = 0;
}

int GetLocalTime(_SYSTEMTIME* t) {
  if (!t) return -1;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t seconds = now.tv_sec;
  struct tm tm;
  localtime_r(&seconds, &tm);
  FillSystemTime(tm, t);
  t->wMilliseconds = uint16_t(now.tv_nsec / 1000000);
  return 0;
}

namespace {

// An analysis converts a time stamp of every row it reads, on several
// threads at once, and localtime_r takes the C library's zone lock at every
// call.  So the zone's offsets from UTC between 1970 and 2070 are found once
// per process and zone, with the instants it changes them: sampled every
// six hours (no zone changes its offset and back within six hours) and each
// change found to the second by bisection.  A time in those years is then
// broken down here with the offset that holds for it; other times go to
// localtime_r.  The table is made again when the process' zone is set anew
// (the TZ variable changed; the library's own zone globals cannot tell: each
// conversion sets them to what holds around the time converted).
constexpr int64_t kZoneTableFrom = 0;
constexpr int64_t kZoneTableTo = int64_t(3155760000);  // 2070-01-01T00:00:00Z
constexpr int64_t kZoneSampleStep = 6 * 3600;

struct ZoneTable {
  bool zoneSet = false;  // TZ was set, to zone
  std::string zone;
  std::vector<int64_t> changes;  // instants the offset changes, ascending
  std::vector<long> offsets;     // offsets[0] from kZoneTableFrom, offsets[i + 1] from changes[i]
};

bool OffsetAt(int64_t seconds, long* offset) {
  const time_t value = time_t(seconds);
  struct tm tm;
  if (!localtime_r(&value, &tm)) return false;
  *offset = tm.tm_gmtoff;
  return true;
}

// Null when the C library cannot convert a time of those years.
std::unique_ptr<ZoneTable> MakeZoneTable() {
  auto table = std::make_unique<ZoneTable>();
  const char* zone = getenv("TZ");
  table->zoneSet = zone != nullptr;
  table->zone = zone ? zone : "";
  tzset();
  long current = 0;
  if (!OffsetAt(kZoneTableFrom, &current)) return nullptr;
  table->offsets.push_back(current);
  for (int64_t at = kZoneTableFrom; at < kZoneTableTo - 1;) {
    const int64_t next = std::min(at + kZoneSampleStep, kZoneTableTo - 1);
    long there = 0;
    if (!OffsetAt(next, &there)) return nullptr;
    // (low, high]: the offset is current at low and another one at high.
    for (int64_t low = at; there != current;) {
      int64_t high = next;
      while (high - low > 1) {
        const int64_t middle = low + (high - low) / 2;
        long offset = 0;
        if (!OffsetAt(middle, &offset)) return nullptr;
        (offset == current ? low : high) = middle;
      }
      if (!OffsetAt(high, &current)) return nullptr;
      table->changes.push_back(high);
      table->offsets.push_back(current);
      low = high;
    }
    at = next;
  }
  return table;
}

bool IsCurrentZone(const ZoneTable& table) {
  const char* zone = getenv("TZ");
  return zone ? table.zoneSet && table.zone == zone : !table.zoneSet;
}

const ZoneTable* CurrentZoneTable() {
  static std::atomic<const ZoneTable*> current{nullptr};
  static std::mutex making;
  static std::vector<std::unique_ptr<ZoneTable>> made;  // kept: a reader may still hold an earlier one
  const ZoneTable* table = current.load(std::memory_order_acquire);
  if (table && IsCurrentZone(*table)) return table;
  std::lock_guard<std::mutex> hold(making);
  table = current.load(std::memory_order_acquire);
  if (table && IsCurrentZone(*table)) return table;
  std::unique_ptr<ZoneTable> fresh = MakeZoneTable();
  if (!fresh) return nullptr;
  made.push_back(std::move(fresh));
  current.store(made.back().get(), std::memory_order_release);
  return made.back().get();
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The calendar fields of a count of seconds since 1970 read as UTC
// (proleptic Gregorian calendar, days counted from 0000-03-01).
void BreakDown(int64_t seconds, long offset, struct tm* tm) {
  const int64_t days = FloorDiv(seconds, 86400);
  const int64_t inDay = seconds - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // 0 = March
  const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  memset(tm, 0, sizeof(*tm));
  tm->tm_year = int(year - 1900);
  tm->tm_mon = int(month - 1);
  tm->tm_mday = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  tm->tm_hour = int(inDay / 3600);
  tm->tm_min = int(inDay % 3600 / 60);
  tm->tm_sec = int(inDay % 60);
  tm->tm_wday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm->tm_gmtoff = offset;
}

bool LocalTimeOf(time_t value, struct tm* tm) {
  const int64_t v = int64_t(value);
  const ZoneTable* table = v >= kZoneTableFrom && v < kZoneTableTo ? CurrentZoneTable() : nullptr;
  if (!table) return localtime_r(&value, tm) != nullptr;
  const size_t holding = size_t(std::upper_bound(table->changes.begin(), table->changes.end(), v) - table->changes.begin());
  const long offset = table->offsets[holding];
  BreakDown(v + offset, offset, tm);
  return true;
}

}  // namespace

int ConverTime(long seconds, _SYSTEMTIME* t) {
  if (seconds <= 4095) return -1;
  if (!t) return -1;
  time_t value = time_t(seconds);
  struct tm tm;
  if (!LocalTimeOf(value, &tm)) return -1;
  if (tm.tm_year + 1900 <= 2000) {
    // Counted from 2001-01-01: shift to 1970 so that day, weekday and time of
    // day are the true ones, not just the year.
    value = time_t(seconds) + time_t(kAppleEpochOffset);
    if (!LocalTimeOf(value, &tm)) return -1;
  }
  FillSystemTime(tm, t);
  return 0;
}

uint64_t GetTickCount() { return uint64_t(time(nullptr)) * 1000; }

bool MakeFolders(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  for (size_t i = 1; i < folder.size(); ++i) {
    if (folder[i] != '/') continue;
    std::string prefix = folder.substr(0, i);
    if (stat(prefix.c_str(), &st) != 0) mkdir(prefix.c_str(), 0777);
  }
  mkdir(folder.c_str(), 0777);
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
