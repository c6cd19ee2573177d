/*
 * Writes an sms.db in the classic or the recent layout from an SmsSpec and lists it with the
 * attachment files that belong in the backup. BuildSmsDb first checks the spec's indexes, then
 * inserts handles, chats and messages in one transaction, and after the commit carries out the
 * Recently Deleted moves, the deletions and the late inserts in that order. Handles and chats have
 * their spec index plus one as ROWID, while message keys come from SQLite and are kept in
 * SmsRowIds for the later steps. Times, guids and names are derived from indexes and seeds, so
 * equal specs give equal values.
 */
#include "SmsDb.h"

#include <plist/plist.h>

#include <algorithm>

#include "ArchivedBody.h"
#include "FileId.h"
#include "PlistWriter.h"
#include "Schemas.h"

namespace mkbackup {

namespace {

// Message times: nanoseconds since 2001 with a sub-second part, as the
// device stores them, or whole seconds on older systems.
int64_t MessageTime(const SmsSpec& spec, int64_t unixSeconds, int salt) {
  // Zero means "not set" and stays zero; converted, it would become a date before 2001.
  if (unixSeconds == 0) return 0;
  int64_t seconds = AppleSeconds(unixSeconds);
  if (!spec.nanosecondDates) return seconds;
  // The salt gives neighbouring times different fractions, and the sum stays below one second:
  // salt 0 adds 729000000 ns, salt 1 adds 648000031 ns.
  return seconds * 1000000000 + int64_t((salt * 7919 + 104729) % 1000) * 1000000 + (salt * 31) % 1000000;
}

std::string GroupIdentifier(size_t chatIndex) {
  // "chat" and 18 digits, as group chats are named.
  std::string hex = HexLower(Sha1("group chat " + std::to_string(chatIndex)));
  std::string digits;
  // Works on the character codes: '0' is 48 and gives 8, 'a' is 97 and gives 7. A SHA-1 has 40 hex
  // digits, so 18 are always there.
  for (char c : hex) digits.push_back(char('0' + (c % 10)));
  return "chat" + digits.substr(0, 18);
}

// Attachments live in two levels of folders named after the guid's hash,
// then a folder of the guid: ~/Library/SMS/Attachments/3c/12/<GUID>/NAME.
std::string AttachmentFilename(const std::string& guid, const std::string& name) {
  std::string hex = HexLower(Sha1(guid));
  // Computed from the codes of the third and fourth hex digits, then written as two decimal
  // digits: "12" is 49 * 7 + 50 = 393, so folder 93.
  int folder = (hex[2] * 7 + hex[3]) % 100;
  std::string second = std::string(1, char('0' + folder / 10)) + char('0' + folder % 10);
  return "~/Library/SMS/Attachments/" + hex.substr(0, 2) + "/" + second + "/" + guid + "/" + name;
}

// The handle clean-up of the device's delete triggers.
void RemoveUnusedHandle(DbWriter& w, int64_t handleId) {
  // The handle stays while a chat or a message still refers to it, so callers must remove their
  // own rows first. Handle 0, used for messages sent to a group, matches no row because handles
  // are numbered from 1.
  w.Run("DELETE FROM handle WHERE handle.ROWID = ? AND (SELECT 1 from chat_handle_join WHERE handle_id = ? LIMIT 1) "
        "IS NULL AND (SELECT 1 from message WHERE handle_id = ? LIMIT 1) IS NULL AND (SELECT 1 from message WHERE "
        "other_handle = ? LIMIT 1) IS NULL",
        {handleId, handleId, handleId, handleId});
}

// The cache_roomnames update of the device's chat join triggers.
void UpdateRoomNames(DbWriter& w, int64_t rowid) {
  // Must follow the change to chat_message_join, whose rows it reads. group_concat skips NULL room
  // names, so the result is NULL for a one-to-one chat and for a message that has left its chat.
  w.Run("UPDATE message SET cache_roomnames = (SELECT group_concat(c.room_name) FROM chat c INNER JOIN "
        "chat_message_join j ON c.ROWID = j.chat_id WHERE j.message_id = ?) WHERE message.ROWID = ?",
        {rowid, rowid});
}

// message_summary_info, a binary property list: "otr" the parts of the
// message (location and length in UTF-16 units), "ec" the versions of each
// edited part ("d" seconds since 2001, "t" the archived text), oldest first
// and the current one last, "rp" the unsent parts.  Empty when the message
// was neither edited nor unsent.
std::string SummaryInfo(const SmsMessage& m) {
  if (!m.edited && !m.unsent) return std::string();
  // PlistPtr holds the root alone; each node added to a dictionary or array then belongs to its
  // parent and is freed with it.
  PlistPtr root(plist_new_dict());
  plist_t parts = plist_new_dict();
  plist_t part = plist_new_dict();
  plist_dict_set_item(part, "lo", plist_new_uint(0));
  // An unsent message has no text left, so its part is listed with length 0.
  plist_dict_set_item(part, "le", plist_new_uint(m.unsent ? 0 : Utf16Length(m.text)));
  plist_dict_set_item(parts, "0", part);
  plist_dict_set_item(root.get(), "otr", parts);
  if (m.edited) {
    plist_t versions = plist_new_array();
    std::vector<std::string> texts = m.earlierTexts;
    texts.push_back(m.text);
    for (size_t i = 0; i < texts.size(); ++i) {
      plist_t version = plist_new_dict();
      // The earlier versions a minute apart before the last edit.
      plist_dict_set_item(version, "d",
                          plist_new_uint(uint64_t(AppleSeconds(m.edited) - int64_t(texts.size() - 1 - i) * 60)));
      // Each version carries its full text, not a difference. With two earlier texts and the last
      // edit at T, the versions are dated T-120, T-60 and T.
      const std::string body = ArchiveMessageText(texts[i]);
      plist_dict_set_item(version, "t", plist_new_data(body.data(), body.size()));
      plist_array_append_item(versions, version);
    }
    plist_t edits = plist_new_dict();
    plist_dict_set_item(edits, "0", versions);
    plist_dict_set_item(root.get(), "ec", edits);
  }
  if (m.unsent) {
    plist_t unsent = plist_new_array();
    plist_array_append_item(unsent, plist_new_uint(0));
    plist_dict_set_item(root.get(), "rp", unsent);
  }
  return SerializePlist(root.get(), false);
}

// True for a message that needs columns or tables which the classic insert does not fill.
// BuildSmsDb rejects such a message in the classic layout, where these details would otherwise be
// lost silently.
bool UsesRecentColumns(const SmsMessage& m) {
  return m.bodyOnly || m.recentlyDeleted || m.unsent || m.edited || !m.earlierTexts.empty() ||
         !m.deletedParts.empty();
}

// What the device's triggers do when a message row goes (recent layout, whose
// triggers were not dumped): the join already went, the attachment joins go
// with the row (foreign keys); attachments no longer joined, the handle no
// longer used, and the sync and deletion lists follow.
void DeleteRecentMessage(DbWriter& w, int64_t rowid, const std::string& guid, int64_t handleId) {
  // The order matters: attachments count as unused once the message's joins are gone, their guids
  // have to be copied to the sync list before their rows are deleted, and the handle check at the
  // end would still find the message if it ran earlier.
  w.Run("DELETE FROM chat_message_join WHERE message_id = ?", {rowid});
  w.Run("DELETE FROM message WHERE ROWID = ?", {rowid});
  w.Exec("INSERT INTO sync_deleted_attachments (guid, recordID) SELECT guid, ck_record_id FROM attachment "
         "WHERE ROWID NOT IN (SELECT attachment_id FROM message_attachment_join)");
  w.Exec("DELETE FROM attachment WHERE ROWID NOT IN (SELECT attachment_id FROM message_attachment_join)");
  w.Run("INSERT INTO sync_deleted_messages (guid, recordID) VALUES (?, NULL)", {guid});
  w.Run("INSERT INTO deleted_messages (guid) VALUES (?)", {guid});
  RemoveUnusedHandle(w, handleId);
}

}  // namespace

bool BuildSmsDb(const SmsSpec& spec, CategoryFiles* out, std::string* error, SmsRowIds* ids) {
  // The caller may pass no ids, but the keys are needed here as well, so a local copy stands in.
  // The reset drops results of an earlier call.
  SmsRowIds localIds;
  SmsRowIds& rows = ids ? *ids : localIds;
  rows = SmsRowIds();
  for (const SmsChat& chat : spec.chats)
    for (int member : chat.members)
      if (member < 0 || size_t(member) >= spec.handles.size()) {
        *error = "sms.db: a chat names a handle that does not exist";
        return false;
      }
  const bool recent = spec.layout == SmsLayout::kRecent;
  // Checked before the database is opened, so the code below can use a message's chat index and
  // the chat's first member without further tests.
  for (const SmsMessage& m : spec.messages) {
    if (m.chat < 0 || size_t(m.chat) >= spec.chats.size() || spec.chats[size_t(m.chat)].members.empty()) {
      *error = "sms.db: a message names a chat that does not exist or has no members";
      return false;
    }
    if (!recent && UsesRecentColumns(m)) {
      *error = "sms.db: bodies only, Recently Deleted, unsent and edited messages need the recent layout";
      return false;
    }
  }

  DbWriter w;
  w.Open(spec.db);
  w.RegisterDeviceFunctions({"delete_attachment_path", "before_delete_attachment_path"});
  w.Exec(recent ? SmsDbRecentSchema() : SmsDbSchema());
  w.Exec("BEGIN");
  w.Run(std::string("INSERT INTO _SqliteDatabaseProperties (key, value) VALUES ('_ClientVersion', '") +
            (recent ? "17001" : "14007") + "'), ('counter_last_reset', '0'), ('LastDowngradeCheckTime', '599079001')",
        {});
  // SQLite continues an AUTOINCREMENT key after the stored seq, so a base of 5000 makes the first
  // message 5001. It has to be in place before the first message is inserted.
  if (spec.messageKeyBase > 0)
    w.Run("INSERT INTO sqlite_sequence (name, seq) VALUES ('message', ?)", {spec.messageKeyBase});
  if (spec.attachmentKeyBase > 0)
    w.Run("INSERT INTO sqlite_sequence (name, seq) VALUES ('attachment', ?)", {spec.attachmentKeyBase});

  for (size_t i = 0; i < spec.handles.size(); ++i) {
    const SmsHandle& h = spec.handles[i];
    // An id without '@' is taken for a phone number, and only such a handle gets an
    // uncanonicalized_id.
    bool phone = h.id.find('@') == std::string::npos;
    w.Run("INSERT INTO handle (ROWID, id, country, service, uncanonicalized_id) VALUES (?, ?, ?, ?, ?)",
          {int64_t(i + 1), h.id, h.country, h.service, phone ? SqlValue(h.id) : kNull});
  }

  std::vector<std::string> ownAccount(spec.chats.size());
  for (size_t i = 0; i < spec.chats.size(); ++i) {
    const SmsChat& c = spec.chats[i];
    // More than one member makes a group, which decides the guid's separator, the style (43 or
    // 45), the identifier and whether room_name and group_id are filled. A one-to-one chat is
    // identified by its partner's handle id, as in "SMS;-;" followed by the number.
    bool group = c.members.size() > 1;
    bool imessage = c.service == "iMessage";
    std::string identifier = group ? GroupIdentifier(i) : spec.handles[size_t(c.members[0])].id;
    std::string guid = c.service + (group ? ";+;" : ";-;") + identifier;
    // Kept per chat because every message repeats its chat's account, and the account UUID is
    // seeded with the same string so that both tables agree.
    ownAccount[i] = imessage ? "E:" + spec.ownAppleId : "P:" + spec.ownNumber;
    rows.chatIdentifier.push_back(identifier);
    w.Run("INSERT INTO chat (ROWID, guid, style, state, account_id, chat_identifier, service_name, room_name, "
          "account_login, is_archived, last_addressed_handle, display_name, group_id, is_filtered, "
          "successful_query, last_read_message_timestamp, last_addressed_sim_id) "
          "VALUES (?, ?, ?, 3, ?, ?, ?, ?, ?, 0, ?, ?, ?, 0, 1, 0, ?)",
          {int64_t(i + 1), guid, group ? 43 : 45, UuidFromSeed("account " + ownAccount[i]), identifier, c.service,
           group ? SqlValue(identifier) : kNull, ownAccount[i], imessage ? spec.ownAppleId : spec.ownNumber,
           c.displayName, group ? SqlValue(UuidFromSeed("group " + identifier)) : kNull,
           imessage ? kNull : SqlValue(UuidFromSeed("sim"))});
    for (int member : c.members)
      w.Run("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)", {int64_t(i + 1), int64_t(member + 1)});
  }

  // Incoming messages name their sender; sent ones name the partner of a
  // one-to-one chat and no handle in a group.
  auto handleOf = [&](const SmsMessage& m) -> int64_t {
    // The plus one turns a spec index into a ROWID and does not apply to the group case: sender 2
    // gives handle 3, a negative sender falls back to the chat's first member, and 0 stands for no
    // handle.
    const SmsChat& chat = spec.chats[size_t(m.chat)];
    return (m.fromMe && chat.members.size() > 1) ? 0 : (m.sender >= 0 ? m.sender : chat.members[0]) + 1;
  };
  // Sized up front so that messages written late still land at their spec index. Until a message
  // is inserted its key is 0.
  rows.message.assign(spec.messages.size(), 0);
  rows.messageGuid.assign(spec.messages.size(), "");
  rows.attachmentFilename.assign(spec.messages.size(), {});
  auto insertMessage = [&](size_t index) {
    const SmsMessage& m = spec.messages[index];
    const SmsChat& chat = spec.chats[size_t(m.chat)];
    int64_t handleId = handleOf(m);
    // The index is part of the seed, so two messages with the same text get different guids.
    std::string guid = UuidFromSeed("message " + std::to_string(index) + " " + m.text);
    rows.messageGuid[index] = guid;
    int64_t date = MessageTime(spec, m.date, int(index));
    // A received message counts as read 42 seconds after it came, and a sent iMessage as delivered
    // after 2 seconds. In other cases the time stays 0, though is_delivered follows the spec on
    // any service.
    int64_t dateRead = (!m.fromMe && m.read) ? MessageTime(spec, m.date + 42, int(index) + 1) : 0;
    int64_t dateDelivered = (m.fromMe && m.delivered && chat.service == "iMessage")
                                ? MessageTime(spec, m.date + 2, int(index) + 2)
                                : 0;
    int64_t rowid = 0;
    if (!recent) {
      w.Run("INSERT INTO message (guid, text, replace, handle_id, version, type, service, account, account_guid, "
            "error, date, date_read, date_delivered, is_delivered, is_finished, is_from_me, is_read, is_sent, "
            "destination_caller_id) VALUES (?, ?, 0, ?, 10, 0, ?, ?, ?, 0, ?, ?, ?, ?, 1, ?, ?, ?, ?)",
            {guid, m.text, handleId, chat.service, ownAccount[size_t(m.chat)],
             UuidFromSeed("account " + ownAccount[size_t(m.chat)]), date, dateRead, dateDelivered,
             m.delivered ? 1 : 0, m.fromMe, m.fromMe ? false : m.read, m.fromMe,
             chat.service == "iMessage" ? spec.ownAppleId : spec.ownNumber},
            &rowid);
    } else {
      // The plain text column is NULL for bodyOnly, edited and unsent messages. The archived body
      // still holds the current text, except for an unsent message, which has neither.
      const bool textKept = !m.bodyOnly && !m.edited && !m.unsent;
      const std::string summary = SummaryInfo(m);
      // date_retracted and date_edited are 0 when they do not apply. part_count is the remaining
      // text plus the deleted parts, so two deleted parts give 3.
      w.Run("INSERT INTO message (guid, text, replace, handle_id, attributedBody, version, type, service, account, "
            "account_guid, error, date, date_read, date_delivered, is_delivered, is_finished, is_from_me, is_read, "
            "is_sent, message_summary_info, destination_caller_id, sort_id, date_retracted, date_edited, part_count) "
            "VALUES (?, ?, 0, ?, ?, 10, 0, ?, ?, ?, 0, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
            {guid, textKept ? SqlValue(m.text) : kNull, handleId,
             m.unsent ? kNull : SqlValue::Blob(ArchiveMessageText(m.text)), chat.service, ownAccount[size_t(m.chat)],
             UuidFromSeed("account " + ownAccount[size_t(m.chat)]), date, dateRead, dateDelivered,
             m.delivered ? 1 : 0, m.fromMe, m.fromMe ? false : m.read, m.fromMe,
             summary.empty() ? kNull : SqlValue::Blob(summary),
             chat.service == "iMessage" ? spec.ownAppleId : spec.ownNumber,
             m.unsent ? MessageTime(spec, m.unsent, int(index) + 3) : int64_t(0),
             m.edited ? MessageTime(spec, m.edited, int(index) + 4) : int64_t(0), int64_t(1 + m.deletedParts.size())},
            &rowid);
    }
    rows.message[index] = rowid;
    w.Run("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)",
          {int64_t(m.chat + 1), rowid, date});
    // The recent schema comes as tables without triggers, so the cached room names, and
    // cache_has_attachments further down, are set by hand.
    if (recent) UpdateRoomNames(w, rowid);
    for (size_t a = 0; a < m.attachments.size(); ++a) {
      const SmsAttachment& att = m.attachments[a];
      // Seeded with the message guid and the position, so the same file attached twice gets two
      // guids and two folders.
      std::string attGuid = UuidFromSeed("attachment " + guid + " " + std::to_string(a));
      std::string filename = AttachmentFilename(attGuid, att.transferName);
      // Added in attachment order, for messages written late too, because the file list at the end
      // looks the names up by the same two indexes.
      rows.attachmentFilename[index].push_back(filename);
      int64_t attId = 0;
      w.Run("INSERT INTO attachment (guid, created_date, start_date, filename, uti, mime_type, transfer_state, "
            "is_outgoing, transfer_name, total_bytes, original_guid) VALUES (?, ?, 0, ?, ?, ?, 5, ?, ?, ?, ?)",
            {attGuid, AppleSeconds(m.date), filename, att.uti, att.mimeType, m.fromMe, att.transferName,
             int64_t(att.content.size()), attGuid},
            &attId);
      w.Run("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)", {rowid, attId});
      if (recent) w.Run("UPDATE message SET cache_has_attachments = 1 WHERE message.ROWID = ?", {rowid});
    }
  };

  for (size_t i = 0; i < spec.messages.size(); ++i)
    if (!spec.messages[i].writtenAfterDeletes) insertMessage(i);
  w.Exec("COMMIT");
  // The statistics table of the store's periodic maintenance, gathered
  // before the deletions so that it takes no freed space.
  w.Exec("ANALYZE");

  // Recently Deleted: the row stays, its chat join moves to the recoverable
  // join with the deletion time; deleted parts are kept beside their row.
  for (size_t i = 0; i < spec.messages.size(); ++i) {
    const SmsMessage& m = spec.messages[i];
    // A message written later has no row yet, and its key of 0 would go into the joins.
    if (m.writtenAfterDeletes) continue;
    if (m.recentlyDeleted) {
      w.Run("INSERT INTO chat_recoverable_message_join (chat_id, message_id, delete_date) VALUES (?, ?, ?)",
            {int64_t(m.chat + 1), rows.message[i], MessageTime(spec, m.recentlyDeleted, int(i) + 5)});
      w.Run("DELETE FROM chat_message_join WHERE message_id = ?", {rows.message[i]});
      // With the chat join gone this sets cache_roomnames to NULL.
      UpdateRoomNames(w, rows.message[i]);
    }
    // Deleted parts are numbered from 1, since the text that remains is part 0.
    for (size_t p = 0; p < m.deletedParts.size(); ++p)
      w.Run("INSERT INTO recoverable_message_part (chat_id, message_id, part_index, delete_date, part_text) "
            "VALUES (?, ?, ?, ?, ?)",
            {int64_t(m.chat + 1), rows.message[i], int64_t(p + 1), MessageTime(spec, m.partsDeleted, int(i) + 6),
             SqlValue::Blob(ArchiveMessageText(m.deletedParts[p]))});
  }
  // Deletions, each in its own transaction as the app commits them.
  for (size_t i = 0; i < spec.messages.size(); ++i) {
    const SmsMessage& m = spec.messages[i];
    // Messages of a deleted chat are left to the chat loop below; handled here as well, their
    // guids would enter the deletion lists twice.
    if (!m.deleted || m.writtenAfterDeletes || spec.chats[size_t(m.chat)].deleted) continue;
    if (recent) {
      w.Exec("BEGIN");
      DeleteRecentMessage(w, rows.message[i], rows.messageGuid[i], handleOf(m));
      w.Exec("COMMIT");
    } else {
      // In the classic layout the join row alone is deleted here, and what follows from it is left
      // to the triggers in the schema.
      w.Run("DELETE FROM chat_message_join WHERE message_id = ?", {rows.message[i]});
    }
  }
  for (size_t i = 0; i < spec.chats.size(); ++i) {
    if (!spec.chats[i].deleted) continue;
    if (!recent) {
      w.Run("DELETE FROM chat WHERE ROWID = ?", {int64_t(i + 1)});
      continue;
    }
    // The chat's messages go first, then the chat (its joins cascade) and
    // the handles no one uses any more.
    w.Exec("BEGIN");
    for (size_t k = 0; k < spec.messages.size(); ++k)
      if (size_t(spec.messages[k].chat) == i && !spec.messages[k].writtenAfterDeletes)
        DeleteRecentMessage(w, rows.message[k], rows.messageGuid[k], handleOf(spec.messages[k]));
    // Reads the guid from the chat row, so it has to come before the delete.
    w.Run("INSERT INTO sync_deleted_chats (guid, recordID, timestamp) SELECT guid, NULL, 0 FROM chat WHERE ROWID = ?",
          {int64_t(i + 1)});
    w.Run("DELETE FROM chat WHERE ROWID = ?", {int64_t(i + 1)});
    // Needed although each message delete has already tried it: at that time chat_handle_join
    // still named the members, which kept their handles. A member who is also in another chat, or
    // named by another message, stays.
    for (int member : spec.chats[i].members) RemoveUnusedHandle(w, member + 1);
    w.Exec("COMMIT");
  }
  // Removes the handle without asking whether a chat or message still uses it, unlike
  // RemoveUnusedHandle.
  for (size_t i = 0; i < spec.handles.size(); ++i)
    if (spec.handles[i].deleted) w.Run("DELETE FROM handle WHERE ROWID = ?", {int64_t(i + 1)});

  // Runs after every deletion, so these rows can overwrite space that deleted ones freed.
  w.Exec("BEGIN");
  for (size_t i = 0; i < spec.messages.size(); ++i)
    if (spec.messages[i].writtenAfterDeletes) insertMessage(i);
  w.Exec("COMMIT");

  std::string bytes;
  if (!w.Finish(&bytes, error)) {
    *error = "sms.db: " + *error;
    return false;
  }
  out->database = bytes;
  out->files.clear();
  // The database file is dated by the newest message, deleted ones included; read, edit and
  // deletion times do not count.
  int64_t lastDate = 0;
  for (const SmsMessage& m : spec.messages) lastDate = std::max(lastDate, m.date);
  out->files.push_back(CategoryFile(kSmsDbDomain, kSmsDbPath, bytes, lastDate));
  for (size_t i = 0; i < spec.messages.size(); ++i) {
    const SmsMessage& m = spec.messages[i];
    // A deleted message or chat takes its attachment files with it, while one in Recently Deleted
    // keeps them.
    bool gone = m.deleted || spec.chats[size_t(m.chat)].deleted;
    for (size_t a = 0; a < m.attachments.size(); ++a) {
      const SmsAttachment& att = m.attachments[a];
      const std::string& filename = rows.attachmentFilename[i][a];
      // The table row exists whether or not the file is stored; the flag decides about the file
      // alone. substr(2) cuts the leading "~/", since paths in the backup are relative to the
      // domain: "~/Library/SMS/..." becomes "Library/SMS/...".
      if (!gone && att.stored) out->files.push_back(CategoryFile("MediaDomain", filename.substr(2), att.content, m.date));
    }
  }
  return true;
}

}  // namespace mkbackup
