// The messages store of the phone: HomeDomain Library/SMS/sms.db (file id
// 3d0d7e5fb2ce288813306e4d4636395e047a3d28) with its attachments in
// MediaDomain Library/SMS/Attachments/.., written with the iOS 13 schema or
// the tables of iOS 16 and later (SmsLayout::kRecent).
//
// Rows go in as the messages app writes them: handles, chats with their
// members, then each message with its chat join and attachments (the
// schema's triggers fill cache_roomnames and cache_has_attachments).
// Deletions then run as the device runs them: a deleted message loses its
// chat join, whose trigger deletes the message, its attachment joins and
// attachments; a deleted chat takes its joins, messages and orphaned handles
// with it.  Messages marked writtenAfterDeletes are inserted last, into the
// freed space.
//
// The recent layout has no dump of the device's triggers; the writer runs
// their statements itself, in the same order.  Every message there carries
// its body archived in attributedBody (ArchivedBody.h); bodyOnly ones leave
// text NULL, as recent devices do for many messages.  A message moved to
// Recently Deleted leaves chat_message_join for chat_recoverable_message_join
// (with delete_date) and its row stays; deletedParts go to
// recoverable_message_part.  An unsent message keeps neither text nor body
// (date_retracted, and message_summary_info listing the part under "rp"); an
// edited one keeps its current text in the body only (date_edited, and every
// version under "ec" of message_summary_info, oldest first).
#ifndef VELMORIA_TOOLS_MKBACKUP_CATEGORIES_SMSDB_H
#define VELMORIA_TOOLS_MKBACKUP_CATEGORIES_SMSDB_H

#include <cstdint>
#include <string>
#include <vector>

#include "CategoryDb.h"

namespace mkbackup {

constexpr const char* kSmsDbDomain = "HomeDomain";
constexpr const char* kSmsDbPath = "Library/SMS/sms.db";

struct SmsHandle {
  std::string id;               // "+447700900456" or "lena@example.com"
  std::string service = "SMS";  // "SMS" or "iMessage"
  std::string country = "gb";
  bool deleted = false;         // deleted at the end (if the triggers left it)
};

struct SmsChat {
  std::vector<int> members;     // indexes into SmsSpec::handles; one for a one-to-one chat
  std::string service = "SMS";
  // Group chats (more than one member): chat_identifier and room_name are
  // "chat" followed by 18 digits derived from the chat's position.
  std::string displayName;      // group name, "" when unnamed
  bool deleted = false;         // the whole conversation is deleted
};

struct SmsAttachment {
  std::string transferName;     // "IMG_0042.PNG", the name shown to the user
  std::string mimeType;         // "image/png", "video/quicktime", "text/vcard"
  std::string uti;              // "public.png", "com.apple.quicktime-movie", "public.vcard"
  std::string content;          // the file's bytes
  bool stored = true;           // false: the row exists, the file is not in the backup
};

enum class SmsLayout { kIos13, kRecent };

struct SmsMessage {
  int chat = 0;                 // index into SmsSpec::chats
  int sender = -1;              // incoming group message: index of the member who wrote it
                                // (default: the chat's first member)
  std::string text;
  int64_t date = 0;             // unix seconds
  bool fromMe = false;
  bool delivered = true;        // is_delivered
  bool read = true;
  std::vector<SmsAttachment> attachments;
  bool deleted = false;         // deleted after all rows were written
  bool writtenAfterDeletes = false;  // inserted after the deletions
  // Recent layout only:
  bool bodyOnly = false;        // text NULL, the words only in attributedBody
  int64_t recentlyDeleted = 0;  // unix seconds: moved to Recently Deleted then
  int64_t unsent = 0;           // unix seconds of date_retracted; text and body cleared
  int64_t edited = 0;           // unix seconds of date_edited (the last edit)
  std::vector<std::string> earlierTexts;  // of an edited message, oldest first
  std::vector<std::string> deletedParts;  // parts 1, 2, .. kept in recoverable_message_part
  int64_t partsDeleted = 0;     // unix seconds, their delete_date
};

struct SmsSpec {
  DbOptions db;
  SmsLayout layout = SmsLayout::kIos13;
  // message.date, date_read, date_delivered: nanoseconds since 2001 (iOS 11
  // and later) or whole seconds since 2001 (iOS 10 and earlier).
  bool nanosecondDates = true;
  std::string ownNumber = "+447700900123";       // the phone's number (SMS account)
  std::string ownAppleId = "anna@example.com";   // the iMessage account
  // The AUTOINCREMENT sequences of message and attachment before the first
  // insert: a phone in use has handed out thousands of keys already (the
  // first message gets messageKeyBase + 1).
  int64_t messageKeyBase = 0;
  int64_t attachmentKeyBase = 0;
  std::vector<SmsHandle> handles;
  std::vector<SmsChat> chats;
  std::vector<SmsMessage> messages;
};

// Row ids follow from the SmsSpec: handle i gets ROWID i + 1, chat i gets
// ROWID i + 1, messages and attachments are numbered in insertion order
// (writtenAfterDeletes ones last, after the AUTOINCREMENT numbers of all
// others, deleted ones included).
struct SmsRowIds {
  std::vector<int64_t> message;  // per SmsSpec::messages entry
  std::vector<std::string> messageGuid;
  std::vector<std::string> chatIdentifier;
  // "~/Library/SMS/Attachments/..": per message, per attachment
  std::vector<std::vector<std::string>> attachmentFilename;
};

// Builds sms.db; out->files holds the database and every stored attachment
// of a message that is not deleted (MediaDomain, the filename without "~/").
bool BuildSmsDb(const SmsSpec& spec, CategoryFiles* out, std::string* error, SmsRowIds* ids = nullptr);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_CATEGORIES_SMSDB_H
