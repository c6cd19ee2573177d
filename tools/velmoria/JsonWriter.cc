#include "JsonWriter.h"

#include <cmath>
#include <cstdio>

#include "runtime/TextEncoding.h"

namespace cli {

void AppendJsonString(std::string& out, const char* data, size_t size, InvalidUtf8 invalid) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  out += '"';
  // Bytes that pass unchanged (printable ASCII, valid UTF-8 sequences) are
  // appended a run at a time.
  size_t run = 0;
  auto flush = [&](size_t upTo) {
    if (upTo > run) out.append(data + run, upTo - run);
  };
  for (size_t i = 0; i < size;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(p + i, size - i);
      if (length != 0) {
        i += length;
        continue;
      }
    }
    flush(i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char escape[8];
          snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        }
      }
    } else if (invalid == InvalidUtf8::kReplace) {
      out += "\\ufffd";
    } else {
      out += "\\udc";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    run = ++i;
  }
  flush(size);
  out += '"';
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
  body_ += json;
  return *this;
}

}  // namespace cli
