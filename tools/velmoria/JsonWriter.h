// Minimal JSON output for the CLI: escaped strings (invalid UTF-8 is never
// passed through: each bad byte becomes U+FFFD), numbers, and a writer for one
// flat or nested object at a time.
#ifndef VELMORIA_TOOLS_JSONWRITER_H
#define VELMORIA_TOOLS_JSONWRITER_H

#include <cstdint>
#include <string>

namespace cli {

// Appends text as a JSON string literal (with the quotes).
void AppendJsonString(std::string& out, const std::string& text);
// Appends a double; NaN and infinities, which JSON lacks, become null.
void AppendJsonNumber(std::string& out, double value);
void AppendJsonNumber(std::string& out, int64_t value);

// Builds one JSON object: Key(...) then a value, in order.
class JsonObject {
 public:
  JsonObject& Str(const char* key, const std::string& value);
  JsonObject& Int(const char* key, int64_t value);
  JsonObject& Num(const char* key, double value);
  JsonObject& Bool(const char* key, bool value);
  JsonObject& Null(const char* key);
  // value is already JSON (an array or object built elsewhere).
  JsonObject& Raw(const char* key, const std::string& json);
  std::string Finish() const { return body_ + "}"; }

 private:
  void Key(const char* key);
  std::string body_ = "{";
  bool first_ = true;
};

}  // namespace cli

#endif  // VELMORIA_TOOLS_JSONWRITER_H
