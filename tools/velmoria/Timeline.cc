#include "Timeline.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "ExportWriter.h"
#include "JsonWriter.h"
#include "RecordFields.h"
#include "Times.h"
#include "analyzers/AddressBookAnalyzer.h"
#include "analyzers/BookmarkAnalyzer.h"
#include "analyzers/CalendarAnalyzer.h"
#include "analyzers/CallHistroyAnalyzer.h"
#include "analyzers/NotesAnalyzer.h"
#include "analyzers/PhotoAnalyzer.h"
#include "analyzers/SMSAnalyzer.h"
#include "analyzers/WhatsAppAnalyzer.h"

namespace cli {

//   CATEGORY      FIELD           TIMESTAMP_DESC          ONLY WHEN        OTHERWISE FIELD
const TimelineRule kTimelineRules[] = {
    {SMS,          "dateText",     "Message Sent",         "isFromMe", true},
    {SMS,          "dateText",     "Message Received",     "isFromMe", false},
    {SMS,          "editedDateText", "Message Edited"},
    {SMS,          "unsentDateText", "Message Unsent"},
    {SMS,          "deleteDateText", "Message Deleted"},
    {SMS,          "readDateText", "Message Read"},
    {SMS,          "deliveredDateText", "Message Delivered"},
    {WhatsApp,     "dateText",     "Message Sent",         "isFromMe", true},
    {WhatsApp,     "dateText",     "Message Received",     "isFromMe", false},
    {CallHistory,  "dateText",     "Call Started"},
    {Notes,        "createdTime",  "Note Created"},
    {Notes,        "modifiedTime", "Note Modified"},
    {Calendar,     "startDate",    "Event Start"},
    {Calendar,     "endDate",      "Event End"},
    {Calendar,     "createdDateText", "Event Created"},
    {AddressBook,  "createdDateText", "Contact Created"},
    {Reminder,     "creationDate", "Reminder Created"},
    {Reminder,     "lastModified", "Reminder Modified"},
    {Reminder,     "dueDate",      "Reminder Due"},
    {Reminder,     "completionDate", "Reminder Completed"},
    // A photo was taken when the photo library says; a picture the library
    // does not list, when its file was made.
    {Photo,        "dateTaken",    "Photo Taken",          nullptr, true,   "timeText"},
    {Photo,        "trashDate",    "Photo Deleted"},
    {Photo,        "dateAdded",    "Photo Added"},
    {Video,        "timeText",     "Video Taken"},
    {VoiceMemo,    "dateText",     "Voice Memo Recorded"},
};
const size_t kTimelineRuleCount = sizeof kTimelineRules / sizeof kTimelineRules[0];

namespace {

// The fields whose texts, joined, make an event's message.
struct MessageFields {
  RECORD_TYPE type;
  const char* fields[4];
};
const MessageFields kMessageFields[] = {
    {SMS, {"contactName", "contactAddress", "messageText"}},
    {WhatsApp, {"chatName", "senderName", "messageText"}},
    {CallHistory, {"contactName", "contactAddress", "locationText"}},
    {Notes, {"title"}},
    {Calendar, {"title", "location"}},
    {Reminder, {"title", "description"}},
    {Photo, {"relativePath", "album"}},
    {Video, {"relativePath", "album"}},
    {VoiceMemo, {"label", "relativePath"}},
    {AddressBook, {"displayName", "organization"}},
    {Bookmark, {"title", "url"}},
};

// The databases a category reads, by file id.  A record does not say which
// of several it came from: all that the backup holds are named, "; " between.
struct CategoryDatabases {
  RECORD_TYPE type;
  const char* fileIds[2];
};
const CategoryDatabases kCategoryDatabases[] = {
    {SMS, {kSmsFileId}},
    {AddressBook, {kAddressBookFileId}},
    {CallHistory, {kCallStoreFileId, kCallHistoryFileId}},
    {WhatsApp, {kWhatsAppGroupStoreFileId, kWhatsAppAppStoreFileId}},
    {Reminder, {kCalendarDbFileId}},
    {Calendar, {kCalendarDbFileId}},
    {Notes, {kLegacyNotesFileId, kNoteStoreFileId}},
    {Bookmark, {kBookmarksDbFileId, kHistoryDbFileId}},
    // Photos have files of their own; those carved from the photo library
    // have only the library.
    {Photo, {kPhotosDbFileId}},
};

// The text, time and bool fields of one record, as written (times as the
// library's texts), in visiting order.
class FieldCollector : public FieldVisitor {
 public:
  void Str(const char* name, const std::string& value) override { texts.emplace_back(name, value); }
  void Int(const char*, int64_t) override {}
  void Num(const char*, double) override {}
  void Bool(const char* name, bool value) override { bools.emplace_back(name, value); }
  void Labeled(const char*, const LabeledValues&) override {}
  void Strings(const char*, const std::vector<std::string>&) override {}
  void Attachments(const char*, const std::vector<Attatchment>&) override {}
  void Time(const char* name, const std::string& libraryText) override { times.emplace_back(name, libraryText); }

  template <class T>
  static const T* Find(const std::vector<std::pair<const char*, T>>& fields, const char* name) {
    for (const auto& field : fields) {
      if (!strcmp(field.first, name)) return &field.second;
    }
    return nullptr;
  }

  std::vector<std::pair<const char*, std::string>> texts, times;
  std::vector<std::pair<const char*, bool>> bools;
};

constexpr char kObjectReplacement[] = "\xEF\xBF\xBC";

std::string MessageOf(RECORD_TYPE type, const FieldCollector& fields) {
  std::string message;
  for (const MessageFields& m : kMessageFields) {
    if (m.type != type) continue;
    std::vector<std::string> parts;
    for (const char* name : m.fields) {
      if (!name) break;
      const std::string* found = FieldCollector::Find(fields.texts, name);
      if (!found) continue;
      // U+FFFC stands where a message's attachment was.
      std::string text = *found;
      for (size_t at; (at = text.find(kObjectReplacement)) != std::string::npos;) text.erase(at, 3);
      if (text.empty() || std::find(parts.begin(), parts.end(), text) != parts.end()) continue;
      parts.push_back(text);
    }
    for (const std::string& part : parts) message += (message.empty() ? "" : " | ") + part;
  }
  return message;
}

}  // namespace

SourceFiles::SourceFiles(const iTunesBackup& backup) {
  for (const auto& entry : backup.files) {
    const iTunesBackupFile& file = entry.second;
    if (!file.localPath.empty()) m_byLocalPath.emplace(file.localPath, file.domain + "/" + file.relativePath);
  }
  for (const CategoryDatabases& c : kCategoryDatabases) {
    std::string& paths = m_byType[c.type];
    for (const char* id : c.fileIds) {
      if (!id) break;
      auto found = backup.files.find(id);
      if (found == backup.files.end()) continue;
      paths += (paths.empty() ? "" : "; ") + found->second.domain + "/" + found->second.relativePath;
    }
  }
}

std::string SourceFiles::Of(RECORD_TYPE type, const iRecordNode& record) const {
  const std::string* localPath = nullptr;
  const std::string* relativePath = nullptr;
  switch (type) {
    case Photo: {
      const auto& r = static_cast<const PhotoRecord&>(record);
      localPath = &r.localPath, relativePath = &r.relativePath;
      break;
    }
    case Video: {
      const auto& r = static_cast<const VideoRecord&>(record);
      localPath = &r.localPath, relativePath = &r.relativePath;
      break;
    }
    case VoiceMemo: {
      const auto& r = static_cast<const VoiceMemoRecord&>(record);
      localPath = &r.localPath, relativePath = &r.relativePath;
      break;
    }
    default: {
      // The record names its own database; older records may not.
      const RecordSource* source = RecordSourceOf(type, record);
      if (source && !source->file.empty()) return source->file;
      return int(type) >= 0 && int(type) < kRecordTypeCount ? m_byType[type] : std::string();
    }
  }
  if (localPath->empty() && type == Photo && !m_byType[Photo].empty()) return m_byType[Photo];
  auto found = m_byLocalPath.find(*localPath);
  return found != m_byLocalPath.end() ? found->second : *relativePath;
}

std::vector<TimelineEvent> BuildTimeline(const std::vector<const iRecordNode*> records[kRecordTypeCount],
                                         const SourceFiles* sources) {
  std::vector<TimelineEvent> events;
  static const SourceFiles kNoSources;
  if (!sources) sources = &kNoSources;
  for (int t = 0; t < kRecordTypeCount; ++t) {
    const RECORD_TYPE type = RECORD_TYPE(t);
    for (const iRecordNode* record : records[t]) {
      FieldCollector fields;
      VisitRecordFields(type, *record, fields);
      std::string message, source;
      bool described = false;
      for (const TimelineRule& rule : kTimelineRules) {
        if (rule.type != type) continue;
        if (rule.onlyIf) {
          const bool* value = FieldCollector::Find(fields.bools, rule.onlyIf);
          if (!value || *value != rule.onlyIfValue) continue;
        }
        const std::string* text = FieldCollector::Find(fields.times, rule.field);
        std::optional<int64_t> instant = text ? LibraryTextInstant(*text) : std::nullopt;
        if (!instant && rule.otherwise) {
          text = FieldCollector::Find(fields.times, rule.otherwise);
          instant = text ? LibraryTextInstant(*text) : std::nullopt;
        }
        if (!instant) continue;
        if (!described) {
          message = MessageOf(type, fields);
          source = sources->Of(type, *record);
          described = true;
        }
        TimelineEvent event;
        event.instant = *instant;
        event.description = rule.description;
        event.type = type;
        event.deleted = record->bDeleted;
        event.message = message;
        event.sourceFile = source;
        events.push_back(std::move(event));
      }
    }
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const TimelineEvent& a, const TimelineEvent& b) { return a.instant < b.instant; });
  return events;
}

const char* const kTimelineColumns[] = {"message",  "datetime", "timestamp_desc", "timestamp",
                                        "category", "deleted",  "source_file",    nullptr};

std::string TimelineCsvHeader() {
  std::string line;
  for (const char* const* c = kTimelineColumns; *c; ++c) line += std::string(line.empty() ? "" : ",") + *c;
  return line + "\r\n";
}

std::string TimelineCsvRow(const TimelineEvent& e) {
  return CsvField(e.message) + "," + CurrentOutputZone().Iso(e.instant) + "," + CsvField(e.description) + "," +
         std::to_string(e.instant * 1000000) + "," + CategorySlug(e.type) + "," + (e.deleted ? "true" : "false") +
         "," + CsvField(e.sourceFile) + "\r\n";
}

std::string TimelineJson(const TimelineEvent& e) {
  return JsonObject()
      .Str("message", e.message)
      .Str("datetime", CurrentOutputZone().Iso(e.instant))
      .Str("timestamp_desc", e.description)
      .Int("timestamp", e.instant * 1000000)
      .Str("category", CategorySlug(e.type))
      .Bool("deleted", e.deleted)
      .Str("source_file", e.sourceFile)
      .Finish();
}

}  // namespace cli
