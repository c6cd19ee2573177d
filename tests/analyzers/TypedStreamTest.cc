// The archived-body reader on the real bodies of a desktop messages
// database, on the builder's bodies (laid out as devices write them), and on
// archives cut short, with lengths past their end, broken bytes and nesting.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ArchivedBody.h"
#include "analyzers/TypedStream.h"

namespace {

using mkbackup::ArchiveMessageText;
using mkbackup::TypedStreamInteger;

ArchiveResult Read(const std::string& bytes, std::string* text) {
  return ReadArchivedText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text);
}

std::string TextOf(const std::string& bytes) {
  std::string text;
  const ArchiveResult result = Read(bytes, &text);
  return result == ArchiveResult::kOk ? text : std::string("<") + ArchiveResultName(result) + ">";
}

TEST(TypedStream, RealBodiesGiveTheTextOfTheirRows) {
  const std::string path = std::string(VELMORIA_REFERENCE_DIR) + "/ios-samples/plaso/imessage_chat.db";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path << " missing";
  sqlite3* db = nullptr;
  // Immutable: a read-only connection to a database in WAL mode would still
  // make its -wal and -shm files beside the reference data.
  ASSERT_EQ(sqlite3_open_v2(("file:" + path + "?immutable=1").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                            nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT ROWID, text, attributedBody FROM message ORDER BY ROWID", -1, &stmt, nullptr),
      SQLITE_OK);
  int rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const int64_t rowid = sqlite3_column_int64(stmt, 0);
    std::string expected(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    // In rows 6 and 10 of this database the text column was edited after the
    // body was archived: the body still names the other office suite.
    if (rowid == 6 || rowid == 10) {
      const size_t at = expected.find("Open Office");
      ASSERT_NE(at, std::string::npos) << rowid;
      expected.replace(at, 11, "Microsoft Office");
    }
    const std::string body(reinterpret_cast<const char*>(sqlite3_column_blob(stmt, 2)),
                           size_t(sqlite3_column_bytes(stmt, 2)));
    EXPECT_EQ(TextOf(body), expected) << "row " << rowid;
    // The builder writes the same bytes for a body of one plain run.
    if (body.find("__kIMBaseWritingDirection") == std::string::npos && body.find("NSURL") == std::string::npos &&
        body.find("NSData") == std::string::npos) {
      EXPECT_EQ(ArchiveMessageText(expected), body) << "row " << rowid;
    }
    ++rows;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(rows, 10);
}

TEST(TypedStream, LengthsOfEveryWidth) {
  // One byte below 0x80, then 0x81 and 16 bits, then 0x82 and 32 bits.
  struct Case {
    size_t length;
    const char* lengthBytes;
    size_t lengthSize;
  };
  const Case cases[] = {{0x7F, "\x7F", 1}, {300, "\x81\x2C\x01", 3}, {70000, "\x82\x70\x11\x01\x00", 5}};
  for (const Case& c : cases) {
    std::string text(c.length, 'a');
    text.replace(0, 6, "caf\xC3\xA9 ");  // two-byte characters too
    const std::string body = ArchiveMessageText(text);
    const std::string marker = std::string("\x84\x01+", 3) + std::string(c.lengthBytes, c.lengthSize);
    EXPECT_NE(body.find(marker), std::string::npos) << c.length;
    EXPECT_EQ(TextOf(body), text) << c.length;
  }
}

TEST(TypedStream, PrefixesFailUntilTheTextIsWhole) {
  const std::string text = "Running 5 min late \xF0\x9F\x8F\x83";
  const std::string body = ArchiveMessageText(text);
  const size_t textEnd = body.find(text) + text.size();
  for (size_t n = 0; n <= body.size(); ++n) {
    std::string got;
    const ArchiveResult result = Read(body.substr(0, n), &got);
    if (n < textEnd) {
      EXPECT_NE(result, ArchiveResult::kOk) << "prefix of " << n;
    } else {
      // The reader stops at the text: what follows it is never needed.
      EXPECT_EQ(result, ArchiveResult::kOk) << "prefix of " << n;
      EXPECT_EQ(got, text);
    }
  }
}

TEST(TypedStream, BrokenBytesAreRefused) {
  const std::string body = ArchiveMessageText("see you at 7");
  const size_t plus = body.find(std::string("\x84\x01+", 3));
  const size_t objectRef = body.find("\x95");  // NSString's superclass: object entry 3
  ASSERT_NE(plus, std::string::npos);
  ASSERT_NE(objectRef, std::string::npos);
  struct Case {
    const char* name;
    size_t offset;
    std::string bytes;  // replaces as many bytes at offset
    ArchiveResult expected;
  };
  const Case cases[] = {
      {"old streamer version", 0, "\x03", ArchiveResult::kNotArchive},
      {"big-endian signature", 2, "typedstream", ArchiveResult::kNotArchive},
      {"root group of integers", 18, "i", ArchiveResult::kNoText},
      {"16-bit length past the end", plus + 3, "\x81\xFF\xFF", ArchiveResult::kTruncated},
      {"32-bit length past the end", plus + 3, "\x82\xFF\xFF\xFF\x7F", ArchiveResult::kTruncated},
      {"negative 32-bit length", plus + 3, "\x82\xFF\xFF\xFF\xFF", ArchiveResult::kMalformed},
      {"negative one-byte length", plus + 3, "\xF0", ArchiveResult::kMalformed},
      {"reserved tag as length", plus + 3, "\x80", ArchiveResult::kMalformed},
      {"class reference past the table", objectRef, "\xC0", ArchiveResult::kMalformed},
      {"class reference to an object", objectRef, "\x92", ArchiveResult::kMalformed},
      {"string type reference past the table", plus, "\xE0\x00\x00", ArchiveResult::kMalformed},
      {"text that is not UTF-8", plus + 4, "\xC3\x28", ArchiveResult::kNotUtf8},
  };
  for (const Case& c : cases) {
    std::string broken = body;
    broken.replace(c.offset, c.bytes.size(), c.bytes);
    std::string text = "untouched";
    EXPECT_EQ(ArchiveResultName(Read(broken, &text)), ArchiveResultName(c.expected)) << c.name;
    EXPECT_EQ(text, "untouched") << c.name;
  }
}

// Pieces of hand-made archives.
std::string Header() { return std::string("\x04\x0bstreamtyped\x81\xe8\x03", 16); }
std::string New(const std::string& s) { return "\x84" + TypedStreamInteger(int64_t(s.size())) + s; }
std::string Class(const std::string& name) { return "\x84" + New(name) + TypedStreamInteger(0); }

TEST(TypedStream, NestedArchives) {
  // Shared strings: 0 "@", 1 NSAttributedString, 2 NSObject, 3 "iI", 4 "[3c]",
  // 5 "{pt=dd}", 6 NSString, 7 "+".  Objects: 0 root, 1-2 its classes, then
  // the string object and its class.
  const std::string root = Header() + New("@") + "\x84" + Class("NSAttributedString") + Class("NSObject") + "\x85";
  const std::string string = std::string("\x92\x84", 2) + Class("NSString") + "\x94" + New("+") + "\x05hello\x86";
  // Values before the string: integers, a byte array, a struct of doubles.
  const std::string before = New("iI") + std::string("\x01\x81\x00\x01", 4) + New("[3c]") + "abc" + New("{pt=dd}") +
                             "\x83" + std::string(8, '\0') + "\x07";
  EXPECT_EQ(TextOf(root + before + string + "\x86"), "hello");
  EXPECT_EQ(TextOf(root + string), "hello");  // nothing after the text is needed
  // A plain string as the root.
  EXPECT_EQ(TextOf(Header() + New("@") + "\x84" + Class("NSString") + Class("NSObject") + "\x85" + New("+") +
                   "\x02hi\x86"),
            "hi");
  // A root that is neither a string nor an attributed string.
  EXPECT_EQ(TextOf(Header() + New("@") + "\x84" + Class("NSDictionary") + "\x85" + "\x86"), "<no-text>");
  // An attributed string without a string object.
  EXPECT_EQ(TextOf(root + New("i") + "\x01\x86"), "<no-text>");
  // Objects nested deeper than the limit: attributed strings in attributed
  // strings, each an object reference away from the next.
  std::string deep = root;
  for (int i = 0; i < kMaxArchiveDepth + 2; ++i) deep += std::string("\x92\x84\x93", 3);
  EXPECT_EQ(TextOf(deep + string), "<too-deep>");
  // A type of a million values that take no bytes.
  EXPECT_EQ(TextOf(root + New("[1000000!]") + string), "<too-deep>");
  // A type encoding that never closes.
  EXPECT_EQ(TextOf(root + New("{pt=dd") + string), "<malformed>");
}

}  // namespace
