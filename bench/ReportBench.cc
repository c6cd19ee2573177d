// The HTML report of 100,000 messages in 2,000 conversations (plus 5,000
// contacts): time to write it, and the size of the page and of its largest
// data file, which is what a browser loads at a time.  With
// VELMORIA_BENCH_REPORT_DIR set, the report is written there and kept (to
// open it in a browser).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ReportWriter.h"

namespace {

constexpr int kMessages = 100000;
constexpr int kConversations = 2000;
constexpr int kContacts = 5000;

long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

void BM_Report100kMessages(benchmark::State& state) {
  std::vector<std::unique_ptr<iRecordNode>> owned;
  cli::ReportInput in;
  in.deviceName = "Bench phone";
  in.mask = (1 << SMS) | (1 << AddressBook);
  for (int i = 0; i < kMessages; ++i) {
    auto m = std::make_unique<SMSRecord>();
    m->contactAddress = "+4477009" + std::to_string(10000 + i % kConversations);
    char date[32];
    snprintf(date, sizeof date, "%02d-%02d-2021 %02d:%02d:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    m->dateText = date;
    m->messageText = "Message number " + std::to_string(i) + " with a little text to make it realistic";
    m->isFromMe = i % 2;
    m->bDeleted = i % 50 == 0;
    in.records[SMS].push_back(m.get());
    owned.push_back(std::move(m));
  }
  for (int i = 0; i < kContacts; ++i) {
    auto c = std::make_unique<AddressBookRecord>();
    c->firstName = "First" + std::to_string(i);
    c->lastName = "Last";
    c->phones.emplace("_$!<Mobile>!$_", "+44 7700 9" + std::to_string(i));
    in.records[AddressBook].push_back(c.get());
    owned.push_back(std::move(c));
  }
  bench::ScratchDir scratch;
  const char* keep = getenv("VELMORIA_BENCH_REPORT_DIR");
  std::string folder = keep && *keep ? keep : scratch.path;
  long page = 0, largest = 0;
  for (auto _ : state) {
    std::string error;
    if (!cli::WriteReport(in, folder, &error)) state.SkipWithError(error.c_str());
    page = FileSize(folder + "/messages.html");
    largest = 0;
    for (size_t p = 0; p * cli::kReportPageSize < size_t(kMessages); ++p) {
      largest = std::max(largest, FileSize(folder + "/data/messages-all-" + std::to_string(p) + ".js"));
    }
  }
  state.counters["messages_html_bytes"] = double(page);
  state.counters["largest_data_file_bytes"] = double(largest);
  state.counters["data_files"] = double((kMessages + cli::kReportPageSize - 1) / cli::kReportPageSize);
}
BENCHMARK(BM_Report100kMessages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
