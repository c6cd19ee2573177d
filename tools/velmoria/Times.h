// Times as the CLI shows and writes them: exact instants in ISO 8601 with
// their offset, in UTC ("2020-01-17T21:48:52Z") or in a zone the user names
// ("2020-01-17T22:48:52+01:00").
//
// The library writes record times as texts of local time without a zone
// ("MM-DD-YYYY HH:MM:SS", or "YYYY-MM-DD HH:MM:SS" where a database's own SQL
// formats them) and keeps them so for its hosts.  The CLI sets the process's
// zone to UTC before its first library call (UseUtcForLibraryTimes), so that
// every such text names a UTC time, and reads them back as instants.
#ifndef VELMORIA_TOOLS_TIMES_H
#define VELMORIA_TOOLS_TIMES_H

#include <cstdint>
#include <optional>
#include <string>

namespace date {
class time_zone;
}

namespace cli {

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
constexpr int64_t kAppleEpochOffsetSeconds = 978307200;

// Sets TZ=UTC for the whole process.  Call before the first library call.
void UseUtcForLibraryTimes();

// The instant (seconds since 1970 UTC) a library time text names when the
// library ran under UseUtcForLibraryTimes; nothing for a text that is not a
// whole valid date and time.
std::optional<int64_t> LibraryTextInstant(const std::string& text);

class OutputZone {
 public:
  OutputZone() = default;  // UTC
  // name: an IANA zone name ("Europe/Berlin"), or "UTC".  False with a
  // one-line *error for a name the zone database does not know.
  static bool Open(const std::string& name, OutputZone* zone, std::string* error);

  // ISO 8601 extended form with seconds and the offset: "Z" in UTC, else
  // "+hh:mm" / "-hh:mm" as the zone had it at that instant.
  std::string Iso(int64_t unixSeconds) const;
  const std::string& Name() const { return m_name; }

 private:
  const date::time_zone* m_zone = nullptr;  // null: UTC
  std::string m_name = "UTC";
};

// The zone every output of this process uses (UTC until set).
void SetOutputZone(const OutputZone& zone);
const OutputZone& CurrentOutputZone();

// A library time text as the CLI writes it: ISO 8601 in the output zone; a
// text that names no instant (empty, partial, damaged) as it is.
std::string OutputTime(const std::string& libraryText);
// A device time stamp (seconds since 2001) in the output zone.
std::string OutputAppleTime(double secondsSince2001);
// Now, in the output zone.
std::string OutputNow();

}  // namespace cli

#endif  // VELMORIA_TOOLS_TIMES_H
