// Benchmark of the record recovery engine on a message-like database made at
// run time in a temporary folder (nothing large is ever committed).
//
// The database: a message table of VELMORIA_BENCH_ROWS rows (default
// 1,000,000), VELMORIA_BENCH_LONG_PER_MILLE of the texts (default 10, one in a
// hundred) between 4 and 6 kB, the others 10 to 130 bytes, 10% of the rows
// then deleted at random with secure_delete off.  With the defaults the file
// is about 270 MB; with a tenth of the texts long (100 per mille) it is about
// 700 MB.
//
// Measured, in a child process of its own so that its peak memory is its own:
// AnalyzeFile + AnalyzeTable + decoding every live and every deleted record
// (the text column converted as analyzers do).  Printed: that time, MB/s,
// peak memory (getrusage), live rows, candidates, recall (deleted rows whose
// text is recovered exactly) and the ratio against the sqlite3 command-line
// scan "select count(*), sum(length(text)) from message" of the same file in
// the same run.
//
// Then a join table of narrow rows (see BM_RecoverJoinTable), on 4 KiB and
// 64 KiB pages: time, peak memory, precision and recall.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/ByteHash.h"
#include "sqlitefile/SqliteFileAnalyze.h"

namespace {

long EnvLong(const char* name, long fallback) {
  const char* value = getenv(name);
  return value && *value ? strtol(value, nullptr, 10) : fallback;
}

// Eight bytes a step: the harness's own hashing stays small beside the
// decoding it follows.
uint64_t Hash(const unsigned char* bytes, size_t size) { return MixBytes(kByteHashStart, bytes, size) ^ size; }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct Fixture {
  std::string folder;
  std::string path;
  std::unordered_set<uint64_t> deletedTexts;
  long rows = 0;
  long deleted = 0;
  double fileMb = 0;
  // The generated database goes with the run (280 MB a run otherwise).
  ~Fixture() {
    if (folder.empty()) return;
    for (const char* name : {"/sms.db", "/sms.db-journal", "/deleted.hashes"}) unlink((folder + name).c_str());
    rmdir(folder.c_str());
  }
};

// Writes the database and the hashes of the deleted rows' texts.  Runs in a
// child so that SQLite's memory is not inherited by the measured process.
void Generate(const std::string& path, const std::string& hashesPath, long rows, long longPerMille) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(1);
  sqlite3_exec(db,
               "PRAGMA page_size=4096; PRAGMA secure_delete=OFF; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
               "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, "
               "text TEXT, replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, "
               "subject TEXT, country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, "
               "service TEXT, account TEXT, account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER, "
               "date_read INTEGER, date_delivered INTEGER, is_delivered INTEGER DEFAULT 0, "
               "is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0, "
               "is_empty INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0);"
               "BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO message (guid, text, handle_id, service, date, date_read, "
                     "date_delivered, is_delivered, is_finished, is_from_me, is_read) "
                     "VALUES (?, ?, ?, 'iMessage', ?, ?, ?, 1, 1, ?, ?)",
                     -1, &insert, nullptr);
  std::mt19937_64 random(20191226);
  static const char kWords[] = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
                               "incididunt ut labore et dolore magna aliqua ut enim ad minim veniam quis nostrud ";
  std::vector<std::string> texts(size_t(rows) + 1);
  for (long i = 1; i <= rows; ++i) {
    char guid[40];
    snprintf(guid, sizeof(guid), "%08X-%04X-%04X-%04X-%012llX", unsigned(random()), unsigned(random() & 0xFFFF),
             unsigned(random() & 0xFFFF), unsigned(random() & 0xFFFF),
             static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    const bool isLong = long(random() % 1000) < longPerMille;
    const size_t length = isLong ? 4096 + random() % 2048 : 10 + random() % 120;
    std::string text = "msg " + std::to_string(i) + " ";
    while (text.size() < length) text += kWords[random() % (sizeof(kWords) - 1)];
    const int64_t date = 599079037641931008LL + int64_t(i) * 1000000000LL;
    sqlite3_bind_text(insert, 1, guid, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, int(random() % 500));
    sqlite3_bind_int64(insert, 4, date);
    sqlite3_bind_int64(insert, 5, date + 60000000000LL);
    sqlite3_bind_int64(insert, 6, date + 1000000000LL);
    sqlite3_bind_int(insert, 7, int(random() % 2));
    sqlite3_bind_int(insert, 8, int(random() % 2));
    sqlite3_step(insert);
    sqlite3_reset(insert);
    texts[size_t(i)] = std::move(text);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT; BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM message WHERE ROWID = ?", -1, &remove, nullptr);
  std::ofstream hashes(hashesPath, std::ios::binary);
  for (long i = 1; i <= rows; ++i) {
    if (random() % 10 != 0) continue;
    sqlite3_bind_int64(remove, 1, i);
    sqlite3_step(remove);
    sqlite3_reset(remove);
    const std::string& text = texts[size_t(i)];
    const uint64_t h = Hash(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    hashes.write(reinterpret_cast<const char*>(&h), sizeof(h));
  }
  sqlite3_finalize(remove);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  hashes.close();
  _exit(0);
}

Fixture& GetFixture() {
  static Fixture fixture;
  if (!fixture.path.empty()) return fixture;
  char pattern[] = "/tmp/velmoria-bench-XXXXXX";
  fixture.folder = mkdtemp(pattern);
  fixture.path = fixture.folder + "/sms.db";
  const std::string hashesPath = fixture.folder + "/deleted.hashes";
  fixture.rows = EnvLong("VELMORIA_BENCH_ROWS", 1000000);
  const long longPerMille = EnvLong("VELMORIA_BENCH_LONG_PER_MILLE", 10);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) Generate(fixture.path, hashesPath, fixture.rows, longPerMille);
  int status = 0;
  waitpid(child, &status, 0);
  std::ifstream hashes(hashesPath, std::ios::binary);
  uint64_t h = 0;
  while (hashes.read(reinterpret_cast<char*>(&h), sizeof(h))) fixture.deletedTexts.insert(h);
  fixture.deleted = long(fixture.deletedTexts.size());
  struct stat st;
  stat(fixture.path.c_str(), &st);
  fixture.fileMb = double(st.st_size) / 1e6;
  printf("generated %s: %.1f MB, %ld rows, %ld deleted, %ld per mille of texts 4-6 kB, in %.1f s\n",
         fixture.path.c_str(), fixture.fileMb, fixture.rows, fixture.deleted, longPerMille, Seconds(start));
  return fixture;
}

// Runs measure() in a child, so that the peak memory it reports is its
// own, and returns the figures it made (trivially copyable) through a pipe.
template <class Figures, class Measure>
Figures InChild(Measure measure) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const Figures figures = measure();
    if (write(fds[1], &figures, sizeof(figures)) != ssize_t(sizeof(figures))) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Figures figures;
  if (read(fds[0], &figures, sizeof(figures)) != ssize_t(sizeof(figures))) figures = {};
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return figures;
}

struct EngineFigures {
  double seconds = 0;
  double analysisSeconds = 0;  // AnalyzeFile + AnalyzeTable; the rest is decoding
  long peakKb = 0;
  long startKb = 0;
  long live = 0;
  long candidates = 0;  // deleted records reported
  long recovered = 0;   // distinct deleted rows among them
  long liveCopies = 0;  // records whose text is a live row's
};

// The measured run, in a child.
EngineFigures RunEngine(const Fixture& fixture, int threads) {
  return InChild<EngineFigures>([&] {
    EngineFigures figures;
    figures.startKb = ResidentKb();
    std::vector<uint64_t> found;
    std::vector<uint64_t> liveTexts;
    const auto start = std::chrono::steady_clock::now();
    {
      SqliteFileAnalyze engine;
      engine.SetCarvingThreads(threads);
      if (engine.AnalyzeFile(fixture.path.c_str()) > 0) {
        SqliteFileAnalyze::Table* table = engine.GetTable("message");
        const bool analysed = table && engine.AnalyzeTable(table, false, false) >= 0;
        figures.analysisSeconds = Seconds(start);
        if (analysed) {
          // Decoded on the engine's pool and taken in record order, as the
          // analyzers take them.
          const int textColumn = table->FindColIdx("text");
          for (bool live : {true, false}) {
            std::vector<uint64_t>& into = live ? liveTexts : found;
            std::vector<std::pair<bool, uint64_t>> window;  // whether the record has a text, its hash
            int windowFirst = 0;
            engine.DecodeRecordsOnPool(
                table, live,
                [&](int first, int end) {
                  windowFirst = first;
                  window.assign(size_t(end - first), {false, 0});
                },
                [&](int index, const SqliteFileAnalyze::Record& record, int result,
                    const std::vector<SqliteFileAnalyze::FieldValue>& fields, int64_t) {
                  SqliteFileAnalyze::FieldValue field;
                  if (result != 0 || engine.FieldOf(fields, textColumn, !live && record.bResolved, field) != 0) return;
                  if (field.pData && (live || field.fieldType == SqliteFileAnalyze::kFieldText)) {
                    window[size_t(index - windowFirst)] = {true, Hash(field.pData, field.width)};
                  }
                },
                [&](int, int) {
                  for (const auto& text : window) {
                    if (text.first) into.push_back(text.second);
                  }
                });
          }
          figures.live = table->GetExistedCount();
          figures.candidates = table->GetDeletedCount();
        }
      }
    }
    figures.seconds = Seconds(start);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    figures.peakKb = usage.ru_maxrss;
    std::unordered_set<uint64_t> distinct(found.begin(), found.end());
    for (uint64_t h : distinct) figures.recovered += fixture.deletedTexts.count(h);
    const std::unordered_set<uint64_t> live(liveTexts.begin(), liveTexts.end());
    for (uint64_t h : found) figures.liveCopies += live.count(h);
    return figures;
  });
}

double RunSqliteScan(const Fixture& fixture) {
  const std::string command =
      "sqlite3 -readonly '" + fixture.path + "' 'select count(*), sum(length(text)) from message' > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (system(command.c_str()) != 0) return -1;
  return Seconds(start);
}

void BM_RecoverMessageTable(benchmark::State& state) {
  Fixture& fixture = GetFixture();
  for (auto _ : state) {
    // Rounds of a scan and the two engine runs, the page cache warmed by a
    // first scan; each figure is the run of median time.  The machine's
    // speed drifts over seconds: one run of each side gave ratios that
    // moved by a third between two benchmark runs.
    const int rounds = int(std::max<long>(1, EnvLong("VELMORIA_BENCH_ROUNDS", 3)));
    const int threads = SqliteFileAnalyze::DefaultCarvingThreads();
    RunSqliteScan(fixture);
    std::vector<double> scans;
    std::vector<EngineFigures> pooled, singles;
    for (int round = 0; round < rounds; ++round) {
      const double scan = RunSqliteScan(fixture);
      if (scan > 0) scans.push_back(scan);
      pooled.push_back(RunEngine(fixture, threads));
      if (threads > 1) singles.push_back(RunEngine(fixture, 1));
    }
    auto median = [](std::vector<EngineFigures> runs) {
      std::sort(runs.begin(), runs.end(),
                [](const EngineFigures& a, const EngineFigures& b) { return a.seconds < b.seconds; });
      return runs[runs.size() / 2];
    };
    std::sort(scans.begin(), scans.end());
    const double sqliteSeconds = scans.empty() ? -1 : scans[scans.size() / 2];
    const EngineFigures figures = median(pooled);
    const EngineFigures single = threads > 1 ? median(singles) : figures;
    state.SetIterationTime(figures.seconds);
    state.counters["MB_per_s"] = fixture.fileMb / figures.seconds;
    state.counters["peak_MB"] = double(figures.peakKb) / 1024.0;
    state.counters["recall"] = double(figures.recovered) / double(fixture.deleted);
    const double precision = figures.candidates ? double(figures.recovered) / double(figures.candidates) : 1.0;
    state.counters["precision"] = precision;
    state.counters["x_sqlite3"] = sqliteSeconds > 0 ? figures.seconds / sqliteSeconds : 0;
    state.counters["x_sqlite3_1thread"] = sqliteSeconds > 0 ? single.seconds / sqliteSeconds : 0;
    printf("\nengine, %d carving threads: %.2f s for AnalyzeFile + AnalyzeTable (%.2f s) + decoding %ld live and %ld "
           "deleted records\n"
           "        %.1f MB/s, peak memory %.1f MB (%.1f MB at start of the run)\n"
           "        deleted records reported %ld, distinct deleted rows found %ld, live copies reported %ld\n"
           "        recall %.1f%% (%ld of %ld deleted rows with their exact text), precision %.4f\n"
           "engine, 1 carving thread: %.2f s (analysis %.2f s), peak memory %.1f MB, %ld deleted records reported (%s)\n"
           "sqlite3 scan: %.2f s; engine / sqlite3 = %.2f (%d threads), %.2f (1 thread); medians of %d rounds\n",
           threads, figures.seconds, figures.analysisSeconds, figures.live, figures.candidates, fixture.fileMb / figures.seconds,
           double(figures.peakKb) / 1024.0, double(figures.startKb) / 1024.0, figures.candidates,
           figures.recovered, figures.liveCopies, 100.0 * double(figures.recovered) / double(fixture.deleted),
           figures.recovered, fixture.deleted, precision, single.seconds, single.analysisSeconds,
           double(single.peakKb) / 1024.0,
           single.candidates,
           single.candidates == figures.candidates && single.recovered == figures.recovered ? "the same records"
                                                                                            : "DIFFERENT records",
           sqliteSeconds, sqliteSeconds > 0 ? figures.seconds / sqliteSeconds : 0.0, threads,
           sqliteSeconds > 0 ? single.seconds / sqliteSeconds : 0.0, rounds);
  }
}
BENCHMARK(BM_RecoverMessageTable)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Narrow rows: a join table of two integers with its primary-key index
// (VELMORIA_BENCH_JOIN_ROWS rows, default 300,000; chat = message % 40),
// every other row deleted.  Its freed cells lose their record header's
// length, and its index's freed records read as rows too: the figures that
// matter are precision and recall (and, on 64 KiB pages, that the work
// stays linear: thousands of cells and freeblocks per page).
// One table's analysis, in a child: its time and peak memory, the deleted
// records reported and the distinct deleted rows among them (rowOf gives
// the id of the deleted row a record's fields are, or -1).
struct TableFigures {
  double seconds = 0;
  long peakKb = 0;
  long reported = 0;
  long found = 0;
};

template <class RowOf>
TableFigures RunTableEngine(const std::string& path, const char* name, int threads, RowOf rowOf) {
  return InChild<TableFigures>([&] {
    TableFigures figures;
    const auto start = std::chrono::steady_clock::now();
    std::unordered_set<int64_t> found;
    {
      SqliteFileAnalyze engine;
      engine.SetCarvingThreads(threads);
      SqliteFileAnalyze::Table* table = nullptr;
      if (engine.AnalyzeFile(path.c_str()) > 0 && (table = engine.GetTable(name)) &&
          engine.AnalyzeTable(table, false, false) >= 0) {
        figures.reported = table->GetDeletedCount();
        for (int i = 0; i < table->GetDeletedCount(); ++i) {
          std::vector<SqliteFileAnalyze::FieldValue> fields;
          if (engine.GetRecord(table, i, fields, false, nullptr) != 0) continue;
          const int64_t row = rowOf(fields);
          if (row >= 0) found.insert(row);
        }
      }
    }
    figures.seconds = Seconds(start);
    figures.found = long(found.size());
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    figures.peakKb = usage.ru_maxrss;
    return figures;
  });
}

// A table run's time, recall (of the table's deleted rows), precision and
// peak memory, as the benchmark's figures.
void SetTableCounters(benchmark::State& state, const TableFigures& figures, long deleted, double& recall,
                      double& precision) {
  state.SetIterationTime(figures.seconds);
  recall = double(figures.found) / double(deleted);
  precision = figures.reported ? double(figures.found) / double(figures.reported) : 1.0;
  state.counters["recall"] = recall;
  state.counters["precision"] = precision;
  state.counters["peak_MB"] = double(figures.peakKb) / 1024.0;
}

// A deleted row of the join table: (message % 40, message) for an even
// message.
TableFigures RunJoinEngine(const std::string& path, long rows, int threads) {
  auto rowOf = [rows](const std::vector<SqliteFileAnalyze::FieldValue>& fields) {
    auto number = [](const SqliteFileAnalyze::FieldValue& f, int64_t& value) {
      if (!f.pData ||
          (f.fieldType != SqliteFileAnalyze::kFieldInteger && f.fieldType != SqliteFileAnalyze::kFieldConstant)) {
        return false;
      }
      value = f.intValue;
      return true;
    };
    int64_t chat = 0, message = 0;
    const bool deleted = fields.size() == 2 && number(fields[0], chat) && number(fields[1], message) &&
                         message % 2 == 0 && message >= 2 && message <= rows && chat == message % 40;
    return deleted ? message : int64_t(-1);
  };
  return RunTableEngine(path, "chat_message_join", threads, rowOf);
}

void BM_RecoverJoinTable(benchmark::State& state) {
  const int pageSize = int(state.range(0));
  const long rows = EnvLong("VELMORIA_BENCH_JOIN_ROWS", 300000);
  char pattern[] = "/tmp/velmoria-bench-join-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string path = folder + "/join.db";
  const std::string sql =
      "PRAGMA page_size=" + std::to_string(pageSize) + "; PRAGMA secure_delete=OFF;"
      "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, PRIMARY KEY (chat_id, message_id));"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(rows) + ")"
      " INSERT INTO chat_message_join SELECT i % 40, i FROM k;"
      "DELETE FROM chat_message_join WHERE message_id % 2 = 0;";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot write the join table");
    sqlite3_close(db);
    return;
  }
  sqlite3_close(db);
  const long deleted = rows / 2;
  for (auto _ : state) {
    const std::string command = "sqlite3 -readonly '" + path +
                                "' 'select count(*), sum(message_id) from chat_message_join' > /dev/null";
    auto scanStart = std::chrono::steady_clock::now();
    const bool scanned = system(command.c_str()) == 0;
    const double scan = scanned ? Seconds(scanStart) : -1;
    const int threads = SqliteFileAnalyze::DefaultCarvingThreads();
    const TableFigures pooled = RunJoinEngine(path, rows, threads);
    const TableFigures single = RunJoinEngine(path, rows, 1);
    double recall = 0, precision = 0;
    SetTableCounters(state, pooled, deleted, recall, precision);
    state.counters["x_sqlite3_1thread"] = scan > 0 ? single.seconds / scan : 0;
    printf("\njoin table, %d-byte pages, %ld rows, %ld deleted: %.2f s (%d threads), %.2f s (1 thread), "
           "peak memory %.1f MB\n"
           "        deleted records reported %ld, distinct deleted rows found %ld; recall %.1f%%, precision %.4f\n"
           "sqlite3 scan: %.3f s; engine / sqlite3 = %.1f (1 thread)\n",
           pageSize, rows, deleted, pooled.seconds, threads, single.seconds, double(pooled.peakKb) / 1024.0,
           pooled.reported, pooled.found, 100.0 * recall, precision, scan, scan > 0 ? single.seconds / scan : 0.0);
  }
  unlink(path.c_str());
  rmdir(folder.c_str());
}
BENCHMARK(BM_RecoverJoinTable)->Arg(4096)->Arg(65536)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A page the log rewrote many times: a 150-row table, every tenth row
// deleted before the checkpoint, then VELMORIA_BENCH_LOG_IMAGES (default
// 20,000) transactions that each change one live row's counter and so add
// an image of its page, freed cells and all.  Each image holds the deleted
// rows again and an earlier version of the changed row: the figures are
// time, peak memory and precision.  A deleted row: an item of a tenth id.
TableFigures RunLogEngine(const std::string& path, int threads) {
  return RunTableEngine(path, "item", threads, [](const std::vector<SqliteFileAnalyze::FieldValue>& fields) {
    if (fields.size() != 4) return int64_t(-1);
    const SqliteFileAnalyze::FieldValue& name = fields[1];
    if (name.fieldType != SqliteFileAnalyze::kFieldText || !name.pData) return int64_t(-1);
    const std::string text(reinterpret_cast<const char*>(name.pData), name.width);
    long item = 0;
    return sscanf(text.c_str(), "item %ld", &item) == 1 && item % 10 == 0 ? int64_t(item) : int64_t(-1);
  });
}

void BM_RecoverRewrittenPage(benchmark::State& state) {
  const long images = EnvLong("VELMORIA_BENCH_LOG_IMAGES", 20000);
  const long rows = 150, deleted = rows / 10;
  char pattern[] = "/tmp/velmoria-bench-log-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string path = folder + "/sms.db";
  auto cleanUp = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    rmdir(folder.c_str());
  };
  const std::string sql =
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=OFF; PRAGMA secure_delete=OFF;"
      "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, note TEXT, n INTEGER);"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(rows) + ")"
      " INSERT INTO item SELECT i, 'item ' || i, 'a note of item ' || i || ' kept in the list', 0 FROM k;"
      "DELETE FROM item WHERE id % 10 = 0;"
      "PRAGMA wal_checkpoint(TRUNCATE);";
  sqlite3* db = nullptr;
  sqlite3_stmt* update = nullptr;
  bool written = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                 sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
                 sqlite3_prepare_v2(db, "UPDATE item SET n = n + 1 WHERE id = ?", -1, &update, nullptr) == SQLITE_OK;
  for (long k = 0; written && k < images; ++k) {
    sqlite3_bind_int64(update, 1, (k % deleted) * 10 + 1);
    written = sqlite3_step(update) == SQLITE_DONE && sqlite3_reset(update) == SQLITE_OK;
  }
  sqlite3_finalize(update);
  // The log stays: the connection is left open while the engine reads a
  // copy of the pair, as a backup holds them.
  const std::string copy = folder + "/copy.db";
  const std::string copyBoth = "cp '" + path + "' '" + copy + "' && cp '" + path + "-wal' '" + copy + "-wal'";
  written = written && system(copyBoth.c_str()) == 0;
  sqlite3_close(db);
  if (!written) {
    state.SkipWithError("cannot write the rewritten page's log");
    unlink(copy.c_str());
    unlink((copy + "-wal").c_str());
    cleanUp();
    return;
  }
  struct stat st;
  const double logMb = stat((copy + "-wal").c_str(), &st) == 0 ? double(st.st_size) / 1e6 : 0;
  for (auto _ : state) {
    const int threads = SqliteFileAnalyze::DefaultCarvingThreads();
    const TableFigures pooled = RunLogEngine(copy, threads);
    const TableFigures single = RunLogEngine(copy, 1);
    double recall = 0, precision = 0;
    SetTableCounters(state, pooled, deleted, recall, precision);
    printf("\nlog of %ld images (%.1f MB) of a %ld-row table, %ld rows deleted: %.2f s (%d threads), %.2f s "
           "(1 thread), peak memory %.1f MB (%d threads), %.1f MB (1 thread)\n"
           "        deleted records reported %ld, distinct deleted rows found %ld; recall %.1f%%, precision %.4f\n",
           images, logMb, rows, deleted, pooled.seconds, threads, single.seconds, double(pooled.peakKb) / 1024.0,
           threads, double(single.peakKb) / 1024.0, pooled.reported, pooled.found, 100.0 * recall, precision);
  }
  unlink(copy.c_str());
  unlink((copy + "-wal").c_str());
  unlink((copy + "-shm").c_str());
  cleanUp();
}
BENCHMARK(BM_RecoverRewrittenPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
