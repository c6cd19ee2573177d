#include "analyzers/AccountAnalyzer.h"

#include "analyzers/ContentKey.h"
#include "analyzers/EngineRows.h"
#include "analyzers/SqlQuery.h"
#include "analyzers/TableUtility.h"
#include "backup/FileId.h"
#include "analyzers/AnalysisSession.h"
#include "analyzers/RecordProvenance.h"
#include "analyzers/StorePlaces.h"

namespace {
// ZACCOUNT has some twenty columns; a carved row with fewer is a fragment.
constexpr uint64_t kAccountMinColumns = 8;
constexpr char kTypeQuery[] = "select Z_PK,ZIDENTIFIER,ZACCOUNTTYPEDESCRIPTION from ZACCOUNTTYPE;";

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, column)))
              : std::string();
}
}  // namespace

AccountAnalyzer::AccountAnalyzer(AnalysisSession* impl, iTunesBackup* backup) { SetBackup(impl, backup); }

int AccountAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  m_types.clear();
  m_dbPath = m_pBackupImpl ? FindStorePath(m_pBackupImpl, Store::kAccounts)
                           : std::string();
  return m_dbPath.empty() ? kEngineRowsNoDatabase : 0;
}

int AccountAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

int AccountAnalyzer::StartAnalyze() {
  const std::string sourceFile = provenance::BackupFileName(m_pBackup, m_dbPath);
  m_dbPath = DatabaseCopy(m_dbPath, Account);
  if (SourceUnreadable()) return kAnalyzerSourceUnreadable;
  if (m_dbPath.empty()) return kEngineRowsNoDatabase;
  ForEachRow(m_dbPath, kTypeQuery, [&](sqlite3_stmt* statement) {
    m_types[sqlite3_column_int64(statement, 0)] = {ColumnText(statement, 1), ColumnText(statement, 2)};
    return true;
  });
  EngineRows rows;
  rows.SetSourceFile(sourceFile);
  const int opened = rows.Open(m_dbPath, "ZACCOUNT", kAccountMinColumns);
  if (opened != kEngineRowsOk) return opened;
  for (bool existed : {true, false}) {
    rows.ForEach(existed, [&](const EngineRows::Row& row) {
      if (IsStopped()) return false;
      auto* record = new AccountRecord();
      record->username = row.Text("ZUSERNAME");
      record->description = row.Text("ZACCOUNTDESCRIPTION");
      record->creationDate = row.Time("ZDATE");
      record->owningBundle = row.Text("ZOWNINGBUNDLEID");
      record->identifier = row.Text("ZIDENTIFIER");
      int64_t type = 0;
      if (row.Integer("ZACCOUNTTYPE", &type)) {
        auto found = m_types.find(type);
        if (found != m_types.end()) {
          record->accountTypeId = found->second.first;
          record->accountTypeDescription = found->second.second;
        }
      }
      record->bTruncated = row.truncated();
      record->source = row.source();
      OnGotContent(0, record, existed);
      return true;
    });
  }
  return GetRecordCount();
}

uint64_t AccountAnalyzer::CalcContentHash(iRecordNode* node) {
  auto* r = static_cast<AccountRecord*>(node);
  return ContentKey().Add(r->identifier).Add(r->username).Add(r->accountTypeId).Add(r->description).Value();
}

bool AccountAnalyzer::CheckContentValid(iRecordNode* node) {
  auto* r = static_cast<AccountRecord*>(node);
  if (r->identifier.empty() && r->username.empty()) return false;
  if (!TableUtility::AllPlainText({&r->identifier, &r->username, &r->description, &r->owningBundle})) return false;
  return OwnTimePlausible(r->creationDate);
}

IRecordAnalyzer* MakeAccountAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer*, IRecordAnalyzer*) {
  return new AccountAnalyzer(impl, backup);
}
