// The backup handle forwards every operation to the implementation that owns
// it.
#include "iTunesBackup_Interface.h"
#include "session/iTunesBackupImpl.h"

iTunesBackup::iTunesBackup() = default;
iTunesBackup::iTunesBackup(const iTunesBackup&) = default;
iTunesBackup& iTunesBackup::operator=(const iTunesBackup&) = default;
iTunesBackup::~iTunesBackup() = default;

int iTunesBackup::TryDecryptKey(char* password, const char* libraryFolder) {
  return pImpl ? pImpl->TryDecryptKey(password, libraryFolder) : -1;
}
int iTunesBackup::StartAnalyze(int typeMask, const char* outFolder) {
  return pImpl ? pImpl->StartAnalyze(typeMask, outFolder) : -2;
}
int iTunesBackup::StopAnalyze() { return pImpl ? pImpl->StopAnalyze() : 0; }
int iTunesBackup::GetRecordCount(RECORD_TYPE type) { return pImpl ? pImpl->GetRecordCount(type) : 0; }
iRecordNode* iTunesBackup::GetRecordNode(RECORD_TYPE type, int index) {
  return pImpl ? pImpl->GetRecordNode(type, index) : nullptr;
}
int iTunesBackup::DecrypteNotes(std::string& password, const char* libraryFolder) {
  return pImpl ? pImpl->DecrypteNotes(password, libraryFolder) : -1;
}
int iTunesBackup::ClearMemory() { return pImpl ? pImpl->ClearMemory() : 0; }

extern "C" int GetUnreadableFileCount(iTunesBackup* backup) {
  return backup && backup->pImpl ? backup->pImpl->GetUnreadableFileCount() : 0;
}

extern "C" int GetUnreadableFile(iTunesBackup* backup, int index, const char** path, const char** reason,
                                 int* typeMask) {
  const UnreadableFile* file = backup && backup->pImpl ? backup->pImpl->GetUnreadableFile(index) : nullptr;
  if (!file) return -1;
  if (path) *path = file->path.c_str();
  if (reason) *reason = file->reason.c_str();
  if (typeMask) *typeMask = file->typeMask;
  return 0;
}
