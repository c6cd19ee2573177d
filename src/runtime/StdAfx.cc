#include "runtime/StdAfx.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sqlitefile/SqliteFileWal.h"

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
// call.  So the zone's offset from UTC is looked up once per hour of UTC
// time and thread: where the offsets at the hour's first and last second
// agree, a zone changes its offset at most once in an hour, so every
// second of the hour has that offset, and its local time is broken down
// here.  An hour in which the offset changes, and times beyond a few
// thousand years, go to localtime_r.  The hour is looked up again when the
// process' zone was set anew (tzset changes the names or offsets it keeps).
constexpr int64_t kZoneHour = 3600;
constexpr int64_t kBrokenDownLimit = int64_t(1) << 40;  // seconds either side of 1970

struct ZoneHour {
  int64_t hour = INT64_MIN;
  long offset = 0;
  long zoneTimezone = 0;
  int zoneDaylight = 0;
  const char* zoneNames[2] = {nullptr, nullptr};
};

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
  if (v <= -kBrokenDownLimit || v >= kBrokenDownLimit) return localtime_r(&value, tm) != nullptr;
  // A few hours a thread: a device time stamp is looked at in two places
  // (as Unix time, then counted from 2001) and rows come roughly in order.
  constexpr int kHours = 4;
  thread_local ZoneHour cached[kHours];
  thread_local int replace = 0;
  const int64_t hour = FloorDiv(v, kZoneHour);
  const ZoneHour* found = nullptr;
  for (const ZoneHour& entry : cached) {
    if (entry.hour == hour && entry.zoneTimezone == timezone && entry.zoneDaylight == daylight &&
        entry.zoneNames[0] == tzname[0] && entry.zoneNames[1] == tzname[1]) {
      found = &entry;
      break;
    }
  }
  if (!found) {
    const time_t first = time_t(hour * kZoneHour), last = time_t(hour * kZoneHour + kZoneHour - 1);
    struct tm atFirst, atLast;
    if (!localtime_r(&first, &atFirst) || !localtime_r(&last, &atLast) || atFirst.tm_gmtoff != atLast.tm_gmtoff) {
      return localtime_r(&value, tm) != nullptr;
    }
    ZoneHour& entry = cached[replace];
    replace = (replace + 1) % kHours;
    entry.offset = atFirst.tm_gmtoff;
    entry.zoneTimezone = timezone;
    entry.zoneDaylight = daylight;
    entry.zoneNames[0] = tzname[0];
    entry.zoneNames[1] = tzname[1];
    entry.hour = hour;
    found = &entry;
  }
  BreakDown(v + found->offset, found->offset, tm);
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

// A "file:" address for path.  Characters that address syntax gives a meaning
// ("%", "?", "#") and anything outside printable ASCII are percent-encoded,
// so no file name can add query parameters.
static std::string SqliteFileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '?' || c == '#') {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    } else {
      uri += char(c);
    }
  }
  return uri;
}

int Wrapper_OpenSqlite(std::string& path, void** db) {
  if (db) *db = nullptr;
  // Callers hand over the checked copies the analysis took into its output
  // folder (runtime/SourceFile.h), never a file of the source backup: SQLite
  // opens by name and blocking, so a file another program may swap for a
  // FIFO must not get here.  A path that is not a regular file at all (a
  // caller's mistake) is still refused rather than waited on.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return SQLITE_CANTOPEN;
  sqlite3* connection = nullptr;
  int rc = SQLITE_CANTOPEN;
  // A database with a log is read as a merged copy (or image) of both: SQLite
  // itself would write a -shm index beside the source and checkpoint it.
  std::string readable = sqlitefile::MergedCopyForSql(path);
  if (readable.empty()) {
    std::string image;
    if (sqlitefile::ReadDatabaseWithLog(path, sqlitefile::WalCompanionOf(path), image) &&
        sqlite3_open_v2(":memory:", &connection, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
      if (bytes) {
        memcpy(bytes, image.data(), image.size());
        rc = sqlite3_deserialize(connection, "main", bytes, sqlite3_int64(image.size()), sqlite3_int64(image.size()),
                                 SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
      }
    }
    if (rc != SQLITE_OK) {
      sqlite3_close(connection);
      connection = nullptr;
      readable = path;
    }
  }
  if (rc != SQLITE_OK) {
    // Read-only and immutable: no lock, journal, -wal or -shm file is ever
    // created or replayed beside a database of a backup.
    std::string uri = SqliteFileUri(readable) + "?immutable=1";
    rc = sqlite3_open_v2(uri.c_str(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  }
  if (db) {
    *db = connection;
  } else if (connection) {
    sqlite3_close(connection);
  }
  return rc;
}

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
