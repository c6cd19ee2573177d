// The messages store of the phone: HomeDomain Library/SMS/sms.db (file id
// 3d0d7e5fb2ce288813306e4d4636395e047a3d28) with its attachments in
// MediaDomain Library/SMS/Attachments/.., written with the iOS 13 schema.
//
// Rows go in as the messages app writes them: handles, chats with their
// members, then each message with its chat join and attachments (the
// schema's triggers fill cache_roomnames and cache_has_attachments).
// Deletions then run as the device runs them: a deleted message loses its
// chat join, whose trigger deletes the message, its attachment joins and
// attachments; a deleted chat takes its joins, messages and orphaned handles
// with it.  Messages marked writtenAfterDeletes are inserted last, into the
// freed space.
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
};

struct SmsSpec {
  DbOptions db;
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
