// Benchmark of `velmoria sweep` on a generated backup: a message database of
// VELMORIA_BENCH_ROWS rows (default 1,000,000; the message table of
// sqlitefile_bench, 10% of its rows deleted) and VELMORIA_SWEEP_BENCH_APPS
// small app databases (default 240: two to four tables of 20 to 400 rows,
// a fifth of the rows deleted, every fourth database in WAL mode with its
// log), stored as a backup with Manifest.db.
//
// Measured in the same run, VELMORIA_BENCH_ROUNDS times each (default 3),
// alternating: the whole sweep (`velmoria sweep BACKUP --jsonl /dev/null`)
// and the sqlite3 shell's `.dump` of every database file of the backup, one
// after the other.  Printed: the medians, their ratio, the sweep's peak
// memory (getrusage of the child), databases, live and deleted records.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BackupBuilder.h"
#include "BenchSupport.h"
#include "FileId.h"

namespace {

long EnvLong(const char* name, long fallback) {
  const char* value = getenv(name);
  return value && *value ? strtol(value, nullptr, 10) : fallback;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool Exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

// The message table of sqlitefile_bench: short and some long texts, 10% of
// the rows deleted with secure_delete off.
bool MakeMessageDatabase(const std::string& path, long rows, std::vector<char>* deleted) {
  deleted->assign(size_t(rows) + 1, 0);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  bool ok = Exec(db,
                 "PRAGMA page_size=4096; PRAGMA secure_delete=OFF; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                 "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, "
                 "text TEXT, replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, "
                 "subject TEXT, country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, "
                 "service TEXT, account TEXT, account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER, "
                 "date_read INTEGER, date_delivered INTEGER, is_delivered INTEGER DEFAULT 0, "
                 "is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0, "
                 "is_empty INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0);"
                 "BEGIN;");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO message (guid, text, handle_id, service, date, date_read, date_delivered, "
                     "is_delivered, is_finished, is_from_me, is_read) VALUES (?, ?, ?, 'iMessage', ?, ?, ?, 1, 1, ?, ?)",
                     -1, &insert, nullptr);
  std::mt19937_64 random(20191226);
  static const char kWords[] = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
                               "incididunt ut labore et dolore magna aliqua ut enim ad minim veniam quis nostrud ";
  for (long i = 1; i <= rows && ok; ++i) {
    char guid[40];
    snprintf(guid, sizeof(guid), "%08X-%04X-%04X-%04X-%012llX", unsigned(random()), unsigned(random() & 0xFFFF),
             unsigned(random() & 0xFFFF), unsigned(random() & 0xFFFF),
             static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    const bool isLong = long(random() % 1000) < 10;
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
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ok = ok && Exec(db, "COMMIT; BEGIN;");
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM message WHERE ROWID = ?", -1, &remove, nullptr);
  for (long i = 1; i <= rows && ok; ++i) {
    if (random() % 10 != 0) continue;
    (*deleted)[size_t(i)] = 1;
    sqlite3_bind_int64(remove, 1, i);
    sqlite3_step(remove);
    sqlite3_reset(remove);
  }
  sqlite3_finalize(remove);
  ok = ok && Exec(db, "COMMIT;");
  return sqlite3_close(db) == SQLITE_OK && ok;
}

// The tables of the app stores: shapes as apps keep them (a plain table, a
// Core Data entity, a key-value table, a places table).  Each row's text
// column holds "item R of tK of app I"; rows whose R is a multiple of 5 are
// deleted.
struct AppTable {
  const char* create;  // with %s for the name
  const char* insert;  // the values: %s the marker text, %d a number
};
const AppTable kAppTables[] = {
    {"CREATE TABLE %s (id INTEGER PRIMARY KEY, title TEXT, amount INTEGER, updated REAL, note TEXT)",
     "(title, amount, updated, note) VALUES ('%s', %d, 700000000.5 + %d, 'a note about the item')"},
    {"CREATE TABLE %s (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZFLAG INTEGER, ZDATE TIMESTAMP, "
     "ZTITLE VARCHAR, ZDATA BLOB)",
     "(Z_ENT, Z_OPT, ZFLAG, ZDATE, ZTITLE, ZDATA) VALUES (3, 1, %d, 600000000.25, '%s', x'0a0b0c0d0e0f')"},
    {"CREATE TABLE %s (key TEXT NOT NULL, value TEXT, modified INTEGER)",
     "(key, value, modified) VALUES ('%s', 'value of the setting', %d)"},
    {"CREATE TABLE %s (id INTEGER PRIMARY KEY, name TEXT, latitude REAL, longitude REAL, visits INTEGER)",
     "(name, latitude, longitude, visits) VALUES ('%s', 51.5, -0.12, %d)"},
};

std::string Format(const char* pattern, const std::string& text, int number) {
  std::vector<char> out(strlen(pattern) + text.size() + 64);
  const std::string p(pattern);
  if (p.find("%d") == std::string::npos) {
    snprintf(out.data(), out.size(), pattern, text.c_str());
  } else if (p.find("%s") < p.find("%d")) {
    snprintf(out.data(), out.size(), pattern, text.c_str(), number, number);
  } else {
    snprintf(out.data(), out.size(), pattern, number, text.c_str());
  }
  return out.data();
}

std::string Marker(long app, int table, int row) {
  return "item " + std::to_string(row) + " of t" + std::to_string(table) + " of app " + std::to_string(app);
}

// A small app store; with a log, its last transactions stay in it (the
// copies are taken while the writer is open: closing would checkpoint).
// *deleted counts the rows deleted.
bool MakeAppDatabase(const std::string& path, long index, std::string* database, std::string* log, long* deleted) {
  std::mt19937 random(uint32_t(index) * 7919u + 17u);
  const bool wal = index % 4 == 0;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  bool ok = Exec(db, std::string("PRAGMA secure_delete=OFF;") +
                         (wal ? "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" : "PRAGMA journal_mode=DELETE;"));
  const int tables = 2 + int(random() % 3);
  for (int t = 0; t < tables && ok; ++t) {
    const AppTable& shape = kAppTables[t];
    const std::string name = "t" + std::to_string(t);
    ok = Exec(db, Format(shape.create, name, 0) + "; BEGIN;");
    const int rows = 20 + int(random() % 381);
    for (int r = 1; r <= rows && ok; ++r) {
      ok = Exec(db, "INSERT INTO " + name + " " + Format(shape.insert, Marker(index, t, r), int(random() % 100000)) + ";");
    }
    ok = ok && Exec(db, "COMMIT; DELETE FROM " + name + " WHERE rowid % 5 = 0;");
    *deleted += rows / 5;
  }
  *database = ReadAll(path);
  *log = wal ? ReadAll(path + "-wal") : std::string();
  sqlite3_close(db);
  unlink((path + "-wal").c_str());
  unlink((path + "-shm").c_str());
  return ok;
}

// Recall and precision of the deleted records of the sweep's JSON lines:
// an app row is right when its marker names a deleted row (R a multiple of
// 5) of the table the line names; a message when its text starts "msg N "
// for a deleted N.
struct Scores {
  long deletedRecords = 0, right = 0;
  std::vector<char> seenMessages;
  std::set<std::string> seenApps;
};
void ScoreLines(const std::string& path, const std::vector<char>& deletedMessages, Scores* scores) {
  std::ifstream in(path);
  scores->seenMessages.assign(deletedMessages.size(), 0);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"kind\": \"deleted\"") == std::string::npos) continue;
    ++scores->deletedRecords;
    const size_t table = line.find("\"table\": \"");
    if (table == std::string::npos) continue;
    const std::string name = line.substr(table + 10, line.find('"', table + 10) - table - 10);
    if (name == "message") {
      const size_t at = line.find("\"msg ");
      if (at == std::string::npos) continue;
      const long n = strtol(line.c_str() + at + 5, nullptr, 10);
      if (n > 0 && size_t(n) < deletedMessages.size() && deletedMessages[size_t(n)]) {
        ++scores->right;
        scores->seenMessages[size_t(n)] = 1;
      }
      continue;
    }
    const size_t at = line.find("\"item ");
    if (at == std::string::npos) continue;
    long row = 0, app = 0;
    int t = -1;
    if (sscanf(line.c_str() + at + 1, "item %ld of t%d of app %ld", &row, &t, &app) != 3) continue;
    if (row % 5 == 0 && name == "t" + std::to_string(t)) {
      ++scores->right;
      scores->seenApps.insert(Marker(app, t, int(row)));
    }
  }
}

struct ChildRun {
  double seconds = -1;
  long peakKb = 0;
};

// Runs argv as a child of its own: wall time and peak memory (its own).
ChildRun RunChild(const std::vector<std::string>& argv, const std::string& outPath) {
  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* out = fopen(outPath.c_str(), "w");
    if (out) dup2(fileno(out), STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = bench::Seconds(start);
  run.peakKb = usage.ru_maxrss;
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 4)) run.seconds = -1;
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_SweepBackup(benchmark::State& state) {
  const long rows = EnvLong("VELMORIA_BENCH_ROWS", 1000000);
  const long apps = EnvLong("VELMORIA_SWEEP_BENCH_APPS", 240);
  const long rounds = std::max(1L, EnvLong("VELMORIA_BENCH_ROUNDS", 3));
  bench::ScratchDir scratch;
  mkbackup::BackupSpec spec;
  const std::string messages = scratch.path + "/sms.db";
  std::vector<char> deletedMessages;
  long deletedAppRows = 0;
  if (!MakeMessageDatabase(messages, rows, &deletedMessages)) {
    state.SkipWithError("the message database was not written");
    return;
  }
  mkbackup::FileEntry entry;
  entry.domain = "HomeDomain";
  entry.relativePath = "Library/SMS/sms.db";
  entry.content = ReadAll(messages);
  unlink(messages.c_str());
  spec.files.push_back(entry);
  for (long i = 0; i < apps; ++i) {
    std::string database, log;
    const std::string path = scratch.path + "/app.db";
    if (!MakeAppDatabase(path, i, &database, &log, &deletedAppRows)) {
      state.SkipWithError("an app database was not written");
      return;
    }
    unlink(path.c_str());
    mkbackup::FileEntry app;
    app.domain = "AppDomain-com.example.app" + std::to_string(i);
    app.relativePath = "Library/Application Support/store.sqlite";
    app.content = database;
    spec.files.push_back(app);
    if (!log.empty()) {
      app.relativePath += "-wal";
      app.content = log;
      spec.files.push_back(app);
    }
  }
  const std::string backup = scratch.path + "/backup";
  std::string error;
  if (!mkbackup::WriteBackup(spec, backup, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The yardstick: .dump of every database file the backup stores.
  std::string script = "for f in";
  for (const mkbackup::FileEntry& file : spec.files) {
    const std::string& p = file.relativePath;
    if (p.size() > 4 && p.compare(p.size() - 4, 4, "-wal") == 0) continue;
    script += " '" + backup + "/" + mkbackup::StoredFilePath(spec.layout, mkbackup::FileId(file.domain, p)) + "'";
  }
  script += "; do sqlite3 -readonly \"$f\" .dump > /dev/null || exit 1; done";
  spec.files.clear();
  // VELMORIA_SWEEP_BENCH_KEEP=DIR: the backup is also copied to DIR (for
  // timing the commands by hand), with the yardstick as DIR/dump.sh.
  if (const char* keep = getenv("VELMORIA_SWEEP_BENCH_KEEP")) {
    if (*keep && std::system(("mkdir -p '" + std::string(keep) + "' && cp -r '" + backup + "' '" + keep + "/'").c_str()) == 0) {
      std::string kept = script;
      for (size_t at = 0; (at = kept.find(backup, at)) != std::string::npos; at += strlen(keep) + 7)
        kept.replace(at, backup.size(), std::string(keep) + "/backup");
      std::ofstream(std::string(keep) + "/dump.sh") << kept << "\n";
    }
  }

  const std::string summary = scratch.path + "/summary.txt";
  const std::vector<std::string> sweep = {VELMORIA_CLI, "sweep", backup, "--out", scratch.path + "/out", "--jsonl", "/dev/null"};
  const std::vector<std::string> dump = {"/bin/sh", "-c", script};
  for (auto _ : state) {
    std::vector<double> sweepTimes, dumpTimes, ratios;
    long peakKb = 0;
    for (long r = 0; r < rounds; ++r) {
      const ChildRun a = RunChild(sweep, summary);
      const ChildRun b = RunChild(dump, "/dev/null");
      if (a.seconds < 0 || b.seconds < 0) {
        state.SkipWithError("a command failed");
        return;
      }
      sweepTimes.push_back(a.seconds);
      dumpTimes.push_back(b.seconds);
      ratios.push_back(a.seconds / b.seconds);
      peakKb = std::max(peakKb, a.peakKb);
    }
    state.SetIterationTime(Median(sweepTimes));
    state.counters["sweep_s"] = Median(sweepTimes);
    state.counters["dump_s"] = Median(dumpTimes);
    state.counters["ratio"] = Median(ratios);
    state.counters["peak_MB"] = double(peakKb) / 1024.0;
    state.counters["databases"] = double(apps + 1);
    // Precision and recall, from the lines of one more sweep.
    const std::string lines = scratch.path + "/sweep.jsonl";
    std::vector<std::string> scored = sweep;
    scored.back() = lines;
    Scores scores;
    if (RunChild(scored, "/dev/null").seconds >= 0) ScoreLines(lines, deletedMessages, &scores);
    long deletedMessageCount = 0, foundMessages = 0;
    for (size_t n = 0; n < deletedMessages.size(); ++n) {
      deletedMessageCount += deletedMessages[n];
      foundMessages += scores.seenMessages.size() > n && scores.seenMessages[n];
    }
    const double precision = scores.deletedRecords ? double(scores.right) / double(scores.deletedRecords) : 1.0;
    state.counters["precision"] = precision;
    state.counters["recall_messages"] = deletedMessageCount ? double(foundMessages) / double(deletedMessageCount) : 0;
    state.counters["recall_apps"] = deletedAppRows ? double(scores.seenApps.size()) / double(deletedAppRows) : 0;
    printf("deleted records %ld, of them deleted rows %ld: precision %.4f; recall: messages %ld of %ld (%.4f), app "
           "rows %zu of %ld (%.4f)\n",
           scores.deletedRecords, scores.right, precision, foundMessages, deletedMessageCount,
           state.counters["recall_messages"].value, scores.seenApps.size(), deletedAppRows,
           state.counters["recall_apps"].value);
    printf("sweep of %ld databases (%ld message rows): %.2f s; sqlite3 .dump of each: %.2f s; ratio %.2f "
           "(median of %ld); sweep peak %.0f MB\n",
           apps + 1, rows, Median(sweepTimes), Median(dumpTimes), Median(ratios), rounds, double(peakKb) / 1024.0);
    const std::string text = ReadAll(summary);
    const size_t last = text.rfind(" databases in ");
    if (last != std::string::npos) {
      const size_t begin = text.rfind('\n', last);
      printf("%s", text.substr(begin == std::string::npos ? 0 : begin + 1).c_str());
    }
  }
}
BENCHMARK(BM_SweepBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
