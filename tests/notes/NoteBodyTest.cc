// Note-body decoding: gzip inflation into the fixed buffer, the six leading
// key/length pairs, varints, and the names of encrypted attachment files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "analyzers/NotesAnalyzer.h"

namespace {

std::string Varint(uint64_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7F;
    value >>= 7;
    if (value) byte |= 0x80;
    out.push_back(char(byte));
  } while (value);
  return out;
}

// The layout of a note body as devices write it: document, version fields,
// note, then the text field, followed by attribute runs.
std::string BodyMessage(const std::string& text) {
  const std::string runs("\x1a\x10\x0a\x04\x08\x00\x10\x00\x10\x00\x1a\x04\x08\x00\x10\x00", 16);
  std::string note = "\x12" + Varint(text.size()) + text + runs;
  std::string document = std::string("\x08\x00\x10\x00\x1a", 5) + Varint(note.size()) + note;
  return std::string("\x08\x00\x12", 3) + Varint(document.size()) + document;
}

std::string Gzip(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = uInt(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class UnzipTest : public ::testing::Test {
 protected:
  int Unzip(const std::string& data, std::string& text) {
    return NotesAnalyzer::UnzipZBodyContent(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                            buffer.get(), text);
  }
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[kNoteBodyBufferSize]};
};

TEST_F(UnzipTest, BodyTextOfGzipMessage) {
  const std::string text = "Groceries\n\nmilk, eggs, caf\xc3\xa9 " + std::string(300, 'x');
  const std::string message = BodyMessage(text);
  std::string got;
  EXPECT_EQ(Unzip(Gzip(message), got), int(message.size()));
  EXPECT_EQ(got, text);
  // An empty text field is a text of its own (a note without body text).
  EXPECT_GT(Unzip(Gzip(BodyMessage("")), got), 0);
  EXPECT_EQ(got, "");
}

TEST_F(UnzipTest, BadInputGivesItsCodeAndNoText) {
  const std::string good = Gzip(BodyMessage("hello"));
  // Inflates to more than the 1 MiB buffer holds.
  const std::string tooLarge = Gzip(BodyMessage(std::string(kNoteBodyBufferSize, 'a')));
  // Six pairs are not there: inflated bytes that hold only two.
  const std::string noPairs = Gzip(std::string("\x08\x00\x12\x01", 4));
  struct Case {
    const char* name;
    std::string data;
    int expected;
  };
  const Case cases[] = {
      {"not gzip", "plain text, not compressed", kUnzipNotComplete},
      {"empty", "", kUnzipNotComplete},
      {"truncated stream", good.substr(0, good.size() - 6), kUnzipNotComplete},
      {"past the buffer", tooLarge, kUnzipNotComplete},
      {"no text field", noPairs, kUnzipNoTextField},
      {"empty stream", Gzip(""), kUnzipNotComplete},
  };
  for (const Case& c : cases) {
    std::string text = "untouched";
    EXPECT_EQ(Unzip(c.data, text), c.expected) << c.name;
    EXPECT_EQ(text, "untouched") << c.name;
  }
  std::string text;
  EXPECT_EQ(NotesAnalyzer::UnzipZBodyContent(nullptr, 3, buffer.get(), text), kUnzipNullArgument);
  EXPECT_EQ(NotesAnalyzer::UnzipZBodyContent(reinterpret_cast<const unsigned char*>(good.data()), good.size(),
                                             nullptr, text),
            kUnzipNullArgument);
}

TEST_F(UnzipTest, TextLengthIsBoundedByTheInflatedData) {
  // The text field claims 1000 bytes; 5 follow.
  const std::string message = std::string("\x08\x00\x12\x10\x08\x00\x10\x00\x1a\x08\x12", 11) + Varint(1000) + "short";
  std::string text;
  EXPECT_EQ(Unzip(Gzip(message), text), int(message.size()));
  EXPECT_EQ(text, "short");
  // A length that reads as negative in 32 bits ends the walk.
  const std::string negative =
      std::string("\x08\x00\x12\x10\x08\x00\x10\x00\x1a\x08\x12", 11) + Varint(0xFFFFFFF0u) + "text";
  EXPECT_EQ(Unzip(Gzip(negative), text), kUnzipNoTextField);
}

TEST(DecodeHeadSize, SixPairsLeadToTheText) {
  const std::string message = BodyMessage("abc");
  const unsigned char* data = reinterpret_cast<const unsigned char*>(message.data());
  const unsigned char* start = nullptr;
  int length = -1;
  ASSERT_EQ(NotesAnalyzer::DecodeHeadSize(data, message.size(), start, length), 0);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(start), 3), "abc");
  // Multi-byte lengths move the offset by their whole length.
  const std::string longer = BodyMessage(std::string(200, 'z'));
  ASSERT_EQ(NotesAnalyzer::DecodeHeadSize(reinterpret_cast<const unsigned char*>(longer.data()), longer.size(), start,
                                          length),
            0);
  EXPECT_EQ(length, 200);
  EXPECT_EQ(*start, 'z');
  // Cut anywhere inside the six pairs: not found, nothing read past the end.
  for (size_t cut = 0; cut < 12; ++cut) {
    std::unique_ptr<unsigned char[]> exact(new unsigned char[cut ? cut : 1]);
    memcpy(exact.get(), message.data(), cut);
    EXPECT_EQ(NotesAnalyzer::DecodeHeadSize(exact.get(), cut, start, length), kHeadNotFound) << cut;
  }
  // Varints of ten continuation bytes keep the walk beyond offset 32: stop.
  std::string wide;
  for (int i = 0; i < 6; ++i) wide += std::string("\x08") + std::string(9, '\x80') + "\x01";
  EXPECT_EQ(NotesAnalyzer::DecodeHeadSize(reinterpret_cast<const unsigned char*>(wide.data()), wide.size(), start,
                                          length),
            kHeadNotFound);
}

TEST(DecodeVarint, GroupsCountsAndLimits) {
  struct Case {
    std::string bytes;
    int32_t value;
    int count;
  };
  const Case cases[] = {
      {std::string("\x00", 1), 0, 0},
      {"\x7f", 127, 0},
      {"\xac\x02", 300, 1},
      {"\xff\xff\xff\xff\x07", INT32_MAX, 4},
      {"\xff\xff\xff\xff\x0f", -1, 4},                       // negative in 32 bits
      {std::string(9, '\x80') + "\x01", 0, 9},               // high groups fall outside 32 bits
      {std::string(12, '\x81'), 0x10204081 | (1 << 28), 10},  // stops after 10 bytes
  };
  for (const Case& c : cases) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    int count = -1;
    EXPECT_EQ(NotesAnalyzer::DecodeVarint(p, p + c.bytes.size(), count), c.value) << c.bytes.size();
    EXPECT_EQ(count, c.count);
  }
  const unsigned char cut[] = {0x80, 0x80};
  int count = -1;
  EXPECT_EQ(NotesAnalyzer::DecodeVarint(cut, cut + 2, count), -1);
  EXPECT_EQ(count, 0);
}

TEST(CutEncryptedFilePath, NamesOfEncryptedFiles) {
  struct Case {
    const char* path;
    bool lastOnly;
    const char* expected;
  };
  const Case cases[] = {
      {"Accounts/LocalAccount/Media/AB12/IMG_0042.jpg.encrypted", false, "IMG_0042"},
      {"Accounts/LocalAccount/Media/AB12/IMG_0042.jpg.encrypted", true, "IMG_0042.jpg"},
      {"Accounts/LocalAccount/Media/AB12/photo.jpeg", true, "photo"},
      {"no-dot/at-all", false, "no-dot/at-all"},
      {"name.jpg.encrypted", false, "name.jpg.encrypted"},  // no "/"
      {"a/b", true, "a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NotesAnalyzer::CutEncryptedFilePath(c.path, c.lastOnly), c.expected) << c.path << " " << c.lastOnly;
  }
}

}  // namespace
