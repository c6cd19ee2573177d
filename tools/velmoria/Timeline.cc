#include "Timeline.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "ExportWriter.h"
#include "JsonWriter.h"
#include "RecordFields.h"
#include "Times.h"
#include "analyzers/AccountAnalyzer.h"
#include "analyzers/AddressBookAnalyzer.h"
#include "analyzers/DataUsageAnalyzer.h"
#include "analyzers/InteractionAnalyzer.h"
#include "analyzers/PermissionAnalyzer.h"
#include "analyzers/VoicemailAnalyzer.h"
#include "analyzers/WiFiNetworkAnalyzer.h"
#include "backup/FileId.h"
#include "analyzers/BookmarkAnalyzer.h"
#include "analyzers/RecordProvenance.h"
#include "analyzers/CalendarAnalyzer.h"
#include "analyzers/CallHistroyAnalyzer.h"
#include "analyzers/NotesAnalyzer.h"
#include "analyzers/PhotoAnalyzer.h"
#include "analyzers/SMSAnalyzer.h"
#include "analyzers/StorePlaces.h"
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
    {Interaction,  "startDate",    "Interaction Started"},
    {Interaction,  "endDate",      "Interaction Ended"},
    {Voicemail,    "dateText",     "Voicemail Received"},
    {Voicemail,    "trashedDate",  "Voicemail Trashed"},
    {Account,      "creationDate", "Account Created"},
    {WiFiNetwork,  "addedDate",    "Wi-Fi Network Added"},
    {WiFiNetwork,  "lastJoined",   "Wi-Fi Network Last Joined"},
    {InstalledApp, "purchaseDate", "App Purchased"},
    {DataUsage,    "firstUse",     "Network Use First"},
    {DataUsage,    "lastUse",      "Network Use Last"},
    {Permission,   "lastModified", "Permission Changed"},
    {Bookmark,     "lastVisited",  "Page Visited",         "kind", true,    nullptr, "visit"},
};
// Taken from the array, so a new rule is counted without further change.
const size_t kTimelineRuleCount = sizeof kTimelineRules / sizeof kTimelineRules[0];

namespace {

// The fields whose texts, joined, make an event's message.
struct MessageFields {
  RECORD_TYPE type;
  // Read up to the first null; entries that a row leaves out are null by initialisation. The order
  // here is the order of the parts in the message.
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
    {Interaction, {"bundleId", "direction", "sender"}},
    {Voicemail, {"sender", "callbackNumber", "transcript"}},
    {Account, {"accountTypeDescription", "username", "description"}},
    {WiFiNetwork, {"ssid", "security"}},
    {InstalledApp, {"name", "bundleId", "version"}},
    {DataUsage, {"process", "bundleId"}},
    {Permission, {"service", "app", "state"}},
};

// The stores of the device and app categories, by domain and path.
struct CategoryStore {
  RECORD_TYPE type;
  const char* domain;
  const char* relativePath;
};
const CategoryStore kCategoryStores[] = {
    {Interaction, kInteractionsDomain, kInteractionsPath},
    {Voicemail, kVoicemailDomain, kVoicemailPath},
    {Account, kAccountsDomain, kAccountsPath},
    {WiFiNetwork, kWiFiDomain, kWiFiKnownNetworksPath},
    {WiFiNetwork, kWiFiDomain, kWiFiLegacyPath},
    {DataUsage, kDataUsageDomain, kDataUsagePath},
    {Permission, kPermissionsDomain, kPermissionsPath},
};

// The stores a category reads (StorePlaces.h).  A record does not say which
// of several it came from: all that the backup holds are named, "; " between.
struct CategoryDatabases {
  RECORD_TYPE type;
  Store stores[3];
  size_t count;
};
const CategoryDatabases kCategoryDatabases[] = {
    {SMS, {Store::kMessages}, 1},
    {AddressBook, {Store::kContacts}, 1},
    {CallHistory, {Store::kCalls}, 1},
    {WhatsApp, {Store::kWhatsApp}, 1},
    {Reminder, {Store::kReminders}, 1},
    {Calendar, {Store::kCalendar}, 1},
    {Notes, {Store::kNotes, Store::kNoteStore}, 2},
    {Bookmark, {Store::kSafariBookmarks, Store::kSafariHistory, Store::kSafariTabs}, 3},
    // Photos have files of their own; those carved from the photo library
    // have only the library.
    {Photo, {Store::kPhotoLibrary}, 1},
};

// The text, time and bool fields of one record, as written (times as the
// library's texts), in visiting order.
class FieldCollector : public FieldVisitor {
 public:
  // Keeps the pointer to the name, not its characters, so names have to outlive the collector, as
  // string literals do.
  void Str(const char* name, const std::string& value) override { texts.emplace_back(name, value); }
  void Int(const char*, int64_t) override {}
  void Num(const char*, double) override {}
  void Bool(const char* name, bool value) override { bools.emplace_back(name, value); }
  void Labeled(const char*, const LabeledValues&) override {}
  void Strings(const char*, const std::vector<std::string>&) override {}
  void Attachments(const char*, const std::vector<Attatchment>&) override {}
  // Times are kept apart from texts, so a rule can find only fields visited as times, and
  // MessageOf only those visited as texts.
  void Time(const char* name, const std::string& libraryText) override { times.emplace_back(name, libraryText); }

  template <class T>
  static const T* Find(const std::vector<std::pair<const char*, T>>& fields, const char* name) {
    // Compares the characters, not the pointers, and the first match wins. The result points into
    // the vector and is valid until another field is collected; null means the record has no such
    // field.
    for (const auto& field : fields) {
      if (!strcmp(field.first, name)) return &field.second;
    }
    return nullptr;
  }

  std::vector<std::pair<const char*, std::string>> texts, times;
  std::vector<std::pair<const char*, bool>> bools;
};

// The three UTF-8 bytes of U+FFFC; MessageOf erases 3 bytes for each one found, so the two have to
// agree.
constexpr char kObjectReplacement[] = "\xEF\xBF\xBC";

std::string MessageOf(RECORD_TYPE type, const FieldCollector& fields) {
  std::string message;
  for (const MessageFields& m : kMessageFields) {
    if (m.type != type) continue;
    std::vector<std::string> parts;
    for (const char* name : m.fields) {
      if (!name) break;
      const std::string* found = FieldCollector::Find(fields.texts, name);
      // A name that the record does not offer as a text is passed over, so the other parts still
      // make a message.
      if (!found) continue;
      // U+FFFC stands where a message's attachment was.
      std::string text = *found;
      for (size_t at; (at = text.find(kObjectReplacement)) != std::string::npos;) text.erase(at, 3);
      // Leaves out empty parts and repeats: chatName "Ann", senderName "Ann" and messageText "Hi"
      // give "Ann | Hi". The check comes after the erasing, so a text that was nothing but
      // attachment marks counts as empty.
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
    for (size_t i = 0; i < c.count; ++i) {
      for (const iTunesBackupFile* file : FindStoreFiles(backup, c.stores[i]))
        paths += (paths.empty() ? "" : "; ") + file->domain + "/" + file->relativePath;
    }
  }
  // The apps' store metadata is in the backup folder's own list.
  m_byType[InstalledApp] = "Info.plist";
  for (const CategoryStore& c : kCategoryStores) {
    if (!backup.files.count(MakeFileId(c.domain, c.relativePath))) continue;
    std::string& paths = m_byType[c.type];
    paths += (paths.empty() ? "" : "; ") + std::string(c.domain) + "/" + c.relativePath;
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
      const RecordSource* source = provenance::RecordSourceOf(type, record);
      if (source && !source->file.empty()) return source->file;
      return int(type) >= 0 && int(type) < kAllRecordTypeCount ? m_byType[type] : std::string();
    }
  }
  if (localPath->empty() && type == Photo && !m_byType[Photo].empty()) return m_byType[Photo];
  auto found = m_byLocalPath.find(*localPath);
  return found != m_byLocalPath.end() ? found->second : *relativePath;
}

std::vector<TimelineEvent> BuildTimeline(const std::vector<const iRecordNode*> records[kAllRecordTypeCount],
                                         const SourceFiles* sources) {
  std::vector<TimelineEvent> events;
  static const SourceFiles kNoSources;
  if (!sources) sources = &kNoSources;
  for (int t = 0; t < kAllRecordTypeCount; ++t) {
    const RECORD_TYPE type = RECORD_TYPE(t);
    for (const iRecordNode* record : records[t]) {
      FieldCollector fields;
      VisitRecordFields(type, *record, fields);
      std::string message, source;
      bool described = false;
      for (const TimelineRule& rule : kTimelineRules) {
        if (rule.type != type) continue;
        if (rule.onlyIf && rule.onlyIfText) {
          const std::string* value = FieldCollector::Find(fields.texts, rule.onlyIf);
          if (!value || *value != rule.onlyIfText) continue;
        } else if (rule.onlyIf) {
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

// The null ends the loop in TimelineCsvHeader. The order has to match the values in
// TimelineCsvRow, and TimelineJson uses the same names as keys.
const char* const kTimelineColumns[] = {"message",  "datetime", "timestamp_desc", "timestamp",
                                        "category", "deleted",  "source_file",    nullptr};

std::string TimelineCsvHeader() {
  std::string line;
  for (const char* const* c = kTimelineColumns; *c; ++c) line += std::string(line.empty() ? "" : ",") + *c;
  return line + "\r\n";
}

// The free texts go through CsvField. datetime follows the current output zone, while timestamp is
// the instant times a million whatever the zone: 1700000000 becomes 1700000000000000.
std::string TimelineCsvRow(const TimelineEvent& e) {
  return CsvField(e.message) + "," + CurrentOutputZone().Iso(e.instant) + "," + CsvField(e.description) + "," +
         std::to_string(e.instant * 1000000) + "," + CategorySlug(e.type) + "," + (e.deleted ? "true" : "false") +
         "," + CsvField(e.sourceFile) + "\r\n";
}

// Holds the same values as the CSV row, but deleted is a JSON boolean and timestamp a number.
// WriteTimelinePage uses these objects as the items of the timeline page.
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
