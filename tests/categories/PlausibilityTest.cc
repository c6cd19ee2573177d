// The categories' tests of records from deleted data, case by case: what a
// carved row must look like to be shown (readable text, a time of its own
// inside the phone's era, the fields that make the category's record).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analyzers/AddressBookAnalyzer.h"
#include "analyzers/BookmarkAnalyzer.h"
#include "analyzers/CalendarAnalyzer.h"
#include "analyzers/CallHistroyAnalyzer.h"
#include "analyzers/NotesAnalyzer.h"
#include "analyzers/SMSAnalyzer.h"
#include "analyzers/WhatsAppAnalyzer.h"

namespace {

// Checks by hand-made records which carved rows the analyzers accept, without reading a database
// or running an analysis. The helper functions each build an analyzer and one record, fill in the
// fields under test and return the verdict of CheckContentValid. The table in the first test calls
// them through Case, with one shared backup whose date anchors the checks on time. The second test
// stands apart and calls a static function of the address book analyzer on plain strings.
constexpr char kWhen[] = "01-28-2021 10:00:00";  // a week before the backup

// The check takes the backup as an argument, so the lambdas in the table need no captures, and
// rule is the text printed when a case fails.
struct Case {
  const char* rule;
  std::function<bool(iTunesBackup*)> check;  // CheckContentValid of the built record
  bool valid;
};

// The sender is filled in for every case, so a refusal comes from the text, the date or the
// missing media. An attachment with default fields is enough to count as media.
bool WhatsApp(iTunesBackup* backup, const std::string& text, const std::string& date, bool media = false) {
  WhatsAppAnalyzer analyzer(nullptr, backup);
  WhatsAppRecord record;
  record.messageText = text;
  record.dateText = date;
  record.senderName = "Lena";
  if (media) record.attachments.push_back(Attatchment());
  return analyzer.CheckContentValid(&record);
}

// The address is always a plausible one, which leaves the text and the date to decide.
bool Message(iTunesBackup* backup, const std::string& text, const std::string& date) {
  SMSAnalyzer analyzer(nullptr, backup, nullptr);
  SMSRecord record;
  record.messageText = text;
  record.dateText = date;
  record.contactAddress = "+447700900456";
  return analyzer.CheckContentValid(&record);
}

// Address and date vary; the duration is fixed at an ordinary 42 seconds so that it does not
// influence the result.
bool Call(iTunesBackup* backup, const std::string& address, const std::string& date) {
  CallHistroyAnalyzer analyzer(nullptr, backup, nullptr);
  CallHistroyRecord record;
  record.contactAddress = address;
  record.dateText = date;
  record.duration = 42;
  return analyzer.CheckContentValid(&record);
}

// Last name and phone are always present, so the refused cases show that one bad field is enough
// to drop a contact. An empty email adds no entry at all, rather than an entry with an empty
// address.
bool Contact(iTunesBackup* backup, const std::string& first, const std::string& phone, const std::string& email = "") {
  AddressBookAnalyzer analyzer(nullptr, backup);
  AddressBookRecord record;
  record.firstName = first;
  record.lastName = "Fischer";
  record.phones.emplace("mobile", phone);
  if (!email.empty()) record.emails.emplace("home", email);
  return analyzer.CheckContentValid(&record);
}

// Takes both dates separately because either one alone can make the note implausible: the cases
// pair a good date with a bad one in both directions.
bool Note(iTunesBackup* backup, const std::string& title, const std::string& content, const std::string& created,
          const std::string& modified) {
  NotesAnalyzer analyzer(nullptr, backup);
  NotesRecord record;
  record.title = title;
  record.content = content;
  record.createdTime = created;
  record.modifiedTime = modified;
  return analyzer.CheckContentValid(&record);
}

// Sets just the title and the start; the other fields of the record keep their defaults, and that
// is enough for an event to be accepted.
bool Event(iTunesBackup* backup, const std::string& title, const std::string& start) {
  CalendarAnalyzer analyzer(nullptr, backup);
  CalendarRecord record;
  record.title = title;
  record.startDate = start;
  return analyzer.CheckContentValid(&record);
}

// No date is passed, so a page is judged here by its title and address alone.
bool Page(iTunesBackup* backup, const std::string& title, const std::string& url) {
  BookmarkAnalyzer analyzer(nullptr, backup);
  BookmarkRecord record;
  record.title = title;
  record.url = url;
  return analyzer.CheckContentValid(&record);
}

TEST(Plausibility, DeletedRecordsOfEachCategory) {
  iTunesBackup backup;
  // lastBackupDate counts seconds from 2001-01-01, not from 1970, so the difference between the
  // two epochs is taken off: 1612180800 - 978307200 = 633873600. The cases depend on this date.
  // June 2021, four months later, is still accepted, while February 2023 is refused, so moving it
  // can turn results around.
  backup.lastBackupDate = double(1612180800 - 978307200);  // 2021-02-01 12:00 UTC
  using S = std::string;
  // Line breaks are judged by category: a message may hold \r\n, a note may hold \n and \t but no
  // \r. The broken texts differ in kind: \xc3 at the end lacks its second byte, \xc3\x28 has a
  // wrong one, and \xc0\xaf is an overlong form. The literal "\x1b" "7700" is split because a hex
  // escape takes in all hex digits that follow.
  const std::vector<Case> cases = {
      {"whatsapp: text", [](iTunesBackup* b) { return WhatsApp(b, "See you at 8", kWhen); }, true},
      {"whatsapp: media only", [](iTunesBackup* b) { return WhatsApp(b, "", kWhen, true); }, true},
      {"whatsapp: neither text nor media", [](iTunesBackup* b) { return WhatsApp(b, "", kWhen); }, false},
      {"whatsapp: stored zero (2001)", [](iTunesBackup* b) { return WhatsApp(b, "hi", "01-01-2001 00:00:00"); }, false},
      {"whatsapp: 1990", [](iTunesBackup* b) { return WhatsApp(b, "hi", "03-04-1990 10:00:00"); }, false},
      {"whatsapp: two years after the backup",
       [](iTunesBackup* b) { return WhatsApp(b, "hi", "02-02-2023 10:00:00"); }, false},
      {"whatsapp: control character", [](iTunesBackup* b) { return WhatsApp(b, S("a\x02z"), kWhen); }, false},
      {"whatsapp: broken UTF-8", [](iTunesBackup* b) { return WhatsApp(b, S("caf\xc3"), kWhen); }, false},
      {"whatsapp: non-ASCII", [](iTunesBackup* b) { return WhatsApp(b, "Grüße \xf0\x9f\x98\x80", kWhen); }, true},
      {"message: plausible", [](iTunesBackup* b) { return Message(b, "Running late\r\nsorry", kWhen); }, true},
      {"message: no text", [](iTunesBackup* b) { return Message(b, "", kWhen); }, false},
      {"message: broken UTF-8", [](iTunesBackup* b) { return Message(b, S("caf\xc3\x28 ok"), kWhen); }, false},
      {"message: control character", [](iTunesBackup* b) { return Message(b, S("see\x05you"), kWhen); }, false},
      {"message: sent 1970", [](iTunesBackup* b) { return Message(b, "hello", "01-01-1970 00:00:00"); }, false},
      {"message: sent after the backup, within the year",
       [](iTunesBackup* b) { return Message(b, "hello", "06-01-2021 10:00:00"); }, true},
      {"call: plausible", [](iTunesBackup* b) { return Call(b, "+44 7700 900123", kWhen); }, true},
      {"call: before 2001", [](iTunesBackup* b) { return Call(b, "+44 7700 900123", "06-01-1999 10:00:00"); }, false},
      {"call: control character in the address", [](iTunesBackup* b) { return Call(b, "+44\x1b" "7700", kWhen); },
       false},
      {"contact: plausible", [](iTunesBackup* b) { return Contact(b, "Lena", "+44 7700 900123", "lena@example.org"); },
       true},
      {"contact: non-ASCII name", [](iTunesBackup* b) { return Contact(b, "Zoë", "+44 7700 900123"); }, true},
      {"contact: control character in the name",
       [](iTunesBackup* b) { return Contact(b, S("Le\x07na"), "+44 7700 900123"); }, false},
      {"contact: broken UTF-8 in the name", [](iTunesBackup* b) { return Contact(b, S("Len\xe2\x82"), "+4477"); },
       false},
      {"contact: broken e-mail", [](iTunesBackup* b) { return Contact(b, "Lena", "+4477", S("l@\xff")); }, false},
      {"note: plausible", [](iTunesBackup* b) { return Note(b, "Shopping", "Milk\n\tEggs", kWhen, kWhen); }, true},
      {"note: modified two years after the backup",
       [](iTunesBackup* b) { return Note(b, "Shopping", "Milk", kWhen, "03-01-2023 10:00:00"); }, false},
      {"note: created before 2001",
       [](iTunesBackup* b) { return Note(b, "Shopping", "Milk", "12-30-2000 10:00:00", kWhen); }, false},
      {"note: carriage return", [](iTunesBackup* b) { return Note(b, "Shopping", "Milk\r", kWhen, kWhen); }, false},
      // An event's own dates are what the user typed: a birthday of 1990 stays.
      {"event: long ago", [](iTunesBackup* b) { return Event(b, "Mum's birthday", "05-12-1990 00:00:00"); }, true},
      {"event: control character", [](iTunesBackup* b) { return Event(b, S("Dent\x01ist"), kWhen); }, false},
      {"page: plausible", [](iTunesBackup* b) { return Page(b, "News", "https://example.org/news"); }, true},
      {"page: broken UTF-8 title", [](iTunesBackup* b) { return Page(b, S("N\xc0\xafws"), "https://example.org"); },
       false},
  };
  // EXPECT rather than ASSERT lets the loop go on after a failure, so one run shows all the rules
  // that broke.
  for (const Case& c : cases) EXPECT_EQ(c.check(&backup), c.valid) << c.rule;
}

// A record from deleted data is dropped as a copy only when its texts are
// those of a record already kept: texts that run together the same way
// ("Bob" "ok", "Bo" "bok") or share a CRC-32 ("plumless", "buckeroo") are
// different records.
TEST(Plausibility, DeletedRecordIsACopyOnlyOfTheSameTexts) {
  iTunesBackup backup;
  backup.lastBackupDate = double(1612180800 - 978307200);  // 2021-02-01 12:00 UTC
  // The records kept after a live record and then a deleted one.
  auto kept = [](IRecordAnalyzer& analyzer, iRecordNode* live, iRecordNode* deleted) {
    analyzer.OnGotContent(0, live, true);
    analyzer.OnGotContent(0, deleted, false);
    return analyzer.GetRecordCount();
  };
  auto message = [&](const std::string& text, const std::string& deletedText) {
    SMSAnalyzer analyzer(nullptr, &backup, nullptr);
    auto* live = new SMSRecord();
    live->contactAddress = "+447700900456";
    live->dateText = kWhen;
    live->messageText = text;
    auto* deleted = new SMSRecord(*live);
    deleted->messageText = deletedText;
    return kept(analyzer, live, deleted);
  };
  auto whatsApp = [&](const std::string& sender, const std::string& text, const std::string& deletedSender,
                      const std::string& deletedText) {
    WhatsAppAnalyzer analyzer(nullptr, &backup);
    auto* live = new WhatsAppRecord();
    live->senderName = sender;
    live->messageText = text;
    live->dateText = kWhen;
    auto* deleted = new WhatsAppRecord(*live);
    deleted->senderName = deletedSender;
    deleted->messageText = deletedText;
    return kept(analyzer, live, deleted);
  };
  auto contact = [&](const std::string& first, const std::string& last, const std::string& deletedFirst,
                     const std::string& deletedLast) {
    AddressBookAnalyzer analyzer(nullptr, &backup);
    auto* live = new AddressBookRecord();
    live->firstName = first;
    live->lastName = last;
    live->phones.emplace("mobile", "+44 7700 900123");
    auto* deleted = new AddressBookRecord(*live);
    deleted->firstName = deletedFirst;
    deleted->lastName = deletedLast;
    return kept(analyzer, live, deleted);
  };
  auto call = [&](const std::string& address, const std::string& deletedAddress) {
    CallHistroyAnalyzer analyzer(nullptr, &backup, nullptr);
    auto* live = new CallHistroyRecord();
    live->contactAddress = address;
    live->dateText = kWhen;
    live->duration = 42;
    auto* deleted = new CallHistroyRecord(*live);
    deleted->contactAddress = deletedAddress;
    return kept(analyzer, live, deleted);
  };
  struct Case {
    const char* what;
    int kept;
    int expected;
  };
  const Case cases[] = {
      {"message: the same text", message("plumless", "plumless"), 1},
      {"message: texts of one CRC-32", message("plumless", "buckeroo"), 2},
      {"whatsapp: the same sender and text", whatsApp("Bob", "ok", "Bob", "ok"), 1},
      {"whatsapp: sender and text run together alike", whatsApp("Bob", "ok", "Bo", "bok"), 2},
      {"contact: the same names", contact("Ann", "abel", "Ann", "abel"), 1},
      {"contact: names run together alike", contact("Ann", "abel", "Anna", "bel"), 2},
      {"call: addresses of one CRC-32", call("plumless", "buckeroo"), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.kept, c.expected) << c.what;
}

// A deleted contact's number from the search text, which lists its forms.
TEST(Plausibility, NumberFromTheSearchTextForms) {
  // The form with a plus sign and no spaces is expected wherever it stands: second in the first
  // text, last in the second, although that one begins with a spaced plus form. The fourth text
  // has no such form, and its first number is expected instead.
  const struct {
    const char* text;
    const char* number;
  } cases[] = {
      {"7700900777 +447700900777 +44 7700 900777", "+447700900777"},
      {"+44 7700 900777 7700900777 +447700900777", "+447700900777"},
      {"2125550123 +12125550123 (212) 555-0123", "+12125550123"},
      {"07700900777 7700900777 0770 090 0777 extra", "07700900777"},
      {"+44 7700 900777", "+44 7700 900777"},  // short texts stay as they are
  };
  for (const auto& c : cases) {
    // The function changes its argument in place, so each text is copied into a string first and
    // the original stays available for the failure message.
    std::string phone = c.text;
    AddressBookAnalyzer::ExcludeDuplicatePhone(phone);
    EXPECT_EQ(phone, c.number) << c.text;
  }
}

}  // namespace
