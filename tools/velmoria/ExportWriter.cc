#include "ExportWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "JsonWriter.h"
#include "RecordFields.h"
#include "RecordJson.h"
#include "ReportWriter.h"
#include "Timeline.h"

namespace cli {
namespace {

// Field names are dropped here because the header row carries them; nested lists become JSON text
// inside a single cell.
class CsvRowWriter : public FieldVisitor {
 public:
  void Str(const char*, const std::string& value) override { Add(value); }
  void Int(const char*, int64_t value) override { Add(std::to_string(value)); }
  void Num(const char*, double value) override {
    std::string text;
    AppendJsonNumber(text, value);
    // NaN and infinities come back as "null" and are written as an empty cell.
    Add(text == "null" ? std::string() : text);
  }
  void Bool(const char*, bool value) override { Add(value ? "true" : "false"); }
  void Labeled(const char* name, const LabeledValues& values) override {
    JsonFieldWriter json;
    json.Labeled(name, values);
    Add(ValueOf(json.Finish()));
  }
  void Strings(const char* name, const std::vector<std::string>& values) override {
    JsonFieldWriter json;
    json.Strings(name, values);
    Add(ValueOf(json.Finish()));
  }
  void Attachments(const char* name, const std::vector<Attatchment>& values) override {
    JsonFieldWriter json;
    json.Attachments(name, values);
    Add(ValueOf(json.Finish()));
  }
  std::string Line() const { return m_line + "\r\n"; }

 private:
  // {"name":VALUE} -> VALUE
  static std::string ValueOf(const std::string& object) {
    // For {"a":[1]} the quote before the colon is at 3 and the size is 9, so substr(5, 3) gives
    // [1], without the closing brace.
    size_t colon = object.find("\":");
    return object.substr(colon + 2, object.size() - colon - 3);
  }
  void Add(const std::string& value) {
    // The flag is needed because an empty first cell leaves m_line empty, yet a comma must still
    // follow it.
    if (!m_first) m_line += ',';
    m_first = false;
    m_line += CsvField(value);
  }
  std::string m_line;
  bool m_first = true;
};

}  // namespace

const char* CategorySlug(RECORD_TYPE type) {
  static const char* const kSlugs[kAllRecordTypeCount] = {
      "photos", "videos", "contacts", "messages", "whatsapp", "calls",
      "reminders", "notes", "safari", "calendar", "voicememos",
      "apps", "wifi", "accounts", "voicemail", "interactions", "datausage", "permissions",
  };
  return int(type) >= 0 && int(type) < kAllRecordTypeCount ? kSlugs[type] : "unknown";
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char ch : text) {
    // Doubles each quote: a "b" becomes "a ""b""".
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

std::string CsvHeader(RECORD_TYPE type) {
  std::string line;
  for (const std::string& name : RecordFieldNames(type)) {
    if (!line.empty()) line += ',';
    line += CsvField(name);
  }
  return line + "\r\n";
}

std::string CsvRow(RECORD_TYPE type, const iRecordNode& record) {
  CsvRowWriter row;
  VisitBaseFields(record, row);
  VisitRecordFields(type, record, row);
  return row.Line();
}

namespace {
// Writes header and then line(i) for i below count into path.
template <class Line>
bool WriteLines(const std::string& path, const std::string& header, size_t count, Line line, std::string* error) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    *error = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  bool ok = true;
  // After a failed write the later calls do nothing, so ok keeps the first failure.
  auto put = [&](const std::string& text) { ok = ok && fwrite(text.data(), 1, text.size(), f) == text.size(); };
  put(header);
  for (size_t i = 0; i < count && ok; ++i) put(line(i));
  // fclose comes first in the condition so that the file is closed even after a failure; it also
  // flushes, and a full disk may show only here.
  ok = fclose(f) == 0 && ok;
  if (!ok) *error = "cannot write '" + path + "'";
  return ok;
}
}  // namespace

bool WriteExportFile(RECORD_TYPE type, const std::vector<const iRecordNode*>& records, ExportFormat format,
                     const std::string& folder, std::string* path, std::string* error) {
  // Any other format value selects JSON Lines. *path is set before writing, so it names the file
  // on failure too.
  const bool csv = format == ExportFormat::kCsv;
  *path = folder + "/" + CategorySlug(type) + (csv ? ".csv" : ".jsonl");
  return WriteLines(*path, csv ? CsvHeader(type) : std::string(), records.size(), [&](size_t i) {
    return csv ? CsvRow(type, *records[i]) : RecordJson(type, *records[i]) + "\n";
  }, error);
}

bool WriteTimelineFile(const std::vector<TimelineEvent>& events, ExportFormat format, const std::string& folder,
                       std::string* path, std::string* error) {
  const bool csv = format == ExportFormat::kTimelineCsv;
  *path = folder + (csv ? "/timeline.csv" : "/timeline.jsonl");
  return WriteLines(*path, csv ? TimelineCsvHeader() : std::string(), events.size(), [&](size_t i) {
    return csv ? TimelineCsvRow(events[i]) : TimelineJson(events[i]) + "\n";
  }, error);
}

}  // namespace cli
