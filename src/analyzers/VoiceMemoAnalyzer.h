// The analyzer of the VoiceMemo category.  It reports every audio recording
// of the backup's file index under "Media/Recordings/" as a VoiceMemoRecord
// and gives each the label, date and duration that the recordings databases
// hold for its file name: MediaDomain "Media/Recordings/CloudRecordings.db"
// (iOS 12 and later) first, then the older "Media/Recordings/Recordings.db"
// for the names the newer one does not know.  Only the backup's own index is
// used.
#ifndef VELMORIA_ANALYZERS_VOICEMEMOANALYZER_H
#define VELMORIA_ANALYZERS_VOICEMEMOANALYZER_H

#include <map>
#include <string>

#include "analyzers/IRecordAnalyzer.h"

// File ids of the recordings databases.
constexpr char kRecordingsDbFileId[] = "303e04f2a5b473c5ca2127d65365db4c3e055c05";
constexpr char kCloudRecordingsDbFileId[] = "d772584b01fa324f5e88f2775869130f56a46e02";
// Index entries smaller than this are not reported as recordings.
constexpr int64_t kMinVoiceMemoFileSize = 10240;

class VoiceMemoAnalyzer : public IRecordAnalyzer {
 public:
  VoiceMemoAnalyzer(AnalysisSession* impl, iTunesBackup* backup);

  int PreAnalyze() override;
  // Labels from the database, then the recordings.  Returns the number of
  // records held.
  int StartAnalyze() override;

  // Fills the table of labels: first from CloudRecordings.db (every
  // ZCLOUDRECORDING row that names a recording gives its date and duration,
  // and its label: ZCUSTOMLABEL, or where that is empty the title that
  // iOS 15 and later keep in ZENCRYPTEDTITLE), then from the ZRECORDING rows
  // of Recordings.db that have a label and a path under
  // "/var/mobile/Media/Recordings/".  The first row of a file name wins.  A
  // missing or unreadable database gives nothing.
  void GetCustomLabelFromDb();
  // Reports the recordings of the index in file id order; a non-zero host
  // answer ends the gathering.
  void GatherMemoFile();

  // Recording file name -> record carrying only dateText, label, duration.
  const std::map<std::string, VoiceMemoRecord>& Labels() const { return m_labels; }

 private:
  void GetCloudRecordingLabels();
  void GetCloudRecordingLabels(const std::string& path);
  void GetRecordingLabels();

  std::map<std::string, VoiceMemoRecord> m_labels;
};

IRecordAnalyzer* MakeVoiceMemoAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                       IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_VOICEMEMOANALYZER_H
