// Per-category export files: CSV (RFC 4180: a header row of the record
// fields, CRLF line ends, fields with a comma, quote, CR or LF quoted and
// their quotes doubled; lists of labelled values and attachments as JSON
// text in their cell) or JSON Lines (one record object a line); and the
// timeline of all categories in the same two forms.
#ifndef VELMORIA_TOOLS_EXPORTWRITER_H
#define VELMORIA_TOOLS_EXPORTWRITER_H

#include <string>
#include <vector>

#include "iTunesBackup_Interface.h"

namespace cli {

struct TimelineEvent;

enum class ExportFormat { kCsv, kJsonl, kTimelineCsv, kTimelineJsonl };

// One CSV field as written: quoted when it must be.
std::string CsvField(const std::string& text);
// The header line and one line per record, each ending in CRLF.
std::string CsvHeader(RECORD_TYPE type);
std::string CsvRow(RECORD_TYPE type, const iRecordNode& record);

// Writes folder/<category>.csv or .jsonl (category names as the report's
// pages: messages, contacts, ...).  False with *error on a write failure.
bool WriteExportFile(RECORD_TYPE type, const std::vector<const iRecordNode*>& records, ExportFormat format,
                     const std::string& folder, std::string* path, std::string* error);

// Writes folder/timeline.csv (kTimelineCsv) or timeline.jsonl.
bool WriteTimelineFile(const std::vector<TimelineEvent>& events, ExportFormat format, const std::string& folder,
                       std::string* path, std::string* error);

// "messages", "contacts", ... as in the report's page names.
const char* CategorySlug(RECORD_TYPE type);

}  // namespace cli

#endif  // VELMORIA_TOOLS_EXPORTWRITER_H
