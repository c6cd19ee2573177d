// Analyzer of the Notes category.  It reads the legacy notes database
// (ZNOTE / ZNOTEBODY) and the note store of later systems
// (ZICCLOUDSYNCINGOBJECT / ZICNOTEDATA): note texts are collected with SQL
// first, then the note rows, live and deleted, are read with the record
// recovery engine and joined to their texts and attachments by key.
//
// Password-protected notes of the note store are reported with their title
// and snippet and kept aside; DecrypteNotes opens them with the notes
// password (PBKDF2-HMAC-SHA-256 key, RFC 3394 unwrapped object key,
// AES-128-GCM body and attachment files) and updates the kept records.
#ifndef VELMORIA_ANALYZERS_NOTESANALYZER_H
#define VELMORIA_ANALYZERS_NOTESANALYZER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analyzers/IRecordAnalyzer.h"
#include "sqlitefile/SqliteFileAnalyze.h"

struct sqlite3;

// File ids of the two databases.
constexpr char kLegacyNotesFileId[] = "ca3bc056d4da0bbf88b5fb3be254f3b7147e639c";
constexpr char kNoteStoreFileId[] = "4f98687d8ab0d6d1a371110e6b7300f6e465bef2";

// The inflate buffer of note bodies.
constexpr size_t kNoteBodyBufferSize = 1048576;
// The working buffers of DecrypteNotes: attachment files above this size are
// skipped.
constexpr size_t kNoteDecryptBufferSize = 10485760;

// Results of UnzipZBodyContent besides the inflated size.
constexpr int kUnzipNullArgument = -1;
constexpr int kUnzipInitFailed = -2;
constexpr int kUnzipNotComplete = -3;  // not gzip, damaged, or larger than the buffer
constexpr int kUnzipNoTextField = -4;
// Result of DecodeHeadSize when the six length fields are not there.
constexpr int kHeadNotFound = -1;
// Results of DecrypteNotes besides the count of decrypted notes.
constexpr int kDecryptNoteStoreUnopened = -2;
constexpr int kDecryptQueryFailed = -3;

class NotesAnalyzer : public IRecordAnalyzer {
 public:
  NotesAnalyzer(AnalysisSession* backupImpl, iTunesBackup* backup);
  ~NotesAnalyzer() override;

  int StartAnalyze() override;
  int StopAnalyze() override;
  int PreAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;
  bool CheckContentValid(iRecordNode* record) override;
  static bool HasNoteShape(const NotesRecord& record);

  // Decrypts the password-protected notes and attachments still locked.
  // Returns the number of note bodies decrypted by this call, or one of the
  // kDecrypt codes.  password is passed as bytes; libraryFolder may be null.
  int DecrypteNotes(const char* password, size_t passwordLength, const char* libraryFolder);
  // True when attachmentPk is pending and data begins with a known picture
  // or video signature (the entry is then removed).  Prints a failure line
  // when a pending attachment did not decrypt to a known type.
  bool CheckBeDecryptePassed(const unsigned char* data, size_t length, int32_t attachmentPk);

  // Inflates a gzip note body (length bytes at data) into outBuffer, which
  // holds kNoteBodyBufferSize bytes, and extracts the note's text field.
  // Returns the inflated size, or a kUnzip code.
  static int UnzipZBodyContent(const unsigned char* data, size_t length, unsigned char* outBuffer,
                               std::string& text);
  // Walks the six leading key/length pairs of an inflated note body of size
  // bytes.  0 with textStart and textLength set (the text may be cut by the
  // end of the data: the caller bounds it), or kHeadNotFound.
  static int DecodeHeadSize(const unsigned char* data, size_t size, const unsigned char*& textStart,
                            int& textLength);
  // Base-128 varint of at most 10 bytes, low group first, into 32 bits.
  // count = the number of bytes with the high bit set.  Reads no byte at or
  // past limit; a varint cut by limit gives -1 and count 0.
  static int32_t DecodeVarint(const unsigned char* data, const unsigned char* limit, int& count);
  // Bare file name of an encrypted attachment path (see the .cc file).
  static std::string CutEncryptedFilePath(const std::string& path, bool lastExtensionOnly);

  // For the tests and the session: what is still locked.
  size_t LockedNoteCount() const { return m_lockedNotes.size(); }
  size_t LockedAttachmentCount() const { return m_lockedAttachments.size(); }

 private:
  int AnalyzeNotesSqlite();
  int AnalyzeNoteStoreSqlite();
  void QueryZBodyContent(const std::string& path);
  void SelectDataFromZICNOTEDATA(const std::string& path);
  void DoGetAttatchment(sqlite3* db);
  int GetDataFromTable(SqliteFileAnalyze& engine, SqliteFileAnalyze::Table* table, bool existed,
                       const std::vector<int>& columns);
  void MergeAttatchment(int32_t key, NotesRecord* record);
  const iTunesBackupFile* FindNotesAttachment(const std::string& name);
  std::string MakeVideoThumb(const std::string& videoPath);

  std::map<int32_t, std::string> m_bodyMap;
  std::map<int32_t, std::vector<unsigned char>> m_lockedDataMap;
  std::multimap<int32_t, Attatchment> m_attachments;
  std::map<int32_t, NotesRecord*> m_lockedNotes;
  std::map<int32_t, Attatchment*> m_lockedAttachments;
  std::map<std::string, int32_t> m_encryptedAttachmentPk;
  std::string m_noteStorePath;
  // The note store's folders by Z_PK: title and the name of their account.
  struct Folder {
    std::string title;
    std::string account;
  };
  std::map<int64_t, Folder> m_folders;
  void GatherFolders(const std::string& path);
  std::string m_sourceFile;  // the database being read, as the backup names it
  // Decrypted attachment files written since the analysis.
  std::set<std::string> m_writtenAttachments;
  // The note store pass: which of the wanted columns a table has.
  bool m_noteStorePass = false;
};

// The session's factory of the Notes slot.
IRecordAnalyzer* CreateNotesAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                     IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_NOTESANALYZER_H
