// The timeline of a backup: one event per time stamp of every record, all
// categories in one list in time order, in the columns a timeline tool
// imports (message, datetime, timestamp_desc) and the record's category,
// whether it was deleted and the backup file it came from.
#ifndef VELMORIA_TOOLS_TIMELINE_H
#define VELMORIA_TOOLS_TIMELINE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "iTunesBackup_Interface.h"

namespace cli {

// Which record field holds which kind of time stamp.  A record yields one
// event for each rule of its category whose field (or, when that names no
// instant, whose otherwise field) names an instant (and, with onlyIf, whose
// bool field of that name has the value onlyIfValue).  Field names are those
// of RecordFields; add a line to add a time stamp.
struct TimelineRule {
  RECORD_TYPE type;
  const char* field;
  const char* description;  // timestamp_desc
  const char* onlyIf = nullptr;
  bool onlyIfValue = true;
  const char* otherwise = nullptr;
  // When set, onlyIf names a text field that must hold this text instead.
  const char* onlyIfText = nullptr;
};
extern const TimelineRule kTimelineRules[];
extern const size_t kTimelineRuleCount;

// The backup paths ("domain/relative path") records come from: the record's
// own file for media, else the category's databases that the backup holds.
class SourceFiles {
 public:
  SourceFiles() = default;
  explicit SourceFiles(const iTunesBackup& backup);
  std::string Of(RECORD_TYPE type, const iRecordNode& record) const;

 private:
  std::map<std::string, std::string> m_byLocalPath;  // local path -> backup path
  std::string m_byType[kAllRecordTypeCount];
};

struct TimelineEvent {
  int64_t instant = 0;  // seconds since 1970 UTC
  const char* description = "";
  RECORD_TYPE type = Photo;
  bool deleted = false;
  std::string message;
  std::string sourceFile;
};

// Every event of the records, sorted by instant (ties keep category and
// record order).  sources may be null: then only media records name theirs.
std::vector<TimelineEvent> BuildTimeline(const std::vector<const iRecordNode*> records[kAllRecordTypeCount],
                                         const SourceFiles* sources);

// The columns in order.  datetime is ISO 8601 in the output zone; timestamp
// is microseconds since 1970 (older importers want it beside datetime).
extern const char* const kTimelineColumns[];
std::string TimelineCsvHeader();
std::string TimelineCsvRow(const TimelineEvent& event);
std::string TimelineJson(const TimelineEvent& event);

}  // namespace cli

#endif  // VELMORIA_TOOLS_TIMELINE_H
