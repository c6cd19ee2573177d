// Where iOS keeps each category's stores.  Releases have moved stores between
// domains and folders, and newer ones keep several of a kind (one History.db
// per Safari profile, one reminders store per account), so an analyzer asks
// for every place of its store and reads each store the backup holds.
//
// A place is a domain and a relative path.  A '*' in the path stands for any
// run of characters within one path component ("Data-*.sqlite",
// "Profiles/*/History.db"); a path without one names one file, looked up by
// its file id as well, so a backup folder whose index misses the file still
// yields it.
#ifndef VELMORIA_ANALYZERS_STOREPLACES_H
#define VELMORIA_ANALYZERS_STOREPLACES_H

#include <string>
#include <vector>

#include "iTunesBackup_Interface.h"

enum class Store {
  kContacts,
  kContactImages,
  kMessages,
  kCalls,
  kCalendar,
  kReminders,
  kNotes,
  kNoteStore,
  kSafariBookmarks,
  kSafariHistory,
  kSafariTabs,
  kWhatsApp,
  kPhotoLibrary,
  kVoiceMemoLabels,
  kVoiceMemoCloudLabels,
  kVoiceMemoAudio,
  kWiFi,
  kAccounts,
  kVoicemail,
  kInteractions,
  kDataUsage,
  kPermissions,
};

struct StorePlace {
  Store store;
  RECORD_TYPE category;
  const char* domain;
  const char* path;      // relative path, '*' within one component
  const char* versions;  // the iOS releases that keep the store there
  // iOS leaves the store out of backups that are not encrypted.
  bool encryptedOnly;
};

extern const StorePlace kStorePlaces[];
extern const size_t kStorePlaceCount;

// True when path matches pattern: '*' matches any run of characters other
// than '/', every other character itself.
bool StorePathMatches(const char* pattern, const std::string& path);

// True when file lies at one of store's places.
bool AtStorePlace(const iTunesBackupFile& file, Store store);

// Every entry of backup's index at one of store's places, in table order,
// each once (two places never name one entry twice).
std::vector<const iTunesBackupFile*> FindStoreFiles(const iTunesBackup& backup, Store store);

// True when path holds a '*'.
bool StorePathHasPattern(const char* path);

// The local paths of store's files, place by place in table order: the
// index entries at a pattern's place in file id order; for a place without
// a pattern its index entry, else the file the session finds by its file id
// in the backup folder.  Each path once.  Session is what the analyzers
// reach the file index through; it provides GetFilesWithDomainPattern,
// GetFileWithDomainPath and GetFilePathWithDomainPath (AnalysisSession).
template <class Session>
std::vector<std::string> FindStorePaths(Session* session, Store store) {
  std::vector<std::string> paths;
  if (!session) return paths;
  auto add = [&](const std::string& path) {
    if (path.empty()) return;
    for (const std::string& seen : paths)
      if (seen == path) return;
    paths.push_back(path);
  };
  for (size_t i = 0; i < kStorePlaceCount; ++i) {
    const StorePlace& place = kStorePlaces[i];
    if (place.store != store) continue;
    if (StorePathHasPattern(place.path)) {
      for (const iTunesBackupFile* file : session->GetFilesWithDomainPattern(place.domain, place.path))
        add(file->localPath);
    } else if (const iTunesBackupFile* file = session->GetFileWithDomainPath(place.domain, place.path)) {
      add(file->localPath);
    } else {
      add(session->GetFilePathWithDomainPath(place.domain, place.path));
    }
  }
  return paths;
}

// The first of FindStorePaths, or empty: for a store a backup holds once.
template <class Session>
std::string FindStorePath(Session* session, Store store) {
  std::vector<std::string> paths = FindStorePaths(session, store);
  return paths.empty() ? std::string() : paths.front();
}

// A store that iOS keeps out of backups that are not encrypted, named for a
// reader ("call history").
struct WithheldStore {
  RECORD_TYPE category;
  const char* what;
};

// For a backup that is not encrypted: the encryptedOnly stores of which no
// place is in its index.  Empty for an encrypted backup.  sourceEncrypted
// is the backup as it was found: once an analysis decrypted it, the
// handle's own flag says it is not encrypted.
std::vector<WithheldStore> WithheldStores(const iTunesBackup& backup, bool sourceEncrypted);

#endif  // VELMORIA_ANALYZERS_STOREPLACES_H
