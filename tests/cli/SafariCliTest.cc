// What the commands write of Safari's visits and tabs, and what they say of
// the stores iOS leaves out of an unencrypted backup.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "BackupBuilder.h"
#include "CliRun.h"
#include "categories/CallHistoryDb.h"
#include "categories/SafariDb.h"
#include "support/TempDir.h"

namespace {

constexpr int64_t kT0 = 1612000000;  // 2021-01-30T09:46:40Z

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SafariCli : public testing::Test {
 protected:
  void SetUp() override { env_ = "HOME=" + Quote(home_.path()) + " XDG_STATE_HOME=" + Quote(home_ / "state") + " TZ=UTC "; }
  // An unencrypted iOS 14 backup with Safari's stores where iOS 14 keeps
  // them; with calls, also the call history store.
  std::string Write(bool withCalls, bool encrypted = false) {
    mkbackup::BackupSpec spec;
    if (encrypted) {
      mkbackup::EncryptionOptions options;
      options.password = "safari cli password";
      options.iterations = 1;
      options.doubleProtectionIterations = 1;
      spec.encryption.options = options;
      EXPECT_TRUE(WriteFile(root_ / "password", "safari cli password\n"));
    }
    spec.device.productVersion = "14.3";
    spec.device.uniqueId = withCalls ? std::string(40, 'c') : std::string(40, encrypted ? 'e' : 'a');
    mkbackup::SafariSpec safari;
    safari.historyDomain = "HomeDomain";
    safari.bookmarks.push_back({"BBC News", "https://www.bbc.co.uk/news", "", false, kT0 - 86400});
    mkbackup::SafariHistoryItem news;
    news.url = "https://www.bbc.co.uk/news";
    news.visits = {{kT0, "BBC News - Home"}, {kT0 + 3600, "BBC News - Latest"}};
    safari.history.push_back(news);
    safari.tabs = {{"Train times", "https://www.nationalrail.co.uk/", kT0 + 60, true, false}};
    mkbackup::CategoryFiles files;
    std::string error;
    EXPECT_TRUE(mkbackup::BuildSafariDbs(safari, &files, &error)) << error;
    mkbackup::AddCategoryFiles(files, &spec);
    if (withCalls) {
      mkbackup::CallHistorySpec calls;
      mkbackup::CallEntry call;
      call.address = "+447700900456";
      call.date = kT0;
      call.duration = 61;
      calls.calls.push_back(call);
      mkbackup::CategoryFiles callFiles;
      EXPECT_TRUE(mkbackup::BuildCallHistoryStore(calls, &callFiles, &error)) << error;
      mkbackup::AddCategoryFiles(callFiles, &spec);
    }
    const std::string folder = root_ / spec.device.uniqueId;
    EXPECT_TRUE(mkbackup::WriteBackup(spec, folder, &error)) << error;
    return folder;
  }
  ShellRun Cli(const std::string& args) { return RunShell(env_ + VELMORIA_CLI " " + args, scratch_); }
  TempDir root_, home_, out_, scratch_;
  std::string env_;
};

TEST_F(SafariCli, HistoryVisitsAndTabsInJsonlCsvTimelineAndReport) {
  const std::string backup = Write(true);
  ShellRun analyze = Cli("analyze " + Quote(backup) + " --types safari,calls --out " + Quote(out_ / "a") + " --jsonl -");
  ASSERT_EQ(analyze.status, 0) << analyze.err;
  int visits = 0, tabs = 0, items = 0;
  for (const std::string& line : Lines(analyze.out)) {
    if (!Has(line, "\"type\":\"Bookmark\"")) continue;
    if (Has(line, "\"kind\":\"history\"")) {
      ++items;
      EXPECT_TRUE(Has(line, "\"lastVisited\":\"2021-01-30T10:46:40Z\"")) << line;
      EXPECT_TRUE(Has(line, "\"visitCount\":2")) << line;
    }
    if (Has(line, "\"kind\":\"visit\"")) ++visits;
    if (Has(line, "\"kind\":\"tab\"")) {
      ++tabs;
      EXPECT_TRUE(Has(line, "\"title\":\"Train times\"")) << line;
      EXPECT_TRUE(Has(line, "\"isPrivate\":true")) << line;
      EXPECT_TRUE(Has(line, "\"lastVisited\":\"2021-01-30T09:47:40Z\"")) << line;
    }
  }
  EXPECT_EQ(items, 1);
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(tabs, 1);
  EXPECT_FALSE(Has(analyze.out + analyze.err, "not in this backup")) << "every store is there";

  ShellRun csv = Cli("export " + Quote(backup) + " --types safari --out " + Quote(out_ / "c"));
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::vector<std::string> rows = Lines(ReadFile(out_ / "c/safari.csv"));
  ASSERT_EQ(rows.size(), 6u) << "header, bookmark, item, two visits, tab";
  EXPECT_TRUE(Has(rows[0], "title,url,kind,lastVisited,visitCount,redirectSource,redirectDestination,isPrivate"))
      << rows[0];
  int tabRows = 0;
  for (const std::string& row : rows) tabRows += Has(row, "https://www.nationalrail.co.uk/,tab,");
  EXPECT_EQ(tabRows, 1);

  ShellRun timeline = Cli("export " + Quote(backup) + " --types safari --out " + Quote(out_ / "t") + " --format timeline");
  ASSERT_EQ(timeline.status, 0) << timeline.err;
  std::vector<std::string> pageVisits;
  for (const std::string& row : Lines(ReadFile(out_ / "t/timeline.csv")))
    if (Has(row, ",Page Visited,")) pageVisits.push_back(row);
  ASSERT_EQ(pageVisits.size(), 2u);
  EXPECT_TRUE(Has(pageVisits[0], "2021-01-30T09:46:40Z")) << pageVisits[0];
  EXPECT_TRUE(Has(pageVisits[1], "BBC News - Latest")) << pageVisits[1];
  EXPECT_TRUE(Has(pageVisits[1], "HomeDomain/Library/Safari/History.db")) << pageVisits[1];

  ShellRun report = Cli("report " + Quote(backup) + " --types safari,calls --out " + Quote(out_ / "r"));
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_FALSE(Has(ReadFile(out_ / "r/index.html"), "withheld-"));
}

TEST_F(SafariCli, AnEncryptedBackupWithoutCallHistoryIsNotExplainedAway) {
  // iOS keeps call history in encrypted backups: none there is no call.
  const std::string backup = Write(false, true);
  const std::string password = " --password-file " + Quote(root_ / "password");
  ShellRun analyze = Cli("analyze " + Quote(backup) + " --types safari,calls --out " + Quote(out_ / "a") + password);
  ASSERT_EQ(analyze.status, 0) << analyze.err;
  EXPECT_FALSE(Has(analyze.out + analyze.err, "not in this backup")) << analyze.out;
  ShellRun report = Cli("report " + Quote(backup) + " --types safari,calls --out " + Quote(out_ / "r") + password);
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_FALSE(Has(report.out, "not in this backup")) << report.out;
  EXPECT_FALSE(Has(ReadFile(out_ / "r/index.html"), "withheld-"));
}

TEST_F(SafariCli, AnUnencryptedBackupWithoutCallHistoryExplainsTheEmptyCategory) {
  const std::string backup = Write(false);
  ShellRun analyze = Cli("analyze " + Quote(backup) + " --types safari,calls --out " + Quote(out_ / "a"));
  ASSERT_EQ(analyze.status, 0) << analyze.err;
  const std::string line = "not in this backup: call history (iOS leaves them out of backups that are not encrypted";
  EXPECT_TRUE(Has(analyze.out, line)) << analyze.out;
  EXPECT_FALSE(Has(analyze.out, "Safari history")) << "its History.db is there";

  ShellRun safariOnly = Cli("analyze " + Quote(backup) + " --types safari --out " + Quote(out_ / "s"));
  ASSERT_EQ(safariOnly.status, 0) << safariOnly.err;
  EXPECT_FALSE(Has(safariOnly.out, "not in this backup")) << "calls were not asked for";

  ShellRun exported = Cli("export " + Quote(backup) + " --types calls --out " + Quote(out_ / "e"));
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_TRUE(Has(exported.out, line)) << exported.out;

  ShellRun report = Cli("report " + Quote(backup) + " --types safari,calls --out " + Quote(out_ / "r"));
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_TRUE(Has(report.out, line)) << report.out;
  const std::string html = ReadFile(out_ / "r/index.html");
  EXPECT_TRUE(Has(html, "id=\"withheld-calls\">Calls: Not in this backup: call history.")) << html;
  EXPECT_FALSE(Has(html, "id=\"withheld-safari\""));
}

}  // namespace
