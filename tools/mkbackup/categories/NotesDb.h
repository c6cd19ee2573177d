// The two note stores:
//   the note store of iOS 9 and later, AppDomainGroup-group.com.apple.notes
//     NoteStore.sqlite (file id 4f98687d8ab0d6d1a371110e6b7300f6e465bef2), a
//     Core Data store with the iOS 14 schema: accounts, folders, notes,
//     attachments and media are rows of ZICCLOUDSYNCINGOBJECT told apart by
//     Z_ENT; each note's text is a gzip stream in ZICNOTEDATA.ZDATA holding
//     the note-body message (see NoteBodyMessage); attachment files are in
//     the same domain under Accounts/<account>/Media/<media id>/<file name>;
//   the legacy notes database of iOS 8 and earlier, HomeDomain
//     Library/Notes/notes.sqlite (file id
//     ca3bc056d4da0bbf88b5fb3be254f3b7147e639c): ZNOTE rows with their HTML
//     bodies in ZNOTEBODY (ZOWNER = the note, ZNOTE.ZBODY = the body).
// Times are REAL seconds since 2001.
//
// Password-protected notes are encrypted as the device encrypts them: a key
// of 16 bytes from PBKDF2-HMAC-SHA-256 of the password with the object's
// salt and iteration count wraps (RFC 3394) a random object key; the object
// key encrypts the gzip body (AES-128-GCM, 16-byte IV, tag kept apart) and,
// for attachments, the media file (".encrypted" appended to its name) with
// the media row's asset IV.  Title stays readable, the snippet is dropped.
#ifndef VELMORIA_TOOLS_MKBACKUP_CATEGORIES_NOTESDB_H
#define VELMORIA_TOOLS_MKBACKUP_CATEGORIES_NOTESDB_H

#include <cstdint>
#include <string>
#include <vector>

#include "CategoryDb.h"

namespace mkbackup {

constexpr const char* kNoteStoreDomain = "AppDomainGroup-group.com.apple.notes";
constexpr const char* kNoteStorePath = "NoteStore.sqlite";
constexpr const char* kLegacyNotesDomain = "HomeDomain";
constexpr const char* kLegacyNotesPath = "Library/Notes/notes.sqlite";

struct NoteAttachment {
  std::string typeUti = "public.jpeg";  // "public.png", "com.apple.m4a-audio", "com.apple.quicktime-movie"
  std::string filename = "IMG_0001.jpeg";
  std::string content;                  // the media file's bytes
};

struct StoreNote {
  std::string text;          // the whole note; its first line is the title
  std::string snippet;       // ZSNIPPET; "" = the second line of text
  int64_t created = 0;       // unix seconds
  int64_t modified = 0;
  std::vector<NoteAttachment> attachments;
  std::string password;      // non-empty: password protected
  bool markedForDeletion = false;  // in "Recently Deleted": the rows stay, ZMARKEDFORDELETION 1
  bool deleted = false;            // the rows are deleted from the store
  bool pinned = false;             // ZISPINNED
};

struct NoteStoreSpec {
  DbOptions db = CoreDataOptions();
  std::string accountName = "iCloud";
  // Where the creation time goes: ZCREATIONDATE1 (iOS 14 and earlier) or
  // ZCREATIONDATE3 (later systems, which leave ZCREATIONDATE1 empty).
  std::string creationColumn = "ZCREATIONDATE1";
  int cryptoIterations = 20000;
  std::vector<StoreNote> notes;
};

// The note-body message of text as the note store keeps it (before gzip):
//   field 1 = 0, field 2 = document { 1 = 0, 2 = 0, 3 = note { 2 = text,
//   3 = text ranges, 4 = replica clock, 5 = attribute runs, the first run
//   covering the title line } }.  An attachment is one U+FFFC character in
//   the text whose run names the attachment's identifier and type.
struct NoteBodyAttachment {
  std::string identifier;
  std::string typeUti;
};
std::string NoteBodyMessage(const std::string& text, const std::vector<NoteBodyAttachment>& attachments = {});

// Row keys of what BuildNoteStore wrote, per StoreNote.
struct NoteStoreKeys {
  std::vector<int64_t> note;                     // ZICCLOUDSYNCINGOBJECT.Z_PK of the note
  std::vector<std::vector<int64_t>> attachment;  // of its attachment rows
  std::vector<std::vector<int64_t>> media;       // of its media rows
  std::vector<std::vector<std::string>> mediaPath;  // relative paths of the media files
};

bool BuildNoteStore(const NoteStoreSpec& spec, CategoryFiles* out, std::string* error, NoteStoreKeys* keys = nullptr);

struct LegacyNote {
  std::string title;
  std::string body;          // HTML as stored: "<div>...</div>"
  int64_t created = 0;
  int64_t modified = 0;
  bool deletedFlag = false;  // ZDELETEDFLAG 1 (deleted, not yet synced away)
  bool deleted = false;      // rows deleted from the database
};

struct LegacyNotesSpec {
  DbOptions db = CoreDataOptions();
  std::vector<LegacyNote> notes;  // note i: ZNOTE.Z_PK i + 1, ZNOTEBODY.Z_PK i + 1
};

bool BuildLegacyNotes(const LegacyNotesSpec& spec, CategoryFiles* out, std::string* error);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_CATEGORIES_NOTESDB_H
