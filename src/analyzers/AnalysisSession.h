// What the category analyzers use of the analysis that runs them: the
// backup's file index, the checked copies of its databases and the output
// folder.  The analyzers sit below the session and reach it only through
// this interface, which the session implements; an analyzer used on its own
// (a test, a tool) is given none.
#ifndef VELMORIA_ANALYZERS_ANALYSISSESSION_H
#define VELMORIA_ANALYZERS_ANALYSISSESSION_H

#include <string>
#include <vector>

#include "backup/BackupSession.h"
#include "iTunesBackup_Interface.h"

class AnalysisSession : public BackupSession {
 public:
  // The local path of the indexed file with this file id; empty when none.
  virtual std::string GetFilePathWithSHA1(const char* fileId) = 0;
  // The first indexed file whose relative path contains text; null when none.
  virtual iTunesBackupFile* GetFileWithRelativePath(const char* text) = 0;
  // Its local path; empty when none.
  virtual std::string GetLocalFilePathWithRelativePath(const char* text) = 0;
  // The local path of the notes attachment of this name; null when none.
  virtual const std::string* GetNotesAttachmentWithName(const char* name) = 0;
  // The entries of domain that lie directly in folder (a relative path
  // ending in "/"): their relative path is folder followed by a file name
  // that begins with namePrefix and ends with nameSuffix, without a further
  // "/".  In file id order; pointers into the index.
  virtual std::vector<iTunesBackupFile*> GetFilesInFolder(const char* domain, const char* folder,
                                                          const char* namePrefix, const char* nameSuffix) = 0;
  // The index entry of domain and relativePath (by its file id), or null.
  virtual iTunesBackupFile* GetFileWithDomainPath(const char* domain, const char* relativePath) = 0;
  // The entry's local path, else the file of that id in the backup folder;
  // empty when neither exists.
  virtual std::string GetFilePathWithDomainPath(const char* domain, const char* relativePath) = 0;
  // The entries of domain whose relative path matches pattern ('*' stands
  // for any run of characters within one path component).  In file id
  // order; pointers into the index.
  virtual std::vector<iTunesBackupFile*> GetFilesWithDomainPattern(const char* domain, const char* pattern) = 0;
  // The database at path (as located by an analyzer's PreAnalyze) as the
  // analyzers read it: a checked copy taken once per analysis into the
  // output folder, or path itself for a file the analysis wrote.  Empty when
  // path is empty or the file could not be read (then listed as unreadable
  // for type).
  virtual std::string GetDatabaseCopy(const std::string& path, RECORD_TYPE type) = 0;
  // Where the analysis writes (thumbnails, decrypted and converted files).
  virtual const char* GetOutFolder() const = 0;
  // The backup handle the analysis runs on.
  virtual iTunesBackup* GetiTunesBackup() = 0;
  // The folder the backup was listed from (its Info.plist and Status.plist
  // are there), also after an encrypted backup was decrypted elsewhere.
  virtual const std::string& GetSourceFolder() const = 0;

 protected:
  ~AnalysisSession() override = default;
};

#endif  // VELMORIA_ANALYZERS_ANALYSISSESSION_H
