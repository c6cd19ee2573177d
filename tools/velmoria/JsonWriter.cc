#include "JsonWriter.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/TextEncoding.h"

namespace cli {

char* WriteJsonString(char* out, const char* data, size_t size, InvalidUtf8 invalid) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  *out++ = '"';
  for (size_t i = 0; i < size;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      *out++ = char(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(p + i, size - i);
      if (length != 0) {
        memcpy(out, p + i, length);
        out += length;
        i += length;
        continue;
      }
    }
    *out++ = '\\';
    if (c == '"' || c == '\\') {
      *out++ = char(c);
    } else if (c == '\n') {
      *out++ = 'n';
    } else if (c == '\r') {
      *out++ = 'r';
    } else if (c == '\t') {
      *out++ = 't';
    } else if (c < 0x80) {
      memcpy(out, "u00", 3);
      out[3] = kHex[c >> 4];
      out[4] = kHex[c & 15];
      out += 5;
    } else if (invalid == InvalidUtf8::kReplace) {
      memcpy(out, "ufffd", 5);
      out += 5;
    } else {
      memcpy(out, "udc", 3);
      out[3] = kHex[c >> 4];
      out[4] = kHex[c & 15];
      out += 5;
    }
    ++i;
  }
  *out++ = '"';
  return out;
}

void AppendJsonString(std::string& out, const char* data, size_t size, InvalidUtf8 invalid) {
  const size_t at = out.size();
  out.resize(at + JsonStringBound(size));
  char* end = WriteJsonString(&out[at], data, size, invalid);
  out.resize(size_t(end - out.data()));
}

void AppendJsonString(std::string& out, const std::string& text, InvalidUtf8 invalid) {
  AppendJsonString(out, text.data(), text.size(), invalid);
}

void AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[40];
  // Seventeen significant digits let any double be read back exactly, at the price of 0.1
  // appearing as 0.10000000000000001.
  snprintf(buffer, sizeof buffer, "%.17g", value);
  out += buffer;
}

void AppendJsonNumber(std::string& out, int64_t value) { out += std::to_string(value); }

void JsonObject::Key(const char* key) {
  if (!first_) body_ += ',';
  first_ = false;
  AppendJsonString(body_, key);
  body_ += ':';
}

JsonObject& JsonObject::Str(const char* key, const std::string& value) {
  Key(key);
  AppendJsonString(body_, value);
  return *this;
}

JsonObject& JsonObject::Int(const char* key, int64_t value) {
  Key(key);
  AppendJsonNumber(body_, value);
  return *this;
}

JsonObject& JsonObject::Num(const char* key, double value) {
  Key(key);
  AppendJsonNumber(body_, value);
  return *this;
}

JsonObject& JsonObject::Bool(const char* key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Null(const char* key) {
  Key(key);
  body_ += "null";
  return *this;
}

JsonObject& JsonObject::Raw(const char* key, const std::string& json) {
  Key(key);
  // Inserted without escaping or checking, so malformed text here breaks the whole object.
  body_ += json;
  return *this;
}

}  // namespace cli
