#include "analyzers/SqlQuery.h"
#include "analyzers/AnalysisSession.h"
#include "analyzers/StorePlaces.h"
#include "analyzers/RecordProvenance.h"
#include "analyzers/VoiceMemoAnalyzer.h"

#include <sqlite3.h>

#include <cstdio>

#include "analyzers/TableUtility.h"
#include "platform/FileMagic.h"
#include "runtime/StdAfx.h"

namespace {

constexpr char kLabelQuery[] =
    "select ZCUSTOMLABEL,ZPATH,Datetime(ZDATE+978307200,'unixepoch','localtime'),ZDURATION from ZRECORDING;";
// ZENCRYPTEDTITLE holds the title in plain text despite its name; stores of
// releases before it lack the column, which the query then reads as NULL.
constexpr char kCloudLabelQuery[] =
    "select ZCUSTOMLABEL,%s,ZPATH,Datetime(ZDATE+978307200,'unixepoch','localtime'),ZDURATION from ZCLOUDRECORDING;";
constexpr char kCloudTitleColumn[] = "ZENCRYPTEDTITLE";
// Where the device keeps its recordings; the database names them by path.
constexpr char kDevicePathPrefix[] = "/var/mobile/Media/Recordings/";
// Relative paths of the recordings in the backup contain this.
constexpr char kRecordingsFolder[] = "Media/Recordings/";
// Where the app group's store names its recordings (iOS 17 and later).
constexpr char kGroupRecordingsFolder[] = "/Recordings/";

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (!text) return std::string();
  return std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, column)));
}

}  // namespace

VoiceMemoAnalyzer::VoiceMemoAnalyzer(AnalysisSession* impl, iTunesBackup* backup) { SetBackup(impl, backup); }

int VoiceMemoAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  m_labels.clear();
  return 0;
}

int VoiceMemoAnalyzer::StartAnalyze() {
  GetCustomLabelFromDb();
  GatherMemoFile();
  return SourceUnreadable() ? kAnalyzerSourceUnreadable : GetRecordCount();
}

void VoiceMemoAnalyzer::GetCustomLabelFromDb() {
  if (!m_pBackupImpl) return;
  GetCloudRecordingLabels();
  GetRecordingLabels();
}

void VoiceMemoAnalyzer::GetCloudRecordingLabels() {
  // Without the labels the recordings are still listed.
  for (const std::string& source : FindStorePaths(m_pBackupImpl, Store::kVoiceMemoCloudLabels)) {
    if (IsStopped()) break;
    const std::string path = DatabaseCopy(source, VoiceMemo);
    if (!path.empty()) GetCloudRecordingLabels(path);
  }
}

void VoiceMemoAnalyzer::GetCloudRecordingLabels(const std::string& path) {
  bool hasTitle = false;
  ForEachRow(path, "PRAGMA table_info(ZCLOUDRECORDING);", [&](sqlite3_stmt* statement) {
    hasTitle |= ColumnText(statement, 1) == kCloudTitleColumn;
    return true;
  });
  char query[sizeof kCloudLabelQuery + sizeof kCloudTitleColumn];
  snprintf(query, sizeof query, kCloudLabelQuery, hasTitle ? kCloudTitleColumn : "NULL");
  const size_t prefixLength = sizeof kDevicePathPrefix - 1;
  ForEachRow(path, query, [&](sqlite3_stmt* statement) {
    if (IsStopped()) return false;
    // ZPATH names the recording by its device path or by its file name.
    std::string name = ColumnText(statement, 2);
    const size_t at = name.find(kDevicePathPrefix);
    const size_t group = name.rfind(kGroupRecordingsFolder);
    if (at != std::string::npos) {
      name = name.substr(at + prefixLength);
    } else if (group != std::string::npos && name.find('/', group + sizeof kGroupRecordingsFolder - 1) == std::string::npos) {
      // The app group's container: "<container>/Recordings/<name>".
      name = name.substr(group + sizeof kGroupRecordingsFolder - 1);
    } else if (name.find('/') != std::string::npos) {
      return true;
    }
    if (name.empty() || m_labels.count(name)) return true;  // the first row of a file name wins
    VoiceMemoRecord& labels = m_labels[name];
    labels.label = ColumnText(statement, 0);
    if (labels.label.empty()) labels.label = ColumnText(statement, 1);
    labels.dateText = ColumnText(statement, 3);
    labels.duration = sqlite3_column_double(statement, 4);
    return true;
  });
}

void VoiceMemoAnalyzer::GetRecordingLabels() {
  std::string path = DatabaseCopy(FindStorePath(m_pBackupImpl, Store::kVoiceMemoLabels), VoiceMemo);
  if (path.empty()) return;
  const size_t prefixLength = sizeof kDevicePathPrefix - 1;
  ForEachRow(path, kLabelQuery, [&](sqlite3_stmt* statement) {
    if (IsStopped()) return false;
    if (sqlite3_column_type(statement, 0) == SQLITE_NULL || sqlite3_column_type(statement, 1) == SQLITE_NULL) return true;
    std::string devicePath = ColumnText(statement, 1);
    size_t at = devicePath.find(kDevicePathPrefix);
    if (at == std::string::npos) return true;
    std::string key = devicePath.substr(at + prefixLength);
    if (m_labels.count(key)) return true;  // the first row of a file name wins
    VoiceMemoRecord& labels = m_labels[key];
    labels.label = ColumnText(statement, 0);
    labels.dateText = ColumnText(statement, 2);
    labels.duration = sqlite3_column_double(statement, 3);
    return true;
  });
}

void VoiceMemoAnalyzer::GatherMemoFile() {
  if (!m_pBackup) return;
  uint64_t n = uint64_t(m_records.Size());
  for (auto& item : m_pBackup->files) {
    if (IsStopped()) break;
    iTunesBackupFile& file = item.second;
    const bool inFolder = file.relativePath.find(kRecordingsFolder) != std::string::npos ||
                          AtStorePlace(file, Store::kVoiceMemoAudio);
    if (file.size < kMinVoiceMemoFileSize || !inFolder ||
        CheckFileExt(file.relativePath.c_str()) != kFileExtAudio) {
      continue;
    }
    auto* record = new VoiceMemoRecord();
    record->localPath = file.localPath;
    record->relativePath = file.relativePath;
    record->size = file.size;
    record->dateText = TableUtility::ConvertIntTime2Text(long(file.birth));
    record->source = provenance::FileSource(file);
    size_t slash = file.relativePath.rfind('/');
    if (slash != std::string::npos) {
      auto found = m_labels.find(file.relativePath.substr(slash + 1));
      if (found != m_labels.end()) {
        record->label = found->second.label;
        // A row without a date leaves the file's birth time.
        if (!found->second.dateText.empty()) record->dateText = found->second.dateText;
        record->duration = found->second.duration;
      }
    }
    m_records.Add(n++, record);
    if (GetLibrarySink()->OnGotiRecordNode(VoiceMemo, record) != 0) break;
  }
}

IRecordAnalyzer* MakeVoiceMemoAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer*,
                                       IRecordAnalyzer*) {
  return new VoiceMemoAnalyzer(impl, backup);
}
