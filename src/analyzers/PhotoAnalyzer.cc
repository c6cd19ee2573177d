#include "analyzers/PhotoAnalyzer.h"

#include "analyzers/TableUtility.h"
#include "session/DetourUISink.h"
#include "session/MediaDiscovery.h"
#include "session/iTunesBackupImpl.h"

namespace {
constexpr char kCameraRollDomain[] = "CameraRollDomain";
constexpr char kAlbumCamera[] = "Camera";
constexpr char kAlbumApp[] = "App";
}  // namespace

PhotoAnalyzer::PhotoAnalyzer(iTunesBackupImpl* impl, iTunesBackup* backup) { SetBackup(impl, backup); }

std::string PhotoAnalyzer::BaseFileName(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot != std::string::npos) last.resize(dot);
  return last;
}

void PhotoAnalyzer::SetAlbumInfo(const std::string& domain, std::string& album) {
  album = domain.find(kCameraRollDomain) != std::string::npos ? kAlbumCamera : kAlbumApp;
}

void PhotoAnalyzer::BeginMagicFiles() {
  m_bKeepMagicFiles = false;
  PreAnalyze();
  m_bKeepMagicFiles = true;
}

int PhotoAnalyzer::PreAnalyze() {
  if (m_bKeepMagicFiles) {
    // The records are the discovery's finds of this analysis; the host
    // already holds them.
    m_cursorIndex = -1;
  } else {
    IRecordAnalyzer::PreAnalyze();
  }
  m_bKeepMagicFiles = false;
  m_photosByName.clear();
  return 0;
}

int PhotoAnalyzer::StartAnalyze() {
  if (m_pBackup) GatherPhotoFile(m_pBackup->files, false);
  if (m_pAttachedImpl && !IsStopped()) GatherPhotoFile(m_pAttachedImpl->GetiTunesBackup()->files, true);
  return int(m_photosByName.size());
}

int PhotoAnalyzer::GatherPhotoFile(FileIndex& index, bool isAttached) {
  uint64_t n = uint64_t(m_records.size());
  for (auto& item : index) {
    if (IsStopped()) break;
    iTunesBackupFile& file = item.second;
    if (file.size < kMinPhotoFileSize || CheckFileExt(file.relativePath.c_str()) != kFileExtImage) continue;
    std::string name = BaseFileName(file.relativePath);
    if (isAttached && m_photosByName.count(name)) continue;
    m_photosByName[name] = &file;

    auto* record = new PhotoRecord();
    record->localPath = file.localPath;
    record->relativePath = file.relativePath;
    record->size = file.size;
    record->timeText = TableUtility::ConvertIntTime2Text(long(file.birth));
    SetAlbumInfo(file.domain, record->album);
    m_records.emplace(n++, record);
    int answer = DetourUISink::Instance()->OnGotiRecordNode(Photo, record);
    if (answer != 0) return answer;
  }
  return 0;
}

int PhotoAnalyzer::OnGotMagicFile(char* folder, char* name, long long size, char* extension) {
  if (!folder || !name || !extension) return 0;
  auto* record = new PhotoRecord();
  record->localPath = std::string(folder) + "/" + name;
  record->relativePath = std::string(name) + "." + extension;
  record->bDeleted = true;
  record->size = size;
  record->album = kAlbumCamera;
  m_records.emplace(uint64_t(m_records.size()), record);
  return DetourUISink::Instance()->OnGotiRecordNode(Photo, record);
}

IRecordAnalyzer* MakePhotoAnalyzer(iTunesBackupImpl* impl, iTunesBackup* backup, IRecordAnalyzer*, IRecordAnalyzer*) {
  return new PhotoAnalyzer(impl, backup);
}
