/*
 * Checks the JSON text built by the CLI's writer, byte for byte: string escaping, the two ways of
 * treating invalid UTF-8, and an object chained from typed fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "JsonWriter.h"

TEST(JsonWriter, EscapesControlsQuotesAndInvalidUtf8) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case kCases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab\x01", "\"line\\nbreak\\ttab\\u0001\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad \xFF byte", "\"bad \\ufffd byte\""},
      {"cut \xE2\x82", "\"cut \\ufffd\\ufffd\""},            // truncated sequence
      {"overlong \xC0\xAF", "\"overlong \\ufffd\\ufffd\""},  // overlong "/"
      {"surrogate \xED\xA0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
      {std::string("nul\0in", 6), "\"nul\\u0000in\""},
  };
  for (const Case& c : kCases) {
    std::string out;
    cli::AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriter, ObjectsAndNumbers) {
  // Fields keep the order of the calls. JSON has no NaN, so it becomes null.
  std::string json = cli::JsonObject()
                         .Str("name", "x")
                         .Int("n", -5)
                         .Num("pi", 0.5)
                         .Num("nan", std::nan(""))
                         .Bool("ok", true)
                         .Null("none")
                         .Raw("list", "[1,2]")
                         .Finish();
  EXPECT_EQ(json, "{\"name\":\"x\",\"n\":-5,\"pi\":0.5,\"nan\":null,\"ok\":true,\"none\":null,\"list\":[1,2]}");
}

TEST(JsonWriter, InvalidBytesCanBeKeptReversibly) {
  std::string out;
  cli::AppendJsonString(out, "ok \xC3\xA9 \xFF\x80 end", cli::InvalidUtf8::kEscapeByte);
  EXPECT_EQ(out, "\"ok \xC3\xA9 \\udcff\\udc80 end\"");
}
