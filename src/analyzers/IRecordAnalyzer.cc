#include "analyzers/IRecordAnalyzer.h"

#include "session/DetourUISink.h"
#include "session/iTunesBackupImpl.h"

IRecordAnalyzer::IRecordAnalyzer() : m_cursor(m_records.end()) {}

IRecordAnalyzer::~IRecordAnalyzer() { DeleteRecords(); }

void IRecordAnalyzer::DeleteRecords() {
  m_cursorIndex = -1;
  for (auto& entry : m_records) delete entry.second;
  m_records.clear();
  m_hashIndex.clear();
  m_cursor = m_records.end();
}

int IRecordAnalyzer::GetRecordCount() { return int(m_records.size()); }

iRecordNode* IRecordAnalyzer::GetRecordNode(int index) {
  if (index < 0 || index >= GetRecordCount()) return nullptr;
  if (m_cursorIndex >= 0 && index == m_cursorIndex + 1) {
    ++m_cursor;
    m_cursorIndex = index;
  } else if (index != m_cursorIndex) {
    m_cursorIndex = index;
    m_cursor = m_records.begin();
    std::advance(m_cursor, index);
  }
  return m_cursor->second;
}

void IRecordAnalyzer::SetBackup(iTunesBackupImpl* impl, iTunesBackup* backup) {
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
  uint64_t key = CalcContentHash(record);
  if (!existed) {
    // A deleted-data record survives only when it passes the category's test
    // and nothing with its content was kept before (live rows come first).
    if (!CheckContentValid(record) || m_records.count(key) != 0) {
      delete record;
      return 0;
    }
  }
  // Equal keys keep insertion order: multimap inserts after equal elements.
  m_records.emplace(key, record);
  // An insertion before the cached position would shift the indexes under
  // the cursor: drop it so that the next read walks from the start.
  m_cursorIndex = -1;
  if (!existed) {
    record->bDeleted = true;
    m_hashIndex[key] = record;
  }
  int answer = DetourUISink::Instance()->OnGotiRecordNode(record->recordType, record);
  // Only ever set here: a stop asked by the host's thread is never undone.
  if (answer != 0) SetStop(true);
  return answer;
}

uint64_t IRecordAnalyzer::CalcContentHash(iRecordNode* record) { return uint64_t(uintptr_t(record)); }

bool IRecordAnalyzer::CheckContentValid(iRecordNode* /*record*/) { return true; }
