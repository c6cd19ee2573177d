#include "analyzers/VoicemailAnalyzer.h"

#include "analyzers/ContentKey.h"
#include "analyzers/EngineRows.h"
#include "analyzers/TableUtility.h"
#include "backup/FileId.h"
#include "analyzers/AnalysisSession.h"
#include "analyzers/RecordProvenance.h"
#include "analyzers/StorePlaces.h"

namespace {
constexpr uint64_t kVoicemailMinColumns = 7;
}  // namespace

VoicemailAnalyzer::VoicemailAnalyzer(AnalysisSession* impl, iTunesBackup* backup) { SetBackup(impl, backup); }

int VoicemailAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  m_dbPath = m_pBackupImpl ? FindStorePath(m_pBackupImpl, Store::kVoicemail)
                           : std::string();
  return m_dbPath.empty() ? kEngineRowsNoDatabase : 0;
}

int VoicemailAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

int VoicemailAnalyzer::StartAnalyze() {
  const std::string sourceFile = provenance::BackupFileName(m_pBackup, m_dbPath);
  m_dbPath = DatabaseCopy(m_dbPath, Voicemail);
  if (SourceUnreadable()) return kAnalyzerSourceUnreadable;
  EngineRows rows;
  rows.SetSourceFile(sourceFile);
  const int opened = rows.Open(m_dbPath, "voicemail", kVoicemailMinColumns);
  if (opened != kEngineRowsOk) return opened;
  for (bool existed : {true, false}) {
    rows.ForEach(existed, [&](const EngineRows::Row& row) {
      if (IsStopped()) return false;
      auto* record = new VoicemailRecord();
      record->rowId = row.rowId();
      record->sender = row.Text("sender");
      record->callbackNumber = row.Text("callback_num");
      record->dateText = row.Time("date");
      int64_t duration = 0;
      if (row.Integer("duration", &duration) && duration >= INT32_MIN && duration <= INT32_MAX)
        record->duration = int32_t(duration);
      record->expiration = row.Time("expiration");
      record->trashedDate = row.Time("trashed_date");
      record->flags = row.IntegerOr("flags", 0);
      record->transcript = row.Text("transcript");
      if (record->rowId > 0 && m_pBackup) {
        const std::string relative = std::string(kVoicemailFolder) + std::to_string(record->rowId) + ".amr";
        auto found = m_pBackup->files.find(MakeFileId(kVoicemailDomain, relative));
        if (found != m_pBackup->files.end()) {
          record->relativePath = relative;
          record->localPath = found->second.localPath;
          record->size = found->second.size;
        }
      }
      if (!record->trashedDate.empty()) record->bDeleted = true;
      record->bTruncated = row.truncated();
      record->source = row.source();
      OnGotContent(0, record, existed);
      return true;
    });
  }
  return GetRecordCount();
}

uint64_t VoicemailAnalyzer::CalcContentHash(iRecordNode* node) {
  auto* r = static_cast<VoicemailRecord*>(node);
  return ContentKey().Add(r->sender).Add(r->callbackNumber).Add(r->dateText).Add(std::to_string(r->duration)).Value();
}

bool VoicemailAnalyzer::CheckContentValid(iRecordNode* node) {
  auto* r = static_cast<VoicemailRecord*>(node);
  if (r->dateText.empty() || r->duration < 0 || (r->sender.empty() && r->callbackNumber.empty())) return false;
  if (!TableUtility::AllPlainText({&r->sender, &r->callbackNumber, &r->transcript})) return false;
  return OwnTimePlausible(r->dateText);
}

IRecordAnalyzer* MakeVoicemailAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer*,
                                       IRecordAnalyzer*) {
  return new VoicemailAnalyzer(impl, backup);
}
