// The privacy permissions of the device: HomeDomain "Library/TCC/TCC.db",
// table access (service, client, and the decision: auth_value on iOS 14
// and later, allowed before), with last_modified in unix seconds.  Live and
// deleted rows are read through the recovery engine.
#ifndef VELMORIA_ANALYZERS_PERMISSIONANALYZER_H
#define VELMORIA_ANALYZERS_PERMISSIONANALYZER_H

#include <string>

#include "analyzers/IRecordAnalyzer.h"

constexpr char kPermissionsDomain[] = "HomeDomain";
constexpr char kPermissionsPath[] = "Library/TCC/TCC.db";

class PermissionAnalyzer : public IRecordAnalyzer {
 public:
  PermissionAnalyzer(AnalysisSession* impl, iTunesBackup* backup);
  int PreAnalyze() override;
  int StartAnalyze() override;
  int StopAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  // A deleted permission is shown when its service starts "kTCCService",
  // it names a client in plain text and its time (if any) is plausible.
  bool CheckContentValid(iRecordNode* record) override;

  // The state of an auth_value (iOS 14 and later: 0 denied, 2 granted, 3
  // limited) or, when modern is false, of an allowed flag (0 / 1).
  static std::string StateText(int64_t value, bool modern);

 private:
  std::string m_dbPath;
};

IRecordAnalyzer* MakePermissionAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                        IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_PERMISSIONANALYZER_H
