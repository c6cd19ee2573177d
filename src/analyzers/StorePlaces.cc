#include "analyzers/StorePlaces.h"

#include <set>


namespace {
constexpr bool kAny = false;     // in every backup
constexpr bool kCrypted = true;  // only in encrypted backups
}  // namespace

// Rows of one store are tried in this order; a store found at two places is
// read at both (a phone upgraded across a move can keep the old file).
//
//   STORE                 DOMAIN                                         PATH                                                 iOS
const StorePlace kStorePlaces[] = {
    {Store::kContacts,          AddressBook, "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb",       "all", kAny},
    {Store::kContactImages,     AddressBook, "HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb", "all", kAny},
    {Store::kMessages,          SMS,         "HomeDomain", "Library/SMS/sms.db",                             "all", kAny},
    {Store::kCalls,             CallHistory, "HomeDomain", "Library/CallHistoryDB/CallHistory.storedata",    "8 and later", kCrypted},
    {Store::kCalls,             CallHistory, "WirelessDomain", "Library/CallHistory/call_history.db",        "7 and earlier", kCrypted},
    {Store::kCalendar,          Calendar,    "HomeDomain", "Library/Calendar/Calendar.sqlitedb",             "all", kAny},
    // Reminders lived in the calendar store until iOS 13 gave them stores of
    // their own, one per account.
    {Store::kReminders,         Reminder,    "HomeDomain", "Library/Calendar/Calendar.sqlitedb",             "12 and earlier", kAny},
    {Store::kReminders,         Reminder,    "HomeDomain", "Library/Reminders/Container_v1/Stores/Data-*.sqlite", "13 and later", kAny},
    {Store::kReminders,         Reminder,    "AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores/Data-*.sqlite", "13 and later", kAny},
    {Store::kNotes,             Notes,       "HomeDomain", "Library/Notes/notes.sqlite",                     "8 and earlier (kept after upgrades)", kAny},
    {Store::kNoteStore,         Notes,       "AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite",     "9 and later", kAny},
    {Store::kSafariBookmarks,   Bookmark,    "HomeDomain", "Library/Safari/Bookmarks.db",                    "all", kAny},
    {Store::kSafariHistory,     Bookmark,    "AppDomain-com.apple.mobilesafari", "Library/Safari/History.db", "8 to 12", kCrypted},
    {Store::kSafariHistory,     Bookmark,    "HomeDomain", "Library/Safari/History.db",                      "13 and later", kCrypted},
    {Store::kSafariHistory,     Bookmark,    "HomeDomain", "Library/Safari/Profiles/*/History.db",           "17 and later", kCrypted},
    {Store::kSafariTabs,        Bookmark,    "HomeDomain", "Library/Safari/BrowserState.db",                 "7 and later", kCrypted},
    {Store::kSafariTabs,        Bookmark,    "AppDomain-com.apple.mobilesafari", "Library/Safari/BrowserState.db", "8 to 12", kCrypted},
    // WhatsApp moved its store from the app's container to its group
    // container; both remain on phones that kept an old copy.
    {Store::kWhatsApp,          WhatsApp,    "AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite", "8 and later", kAny},
    {Store::kWhatsApp,          WhatsApp,    "AppDomain-net.whatsapp.WhatsApp", "Documents/ChatStorage.sqlite", "7 and earlier", kAny},
    {Store::kPhotoLibrary,      Photo,       "CameraRollDomain", "Media/PhotoData/Photos.sqlite",            "all", kAny},
    {Store::kVoiceMemoLabels,   VoiceMemo,   "MediaDomain", "Media/Recordings/Recordings.db",                "11 and earlier", kAny},
    {Store::kVoiceMemoCloudLabels, VoiceMemo, "MediaDomain", "Media/Recordings/CloudRecordings.db",          "12 to 16", kAny},
    {Store::kVoiceMemoCloudLabels, VoiceMemo, "AppDomainGroup-group.com.apple.VoiceMemos.shared", "Recordings/CloudRecordings.db", "17 and later", kAny},
    {Store::kVoiceMemoAudio,    VoiceMemo,   "MediaDomain", "Media/Recordings/*",                            "16 and earlier", kAny},
    {Store::kVoiceMemoAudio,    VoiceMemo,   "AppDomainGroup-group.com.apple.VoiceMemos.shared", "Recordings/*", "17 and later", kAny},
    // Known Wi-Fi networks: one list of them before iOS 14, a dictionary of
    // one entry per network since.
    {Store::kWiFi,              WiFiNetwork, "SystemPreferencesDomain", "SystemConfiguration/com.apple.wifi.known-networks.plist", "14 and later", kCrypted},
    {Store::kWiFi,              WiFiNetwork, "SystemPreferencesDomain", "SystemConfiguration/com.apple.wifi.plist", "13 and earlier", kCrypted},
    {Store::kAccounts,          Account,     "HomeDomain", "Library/Accounts/Accounts3.sqlite",              "all", kAny},
    {Store::kVoicemail,         Voicemail,   "HomeDomain", "Library/Voicemail/voicemail.db",                 "all", kAny},
    {Store::kInteractions,      Interaction, "HomeDomain", "Library/CoreDuet/People/interactionC.db",        "10 and later", kAny},
    {Store::kDataUsage,         DataUsage,   "WirelessDomain", "Library/Databases/DataUsage.sqlite",         "all", kAny},
    {Store::kPermissions,       Permission,  "HomeDomain", "Library/TCC/TCC.db",                             "all", kAny},
};
const size_t kStorePlaceCount = sizeof kStorePlaces / sizeof kStorePlaces[0];

namespace {

// What to name a withheld store in a reader's words.
struct WithheldName {
  Store store;
  const char* what;
};
const WithheldName kWithheldNames[] = {
    {Store::kCalls, "call history"},
    {Store::kSafariHistory, "Safari history"},
    {Store::kSafariTabs, "Safari open tabs"},
    {Store::kWiFi, "Wi-Fi networks"},
};

}  // namespace

bool StorePathHasPattern(const char* path) {
  for (const char* c = path; *c; ++c)
    if (*c == '*') return true;
  return false;
}

bool StorePathMatches(const char* pattern, const std::string& path) {
  // Backtracking over the last '*' only: '*' never crosses a '/', so an
  // earlier star cannot need to take more once a later one has matched.
  size_t p = 0, s = 0;
  size_t starAt = std::string::npos, resumeAt = 0;
  const size_t patternLength = std::char_traits<char>::length(pattern);
  while (s < path.size()) {
    if (p < patternLength && pattern[p] == '*') {
      starAt = p++;
      resumeAt = s;
    } else if (p < patternLength && pattern[p] == path[s]) {
      ++p, ++s;
    } else if (starAt != std::string::npos && path[resumeAt] != '/') {
      p = starAt + 1;
      s = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < patternLength && pattern[p] == '*') ++p;
  return p == patternLength;
}

bool AtStorePlace(const iTunesBackupFile& file, Store store) {
  for (const StorePlace& place : kStorePlaces)
    if (place.store == store && file.domain == place.domain && StorePathMatches(place.path, file.relativePath))
      return true;
  return false;
}

std::vector<const iTunesBackupFile*> FindStoreFiles(const iTunesBackup& backup, Store store) {
  std::vector<const iTunesBackupFile*> found;
  std::set<const iTunesBackupFile*> seen;
  for (const StorePlace& place : kStorePlaces) {
    if (place.store != store) continue;
    for (const auto& entry : backup.files) {
      const iTunesBackupFile& file = entry.second;
      if (file.domain != place.domain || !StorePathMatches(place.path, file.relativePath)) continue;
      if (seen.insert(&file).second) found.push_back(&file);
    }
  }
  return found;
}

std::vector<WithheldStore> WithheldStores(const iTunesBackup& backup, bool sourceEncrypted) {
  std::vector<WithheldStore> withheld;
  if (sourceEncrypted) return withheld;
  for (const WithheldName& name : kWithheldNames) {
    if (!FindStoreFiles(backup, name.store).empty()) continue;
    RECORD_TYPE category = Photo;
    for (const StorePlace& place : kStorePlaces)
      if (place.store == name.store) category = place.category;
    withheld.push_back({category, name.what});
  }
  return withheld;
}
