#include "analyzers/InteractionAnalyzer.h"

#include "analyzers/ContentKey.h"
#include "analyzers/EngineRows.h"
#include "analyzers/SqlQuery.h"
#include "analyzers/TableUtility.h"
#include "backup/FileId.h"
#include "analyzers/AnalysisSession.h"
#include "analyzers/RecordProvenance.h"
#include "analyzers/StorePlaces.h"

namespace {
constexpr uint64_t kInteractionMinColumns = 8;
constexpr uint64_t kContactMinColumns = 4;
constexpr char kRecipientQuery[] =
    "select Z_3INTERACTIONRECIPIENT,Z_2RECIPIENTS from Z_2INTERACTIONRECIPIENT order by rowid;";
}  // namespace

InteractionAnalyzer::InteractionAnalyzer(AnalysisSession* impl, iTunesBackup* backup) { SetBackup(impl, backup); }

int InteractionAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  m_contacts.clear();
  m_recipients.clear();
  m_dbPath = m_pBackupImpl
                 ? FindStorePath(m_pBackupImpl, Store::kInteractions)
                 : std::string();
  return m_dbPath.empty() ? kEngineRowsNoDatabase : 0;
}

int InteractionAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

std::string InteractionAnalyzer::ContactText(const std::string& name, const std::string& identifier) {
  if (name.empty()) return identifier;
  if (identifier.empty() || identifier == name) return name;
  return name + " <" + identifier + ">";
}

void InteractionAnalyzer::ReadContacts() {
  EngineRows rows;
  if (rows.Open(m_dbPath, "ZCONTACTS", kContactMinColumns) != kEngineRowsOk) return;
  for (bool existed : {true, false}) {
    rows.ForEach(existed, [&](const EngineRows::Row& row) {
      if (row.rowId() <= 0 || m_contacts.count(row.rowId())) return true;
      std::string name = row.Text("ZDISPLAYNAME"), identifier = row.Text("ZIDENTIFIER");
      if (!existed && !TableUtility::AllPlainText({&name, &identifier})) return true;
      std::string text = ContactText(name, identifier);
      if (!text.empty()) m_contacts[row.rowId()] = text;
      return true;
    });
  }
}

void InteractionAnalyzer::ReadRecipients() {
  ForEachRow(m_dbPath, kRecipientQuery, [&](sqlite3_stmt* statement) {
    auto contact = m_contacts.find(sqlite3_column_int64(statement, 1));
    if (contact != m_contacts.end()) m_recipients[sqlite3_column_int64(statement, 0)].push_back(contact->second);
    return !IsStopped();
  });
}

int InteractionAnalyzer::StartAnalyze() {
  const std::string sourceFile = provenance::BackupFileName(m_pBackup, m_dbPath);
  m_dbPath = DatabaseCopy(m_dbPath, Interaction);
  if (SourceUnreadable()) return kAnalyzerSourceUnreadable;
  ReadContacts();
  ReadRecipients();
  EngineRows rows;
  rows.SetSourceFile(sourceFile);
  const int opened = rows.Open(m_dbPath, "ZINTERACTIONS", kInteractionMinColumns);
  if (opened != kEngineRowsOk) return opened;
  for (bool existed : {true, false}) {
    rows.ForEach(existed, [&](const EngineRows::Row& row) {
      if (IsStopped()) return false;
      auto* record = new InteractionRecord();
      record->bundleId = row.Text("ZBUNDLEID");
      int64_t direction = 0;
      if (row.Integer("ZDIRECTION", &direction)) {
        record->direction = direction == 0 ? "incoming" : direction == 1 ? "outgoing" : std::to_string(direction);
      }
      record->startDate = row.Time("ZSTARTDATE");
      record->endDate = row.Time("ZENDDATE");
      int64_t sender = 0;
      if (row.Integer("ZSENDER", &sender)) {
        auto found = m_contacts.find(sender);
        if (found != m_contacts.end()) record->sender = found->second;
      }
      // A deleted row's key may since have been given to a new interaction:
      // its recipients are those of the live row only.
      if (existed) {
        auto found = m_recipients.find(row.rowId());
        if (found != m_recipients.end()) record->recipients = found->second;
      }
      record->account = row.Text("ZACCOUNT");
      record->groupName = row.Text("ZGROUPNAME");
      record->bTruncated = row.truncated();
      record->source = row.source();
      OnGotContent(0, record, existed);
      return true;
    });
  }
  return GetRecordCount();
}

uint64_t InteractionAnalyzer::CalcContentHash(iRecordNode* node) {
  auto* r = static_cast<InteractionRecord*>(node);
  return ContentKey().Add(r->bundleId).Add(r->direction).Add(r->startDate).Add(r->endDate).Add(r->sender).Value();
}

bool InteractionAnalyzer::CheckContentValid(iRecordNode* node) {
  auto* r = static_cast<InteractionRecord*>(node);
  if (r->bundleId.empty() || r->startDate.empty()) return false;
  if (!TableUtility::AllPlainText({&r->bundleId, &r->account, &r->groupName})) return false;
  return OwnTimePlausible(r->startDate) && OwnTimePlausible(r->endDate);
}

IRecordAnalyzer* MakeInteractionAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer*,
                                         IRecordAnalyzer*) {
  return new InteractionAnalyzer(impl, backup);
}
