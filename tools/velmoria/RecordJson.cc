#include "RecordJson.h"

#include "JsonWriter.h"
#include "RecordFields.h"

namespace cli {

void JsonFieldWriter::Str(const char* name, const std::string& value) { m_object.Str(name, value); }
void JsonFieldWriter::Int(const char* name, int64_t value) { m_object.Int(name, value); }
void JsonFieldWriter::Num(const char* name, double value) { m_object.Num(name, value); }
void JsonFieldWriter::Bool(const char* name, bool value) { m_object.Bool(name, value); }

// Label -> value pairs keep their order and repeated labels.
void JsonFieldWriter::Labeled(const char* name, const LabeledValues& values) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : values) {
    if (!first) out += ",";
    first = false;
    out += JsonObject().Str("label", item.first).Str("value", item.second).Finish();
  }
  m_object.Raw(name, out + "]");
}

void JsonFieldWriter::Strings(const char* name, const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    AppendJsonString(out, values[i]);
  }
  m_object.Raw(name, out + "]");
}

void JsonFieldWriter::Attachments(const char* name, const std::vector<Attatchment>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    JsonFieldWriter item;
    VisitAttachmentFields(values[i], item);
    out += item.Finish();
  }
  m_object.Raw(name, out + "]");
}

void JsonFieldWriter::Source(const char* name, const RecordSource& s) {
  JsonObject object;
  object.Str("file", s.file);
  object.Str("table", s.table);
  if (s.rowid >= 0) object.Int("rowid", s.rowid); else object.Null("rowid");
  if (s.page > 0) object.Int("page", s.page); else object.Null("page");
  if (s.page > 0 && s.offset >= 0) object.Int("offset", s.offset); else object.Null("offset");
  if (s.frame > 0) object.Int("frame", s.frame); else object.Null("frame");
  object.Str("how", s.how);
  if (m_withCellBytes && !s.cellBytes.empty()) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * s.cellBytes.size());
    for (unsigned char b : s.cellBytes) {
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    object.Str("cellHex", hex);
  }
  m_object.Raw(name, object.Finish());
}

const char* RecordTypeName(RECORD_TYPE type) {
  static const char* const kNames[kAllRecordTypeCount] = {
      "Photo", "Video", "AddressBook", "SMS", "WhatsApp", "CallHistory",
      "Reminder", "Notes", "Bookmark", "Calendar", "VoiceMemo",
      "InstalledApp", "WiFiNetwork", "Account", "Voicemail", "Interaction", "DataUsage", "Permission",
  };
  return int(type) >= 0 && int(type) < kAllRecordTypeCount ? kNames[type] : "unknown";
}

std::string RecordJson(RECORD_TYPE type, const iRecordNode& record) {
  JsonFieldWriter writer;
  writer.Str("type", RecordTypeName(type));
  VisitBaseFields(record, writer);
  VisitRecordFields(type, record, writer);
  return writer.Finish();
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
