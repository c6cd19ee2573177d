#include "session/iTunesBackupImpl.h"

#include "session/DetourUISink.h"

iTunesBackupImpl::iTunesBackupImpl() { m_backup.pImpl = this; }

iTunesBackupImpl::~iTunesBackupImpl() { DeleteAnalyzers(); }

iTunesBackupImpl::iTunesBackupImpl(const iTunesBackupImpl& other) { *this = other; }

iTunesBackupImpl& iTunesBackupImpl::operator=(const iTunesBackupImpl& other) {
  if (this == &other) return *this;
  DeleteAnalyzers();
  m_thread = 0;
  m_backup = other.m_backup;
  m_backup.pImpl = this;
  m_outFolder = other.m_outFolder;
  m_typeMask = other.m_typeMask;
  m_notesFiles.clear();
  m_pAttached = other.m_pAttached;
  m_decryptSource = other.m_decryptSource;
  m_bSourceEncrypted = other.m_bSourceEncrypted;
  return *this;
}

void iTunesBackupImpl::DeleteAnalyzers() {
  // Analyzers arrive with the analysis session.
  m_analyzers.clear();
}

int iTunesBackupImpl::TryDecryptKey(char* /*password*/, const char* /*libraryFolder*/) {
  if (m_backup.encrypted == 0) return 0;
  return kUnlockNoKeybag;
}

int iTunesBackupImpl::StartAnalyze(int /*typeMask*/, const char* /*outFolder*/) {
  if (m_backup.encrypted != 0) {
    printf("pls run try decrypted key first\n");
    return kStartLocked;
  }
  return kStartNoThread;
}

int iTunesBackupImpl::StopAnalyze() { return DetourUISink::Instance()->OnStopAnalyze(this); }

int iTunesBackupImpl::GetRecordCount(RECORD_TYPE /*type*/) { return 0; }

iRecordNode* iTunesBackupImpl::GetRecordNode(RECORD_TYPE /*type*/, int /*index*/) { return nullptr; }

int iTunesBackupImpl::ClearMemory() { return 0; }

int iTunesBackupImpl::DecrypteNotes(std::string& /*password*/, const char* /*libraryFolder*/) { return -1; }

int iTunesBackupImpl::DoAndWait4Analyze() { return 0; }
