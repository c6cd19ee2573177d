// Whom the device's owner interacted with in which app: HomeDomain
// "Library/CoreDuet/People/interactionC.db", a Core Data store.  Each
// ZINTERACTIONS row has its app (ZBUNDLEID), direction (ZDIRECTION: 0
// incoming, 1 outgoing), start and end (REAL seconds since 2001), sender
// (ZSENDER -> ZCONTACTS.Z_PK) and recipients (the join table
// Z_2INTERACTIONRECIPIENT: Z_3INTERACTIONRECIPIENT -> the interaction,
// Z_2RECIPIENTS -> the contact).  A contact is shown as its ZDISPLAYNAME with its ZIDENTIFIER
// (a phone number or address) in angle brackets.  Interactions, live and
// deleted, and contacts are read through the recovery engine; the join
// table's live rows give the recipients.
#ifndef VELMORIA_ANALYZERS_INTERACTIONANALYZER_H
#define VELMORIA_ANALYZERS_INTERACTIONANALYZER_H

#include <map>
#include <string>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"

constexpr char kInteractionsDomain[] = "HomeDomain";
constexpr char kInteractionsPath[] = "Library/CoreDuet/People/interactionC.db";

class InteractionAnalyzer : public IRecordAnalyzer {
 public:
  InteractionAnalyzer(AnalysisSession* impl, iTunesBackup* backup);
  int PreAnalyze() override;
  int StartAnalyze() override;
  int StopAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  // A deleted interaction is shown when it names its app in plain text and
  // has a plausible start.
  bool CheckContentValid(iRecordNode* record) override;

  // "Name <identifier>", or whichever of the two there is.
  static std::string ContactText(const std::string& name, const std::string& identifier);

 private:
  void ReadContacts();
  void ReadRecipients();

  std::string m_dbPath;
  std::map<int64_t, std::string> m_contacts;                 // ZCONTACTS.Z_PK -> text
  std::map<int64_t, std::vector<std::string>> m_recipients;  // interaction Z_PK -> texts
};

IRecordAnalyzer* MakeInteractionAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                         IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_INTERACTIONANALYZER_H
