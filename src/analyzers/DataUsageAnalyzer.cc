#include "analyzers/DataUsageAnalyzer.h"

#include "analyzers/ContentKey.h"
#include "analyzers/EngineRows.h"
#include "analyzers/TableUtility.h"
#include "backup/FileId.h"
#include "analyzers/AnalysisSession.h"
#include "analyzers/RecordProvenance.h"
#include "analyzers/StorePlaces.h"

namespace {
constexpr uint64_t kProcessMinColumns = 5;
constexpr uint64_t kUsageMinColumns = 7;
}  // namespace

DataUsageAnalyzer::DataUsageAnalyzer(AnalysisSession* impl, iTunesBackup* backup) { SetBackup(impl, backup); }

int DataUsageAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  m_processes.clear();
  m_dbPath = m_pBackupImpl ? FindStorePath(m_pBackupImpl, Store::kDataUsage)
                           : std::string();
  return m_dbPath.empty() ? kEngineRowsNoDatabase : 0;
}

int DataUsageAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

int DataUsageAnalyzer::StartAnalyze() {
  const std::string sourceFile = provenance::BackupFileName(m_pBackup, m_dbPath);
  m_dbPath = DatabaseCopy(m_dbPath, DataUsage);
  if (SourceUnreadable()) return kAnalyzerSourceUnreadable;
  {
    EngineRows processes;
    if (processes.Open(m_dbPath, "ZPROCESS", kProcessMinColumns) == kEngineRowsOk) {
      // Live rows first: a deleted row of a key still in use is an older
      // version and does not rename the process.
      for (bool existed : {true, false}) {
        processes.ForEach(existed, [&](const EngineRows::Row& row) {
          if (row.rowId() <= 0 || m_processes.count(row.rowId())) return true;
          Process p{row.Text("ZPROCNAME"), row.Text("ZBUNDLENAME"), row.Time("ZFIRSTTIMESTAMP"),
                    row.Time("ZTIMESTAMP")};
          if (!existed && !TableUtility::AllPlainText({&p.name, &p.bundle})) return true;
          m_processes[row.rowId()] = p;
          return true;
        });
      }
    }
  }
  EngineRows rows;
  rows.SetSourceFile(sourceFile);
  const int opened = rows.Open(m_dbPath, "ZLIVEUSAGE", kUsageMinColumns);
  if (opened != kEngineRowsOk) return opened;
  for (bool existed : {true, false}) {
    rows.ForEach(existed, [&](const EngineRows::Row& row) {
      if (IsStopped()) return false;
      auto* record = new DataUsageRecord();
      int64_t process = 0;
      if (row.Integer("ZHASPROCESS", &process)) {
        auto found = m_processes.find(process);
        if (found != m_processes.end()) {
          record->process = found->second.name;
          record->bundleId = found->second.bundle;
          record->firstUse = found->second.firstUse;
          record->lastUse = found->second.lastUse;
        }
      }
      // The period's own end is the last use it shows.
      const std::string periodEnd = row.Time("ZTIMESTAMP");
      if (!periodEnd.empty()) record->lastUse = periodEnd;
      record->wifiIn = row.IntegerOr("ZWIFIIN", 0);
      record->wifiOut = row.IntegerOr("ZWIFIOUT", 0);
      record->cellIn = row.IntegerOr("ZWWANIN", 0);
      record->cellOut = row.IntegerOr("ZWWANOUT", 0);
      record->bTruncated = row.truncated();
      record->source = row.source();
      OnGotContent(0, record, existed);
      return true;
    });
  }
  return GetRecordCount();
}

uint64_t DataUsageAnalyzer::CalcContentHash(iRecordNode* node) {
  auto* r = static_cast<DataUsageRecord*>(node);
  return ContentKey()
      .Add(r->process)
      .Add(r->bundleId)
      .Add(r->lastUse)
      .Add(std::to_string(r->wifiIn) + "/" + std::to_string(r->wifiOut) + "/" + std::to_string(r->cellIn) + "/" +
           std::to_string(r->cellOut))
      .Value();
}

bool DataUsageAnalyzer::CheckContentValid(iRecordNode* node) {
  auto* r = static_cast<DataUsageRecord*>(node);
  if (r->process.empty() && r->bundleId.empty()) return false;
  if (r->wifiIn < 0 || r->wifiOut < 0 || r->cellIn < 0 || r->cellOut < 0) return false;
  return OwnTimePlausible(r->lastUse) && OwnTimePlausible(r->firstUse);
}

IRecordAnalyzer* MakeDataUsageAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer*,
                                       IRecordAnalyzer*) {
  return new DataUsageAnalyzer(impl, backup);
}
