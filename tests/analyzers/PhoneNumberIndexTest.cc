// Matching the numbers that messages and calls log to the numbers contacts
// store, in the forms phones write them.
#include <gtest/gtest.h>

#include <string>

#include "analyzers/PhoneNumberIndex.h"
#include "analyzers/WhatsAppAnalyzer.h"

namespace {

struct MatchCase {
  const char* region;   // the device's region ("" when unknown)
  const char* stored;   // the contact's number as the address book holds it
  const char* logged;   // the number as the message or call logged it
  bool matches;
};

TEST(PhoneNumberIndex, NumberFormsAgainstContacts) {
  const MatchCase cases[] = {
      // National form with trunk prefix against international, both ways.
      {"GB", "07700 900456", "+447700900456", true},
      {"GB", "+44 7700 900456", "07700900456", true},
      // Country code without "+" (as some carriers log it).
      {"GB", "07700 900456", "447700900456", true},
      // Punctuation and a "(0)" trunk written inside the international form.
      {"GB", "+44 (0)113 496-0555", "+441134960555", true},
      {"GB", "(0113) 496 0555", "01134960555", true},
      // Vanity letters, on a phone of the number's own region and of another.
      {"US", "1-800-MY-APPLE", "18006927753", true},
      {"US", "1-800-MY-APPLE", "+1 800 692 7753", true},
      {"GB", "1-800-MY-APPLE", "18006927753", true},
      // Without a region, international forms still match.
      {"", "+1 (415) 555-0143", "+14155550143", true},
      {"", "+44 7700 900456", "447700900456", true},
      // A different number, or the same digits in another country.
      {"GB", "+44 7700 900456", "+44 7700 900457", false},
      {"GB", "07700 900456", "+337700900456", false},
      // Short codes match only themselves, never the end of a longer number.
      {"GB", "2020", "2020", true},
      {"GB", "+44 7700 902020", "2020", false},
      {"GB", "61202", "+447700961202", false},
      {"GB", "999", "112", false},
  };
  for (const MatchCase& c : cases) {
    PhoneNumberIndex index(c.region);
    index.Add(c.stored, "Contact");
    EXPECT_EQ(index.Find(c.logged), c.matches ? "Contact" : "")
        << "region '" << c.region << "' stored '" << c.stored << "' logged '" << c.logged << "'";
  }
}

TEST(PhoneNumberIndex, SearchTextListingSeveralNumbersNamesEach) {
  // A contact's search text lists its numbers in several forms.
  PhoneNumberIndex index("GB");
  index.Add("+44 7700 900456 07700 900456 +44 113 496 0999", "LenaFischer");
  index.Add("07700 900321", "PriyaNair");
  EXPECT_EQ(index.Find("+447700900456"), "LenaFischer");
  EXPECT_EQ(index.Find("01134960999"), "LenaFischer");
  EXPECT_EQ(index.Find("+447700900321"), "PriyaNair");
  // The first contact holding a number keeps it; an empty name names none.
  index.Add("07700900321", "Someone Else");
  index.Add("+44 7700 900888", "");
  EXPECT_EQ(index.Find("07700 900321"), "PriyaNair");
  EXPECT_EQ(index.Find("+447700900888"), "");
  EXPECT_EQ(index.Find(""), "");
  EXPECT_EQ(index.Find("not a number"), "");
}

TEST(PhoneNumberIndex, DeviceRegionFromLocaleElseOwnNumber) {
  const struct {
    const char* locale;
    const char* ownNumber;
    const char* region;
  } cases[] = {
      {"en_GB", "", "GB"},
      {"de-DE", "", "DE"},
      {"zh_Hans_CN", "", "CN"},
      {"fr_FR@calendar=gregorian", "", "FR"},
      {"en_GB", "+1 415 555 0100", "GB"},  // the locale first
      {"en", "+1 415 555 0100", "US"},
      {"", "+44 7700 900123", "GB"},
      {"", "447700900123", "GB"},  // E.164 without its "+"
      {"", "", ""},
      {"en_XX", "", ""},  // no such region, no number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceRegion(c.locale, c.ownNumber), c.region) << c.locale << " / " << c.ownNumber;
  }
}

TEST(PhoneNumberIndex, WhatsAppSenderIdsBecomeNamesOrNumbers) {
  WhatsAppAnalyzer analyzer(nullptr, nullptr);
  WhatsAppAnalyzer::ChatSession chat;
  chat.partnerName = "Lena Fischer";
  chat.contactJid = "447700900456@s.whatsapp.net";
  // The chat's other party: its name.  Another id: its number, as no
  // contacts analyzer runs here.  Anything else stays as it is.
  EXPECT_EQ(analyzer.NameOfJid("447700900456@s.whatsapp.net", &chat), "Lena Fischer");
  EXPECT_EQ(analyzer.NameOfJid("447700900789@s.whatsapp.net", &chat), "+447700900789");
  EXPECT_EQ(analyzer.NameOfJid("447700900456@s.whatsapp.net", nullptr), "+447700900456");
  EXPECT_EQ(analyzer.NameOfJid("447700900601-1612345678@g.us", nullptr), "447700900601-1612345678@g.us");
  EXPECT_EQ(analyzer.NameOfJid("status@broadcast", nullptr), "status@broadcast");
  EXPECT_EQ(analyzer.NameOfJid("Alice", nullptr), "Alice");
}

}  // namespace
