// The three analyzers run directly on database files written by the backup
// builder: result codes, missing and wrong databases, stopping.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "AnalyzerHarness.h"
#include "CalendarTestData.h"
#include "SafariDb.h"
#include "analyzers/BookmarkAnalyzer.h"
#include "analyzers/CalendarAnalyzer.h"
#include "analyzers/ReminderAnalyzer.h"
#include "support/TempDir.h"

namespace {

std::string CalendarDbBytes() {
  mkbackup::CategoryFiles files;
  std::string error;
  EXPECT_TRUE(mkbackup::BuildCalendarDb(SampleCalendar(), &files, &error)) << error;
  return files.database;
}

std::string HistoryDbBytes(std::string* bookmarks = nullptr) {
  mkbackup::SafariSpec spec;
  mkbackup::SafariBookmark mark;
  mark.title = "BBC News";
  mark.url = "https://www.bbc.co.uk/news";
  spec.bookmarks.push_back(mark);
  mkbackup::SafariHistoryItem item;
  item.url = "https://github.com/login";
  item.visits.push_back({1611500000, "Sign in to GitHub"});
  spec.history.push_back(item);
  mkbackup::CategoryFiles files;
  std::string error, history;
  EXPECT_TRUE(mkbackup::BuildSafariDbs(spec, &files, &error, &history)) << error;
  if (bookmarks) *bookmarks = files.database;
  return history;
}

std::unique_ptr<IRecordAnalyzer> MakeItemAnalyzer(bool reminders, const std::string& path) {
  if (reminders) {
    auto analyzer = std::make_unique<ReminderAnalyzer>(nullptr, nullptr);
    analyzer->SetDatabasePath(path);
    return analyzer;
  }
  auto analyzer = std::make_unique<CalendarAnalyzer>(nullptr, nullptr);
  analyzer->SetDatabasePath(path);
  return analyzer;
}

TEST(CalendarItemAnalyzers, ResultCodes) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "calendar.db", CalendarDbBytes()));
  ASSERT_TRUE(WriteFile(dir / "garbage.db", std::string(8192, 'x')));
  ASSERT_TRUE(WriteFile(dir / "history.db", HistoryDbBytes()));
  struct Case {
    const char* file;
    int calendar;  // StartAnalyze of the calendar analyzer; 1: the record count (above 0)
    int reminders;
  };
  const Case cases[] = {
      {"missing.db", kCalendarNoDatabase, kReminderNoDatabase},
      {"garbage.db", kCalendarNoDatabase, kReminderNoDatabase},
      {"history.db", kCalendarNoItemTable, kReminderNoItemTable},
      {"calendar.db", 1, 1},
  };
  HostScope scope;
  for (const Case& c : cases) {
    for (bool reminders : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (reminders ? " reminders" : " calendar"));
      auto analyzer = MakeItemAnalyzer(reminders, dir / c.file);
      const int result = RunAnalysis(*analyzer, /*preAnalyze=*/false);
      const int expected = reminders ? c.reminders : c.calendar;
      if (expected == 1) {
        // The number of records kept, live and deleted, not 0.
        EXPECT_GT(result, 0);
        EXPECT_EQ(result, analyzer->GetRecordCount());
        EXPECT_GT(result, int(KeptRecords<iRecordNode>(*analyzer, false).size()));
      } else {
        EXPECT_EQ(result, expected);
        EXPECT_EQ(analyzer->GetRecordCount(), 0);
      }
    }
  }
}

TEST(CalendarItemAnalyzers, NoBackupFileMeansNoDatabase) {
  HostScope scope;
  CalendarAnalyzer calendar(nullptr, nullptr);
  ReminderAnalyzer reminders(nullptr, nullptr);
  BookmarkAnalyzer safari(nullptr, nullptr);
  int pre = 0;
  EXPECT_EQ(RunAnalysis(calendar, true, &pre), kCalendarNoDatabase);
  EXPECT_EQ(pre, kCalendarNoDatabase);
  EXPECT_EQ(RunAnalysis(reminders, true, &pre), kReminderNoDatabase);
  EXPECT_EQ(pre, kReminderNoDatabase);
  // Safari: both databases missing is no failure, only nothing found.
  EXPECT_EQ(RunAnalysis(safari, true, &pre), 0);
  EXPECT_EQ(pre, kBookmarkNoDatabase);
}

TEST(SafariAnalyzerDirect, EachDatabaseIsReadWithoutTheOther) {
  TempDir dir;
  std::string bookmarks;
  const std::string history = HistoryDbBytes(&bookmarks);
  ASSERT_TRUE(WriteFile(dir / "Bookmarks.db", bookmarks));
  ASSERT_TRUE(WriteFile(dir / "History.db", history));
  struct Case {
    const char* bookmarks;
    const char* history;
    std::vector<std::string> urls;  // live records, in the order kept
  };
  const Case cases[] = {
      {"Bookmarks.db", "History.db", {"https://www.bbc.co.uk/news", "https://github.com/login"}},
      {"Bookmarks.db", "missing.db", {"https://www.bbc.co.uk/news"}},
      {"missing.db", "History.db", {"https://github.com/login"}},
      // Each database read as the other: no such table, nothing from it.
      {"History.db", "Bookmarks.db", {}},
  };
  HostScope scope;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bookmarks) + " + " + c.history);
    BookmarkAnalyzer analyzer(nullptr, nullptr);
    analyzer.SetDatabasePaths(dir / c.bookmarks, dir / c.history);
    const size_t heard = scope.host.records.size();
    const int result = RunAnalysis(analyzer, false);
    EXPECT_EQ(result, analyzer.GetRecordCount());
    std::vector<std::string> urls;
    // Bookmarks are handed over before history items.
    for (size_t i = heard; i < scope.host.records.size(); ++i) {
      const auto* r = static_cast<const BookmarkRecord*>(scope.host.records[i].second);
      if (!r->bDeleted && r->kind <= kBookmarkKindHistoryItem) urls.push_back(r->url);
    }
    EXPECT_EQ(urls, c.urls);
  }
}

// A host that answers 1 to a record stops the analyzer after that record;
// a stop asked before the rows are read lets none through.
TEST(AnalyzersStop, OnTheHostsAnswerAndOnStopAnalyze) {
  TempDir dir;
  std::string bookmarks;
  const std::string history = HistoryDbBytes(&bookmarks);
  ASSERT_TRUE(WriteFile(dir / "calendar.db", CalendarDbBytes()));
  ASSERT_TRUE(WriteFile(dir / "Bookmarks.db", bookmarks));
  ASSERT_TRUE(WriteFile(dir / "History.db", history));
  std::vector<std::function<std::unique_ptr<IRecordAnalyzer>()>> makers = {
      [&] { return MakeItemAnalyzer(false, dir / "calendar.db"); },
      [&] { return MakeItemAnalyzer(true, dir / "calendar.db"); },
      [&] {
        auto safari = std::make_unique<BookmarkAnalyzer>(nullptr, nullptr);
        safari->SetDatabasePaths(dir / "Bookmarks.db", dir / "History.db");
        return std::unique_ptr<IRecordAnalyzer>(std::move(safari));
      },
  };
  HostScope scope;
  for (size_t m = 0; m < makers.size(); ++m) {
    SCOPED_TRACE(m);
    scope.host.recordAnswer = [](RECORD_TYPE, iRecordNode*) { return 1; };
    auto answered = makers[m]();
    EXPECT_EQ(RunAnalysis(*answered, false), 1);
    EXPECT_TRUE(answered->IsStopped());

    scope.host.recordAnswer = nullptr;
    auto stopped = makers[m]();
    EXPECT_EQ(stopped->StopAnalyze(), 0);
    const size_t heard = scope.host.records.size();
    EXPECT_EQ(RunAnalysis(*stopped, false), 0);
    EXPECT_EQ(scope.host.records.size(), heard);
  }
}

}  // namespace
