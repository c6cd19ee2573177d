#include "Times.h"

#include <time.h>

#include <cstdlib>
#include <cstdio>
#include <ctime>

#include <date/tz.h>

namespace cli {
namespace {

OutputZone g_outputZone;

// Reads the digits of pattern ('N' a digit, any other character itself) from
// text into *fields in order; false unless text is exactly of that form.
bool ReadPattern(const std::string& text, const char* pattern, int fields[6]) {
  size_t at = 0;
  int field = -1;
  bool inField = false;
  for (const char* p = pattern; *p; ++p, ++at) {
    if (at >= text.size()) return false;
    const char ch = text[at];
    if (*p == 'N') {
      if (ch < '0' || ch > '9') return false;
      if (!inField) {
        fields[++field] = 0;
        inField = true;
      }
      fields[field] = fields[field] * 10 + (ch - '0');
    } else {
      if (ch != *p) return false;
      inField = false;
    }
  }
  return at == text.size() && field == 5;
}

// Appends value (0 or more) with at least width digits, zeros in front.
void AppendDigits(std::string& out, int value, int width) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 11);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

}  // namespace

void UseUtcForLibraryTimes() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// The library's two forms of a time text, field order year, month, day,
// hour, minute, second after the reordering below.
//
//   FORM                   WRITTEN BY
//   MM-DD-YYYY HH:MM:SS    the record time conversions of the analyzers
//   YYYY-MM-DD HH:MM:SS    SQLite's datetime() where a query formats the time
std::optional<int64_t> LibraryTextInstant(const std::string& text) {
  int f[6];
  int year, month, day;
  if (ReadPattern(text, "NN-NN-NNNN NN:NN:NN", f)) {
    month = f[0], day = f[1], year = f[2];
  } else if (ReadPattern(text, "NNNN-NN-NN NN:NN:NN", f)) {
    year = f[0], month = f[1], day = f[2];
  } else {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{year}, date::month{unsigned(month)}, date::day{unsigned(day)}};
  if (!ymd.ok() || f[3] > 23 || f[4] > 59 || f[5] > 59) return std::nullopt;
  const auto seconds = date::sys_days{ymd}.time_since_epoch() + std::chrono::hours{f[3]} +
                       std::chrono::minutes{f[4]} + std::chrono::seconds{f[5]};
  return int64_t(std::chrono::duration_cast<std::chrono::seconds>(seconds).count());
}

bool OutputZone::Open(const std::string& name, OutputZone* zone, std::string* error) {
  if (name == "UTC") {
    *zone = OutputZone();
    return true;
  }
  try {
    zone->m_zone = date::locate_zone(name);
    zone->m_name = name;
    return true;
  } catch (const std::exception&) {
    *error = "unknown time zone '" + name + "' (an IANA name such as Europe/Berlin or America/New_York, or UTC)";
    return false;
  }
}

std::string OutputZone::Iso(int64_t unixSeconds) const {
  const date::sys_seconds instant{std::chrono::seconds{unixSeconds}};
  std::chrono::seconds offset{0};
  if (m_zone) offset = m_zone->get_info(instant).offset;
  const date::sys_seconds local = instant + offset;
  const date::sys_days day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> time{local - day};
  // Written digit by digit: a report formats hundreds of thousands of these.
  std::string iso;
  iso.reserve(25);
  const int year = int(ymd.year());
  if (year < 0 || year > 9999) {
    iso = std::to_string(year);
  } else {
    AppendDigits(iso, year, 4);
  }
  iso += '-';
  AppendDigits(iso, int(unsigned(ymd.month())), 2);
  iso += '-';
  AppendDigits(iso, int(unsigned(ymd.day())), 2);
  iso += 'T';
  AppendDigits(iso, int(time.hours().count()), 2);
  iso += ':';
  AppendDigits(iso, int(time.minutes().count()), 2);
  iso += ':';
  AppendDigits(iso, int(time.seconds().count()), 2);
  if (!m_zone) return iso + 'Z';
  const long long minutes = offset.count() / 60;
  const long long magnitude = minutes < 0 ? -minutes : minutes;
  iso += minutes < 0 ? '-' : '+';
  AppendDigits(iso, int(magnitude / 60), 2);
  iso += ':';
  AppendDigits(iso, int(magnitude % 60), 2);
  return iso;
}

void SetOutputZone(const OutputZone& zone) { g_outputZone = zone; }
const OutputZone& CurrentOutputZone() { return g_outputZone; }

std::string OutputTime(const std::string& libraryText) {
  std::optional<int64_t> instant = LibraryTextInstant(libraryText);
  return instant ? g_outputZone.Iso(*instant) : libraryText;
}

std::string OutputAppleTime(double secondsSince2001) {
  // Beyond about 30,000 years either way a time stamp is damage, not a date.
  if (!(secondsSince2001 > -1e12 && secondsSince2001 < 1e12)) return std::string();
  return g_outputZone.Iso(int64_t(secondsSince2001) + kAppleEpochOffsetSeconds);
}

std::string OutputNow() { return g_outputZone.Iso(int64_t(time(nullptr))); }

}  // namespace cli
