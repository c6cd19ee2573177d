/*
 * Builds the JSON text for one record or one indexed backup file and returns it as a string.
 * RecordJson writes the members common to all records first, then AddFields casts to the class
 * named by the type and appends that class's members to the same JsonObject. Nested lists are
 * rendered to text by small helpers and inserted raw. Nothing is kept between calls, and the
 * values are the record's own: times stay as the library's text and names are not respaced.
 */
#include "RecordJson.h"

#include "JsonWriter.h"

namespace cli {
namespace {

// Uses the same member names and order as VisitAttachmentFields, but does not call it, so a change
// to one has to be made in the other too. No attachments gives "[]".
std::string AttachmentsJson(const std::vector<Attatchment>& attachments) {
  std::string out = "[";
  for (size_t i = 0; i < attachments.size(); ++i) {
    const Attatchment& a = attachments[i];
    if (i) out += ",";
    out += JsonObject()
               .Str("localPath", a.localPath)
               .Str("fileName", a.fileName)
               .Str("thumbPath", a.thumbPath)
               .Int("size", a.size)
               .Int("kind", a.kind)
               .Str("transferName", a.transferName)
               .Str("extraName", a.extraName)
               .Str("extraText", a.extraText)
               .Finish();
  }
  return out + "]";
}

// Label -> value pairs keep their order and repeated labels.
std::string LabeledJson(const LabeledValues& values) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : values) {
    if (!first) out += ",";
    first = false;
    // Each pair becomes its own object. Two phones both labelled "mobile" would collide as keys of
    // a single object, but here give two entries with the same label.
    out += JsonObject().Str("label", item.first).Str("value", item.second).Finish();
  }
  return out + "]";
}

std::string StringsJson(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    // Appends straight to out, quotes and escapes included, so only the commas and brackets are
    // added here.
    AppendJsonString(out, values[i]);
  }
  return out + "]";
}

// This switch is separate from the one in VisitRecordFields, so a field added there does not
// appear here by itself. The type must match the object's real class because the casts are
// unchecked. Each case appends to the caller's object, after the members already in it.
void AddFields(JsonObject& o, RECORD_TYPE type, const iRecordNode& record) {
  switch (type) {
    case Photo: {
      const auto& r = static_cast<const PhotoRecord&>(record);
      o.Str("localPath", r.localPath).Str("relativePath", r.relativePath).Str("album", r.album);
      o.Str("timeText", r.timeText);
      break;
    }
    case Video: {
      const auto& r = static_cast<const VideoRecord&>(record);
      o.Str("localPath", r.localPath).Str("relativePath", r.relativePath).Str("album", r.album);
      o.Str("thumbnailPath", r.thumbnailPath).Str("timeText", r.timeText);
      break;
    }
    case AddressBook: {
      const auto& r = static_cast<const AddressBookRecord&>(record);
      o.Str("firstName", r.firstName).Str("lastName", r.lastName).Str("displayName", r.displayName);
      o.Str("nickname", r.nickname).Str("organization", r.organization).Str("department", r.department);
      o.Str("note", r.note).Str("jobTitle", r.jobTitle).Str("birthday", r.birthday);
      o.Str("imagePath", r.imagePath);
      // Raw, because the helper's result is already JSON; Str would quote the whole array as one
      // string.
      o.Raw("addresses", LabeledJson(r.addresses)).Raw("phones", LabeledJson(r.phones));
      o.Raw("emails", LabeledJson(r.emails)).Raw("instantMessages", LabeledJson(r.instantMessages));
      o.Raw("urls", LabeledJson(r.urls)).Raw("relatedNames", LabeledJson(r.relatedNames));
      o.Str("middleName", r.middleName).Str("firstPhonetic", r.firstPhonetic);
      o.Str("middlePhonetic", r.middlePhonetic).Str("lastPhonetic", r.lastPhonetic);
      o.Str("prefix", r.prefix).Str("suffix", r.suffix).Str("dates", r.dates);
      o.Str("supplementalNameTerms", r.supplementalNameTerms);
      o.Raw("socialProfiles", LabeledJson(r.socialProfiles));
      break;
    }
    case SMS: {
      const auto& r = static_cast<const SMSRecord&>(record);
      o.Str("contactName", r.contactName).Str("contactAddress", r.contactAddress).Str("dateText", r.dateText);
      o.Str("messageText", r.messageText).Raw("attachments", AttachmentsJson(r.attachments));
      o.Bool("isFromMe", r.isFromMe).Bool("isUndelivered", r.isUndelivered);
      break;
    }
    case WhatsApp: {
      const auto& r = static_cast<const WhatsAppRecord&>(record);
      o.Str("chatName", r.chatName).Str("senderName", r.senderName).Str("messageText", r.messageText);
      o.Str("dateText", r.dateText).Raw("attachments", AttachmentsJson(r.attachments));
      o.Raw("memberNames", StringsJson(r.memberNames)).Bool("isFromMe", r.isFromMe);
      o.Bool("statusMark", r.statusMark).Bool("flagsMark", r.flagsMark);
      break;
    }
    case CallHistory: {
      const auto& r = static_cast<const CallHistroyRecord&>(record);
      o.Str("contactName", r.contactName).Str("contactAddress", r.contactAddress).Str("dateText", r.dateText);
      o.Str("locationText", r.locationText).Int("duration", r.duration).Int("callFlag", r.callFlag);
      break;
    }
    case Reminder: {
      const auto& r = static_cast<const ReminderRecord&>(record);
      o.Str("title", r.title).Str("creationDate", r.creationDate).Str("lastModified", r.lastModified);
      o.Str("description", r.description).Int("completed", r.completed);
      break;
    }
    case Notes: {
      const auto& r = static_cast<const NotesRecord&>(record);
      o.Str("title", r.title).Str("content", r.content).Str("createdTime", r.createdTime);
      o.Str("modifiedTime", r.modifiedTime).Raw("attachments", AttachmentsJson(r.attachments));
      o.Bool("isLocked", r.isLocked);
      break;
    }
    case Bookmark: {
      const auto& r = static_cast<const BookmarkRecord&>(record);
      o.Str("title", r.title).Str("url", r.url);
      break;
    }
    case Calendar: {
      const auto& r = static_cast<const CalendarRecord&>(record);
      o.Str("title", r.title).Str("description", r.description).Str("location", r.location);
      o.Str("startDate", r.startDate).Str("endDate", r.endDate);
      break;
    }
    case VoiceMemo: {
      const auto& r = static_cast<const VoiceMemoRecord&>(record);
      o.Str("localPath", r.localPath).Str("relativePath", r.relativePath).Str("dateText", r.dateText);
      o.Str("label", r.label).Num("duration", r.duration);
      break;
    }
  }
}

}  // namespace

const char* RecordTypeName(RECORD_TYPE type) {
  // Indexed by the enumerator's value, so the order must follow RECORD_TYPE. If kRecordTypeCount
  // grows without a new name, the last slot is a null pointer and not a compile error.
  static const char* const kNames[kRecordTypeCount] = {
      "Photo", "Video", "AddressBook", "SMS", "WhatsApp", "CallHistory",
      "Reminder", "Notes", "Bookmark", "Calendar", "VoiceMemo",
  };
  // Both ends are checked because an enum variable can hold a value that is no enumerator, and
  // that would index outside the array.
  return int(type) >= 0 && int(type) < kRecordTypeCount ? kNames[type] : "unknown";
}

// The type comes first, so a reader of mixed output can tell at the start of an object which
// members to expect.
std::string RecordJson(RECORD_TYPE type, const iRecordNode& record) {
  JsonObject o;
  o.Str("type", RecordTypeName(type)).Bool("deleted", record.bDeleted);
  o.Int("viewType", record.viewType).Int("size", record.size);
  // A type outside the range still gives a valid object, with "type" set to "unknown" and the
  // common members alone, since there is no class to cast to.
  if (int(type) >= 0 && int(type) < kRecordTypeCount) AddFields(o, type, record);
  return o.Finish();
}

// "file" is not among the names RecordTypeName returns, so these objects can share a stream with
// records. The chain runs on a temporary that lives until Finish has produced the string.
std::string BackupFileJson(const iTunesBackupFile& f) {
  return JsonObject()
      .Str("type", "file")
      .Str("fileId", f.fileId)
      .Str("domain", f.domain)
      .Str("relativePath", f.relativePath)
      .Str("localPath", f.localPath)
      .Int("inode", f.inode)
      .Int("userId", f.userId)
      .Int("birth", f.birth)
      .Int("lastModified", f.lastModified)
      .Int("lastStatusChange", f.lastStatusChange)
      .Int("size", f.size)
      .Finish();
}

}  // namespace cli
