#include "analyzers/IRecordAnalyzer.h"

#include <ctime>

#include "analyzers/AnalysisSession.h"
#include "analyzers/TableUtility.h"
#include "runtime/StdAfx.h"

IRecordAnalyzer::IRecordAnalyzer() = default;

IRecordAnalyzer::~IRecordAnalyzer() { DeleteRecords(); }

void IRecordAnalyzer::DeleteRecords() {
  m_records.Clear();
  m_hashIndex.clear();
  m_earlierStoreKeys.clear();
  m_storeKeys.clear();
  m_bTrackStores = false;
}

void IRecordAnalyzer::BeginStore() {
  m_earlierStoreKeys.insert(m_storeKeys.begin(), m_storeKeys.end());
  m_storeKeys.clear();
  m_bTrackStores = true;
}

int IRecordAnalyzer::GetRecordCount() { return int(m_records.Size()); }

iRecordNode* IRecordAnalyzer::GetRecordNode(int index) {
  if (index < 0 || index >= GetRecordCount()) return nullptr;
  return m_records.At(size_t(index));
}

void IRecordAnalyzer::SetBackup(AnalysisSession* impl, iTunesBackup* backup) {
  m_pBackup = backup;
  m_pBackupImpl = impl;
}

int IRecordAnalyzer::StartAnalyze() { return kAnalyzerNotImplemented; }

int IRecordAnalyzer::StopAnalyze() {
  SetStop(true);
  return kAnalyzerStopped;
}

int IRecordAnalyzer::PreAnalyze() {
  DeleteRecords();
  m_bSourceUnreadable = false;
  return 0;
}

std::string IRecordAnalyzer::DatabaseCopy(const std::string& path, RECORD_TYPE type) {
  if (path.empty()) return std::string();
  if (!m_pBackupImpl) return path;  // used without a session: the caller's own file
  std::string copy = m_pBackupImpl->GetDatabaseCopy(path, type);
  if (copy.empty()) m_bSourceUnreadable = true;
  return copy;
}

int IRecordAnalyzer::PostAnalyze() { return 0; }

int IRecordAnalyzer::OnGotContent(unsigned long /*hash*/, iRecordNode* record, bool existed) {
  if (!record) return 0;
  return OnGotKeyedContent(CalcContentHash(record), record, existed);
}

int IRecordAnalyzer::OnGotKeyedContent(uint64_t key, iRecordNode* record, bool existed) {
  if (!record) return 0;
  if (!existed) {
    // A deleted-data record survives only when it passes the category's test
    // and nothing with its content was kept before (live rows come first).
    if (!CheckContentValid(record) || m_records.Contains(key)) {
      delete record;
      return 0;
    }
  } else if (m_bTrackStores) {
    const uint64_t storeKey = StoreKey(record, key);
    if (m_earlierStoreKeys.count(storeKey)) {
      delete record;
      return 0;
    }
    m_storeKeys.insert(storeKey);
  }
  m_records.Add(key, record);
  if (!existed) {
    record->bDeleted = true;
    m_hashIndex[key] = record;
  }
  int answer = GetLibrarySink()->OnGotiRecordNode(record->recordType, record);
  // Only ever set here: a stop asked by the host's thread is never undone.
  if (answer != 0) SetStop(true);
  return answer;
}

uint64_t IRecordAnalyzer::StoreKey(iRecordNode*, uint64_t contentKey) { return contentKey; }

uint64_t IRecordAnalyzer::CalcContentHash(iRecordNode* record) { return uint64_t(uintptr_t(record)); }

bool IRecordAnalyzer::CheckContentValid(iRecordNode* /*record*/) { return true; }

std::string IRecordAnalyzer::SortableTime(const std::string& text) {
  if (text.size() < 19 || text[2] != '-' || text[5] != '-' || text[10] != ' ') return std::string();
  return text.substr(6, 4) + text.substr(0, 2) + text.substr(3, 2) + text.substr(11, 2) + text.substr(14, 2) +
         text.substr(17, 2);
}

bool IRecordAnalyzer::OwnTimePlausible(const std::string& timeText) const {
  if (timeText.empty()) return true;
  const std::string key = SortableTime(timeText);
  if (key.empty()) return false;
  // Texts are in the process's zone: the day's margin keeps a stored zero
  // (2001-01-01 00:00 UTC, what a carved zero decodes to) out in every zone.
  if (key < "20010102000000") return false;
  constexpr long kYearSeconds = 365L * 86400;
  long backupUnix = long(time(nullptr));
  if (m_pBackup && m_pBackup->lastBackupDate > 0 && m_pBackup->lastBackupDate < 4.0e9)
    backupUnix = long(m_pBackup->lastBackupDate) + long(kAppleEpochOffset);
  const std::string latest = SortableTime(TableUtility::ConvertIntTime2Text(backupUnix + kYearSeconds));
  return latest.empty() || key <= latest;
}
