// Library time texts read back as instants, and instants written in a zone.
#include <gtest/gtest.h>

#include <string>

#include "Times.h"

namespace {

using namespace cli;

TEST(Times, LibraryTextsNameInstantsOnlyWhenWholeAndValid) {
  struct Case {
    const char* text;
    int64_t instant;  // -1: not a time
  };
  const Case cases[] = {
      {"01-06-2021 09:00:00", 1609923600},   // month first, as the analyzers write
      {"2021-01-06 09:00:00", 1609923600},   // as SQLite's datetime() writes
      {"02-29-2020 23:59:59", 1583020799},   // a leap day
      {"12-31-1999 00:00:00", 946598400},
      {"02-29-2021 00:00:00", -1},           // no such day
      {"13-01-2021 00:00:00", -1},           // no such month
      {"01-06-2021 24:00:00", -1},
      {"01-06-2021 09:00", -1},              // partial
      {"01-06-2021 09:00:00 ", -1},          // trailing text
      {"1-6-2021 9:00:00", -1},
      {"", -1},
      {"04-05", -1},                          // a birthday: no year
  };
  for (const Case& c : cases) {
    std::optional<int64_t> instant = LibraryTextInstant(c.text);
    EXPECT_EQ(instant ? *instant : -1, c.instant) << c.text;
  }
}

TEST(Times, InstantsInAZoneCarryTheOffsetOfThatInstant) {
  struct Case {
    const char* zone;
    int64_t instant;
    const char* iso;
  };
  const Case cases[] = {
      {"UTC", 1579297732, "2020-01-17T21:48:52Z"},
      {"Europe/Berlin", 1579297732, "2020-01-17T22:48:52+01:00"},
      {"Europe/Berlin", 1595022532, "2020-07-17T23:48:52+02:00"},      // summer time
      {"America/St_Johns", 1579297732, "2020-01-17T18:18:52-03:30"},
      {"Asia/Kathmandu", 1579297732, "2020-01-18T03:33:52+05:45"},
      {"America/New_York", 1583650799, "2020-03-08T01:59:59-05:00"},   // a second before the change
      {"America/New_York", 1583650800, "2020-03-08T03:00:00-04:00"},
      {"UTC", -86400, "1969-12-31T00:00:00Z"},
  };
  for (const Case& c : cases) {
    OutputZone zone;
    std::string error;
    ASSERT_TRUE(OutputZone::Open(c.zone, &zone, &error)) << error;
    EXPECT_EQ(zone.Iso(c.instant), c.iso) << c.zone;
  }
  OutputZone zone;
  std::string error;
  EXPECT_FALSE(OutputZone::Open("Europe/Atlantis", &zone, &error));
  EXPECT_NE(error.find("unknown time zone 'Europe/Atlantis'"), std::string::npos) << error;
  EXPECT_FALSE(OutputZone::Open("../../etc/passwd", &zone, &error));
  EXPECT_FALSE(OutputZone::Open("", &zone, &error));
}

}  // namespace
