// What the CLI writes about the sample phone: times as ISO 8601 instants
// equal to the stored ones whatever zone the process runs in, the timeline
// of all categories in time order, and names as people write them.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CliRun.h"
#include "SampleRoot.h"
#include "categories/RealisticPhone.h"
#include "support/TempDir.h"

namespace {

// An instant as ISO 8601 in a zone, by the C library's own zone rules (the
// CLI uses another zone database): "Z" for UTC, else the offset.
std::string ExpectedIso(int64_t unixSeconds, const std::string& zone) {
  const char* saved = getenv("TZ");
  const std::string restore = saved ? saved : "";
  setenv("TZ", zone.c_str(), 1);
  tzset();
  time_t t = time_t(unixSeconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string iso = text;
  if (zone == "UTC") {
    iso += "Z";
  } else {
    long minutes = tm.tm_gmtoff / 60;
    snprintf(text, sizeof text, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', labs(minutes) / 60, labs(minutes) % 60);
    iso += text;
  }
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return iso;
}

// "2021-01-06T09:00:00+05:30" -> seconds since 1970; -1 when not of that form.
int64_t ParseIso(const std::string& text) {
  struct tm tm = {};
  int sign = 0, oh = 0, om = 0;
  char zone[8] = "";
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
             &tm.tm_min, &tm.tm_sec, zone) != 7 || text.size() < 20) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t seconds = int64_t(timegm(&tm));
  if (!strcmp(zone, "Z")) return seconds;
  if (strlen(zone) != 6 || (zone[0] != '+' && zone[0] != '-') || sscanf(zone + 1, "%2d:%2d", &oh, &om) != 2) return -1;
  sign = zone[0] == '-' ? -1 : 1;
  return seconds - sign * (oh * 3600 + om * 60);
}

// The value of a JSON string field in one flat line (the fixtures' texts
// hold no escaped quotes).
std::string JsonText(const std::string& line, const std::string& key) {
  size_t at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 4;
  return line.substr(at, line.find('"', at) - at);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Rows of a CSV text per RFC 4180 (quoted fields may hold CR, LF, commas).
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (ch == '"') {
        quoted = false;
      } else {
        rows.back().back() += ch;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      rows.back().emplace_back();
    } else if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      rows.emplace_back(1);
    } else {
      rows.back().back() += ch;
    }
  }
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

class Output : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mkbackup::WriteSampleRoot(root_.path(), &error)) << error;
    phone_ = root_ / mkbackup::SampleBackups()[0].folderName;
    env_ = "HOME=" + Quote(home_.path()) + " XDG_STATE_HOME=" + Quote(home_ / "state") + " ";
  }
  // The CLI run in a process zone other than UTC.
  ShellRun Cli(const std::string& processZone, const std::string& args) {
    return RunShell(env_ + "TZ=" + processZone + " " VELMORIA_CLI " " + args, scratch_);
  }
  TempDir root_, home_, out_, scratch_;
  std::string phone_, env_;
  const mkbackup::RealisticPhone spec_ = mkbackup::RealisticPhoneSpecs();
};

TEST_F(Output, TimesAreTheStoredInstantsInIsoFormWhateverTheProcessZone) {
  struct Case {
    const char* processZone;
    const char* option;  // --timezone as typed
    const char* zone;    // the zone the times must be in
  };
  const Case cases[] = {
      {"America/New_York", "", "UTC"},
      {"Asia/Kolkata", "--timezone=Asia/Kolkata", "Asia/Kolkata"},           // +05:30
      {"Europe/Berlin", "--timezone America/Los_Angeles", "America/Los_Angeles"},  // -08:00 in January
  };
  for (const Case& c : cases) {
    ShellRun run = Cli(c.processZone, "analyze " + Quote(phone_) + " --types sms,calls,notes --out " +
                                          Quote(out_ / "a") + " --jsonl - " + c.option);
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::string> smsTimes, noteTimes;
    std::multimap<std::string, std::string> callTimes;
    for (const std::string& line : Lines(run.out)) {
      if (line.find("\"deleted\":true") != std::string::npos) continue;
      const std::string type = JsonText(line, "type");
      if (type == "SMS") smsTimes[JsonText(line, "messageText")] = JsonText(line, "dateText");
      if (type == "CallHistory") callTimes.emplace(JsonText(line, "contactAddress"), JsonText(line, "dateText"));
      if (type == "Notes") noteTimes[JsonText(line, "title")] = JsonText(line, "createdTime");
    }
    int checked = 0;
    for (const mkbackup::SmsMessage& m : spec_.sms.messages) {
      // Deleted ones (Recently Deleted too) are skipped above; an unsent
      // message has no words to find it by.
      if (m.deleted || m.recentlyDeleted || m.unsent || spec_.sms.chats[size_t(m.chat)].deleted ||
          m.text.find('"') != std::string::npos)
        continue;
      ASSERT_EQ(smsTimes.count(m.text), 1u) << m.text;
      EXPECT_EQ(smsTimes[m.text], ExpectedIso(m.date, c.zone)) << m.text << " in " << c.zone;
      ++checked;
    }
    for (const mkbackup::CallEntry& call : spec_.calls.calls) {
      if (call.deleted) continue;
      std::set<std::string> times;
      for (auto [at, end] = callTimes.equal_range(call.address); at != end; ++at) times.insert(at->second);
      EXPECT_EQ(times.count(ExpectedIso(call.date, c.zone)), 1u) << call.address << " in " << c.zone;
      ++checked;
    }
    for (const mkbackup::StoreNote& note : spec_.noteStore.notes) {
      const std::string title = note.text.substr(0, note.text.find('\n'));
      if (note.deleted || !note.password.empty() || !noteTimes.count(title)) continue;
      EXPECT_EQ(noteTimes[title], ExpectedIso(note.created, c.zone)) << title;
      ++checked;
    }
    EXPECT_GT(checked, 10) << c.zone;
  }
}

TEST_F(Output, TimelineOfAllCategoriesInTimeOrder) {
  ShellRun csv = Cli("Australia/Sydney", "export " + Quote(phone_) + " --out " + Quote(out_ / "t") + " --format timeline");
  ASSERT_EQ(csv.status, 0) << csv.err;
  ShellRun jsonl = Cli("Australia/Sydney", "export " + Quote(phone_) + " --out=" + Quote(out_ / "t") +
                                                " --format=timeline-jsonl --timezone Asia/Tokyo");
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  ShellRun records = Cli("UTC", "export " + Quote(phone_) + " --out " + Quote(out_ / "r") + " --format jsonl");
  ASSERT_EQ(records.status, 0) << records.err;

  std::vector<std::vector<std::string>> rows = CsvRows(ReadFile(out_ / "t/timeline.csv"));
  ASSERT_GT(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"message", "datetime", "timestamp_desc", "timestamp", "category",
                                                "deleted", "source_file"}));
  std::set<std::string> categories;
  std::multiset<std::string> messageEvents;  // text and description of the messages' events
  std::multiset<std::string> photoEvents;    // description, time and message of the photos' events
  std::set<std::string> photoSources;
  std::multiset<std::string> createdEvents;  // description and time of Contact and Event Created
  int64_t previous = INT64_MIN;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_EQ(row.size(), 7u) << i;
    const int64_t instant = ParseIso(row[1]);
    ASSERT_NE(instant, -1) << row[1];
    EXPECT_EQ(row[1].back(), 'Z') << "UTC unless a zone is asked for";
    EXPECT_EQ(std::to_string(instant * 1000000), row[3]) << "timestamp: microseconds of datetime";
    EXPECT_GE(instant, previous) << "row " << i << " out of time order";
    previous = instant;
    EXPECT_TRUE(row[5] == "true" || row[5] == "false");
    EXPECT_FALSE(row[0].empty() || row[2].empty() || row[6].empty()) << i;
    categories.insert(row[4]);
    if (row[4] == "messages") {
      EXPECT_EQ(row[6], "HomeDomain/Library/SMS/sms.db");
      messageEvents.insert(row[2] + " " + row[1]);
    }
    if (row[2] == "Contact Created" || row[2] == "Event Created") createdEvents.insert(row[2] + " " + row[1]);
    if (row[4] == "photos") {
      photoEvents.insert(row[2] + " " + row[1] + " " + row[0]);
      photoSources.insert(row[6]);
    }
  }
  EXPECT_GE(categories.size(), 5u);
  for (const char* c : {"messages", "calls", "notes", "calendar", "reminders", "whatsapp", "photos"})
    EXPECT_EQ(categories.count(c), 1u) << c;

  // One event per message, by the direction the stored row gives, and one
  // for each edit, unsending or move to Recently Deleted that has a time.
  std::multiset<std::string> expected;
  std::set<std::string> states;
  for (const std::string& line : Lines(ReadFile(out_ / "r/messages.jsonl"))) {
    const std::string date = JsonText(line, "dateText");
    if (!date.empty()) {  // else a deleted row without its time
      const int64_t instant = ParseIso(date);
      ASSERT_NE(instant, -1) << line;
      const bool sent = line.find("\"isFromMe\":true") != std::string::npos;
      expected.insert(std::string(sent ? "Message Sent " : "Message Received ") + ExpectedIso(instant, "UTC"));
    }
    for (auto [field, description] : {std::pair<const char*, const char*>{"editedDateText", "Message Edited"},
                                      {"unsentDateText", "Message Unsent"},
                                      {"deleteDateText", "Message Deleted"},
                                      {"readDateText", "Message Read"},
                                      {"deliveredDateText", "Message Delivered"}}) {
      const std::string at = JsonText(line, field);
      if (at.empty()) continue;
      ASSERT_NE(ParseIso(at), -1) << line;
      expected.insert(std::string(description) + " " + ExpectedIso(ParseIso(at), "UTC"));
      states.insert(description);
    }
  }
  EXPECT_EQ(messageEvents, expected);
  EXPECT_EQ(states.size(), 5u) << "the sample has edited, unsent, Recently Deleted, read and delivered messages";

  // A photo was taken when the photo library says, else when its file was
  // made; one in Recently Deleted also has the time it went there.  A
  // picture carved from the library names the library as its source.
  expected.clear();
  int taken = 0;
  for (const std::string& line : Lines(ReadFile(out_ / "r/photos.jsonl"))) {
    const std::string about = JsonText(line, "relativePath") + " | " + JsonText(line, "album");
    const std::string dateTaken = JsonText(line, "dateTaken"), fileTime = JsonText(line, "timeText");
    taken += !dateTaken.empty();
    if (!dateTaken.empty() || !fileTime.empty()) {
      expected.insert("Photo Taken " + (dateTaken.empty() ? fileTime : dateTaken) + " " + about);
    }
    const std::string trashDate = JsonText(line, "trashDate");
    if (!trashDate.empty()) expected.insert("Photo Deleted " + trashDate + " " + about);
    const std::string added = JsonText(line, "dateAdded");
    if (!added.empty()) expected.insert("Photo Added " + added + " " + about);
  }
  EXPECT_GE(taken, 5);
  EXPECT_EQ(photoEvents, expected);
  EXPECT_EQ(photoSources.count("CameraRollDomain/Media/PhotoData/Photos.sqlite"), 1u);

  // A contact's and an event's creation time each make an event.
  expected.clear();
  for (auto [file, description] : {std::pair<const char*, const char*>{"r/contacts.jsonl", "Contact Created"},
                                   {"r/calendar.jsonl", "Event Created"}}) {
    for (const std::string& line : Lines(ReadFile(out_ / file))) {
      const std::string created = JsonText(line, "createdDateText");
      if (!created.empty()) expected.insert(std::string(description) + " " + created);
    }
  }
  EXPECT_GE(expected.size(), 2u);
  EXPECT_EQ(createdEvents, expected);

  // The JSONL form: the same events, in the zone asked for.
  std::vector<std::string> lines = Lines(ReadFile(out_ / "t/timeline.jsonl"));
  ASSERT_EQ(lines.size(), rows.size() - 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string datetime = JsonText(lines[i], "datetime");
    EXPECT_EQ(datetime.substr(datetime.size() - 6), "+09:00") << lines[i];
    EXPECT_EQ(ParseIso(datetime), ParseIso(rows[i + 1][1])) << lines[i];
    EXPECT_EQ(JsonText(lines[i], "timestamp_desc"), rows[i + 1][2]);
  }
}

TEST_F(Output, ContactNamesWithSpacesAndPartiesNamedByEmail) {
  ShellRun run = Cli("UTC", "export " + Quote(phone_) + " --out " + Quote(out_ / "e") + " --format jsonl");
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> shown;  // first name -> display name
  for (const std::string& line : Lines(ReadFile(out_ / "e/contacts.jsonl")))
    shown[JsonText(line, "firstName")] = JsonText(line, "displayName");
  EXPECT_EQ(shown["Lena"], "Lena Fischer");
  EXPECT_EQ(shown["Omar"], "Omar Haddad");
  // Messages and a FaceTime call from Omar's e-mail address carry his name.
  int byMail = 0;
  for (const char* file : {"messages.jsonl", "calls.jsonl"}) {
    for (const std::string& line : Lines(ReadFile(out_ / "e" + "/" + file))) {
      const std::string address = JsonText(line, "contactAddress");
      if (address == "+447700900456") {
        EXPECT_EQ(JsonText(line, "contactName"), "Lena Fischer") << line;
      }
      if (address != "omar@example.net") continue;
      EXPECT_EQ(JsonText(line, "contactName"), "Omar Haddad") << line;
      ++byMail;
    }
  }
  EXPECT_GE(byMail, 3);
}

}  // namespace
