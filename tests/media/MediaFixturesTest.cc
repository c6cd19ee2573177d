// The builder's media: pictures of exact sizes that decoders accept, movies
// with the first boxes phones write, and the recordings database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include "categories/MediaFiles.h"
#include "support/TempDir.h"

namespace {

using mkbackup::MovieKind;
using mkbackup::PictureKind;

// ffmpeg decodes every frame of the file and reports no error.
bool Decodes(const std::string& path) {
  // The null output makes ffmpeg decode the whole file and throw the frames away, while -xerror
  // turns a decoding error into a failing exit code. -nostdin keeps it from reading the test's own
  // input. A shell that cannot find ffmpeg also returns non-zero, so a missing tool shows up as a
  // failed decode.
  std::string command = "ffmpeg -nostdin -v error -xerror -i '" + path + "' -f null - >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}

// Gives two lower-case digits for each of the first count bytes. Input shorter than count yields a
// shorter string, so a comparison with a full signature fails instead of reading past the end.
std::string Hex(const std::string& bytes, size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count && i < bytes.size(); ++i) {
    // Without the cast, a byte above 0x7f could be negative as a char and index before the table.
    // 0x89 gives 8 and then 9.
    out.push_back(digits[(unsigned char)bytes[i] >> 4]);
    out.push_back(digits[(unsigned char)bytes[i] & 15]);
  }
  return out;
}

}  // namespace

TEST(MediaFixtures, PicturesHaveExactSizesSignaturesAndDecode) {
  struct Case {
    PictureKind kind;
    const char* signature;  // hex of the first bytes
    const char* extension;
  };
  const Case cases[] = {
      {PictureKind::kJpeg, "ffd8ffe1", "jpg"},
      {PictureKind::kPng, "89504e470d0a1a0a", "png"},
      {PictureKind::kGif, "474946383961", "gif"},
      {PictureKind::kTiff, "4d4d002a", "tiff"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    size_t min = mkbackup::MinPictureSize(c.kind);
    // The sizes just above the minimum leave very little room for padding. 10239 and 10240 are the
    // two sides of the size limit that the photo analyzer test relies on.
    for (size_t size : {min, min + 1, min + 3, size_t(10239), size_t(10240), size_t(20480), size_t(70001)}) {
      std::string bytes = mkbackup::MakePicture(c.kind, size, uint32_t(size));
      SCOPED_TRACE(std::string(c.extension) + " of " + std::to_string(size));
      ASSERT_EQ(bytes.size(), size);
      // Two digits stand for one byte, so an eight-digit signature checks four bytes.
      EXPECT_EQ(Hex(bytes, strlen(c.signature) / 2), c.signature);
      std::string path = dir / ("p." + std::string(c.extension));
      ASSERT_TRUE(WriteFile(path, bytes));
      EXPECT_TRUE(Decodes(path));
    }
    // A size below the minimum is not an error: the smallest picture comes back, longer than
    // asked.
    EXPECT_EQ(mkbackup::MakePicture(c.kind, 1).size(), min) << c.extension;
  }
}

TEST(MediaFixtures, MoviesCarryThePhonesFirstBoxesAndPlay) {
  struct Case {
    MovieKind kind;
    const char* head;  // hex of the first 12 bytes
    const char* extension;
  };
  const Case cases[] = {
      {MovieKind::kMov, "000000146674797071742020", "mov"},
      {MovieKind::kMp4, "0000001c667479706d703432", "mp4"},
      {MovieKind::kM4a, "0000001c667479704d344120", "m4a"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    std::string bytes, error;
    // Size 0 asks for the movie without padding. Its natural length is needed for the refusal
    // check at the end of the loop.
    ASSERT_TRUE(mkbackup::MakeMovie(c.kind, dir.path(), 0, &bytes, &error)) << error;
    EXPECT_EQ(Hex(bytes, 12), c.head);
    std::string padded;
    ASSERT_TRUE(mkbackup::MakeMovie(c.kind, dir.path(), 102400, &padded, &error)) << error;
    ASSERT_EQ(padded.size(), 102400u);
    std::string path = dir / ("m." + std::string(c.extension));
    ASSERT_TRUE(WriteFile(path, padded));
    EXPECT_TRUE(Decodes(path));
    // Seven extra bytes cannot hold even the eight-byte header of a padding box, so this size has
    // to be refused. What padded holds afterwards is not used.
    EXPECT_FALSE(mkbackup::MakeMovie(c.kind, dir.path(), bytes.size() + 7, &padded, &error));
  }
  // MakeMovie worked in this same folder, including the refused calls, so only the three files
  // written by the test itself may remain.
  EXPECT_EQ(ListFiles(dir.path()), (std::vector<std::string>{"m.m4a", "m.mov", "m.mp4"})) << "scratch files left";
  // The first argument is the length of the first box: 0x18 appears as 00000018, followed by the
  // box type and the brand mp42.
  EXPECT_EQ(Hex(mkbackup::MakeFtypHead(0x18, "mp42", 20480), 12), "00000018667479706d703432");
  EXPECT_EQ(mkbackup::MakeMovieHead(MovieKind::kMov, 20480).size(), 20480u);
}

TEST(MediaFixtures, RecordingsDatabaseHoldsTheLiveRows) {
  std::vector<mkbackup::RecordingRow> rows(3);
  rows[0].customLabel = "Lecture";
  rows[0].path = std::string(mkbackup::kDeviceRecordingsFolder) + "a.m4a";
  rows[1].path = std::string(mkbackup::kDeviceRecordingsFolder) + "b.m4a";  // no label
  rows[2].customLabel = "Gone";
  rows[2].path = std::string(mkbackup::kDeviceRecordingsFolder) + "c.m4a";
  rows[2].deleted = true;
  std::string bytes, error;
  ASSERT_TRUE(mkbackup::MakeRecordingsDb(rows, &bytes, &error)) << error;
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "Recordings.db", bytes));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "Recordings.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select count(*), count(ZCUSTOMLABEL) from ZRECORDING", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // count(*) sees the two rows not marked deleted. Counting the column skips NULL, so 1 shows that
  // the missing label of b.m4a was stored as NULL and not as empty text.
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  EXPECT_EQ(sqlite3_column_int(st, 1), 1);
  // The statement has to be finalized first, since sqlite3_close refuses to close a connection
  // that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  // The deleted row's bytes stay in the file (secure_delete off).
  EXPECT_NE(bytes.find("Gone"), std::string::npos);
}
