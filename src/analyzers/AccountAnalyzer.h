// The accounts of the device's account store: HomeDomain
// "Library/Accounts/Accounts3.sqlite", a Core Data store whose ZACCOUNT rows
// name their kind through ZACCOUNTTYPE (Z_PK -> identifier and
// description).  Live and deleted ZACCOUNT rows are read through the
// recovery engine; the kinds are read from the live ZACCOUNTTYPE rows.
#ifndef VELMORIA_ANALYZERS_ACCOUNTANALYZER_H
#define VELMORIA_ANALYZERS_ACCOUNTANALYZER_H

#include <map>
#include <string>
#include <utility>

#include "analyzers/IRecordAnalyzer.h"

constexpr char kAccountsDomain[] = "HomeDomain";
constexpr char kAccountsPath[] = "Library/Accounts/Accounts3.sqlite";

class AccountAnalyzer : public IRecordAnalyzer {
 public:
  AccountAnalyzer(AnalysisSession* impl, iTunesBackup* backup);
  int PreAnalyze() override;
  // The number of records held, or a negative EngineRows code.
  int StartAnalyze() override;
  int StopAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  // A deleted account is shown when it has an identifier or a user name, its
  // texts are plain text and its creation date (if any) is plausible.
  bool CheckContentValid(iRecordNode* record) override;

 private:
  std::string m_dbPath;
  std::map<int64_t, std::pair<std::string, std::string>> m_types;  // Z_PK -> identifier, description
};

IRecordAnalyzer* MakeAccountAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                     IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_ACCOUNTANALYZER_H
