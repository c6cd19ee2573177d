#include "analyzers/PermissionAnalyzer.h"

#include "analyzers/ContentKey.h"
#include "analyzers/EngineRows.h"
#include "analyzers/TableUtility.h"
#include "backup/FileId.h"
#include "analyzers/AnalysisSession.h"
#include "analyzers/RecordProvenance.h"
#include "analyzers/StorePlaces.h"

namespace {
// access has at least service, client, client_type and the decision.
constexpr uint64_t kAccessMinColumns = 4;
constexpr char kServicePrefix[] = "kTCCService";
}  // namespace

PermissionAnalyzer::PermissionAnalyzer(AnalysisSession* impl, iTunesBackup* backup) { SetBackup(impl, backup); }

int PermissionAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  m_dbPath = m_pBackupImpl
                 ? FindStorePath(m_pBackupImpl, Store::kPermissions)
                 : std::string();
  return m_dbPath.empty() ? kEngineRowsNoDatabase : 0;
}

int PermissionAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

std::string PermissionAnalyzer::StateText(int64_t value, bool modern) {
  if (modern) {
    switch (value) {
      case 0: return "denied";
      case 1: return "unknown";
      case 2: return "granted";
      case 3: return "limited";
      default: return std::to_string(value);
    }
  }
  return value == 0 ? "denied" : value == 1 ? "granted" : std::to_string(value);
}

int PermissionAnalyzer::StartAnalyze() {
  const std::string sourceFile = provenance::BackupFileName(m_pBackup, m_dbPath);
  m_dbPath = DatabaseCopy(m_dbPath, Permission);
  if (SourceUnreadable()) return kAnalyzerSourceUnreadable;
  EngineRows rows;
  // The table's key: rows of one app differ in little else.
  rows.SetRowKey({"service", "client", "client_type", "indirect_object_identifier"});
  rows.SetSourceFile(sourceFile);
  const int opened = rows.Open(m_dbPath, "access", kAccessMinColumns);
  if (opened != kEngineRowsOk) return opened;
  const bool modern = rows.ColumnIndex("auth_value") >= 0;
  for (bool existed : {true, false}) {
    rows.ForEach(existed, [&](const EngineRows::Row& row) {
      if (IsStopped()) return false;
      auto* record = new PermissionRecord();
      record->service = row.Text("service");
      record->app = row.Text("client");
      int64_t value = 0;
      if (row.Integer(modern ? "auth_value" : "allowed", &value)) record->state = StateText(value, modern);
      record->lastModified = row.Time("last_modified");
      record->bTruncated = row.truncated();
      record->source = row.source();
      OnGotContent(0, record, existed);
      return true;
    });
  }
  return GetRecordCount();
}

uint64_t PermissionAnalyzer::CalcContentHash(iRecordNode* node) {
  auto* r = static_cast<PermissionRecord*>(node);
  return ContentKey().Add(r->service).Add(r->app).Add(r->state).Add(r->lastModified).Value();
}

bool PermissionAnalyzer::CheckContentValid(iRecordNode* node) {
  auto* r = static_cast<PermissionRecord*>(node);
  if (r->service.compare(0, sizeof kServicePrefix - 1, kServicePrefix) != 0 || r->app.empty()) return false;
  if (!TableUtility::AllPlainText({&r->service, &r->app})) return false;
  return OwnTimePlausible(r->lastModified);
}

IRecordAnalyzer* MakePermissionAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer*,
                                        IRecordAnalyzer*) {
  return new PermissionAnalyzer(impl, backup);
}
