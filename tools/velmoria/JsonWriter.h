// Minimal JSON output for the CLI: escaped strings (invalid UTF-8 is never
// passed through), numbers, and a writer for one object at a time.
#ifndef VELMORIA_TOOLS_JSONWRITER_H
#define VELMORIA_TOOLS_JSONWRITER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

// How a byte that is not part of valid UTF-8 is written: as U+FFFD (every
// reader accepts it), or as the escape \udcXX of its value XX (reversible:
// Python's "surrogateescape" convention; for tools that compare raw bytes).
enum class InvalidUtf8 { kReplace, kEscapeByte };

// Appends text as a JSON string literal (with the quotes).  Raw invalid
// UTF-8 never reaches the output.
void AppendJsonString(std::string& out, const std::string& text, InvalidUtf8 invalid = InvalidUtf8::kReplace);
void AppendJsonString(std::string& out, const char* data, size_t size, InvalidUtf8 invalid = InvalidUtf8::kReplace);
// The most bytes a JSON string literal of size bytes of text takes (every
// byte escaped as \uXXXX, and the quotes).
constexpr size_t JsonStringBound(size_t size) { return 6 * size + 2; }
// Writes text as a JSON string literal at out, which has room for
// JsonStringBound(size) bytes; returns the end of what it wrote.
char* WriteJsonString(char* out, const char* data, size_t size, InvalidUtf8 invalid = InvalidUtf8::kReplace);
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
