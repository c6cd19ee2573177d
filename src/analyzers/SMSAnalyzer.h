// Text messages and iMessages of the phone, live and deleted, with their
// contact, date, direction, delivery state and attachments.
//
// The messages database is read three ways: the lookup tables that only
// need live rows (handles, chat members, the chat sequence, attachments,
// Recently Deleted) with SQL; the message table with the record recovery
// engine, so that deleted messages are found; and the raw bytes of the file,
// searched for handle and chat entries, to name the contacts of deleted
// messages whose handle rows are gone too.
//
// Recent layouts (iOS 16 and later) add to a message row: the text archived
// in attributedBody, which is the only copy when text is NULL (TypedStream.h);
// date_retracted (unsent) and date_edited with the versions of an edited
// message in message_summary_info; and Recently Deleted, where a message the
// user deleted keeps its row but leaves chat_message_join for
// chat_recoverable_message_join, and deleted parts of a message wait in
// recoverable_message_part.  Such messages are live rows reported with
// bDeleted set, in their chat, with deleteDateText.
#ifndef VELMORIA_ANALYZERS_SMSANALYZER_H
#define VELMORIA_ANALYZERS_SMSANALYZER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"
#include "analyzers/RecordProvenance.h"
#include "sqlitefile/SqliteFileAnalyze.h"

class AddressBookAnalyzer;

constexpr const char* kSmsFileId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";  // HomeDomain, Library/SMS/sms.db

// Results.
constexpr int kSmsOk = 0;
constexpr int kSmsNoDatabase = -1;  // PreAnalyze; SearchMessageTable: not readable
constexpr int kSmsNoTable = -2;
constexpr int kSmsWalkFailed = -3;

class SMSAnalyzer : public IRecordAnalyzer {
 public:
  SMSAnalyzer(AnalysisSession* session, iTunesBackup* backup, AddressBookAnalyzer* addressBook);
  ~SMSAnalyzer() override;

  int StartAnalyze() override;
  int StopAnalyze() override;
  int PreAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  bool CheckContentValid(iRecordNode* record) override;

  // Steps of StartAnalyze.
  int GatherChatID();
  void GetAttatchment();
  // Recently Deleted entries and the address of every chat; nothing for
  // layouts without those tables.  Returns the SQLite result of the last query.
  int GatherRecoverable();
  // The conversations and which messages are in each (live rows only).
  void GatherChats();
  // The chat identifier and group name of chat chatId, when it is known.
  void SetChat(int64_t chatId, SMSRecord* record) const;
  // The records of deleted message parts, after the live rows were read.
  void GetRecoverableParts();
  int SearchMessageTable();
  // engine is the SqliteFileAnalyze of the messages database, analysed.
  // Starts the raw searches of the mapped copy on a thread of their own;
  // they write the handle and room maps, which nothing reads before the
  // thread is joined, and read nothing the engine changes.
  std::thread UseMemMap2SearchChat(void* engine);
  int GetMsgContentFromTable(void* engine, void* table, bool existed, std::vector<int>& columns);
  // A message row read into a record on one of the engine's threads, kept
  // (or not) afterwards in row order.
  struct MessageRow {
    std::unique_ptr<SMSRecord> record;  // made on the thread that reads the row
    int64_t rowid = -1;
    int64_t h = 0;      // handle_id
    uint64_t key = 0;   // the record's content key as read (CalcContentHash)
    bool read = false;  // false: nothing to keep (unreadable, or no direction)
  };
  // CalcContentHash of a message: safe on any thread.
  static uint64_t MessageKey(const SMSRecord& record);
  // Reads only the analyzer's lookup tables: safe on the pool's threads.
  void ReadMessageRow(const SqliteFileAnalyze& engine, const SqliteFileAnalyze::Record& stored,
                      const std::vector<SqliteFileAnalyze::FieldValue>& fields, int64_t decodedRowId, bool existed,
                      const std::vector<int>& columns, MessageRow& row) const;
  void KeepMessageRow(SqliteFileAnalyze& engine, SqliteFileAnalyze::Table& table, int index, bool existed,
                      MessageRow& row);
  void MergeAttatchment(int messageId, SMSRecord* record);
  // The contacts' name for an address (the address itself when none has
  // it), looked up once per address and analysis.
  const std::string& ContactName(const std::string& address);

  // The raw searches over a mapped database of page size pageSize, given the
  // root pages of the unique indexes of the handle and chat tables (0: no
  // such index).  Fills the handle map for ids not yet known.
  void SearchMappedDatabase(const uint8_t* bytes, size_t length, uint32_t pageSize, int64_t handleIndexRoot,
                            int64_t chatIndexRoot);
  void SearchTableHandle2(const uint8_t* bytes, size_t length);
  void SearchTableChat1(const uint8_t* bytes, size_t length);
  void UseMagic2ScanTableChat(const uint8_t* bytes, size_t length);
  void UseMagic2ScanTableHandle(const uint8_t* bytes, size_t length);

  // For tests and the fuzz target.
  const std::map<int32_t, std::string>& HandleMap() const { return m_handleMap; }
  void SetChatLimit(int32_t limit) { m_chatLimit = limit; }
  int32_t ChatLimit() const { return m_chatLimit; }

 private:
  std::string m_dbPath;
  std::string m_sourceFile;  // the database as the backup names it
  // Places of the message table's records while they are kept.
  std::unique_ptr<provenance::EngineSources> m_sources;
  std::map<int32_t, std::string> m_handleMap;        // handle (or chat) id -> address
  std::multimap<int32_t, Attatchment> m_attachments; // message rowid -> attachment
  std::multimap<int32_t, std::string> m_attachmentMimeTypes;  // message rowid -> MIME type, as m_attachments
  struct ChatInfo {
    std::string identifier;
    std::string displayName;
  };
  std::map<int64_t, ChatInfo> m_chats;                // chat rowid -> its identifier and name
  std::map<std::string, std::string> m_groupNames;    // chat identifier -> group name
  std::map<int64_t, int64_t> m_messageChat;           // message rowid -> chat rowid
  AddressBookAnalyzer* m_pAddressBook = nullptr;     // not owned
  int32_t m_chatLimit = 0;                           // 1 + last chat rowid handed out; 0 unknown
  std::map<std::string, std::string> m_roomMap;      // chat identifier -> member addresses
  uint32_t m_pageSize = 4096;                        // of the database searched raw

  struct Recoverable {
    int64_t chatId = 0;
    std::string deleteDateText;
  };
  struct RecoverablePart {
    int64_t chatId = 0;
    int64_t messageId = 0;
    int64_t rowid = -1;  // of the part's own row
    std::string deleteDateText;
    std::string text;
  };
  std::map<int64_t, Recoverable> m_recoverable;      // message rowid -> its Recently Deleted entry
  std::vector<RecoverablePart> m_recoverableParts;   // in message and part order
  std::map<int64_t, std::string> m_chatAddress;      // chat rowid -> the address its messages carry
  std::map<int64_t, SMSRecord> m_partOwners;         // live message with deleted parts -> its record
  std::set<uint64_t> m_recentlyDeletedKeys;          // content hashes of Recently Deleted rows as stored
  std::unordered_map<std::string, std::string> m_contactNames;  // address -> its contact's name (ContactName)
};

// The session's factory of this type (contacts: the contacts analyzer or
// null; the photo analyzer is not used).
IRecordAnalyzer* CreateSMSAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                   IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_SMSANALYZER_H
