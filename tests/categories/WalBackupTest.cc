// A category database backed up with its write-ahead log, as phones leave
// them: the analysis reads both (the record recovery engine and the SQL
// lookups alike) and changes nothing in the backup.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "CategoryFixture.h"
#include "SmsDb.h"

namespace {

constexpr int64_t kT0 = 1612000000;
// Message dates: nanoseconds since 2001.
constexpr int64_t kNanosecondsOf2001 = 978307200LL * 1000000000LL;

// The database and its log after sql ran on database with checkpoints off,
// taken while the writer is open (closing it would checkpoint the log).
bool WithLog(const std::string& database, const std::string& sql, std::string* db, std::string* log) {
  TempDir dir;
  const std::string path = dir / "sms.db";
  if (!WriteFile(path, database)) return false;
  sqlite3* writer = nullptr;
  if (sqlite3_open(path.c_str(), &writer) != SQLITE_OK) return false;
  char* error = nullptr;
  const int rc = sqlite3_exec(
      writer, ("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; BEGIN;" + sql + "COMMIT;").c_str(), nullptr,
      nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  *db = ReadFile(path);
  *log = ReadFile(path + "-wal");
  sqlite3_close(writer);
  return rc == SQLITE_OK && !log->empty();
}

std::map<std::string, std::string> Contents(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const std::string& file : ListFiles(folder)) out[file] = ReadFile(folder + "/" + file);
  return out;
}

TEST(WalBackup, MessagesAndHandlesOnlyInTheLogAreReadAndTheBackupIsUntouched) {
  for (mkbackup::Layout layout : {mkbackup::Layout::kManifestDb, mkbackup::Layout::kManifestMbdb}) {
    SCOPED_TRACE(layout == mkbackup::Layout::kManifestDb ? "Manifest.db" : "Manifest.mbdb");
    mkbackup::SmsSpec sms;
    sms.handles = {{"+447700900456", "SMS", "gb", false}};
    sms.chats.push_back(mkbackup::SmsChat{{0}, "SMS", "", false});
    for (int i = 0; i < 30; ++i) {
      mkbackup::SmsMessage m;
      m.text = "Checkpointed message " + std::to_string(i) + " about the weekend plans";
      m.date = kT0 + i * 600;
      sms.messages.push_back(m);
    }
    mkbackup::CategoryFiles files;
    std::string error;
    ASSERT_TRUE(mkbackup::BuildSmsDb(sms, &files, &error)) << error;

    // In the log only: a new handle with its chat and message, and the
    // deletion of message 7.
    const int64_t date = (kT0 + 86400) * 1000000000LL - kNanosecondsOf2001;
    const std::string sql =
        "INSERT INTO handle (ROWID, id, country, service) VALUES (2, '+447700900999', 'gb', 'SMS');"
        "INSERT INTO chat (ROWID, guid, style, state, chat_identifier, service_name) "
        "VALUES (2, 'SMS;-;+447700900999', 45, 3, '+447700900999', 'SMS');"
        "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (2, 2);"
        "INSERT INTO message (guid, text, handle_id, service, date, is_delivered, is_finished, is_from_me) "
        "VALUES ('6C1F2E0A-8D3B-4A57-9E21-0B7C5D4A3F10', 'Only the log has this message', 2, 'SMS', " +
        std::to_string(date) + ", 1, 1, 0);"
        "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (2, last_insert_rowid(), " +
        std::to_string(date) + ");"
        "DELETE FROM message WHERE text = 'Checkpointed message 7 about the weekend plans';";
    std::string database, log;
    ASSERT_TRUE(WithLog(files.database, sql, &database, &log));

    mkbackup::BackupSpec spec;
    spec.layout = layout;
    if (layout == mkbackup::Layout::kManifestMbdb) spec.device.productVersion = "9.3.5";
    spec.files.push_back(mkbackup::CategoryFile(mkbackup::kSmsDbDomain, mkbackup::kSmsDbPath, database));
    spec.files.push_back(
        mkbackup::CategoryFile(mkbackup::kSmsDbDomain, std::string(mkbackup::kSmsDbPath) + "-wal", log));

    CategoryAnalysis analysis;
    const std::string backupFolder = analysis.root() / "backups";
    std::map<std::string, std::string> before;
    {
      AnalysisResult result = analysis.Run(spec, MaskOf({SMS}));
      ASSERT_TRUE(result.finished);
      before = Contents(backupFolder);
      std::multimap<std::string, SMSRecord*> live, gone;
      for (iRecordNode* node : result.records[SMS]) {
        auto* m = static_cast<SMSRecord*>(node);
        (m->bDeleted ? gone : live).emplace(m->messageText, m);
      }
      ASSERT_EQ(live.count("Only the log has this message"), 1u);
      // The handle is only in the log too: the SQL lookups read it.
      EXPECT_EQ(live.find("Only the log has this message")->second->contactAddress, "+447700900999");
      EXPECT_EQ(live.size(), 30u);
      EXPECT_EQ(live.count("Checkpointed message 7 about the weekend plans"), 0u);
      EXPECT_EQ(gone.count("Checkpointed message 7 about the weekend plans"), 1u);
      // The merged copies of the SQL reads are gone with the analysis.
      EXPECT_TRUE(ListFiles(result.outFolder + "/wal").empty());
    }
    // Analysed again: the same.  The stored database and log are as written
    // and nothing was added beside them.
    AnalysisResult again = analysis.Analyse("", MaskOf({SMS}));
    ASSERT_TRUE(again.finished);
    EXPECT_EQ(again.records[SMS].size(), 31u);
    const auto after = Contents(backupFolder);
    EXPECT_TRUE(after == before) << "the backup changed";
    int databases = 0, logs = 0;
    for (const auto& entry : after) {
      databases += entry.second == database;
      logs += entry.second == log;
      EXPECT_EQ(entry.first.find("-shm"), std::string::npos) << entry.first;
    }
    EXPECT_EQ(databases, 1);
    EXPECT_EQ(logs, 1);
  }
}

}  // namespace
