// Visual voicemail: HomeDomain "Library/Voicemail/voicemail.db", table
// voicemail (ROWID, remote_uid, date and expiration in unix seconds, token,
// sender, callback_num, duration in seconds, trashed_date in seconds since
// 2001 or 0, flags), and each message's recording "Library/Voicemail/
// <ROWID>.amr" in the same domain.  Live and deleted rows are read through
// the recovery engine.  A message in the trash (trashed_date set) is marked
// deleted, as is one whose row was deleted.
#ifndef VELMORIA_ANALYZERS_VOICEMAILANALYZER_H
#define VELMORIA_ANALYZERS_VOICEMAILANALYZER_H

#include <string>

#include "analyzers/IRecordAnalyzer.h"

constexpr char kVoicemailDomain[] = "HomeDomain";
constexpr char kVoicemailPath[] = "Library/Voicemail/voicemail.db";
constexpr char kVoicemailFolder[] = "Library/Voicemail/";

class VoicemailAnalyzer : public IRecordAnalyzer {
 public:
  VoicemailAnalyzer(AnalysisSession* impl, iTunesBackup* backup);
  int PreAnalyze() override;
  int StartAnalyze() override;
  int StopAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  // A deleted voicemail is shown when it has a plausible date, a sender or
  // callback number in plain text and a duration of zero or more.
  bool CheckContentValid(iRecordNode* record) override;

 private:
  std::string m_dbPath;
};

IRecordAnalyzer* MakeVoicemailAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                       IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_VOICEMAILANALYZER_H
