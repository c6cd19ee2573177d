// Network use by app and process: WirelessDomain
// "Library/Databases/DataUsage.sqlite", a Core Data store.  ZPROCESS names
// each process (ZPROCNAME, ZBUNDLENAME, first and last use in ZFIRSTTIMESTAMP
// and ZTIMESTAMP); each ZLIVEUSAGE row (ZHASPROCESS -> ZPROCESS.Z_PK) holds
// the Wi-Fi (ZWIFIIN, ZWIFIOUT) and cellular (ZWWANIN, ZWWANOUT) bytes of a
// period ending at its ZTIMESTAMP.  One record per ZLIVEUSAGE row, live and
// deleted, through the recovery engine; the processes of the live ZPROCESS
// rows name them, and a deleted process row still names its usage rows.
#ifndef VELMORIA_ANALYZERS_DATAUSAGEANALYZER_H
#define VELMORIA_ANALYZERS_DATAUSAGEANALYZER_H

#include <map>
#include <string>

#include "analyzers/IRecordAnalyzer.h"

constexpr char kDataUsageDomain[] = "WirelessDomain";
constexpr char kDataUsagePath[] = "Library/Databases/DataUsage.sqlite";

class DataUsageAnalyzer : public IRecordAnalyzer {
 public:
  DataUsageAnalyzer(AnalysisSession* impl, iTunesBackup* backup);
  int PreAnalyze() override;
  int StartAnalyze() override;
  int StopAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  // A deleted usage row is shown when it names its process, no byte count
  // is negative and its times are plausible.
  bool CheckContentValid(iRecordNode* record) override;

 private:
  struct Process {
    std::string name, bundle, firstUse, lastUse;
  };
  std::string m_dbPath;
  std::map<int64_t, Process> m_processes;  // Z_PK ->
};

IRecordAnalyzer* MakeDataUsageAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                       IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_DATAUSAGEANALYZER_H
