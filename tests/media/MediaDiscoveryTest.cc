// Media discovery by file signature: the signature table, the extension
// classifier, and the walk over builder backups with unindexed media left in
// the folder, its two-character subfolders and places the walk must not go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "FileId.h"
#include "MediaTestSupport.h"
#include "platform/FileMagic.h"

namespace {

using mkbackup::MovieKind;
using mkbackup::PictureKind;

// Takes integers because values such as 0xFF do not fit a signed char in a braced list. Padding
// uses the byte 0x11 and is skipped when the list is already long enough.
std::string Bytes(std::initializer_list<int> values, size_t padTo = 0) {
  std::string s;
  for (int v : values) s.push_back(char(v));
  if (s.size() < padTo) s.resize(padTo, '\x11');
  return s;
}

// The id a picture of the camera roll had before it left the manifest.
std::string GoneId(int number) {
  // Numbers start at 9000 to stay clear of indexed names such as IMG_0001.JPG, whose ids would
  // otherwise collide.
  return mkbackup::FileId("CameraRollDomain", "Media/DCIM/100APPLE/IMG_" + std::to_string(9000 + number) + ".JPG");
}

mkbackup::BackupSpec BaseSpec() {
  mkbackup::BackupSpec spec;
  spec.device.uniqueId = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
  return spec;
}

// Maps each path to its mode, its modification time in nanoseconds and, for regular files, the
// content. Comparing two such maps shows files that were added, removed, rewritten or merely
// touched.
std::map<std::string, std::string> FileStates(const std::string& root) {
  std::map<std::string, std::string> states;
  for (const std::string& relative : ListFiles(root)) {
    struct stat st;
    std::string path = root + "/" + relative;
    // lstat describes a link itself and does not follow it. The type test below keeps the FIFO
    // from being opened, which would block for want of a writer.
    if (lstat(path.c_str(), &st) != 0) continue;
    states[relative] = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + ":" + (S_ISREG(st.st_mode) ? ReadFile(path) : "");
  }
  return states;
}

// The error code is ignored because the folder may exist already. What counts is whether there is
// a directory at the end.
bool MakeFoldersForTest(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return std::filesystem::is_directory(folder);
}

}  // namespace

TEST(CheckFileExt, SortsByTheTextFromTheLastDot) {
  // Matching goes by listed spellings, not by ignoring case: ".heic" and ".HEIC" are images but
  // ".Heic" is not, and ".GIF" counts while ".gif" does not. "a.jpgx" still passes as an image,
  // and "a.JPG.txt" is judged by ".txt" alone.
  const std::pair<const char*, int> cases[] = {
      {"Media/DCIM/100APPLE/IMG_0001.JPG", kFileExtImage}, {"a.jpG", kFileExtOther},
      {"a.gif", kFileExtOther},                            {"a.GIF", kFileExtImage},
      {"a.jpgx", kFileExtImage},                           {"a.tiff", kFileExtImage},
      {"a.THM", kFileExtImage},                            {"photo.thumb", kFileExtImage},
      {"clip.m4v", kFileExtVideo},                         {"IMG_0002.MOV", kFileExtVideo},
      {"b.mp4", kFileExtVideo},                            {"memo.m4a", kFileExtAudio},
      {"x.opus", kFileExtAudio},                           {"card.vcf", kFileExtContact},
      {"a.JPG.txt", kFileExtOther},                        {"noextension", kFileExtOther},
      {".JPG", kFileExtImage},                             {"", kFileExtOther},
      {"IMG_0011.HEIC", kFileExtImage},                    {"a.heic", kFileExtImage},
      {"b.HEIF", kFileExtImage},                           {"c.heif", kFileExtImage},
      {"d.Heic", kFileExtOther},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(CheckFileExt(name), kind) << name;
  EXPECT_EQ(CheckFileExt(nullptr), kFileExtOther);
}

TEST(MagicTable, FirstMatchingSignatureInTableOrder) {
  FILE_MAGIC* table = nullptr;
  // The pointer is handed over by reference and set to the table. The 15 entries are the seven
  // plain signatures and the eight HEIF brands that appear in the cases below.
  ASSERT_EQ(GetMagicArray(table), 15);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[1].length, 10);
  struct Case {
    std::string head;
    int index;
    const char* label;
  };
  // An index of -1 means no match and has a null label. M4A shows that the reverse does not hold:
  // it is matched, yet it has no label either. The last row gives its length of 11 explicitly,
  // because a literal starting with zero bytes would otherwise become an empty string.
  const Case cases[] = {
      {Bytes({0xFF, 0xD8, 0xFF, 0xE1}), kMagicJpeg, "JPG"},
      {mkbackup::MakeMovieHead(MovieKind::kMp4, 64), kMagicMp4, "MP4"},
      {mkbackup::MakeMovieHead(MovieKind::kMov, 64), kMagicMov, "MOV"},
      {Bytes({0x89, 'P', 'N', 'G'}), kMagicPng, "PNG"},
      {"GIF87a", kMagicGif, "GIF"},
      {"MM", kMagicTiffBig, "TIFF"},
      {mkbackup::MakeMovieHead(MovieKind::kM4a, 64), kMagicM4a, nullptr},
      {"II*\0", -1, nullptr},                                         // little-endian TIFF
      {mkbackup::MakeFtypHead(0x18, "mp42", 64), -1, nullptr},        // other first-box size
      {mkbackup::MakeFtypHead(0x20, "isom", 64), -1, nullptr},
      {Bytes({0xFF, 0xD8}), -1, nullptr},                             // shorter than the signature
      {Bytes({0x00, 0x00, 0x00, 0x14, 'f', 't', 'y', 'p', 'q'}), -1, nullptr},
      {"", -1, nullptr},
      // HEIF: the brand after an "ftyp" box type at offset 4, whatever the box size.
      {mkbackup::MakeFtypHead(0x18, "heic", 64), kMagicHeic, "HEIC"},
      {mkbackup::MakeFtypHead(0x1c, "heix", 64), kMagicHeix, "HEIC"},
      {mkbackup::MakeFtypHead(0x20, "hevc", 64), kMagicHevc, "HEIC"},
      {mkbackup::MakeFtypHead(0x18, "heim", 64), kMagicHeim, "HEIC"},
      {mkbackup::MakeFtypHead(0x18, "heis", 64), kMagicHeis, "HEIC"},
      {mkbackup::MakeFtypHead(0x18, "hevm", 64), kMagicHevm, "HEIC"},
      {mkbackup::MakeFtypHead(0x1c, "mif1", 64), kMagicMif1, "HEIF"},
      {mkbackup::MakeFtypHead(0x24, "msf1", 64), kMagicMsf1, "HEIF"},
      {mkbackup::MakeFtypHead(0x1c, "avif", 64), -1, nullptr},        // AV1 pictures: not a listed brand
      {mkbackup::MakeFtypHead(0x1c, "heif", 64), -1, nullptr},
      {"ftypheic", -1, nullptr},                                      // box type at offset 0
      {std::string("\0\0\0\x18" "ftyphei", 11), -1, nullptr},        // brand cut short
  };
  for (const Case& c : cases) {
    // The size goes along with the bytes, so a head shorter than a signature must fail to match
    // and must not be read past its end.
    int index = MatchFileMagic(reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size());
    EXPECT_EQ(index, c.index) << testing::PrintToString(c.head);
    const char* label = MagicLabel(index);
    // EXPECT_STREQ accepts null on both sides, which the rows without a label depend on.
    EXPECT_STREQ(label, c.label);
  }
  EXPECT_EQ(MagicTargetOf(kMagicTiffBig), MagicTarget::kPhoto);
  EXPECT_EQ(MagicTargetOf(kMagicMov), MagicTarget::kVideo);
  EXPECT_EQ(MagicTargetOf(kMagicM4a), MagicTarget::kNobody);
  // The loop relies on the HEIF constants being consecutive from kMagicHeic to kMagicMsf1. A new
  // brand has to be placed inside that range to be covered here.
  for (int heif = kMagicHeic; heif <= kMagicMsf1; ++heif) {
    EXPECT_EQ(MagicTargetOf(heif), MagicTarget::kPhoto) << heif;
    EXPECT_TRUE(IsHeifMagic(heif));
  }
  EXPECT_FALSE(IsHeifMagic(kMagicJpeg));
  EXPECT_FALSE(IsHeifMagic(-1));
}

// Everything the walk must find, skip or not touch, in one backup.
TEST(MediaDiscovery, FindsExactlyTheUnindexedFilesWithKnownSignatures) {
  MediaBackup backup;
  mkbackup::BackupSpec spec = BaseSpec();
  // An indexed picture and an indexed movie: reported by the analyzers' own
  // passes only, never as found by signature.
  const std::string indexedJpeg = mkbackup::MakePicture(PictureKind::kJpeg, 30000, 1);
  // At 30000 bytes and with a valid signature this picture would qualify as a find, so only its
  // index entry keeps it out of the found set.
  spec.files.push_back(mkbackup::CameraRollFile("IMG_0001.JPG", indexedJpeg, 1425737109));
  TempDir scratch;
  std::string mp4, mov, error;
  ASSERT_TRUE(mkbackup::MakeMovie(MovieKind::kMp4, scratch.path(), 120000, &mp4, &error)) << error;
  ASSERT_TRUE(mkbackup::MakeMovie(MovieKind::kMov, scratch.path(), 110000, &mov, &error)) << error;
  spec.files.push_back(mkbackup::CameraRollFile("IMG_0002.MOV", mov, 1425737200));

  const std::string id[] = {GoneId(0), GoneId(1), GoneId(2),  GoneId(3),  GoneId(4),  GoneId(5),  GoneId(6),
                            GoneId(7), GoneId(8), GoneId(9),  GoneId(10), GoneId(11), GoneId(12), GoneId(13),
                            GoneId(14), GoneId(15)};
  std::string heic;
  ASSERT_TRUE(mkbackup::MakeHeic(scratch.path(), 200, 150, 9, 0, 24000, &heic, &error)) << error;
  std::string mif1 = heic;
  // An ftyp box starts with four bytes of size and four of type, so the major brand lies at offset
  // 8. Replacing those four bytes leaves the rest of the picture intact.
  mif1.replace(8, 4, "mif1");  // the structure brand as major brand: still a HEIF picture
  // The name holds bytes that are not valid UTF-8, a tab and a control character. It must come
  // back byte for byte in the reported paths.
  const std::string oddName = std::string("\xff\xfe odd\tname\x01") + "\xc3";
  struct Extra {
    std::string path;
    std::string content;
    const char* found;  // relativePath reported, or null
  };
  // The size limit is pinned by 20479 bytes, which is skipped, and 20480, which is found. Rows
  // expected to be skipped for another reason are at least 20480 bytes long, so the size cannot be
  // what excludes them. For folder names, "G1" is walked while "gh" and "abc" are not, and "0a/0b"
  // shows that the walk goes down more than one level.
  const std::vector<Extra> extras = {
      {id[0], mkbackup::MakePicture(PictureKind::kJpeg, 20479), nullptr},  // one byte short
      {id[1], mkbackup::MakePicture(PictureKind::kJpeg, 20480), "JPG"},
      {"0a/" + id[2], mkbackup::MakePicture(PictureKind::kPng, 25000), "PNG"},
      {"ff/" + id[3], mkbackup::MakePicture(PictureKind::kGif, 20480), "GIF"},
      {"G1/" + id[4], mkbackup::MakePicture(PictureKind::kTiff, 20480), "TIFF"},
      {"gh/" + id[5], mkbackup::MakePicture(PictureKind::kJpeg, 40000), nullptr},  // not a subfolder of the layout
      {"0a/0b/" + id[6], mkbackup::MakePicture(PictureKind::kJpeg, 21000), "JPG"},  // nested two-character folders
      {"abc/" + id[7], mkbackup::MakePicture(PictureKind::kJpeg, 21000), nullptr},  // three characters
      {id[8], "II*" + std::string(20477, '\0'), nullptr},                            // little-endian TIFF
      {id[9], mkbackup::MakeFtypHead(0x18, "mp42", 30000), nullptr},                 // other first-box size
      {"3c/" + id[10], mkbackup::MakeMovieHead(MovieKind::kM4a, 30000), nullptr},    // audio: ignored
      {"3d/" + id[11], mkbackup::MakeMovieHead(MovieKind::kMov, 20480), "MOV"},      // not playable
      {"3e/" + id[12], mp4, "MP4"},
      {"0c", mkbackup::MakePicture(PictureKind::kJpeg, 20480), "JPG"},  // a file with a folder's name
      {"5f/" + oddName, mkbackup::MakePicture(PictureKind::kJpeg, 20480), "JPG"},
      {"5f/" + id[13], std::string(30000, 'x'), nullptr},  // no signature
      {"4a/" + id[14], heic, "HEIC"},
      {"4b/" + id[15], mif1, "HEIF"},
  };
  for (const Extra& e : extras) spec.extraFiles.push_back(mkbackup::UnindexedFile(e.path, e.content));
  ASSERT_TRUE(backup.Write(spec));

  // What the builder cannot write: links out of the folder, a FIFO, an
  // empty file, a file nobody may read.
  TempDir outside;
  // The lures are large enough and have a known signature, so a walk that followed either link
  // would report them and fail the comparison.
  ASSERT_TRUE(WriteFile(outside / "lure.jpg", mkbackup::MakePicture(PictureKind::kJpeg, 30000)));
  ASSERT_EQ(mkdir((outside / "dir").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(outside / "dir/lure.jpg", mkbackup::MakePicture(PictureKind::kJpeg, 30000)));
  ASSERT_EQ(symlink((outside / "lure.jpg").c_str(), (backup.folder + "/" + GoneId(20)).c_str()), 0);
  // The link has a two-character name like a real subfolder, so the name alone does not rule it
  // out. It must be recognised as a link.
  ASSERT_EQ(symlink((outside / "dir").c_str(), (backup.folder + "/9a").c_str()), 0);
  // Opening a FIFO for reading blocks until a writer appears, so a walk that opened it would hang
  // the test and not just fail.
  ASSERT_EQ(mkfifo((backup.folder + "/0a/" + GoneId(21)).c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(backup.folder + "/0a/" + GoneId(22), ""));
  std::string unreadable = backup.folder + "/ff/" + GoneId(23);
  ASSERT_TRUE(WriteFile(unreadable, mkbackup::MakePicture(PictureKind::kJpeg, 30000)));
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  // Permission bits do not stop root, so the file with mode 0 is found when the tests run as root.
  // The expectation is adjusted below.
  const bool rootReadsAll = geteuid() == 0;  // root reads it anyway

  // The state is taken after the links, the FIFO and the mode change, so that any difference
  // afterwards comes from the analysis.
  auto before = FileStates(backup.folder);
  ASSERT_TRUE(backup.Analyze(kPhotoMask | kVideoMask));
  EXPECT_EQ(FileStates(backup.folder), before) << "the walk changed the backup";

  // Multisets are used so that a file reported twice fails the comparison, which a plain set would
  // hide.
  std::multiset<std::string> expectedPhotos, expectedVideos, foundPhotos, foundVideos;
  for (const Extra& e : extras) {
    if (!e.found) continue;
    // The path is split at its last slash: "0a/0b/X" gives the name X and the folder "0a/0b", and
    // a path without a slash lies directly in the backup folder.
    std::string name = e.path.substr(e.path.rfind('/') == std::string::npos ? 0 : e.path.rfind('/') + 1);
    std::string folder = backup.folder + (e.path.find('/') == std::string::npos
                                              ? std::string()
                                              : "/" + e.path.substr(0, e.path.rfind('/')));
    // One line of text holds the local path, the reported name with the label as its extension,
    // and the size, for example "…/0a/X as X.PNG of 25000". The loops below build the same form
    // from the records.
    std::string entry = folder + "/" + name + " as " + name + "." + e.found + " of " +
                        std::to_string(e.content.size());
    (strcmp(e.found, "MOV") == 0 || strcmp(e.found, "MP4") == 0 ? expectedVideos : expectedPhotos).insert(entry);
  }
  if (rootReadsAll) expectedPhotos.insert(unreadable + " as " + GoneId(23) + ".JPG of 30000");

  int livePhotos = 0, liveVideos = 0;
  for (PhotoRecord* r : backup.Records<PhotoRecord>(Photo)) {
    // Finds are marked as deleted, and records from the index are not. The indexed ones are just
    // counted here.
    if (!r->bDeleted) {
      ++livePhotos;
      continue;
    }
    EXPECT_EQ(r->album, "Camera");
    EXPECT_EQ(r->viewType, 0);
    EXPECT_EQ(r->timeText, "");
    // Found HEIF pictures get their preview like indexed ones.
    const bool heif = r->relativePath.size() > 5 && r->relativePath.compare(r->relativePath.size() - 5, 4, ".HEI") == 0;
    EXPECT_EQ(heif, !r->previewPath.empty()) << r->relativePath;
    if (heif) {
      EXPECT_TRUE(FileExists(r->previewPath));
    }
    foundPhotos.insert(r->localPath + " as " + r->relativePath + " of " + std::to_string(r->size));
  }
  for (VideoRecord* r : backup.Records<VideoRecord>(Video)) {
    if (!r->bDeleted) {
      ++liveVideos;
      continue;
    }
    EXPECT_EQ(r->album, "Camera");
    foundVideos.insert(r->localPath + " as " + r->relativePath + " of " + std::to_string(r->size));
    std::string name = r->localPath.substr(r->localPath.rfind('/') + 1);
    // This is the one found file with a complete movie in it. The MOV find has just a header, so
    // no frame can be taken from it and its thumbnail path stays empty.
    if (r->relativePath == id[12] + ".MP4") {
      EXPECT_EQ(r->thumbnailPath, backup.OutFolder() + "/" + name + ".BMP");
      EXPECT_TRUE(FileExists(r->thumbnailPath));
    } else {
      EXPECT_EQ(r->thumbnailPath, "") << "a header without a movie has no picture";
    }
  }
  EXPECT_EQ(foundPhotos, expectedPhotos);
  EXPECT_EQ(foundVideos, expectedVideos);
  // One picture and one movie are in the index. A higher count would mean that the walk had
  // reported an indexed file again as live.
  EXPECT_EQ(livePhotos, 1);
  EXPECT_EQ(liveVideos, 1);
}

TEST(MediaDiscovery, RunsOnlyWhenPicturesAreAskedForAndHandsMoviesOnlyWhenVideosAre) {
  MediaBackup backup;
  mkbackup::BackupSpec spec = BaseSpec();
  spec.extraFiles.push_back(mkbackup::UnindexedFile(GoneId(1), mkbackup::MakePicture(PictureKind::kJpeg, 20480)));
  spec.extraFiles.push_back(mkbackup::UnindexedFile("3d/" + GoneId(2), mkbackup::MakeMovieHead(MovieKind::kMov, 20480)));
  ASSERT_TRUE(backup.Write(spec));

  ASSERT_TRUE(backup.Analyze(kPhotoMask));
  EXPECT_EQ(backup.handle->GetRecordCount(Photo), 1);
  // The movie lies in the folder and is recognised, but without the video bit it must not produce
  // a record.
  EXPECT_EQ(backup.handle->GetRecordCount(Video), 0);
  // The photo analyzer now exists, but this analysis does not ask for
  // pictures: no walk.
  ASSERT_TRUE(backup.Analyze(kVideoMask));
  EXPECT_EQ(backup.handle->GetRecordCount(Photo), 0);
  EXPECT_EQ(backup.handle->GetRecordCount(Video), 0);
  ASSERT_TRUE(backup.Analyze(kPhotoMask | kVideoMask));
  EXPECT_EQ(backup.handle->GetRecordCount(Photo), 1);
  EXPECT_EQ(backup.handle->GetRecordCount(Video), 1);
  // A repeated analysis finds them again, once.
  ASSERT_TRUE(backup.Analyze(kPhotoMask | kVideoMask));
  // The counts stay at 1, so a new analysis replaces the earlier finds and does not add to them.
  EXPECT_EQ(backup.handle->GetRecordCount(Photo), 1);
  EXPECT_EQ(backup.handle->GetRecordCount(Video), 1);
  // The sink holds the two records of the last run, not the five that the four runs gave together.
  EXPECT_EQ(backup.sink.records.size(), 2u);
}

TEST(MediaDiscovery, HostRefusalEndsTheWalk) {
  MediaBackup backup;
  mkbackup::BackupSpec spec = BaseSpec();
  for (int i = 0; i < 6; ++i) {
    spec.extraFiles.push_back(mkbackup::UnindexedFile("1a/" + GoneId(i), mkbackup::MakePicture(PictureKind::kJpeg, 20480, i)));
  }
  ASSERT_TRUE(backup.Write(spec));
  // Any answer but 0 tells the analysis to stop. It is given at the first record, while five more
  // pictures are still waiting.
  backup.sink.recordAnswer = [](RECORD_TYPE, iRecordNode*) { return 1; };
  ASSERT_TRUE(backup.Analyze(kPhotoMask));
  // The refused record stays counted, because it was already stored when the host was asked. The
  // result is 1, not 0 and not 6.
  EXPECT_EQ(backup.handle->GetRecordCount(Photo), 1);
}

TEST(MediaDiscovery, FilesThatVanishDuringTheWalkAreSkipped) {
  MediaBackup backup;
  mkbackup::BackupSpec spec = BaseSpec();
  for (int i = 0; i < 50; ++i) {
    spec.extraFiles.push_back(mkbackup::UnindexedFile("1a/" + GoneId(i), mkbackup::MakePicture(PictureKind::kJpeg, 20480, i)));
  }
  ASSERT_TRUE(backup.Write(spec));
  // At the first find the host removes every other file of the folder.
  std::string folder = backup.folder + "/1a";
  // The callback runs in the middle of the walk, so the files vanish after their folder was opened
  // but before they are examined. It spares the file just reported, which keeps the test
  // independent of the directory order.
  backup.sink.recordAnswer = [&](RECORD_TYPE, iRecordNode* record) {
    std::string kept = static_cast<PhotoRecord*>(record)->localPath;
    for (const std::string& name : ListFiles(folder)) {
      if (folder + "/" + name != kept) unlink((folder + "/" + name).c_str());
    }
    return 0;
  };
  ASSERT_TRUE(backup.Analyze(kPhotoMask));
  // An ASSERT is needed since the next line fetches record 0. The other 49 files must be passed
  // over without ending the analysis in an error.
  ASSERT_EQ(backup.handle->GetRecordCount(Photo), 1);
  EXPECT_TRUE(FileExists(static_cast<PhotoRecord*>(backup.handle->GetRecordNode(Photo, 0))->localPath));
}

TEST(MediaDiscovery, FolderOfAHundredThousandEntries) {
  MediaBackup backup;
  mkbackup::BackupSpec spec = BaseSpec();
  spec.extraFiles.reserve(100000);
  for (int i = 0; i < 99998; ++i) {
    // Empty and small files, as a half-deleted backup leaves them.
    spec.extraFiles.push_back({"7b/" + std::to_string(1000000 + i), i % 7 ? std::string() : std::string("\xFF\xD8\xFF", 3)});
  }
  spec.extraFiles.push_back(mkbackup::UnindexedFile("7b/" + GoneId(1), mkbackup::MakePicture(PictureKind::kJpeg, 20480)));
  spec.extraFiles.push_back(mkbackup::UnindexedFile("7b/" + GoneId(2), mkbackup::MakePicture(PictureKind::kPng, 20480)));
  ASSERT_TRUE(backup.Write(spec));
  ASSERT_TRUE(backup.Analyze(kPhotoMask));
  std::set<std::string> found;
  for (PhotoRecord* r : backup.Records<PhotoRecord>(Photo)) found.insert(r->relativePath);
  // Exactly the two large pictures are left out of 100000 entries, each with the extension of its
  // own signature.
  EXPECT_EQ(found, (std::set<std::string>{GoneId(1) + ".JPG", GoneId(2) + ".PNG"}));
}

// An analysis that ends between the walk and the photo pass: its finds stay
// until the host frees the records, and do not survive into later analyses.
TEST(MediaDiscovery, FindsOfAnAnalysisEndedEarlyAreFreedLikeAllRecords) {
  MediaBackup backup;
  mkbackup::BackupSpec spec = BaseSpec();
  spec.extraFiles.push_back(mkbackup::UnindexedFile(GoneId(1), mkbackup::MakePicture(PictureKind::kJpeg, 20480)));
  ASSERT_TRUE(backup.Write(spec));
  // Any progress below 100 is answered with 1, which ends the analysis at its first report. The
  // final 100 is accepted.
  backup.sink.progressAnswer = [](long long current) { return current == 100 ? 0 : 1; };
  ASSERT_TRUE(backup.Analyze(kPhotoMask));
  // The find is already there although the analysis stopped early, which shows that the walk runs
  // before the first refused progress report.
  EXPECT_EQ(backup.handle->GetRecordCount(Photo), 1);
  EXPECT_EQ(backup.handle->ClearMemory(), 0);
  EXPECT_EQ(backup.handle->GetRecordCount(Photo), 0);

  // This run leaves a find behind on purpose and does not clear it, unlike the run above.
  ASSERT_TRUE(backup.Analyze(kPhotoMask));  // ends early again
  backup.sink.progressAnswer = nullptr;
  ASSERT_TRUE(backup.Analyze(kVideoMask));
  // A video analysis asks for no pictures, yet it must drop the stale photo find. Otherwise a host
  // would see a record from an earlier run.
  EXPECT_EQ(backup.handle->GetRecordCount(Photo), 0);
}

// After decryption an encrypted backup is read from the output folder, where
// the library's own pictures lie: none of them is reported as found media.
TEST(MediaDiscovery, EncryptedBackupsReportNoneOfTheLibrarysOwnOutput) {
  MediaBackup backup;
  mkbackup::BackupSpec spec = BaseSpec();
  mkbackup::EncryptionOptions options;
  options.password = "media test secret";
  // Two rounds keep the key derivation short, as its strength has no bearing on this test.
  options.iterations = 2;
  options.doubleProtectionIterations = 2;
  spec.encryption.options = options;
  spec.files.push_back(mkbackup::CameraRollFile("IMG_0001.JPG", mkbackup::MakePicture(PictureKind::kJpeg, 30000), 1425737109));
  ASSERT_TRUE(backup.Write(spec));
  ASSERT_TRUE(backup.Analyze(kPhotoMask | kVideoMask, "media test secret"));
  // A large picture an earlier analysis left in the output folder, as a
  // contact photo would be.
  ASSERT_TRUE(MakeFoldersForTest(backup.OutFolder()));
  // The file has a PNG signature and 40000 bytes, so it meets both conditions for a find. It must
  // be left out because of where it lies.
  ASSERT_TRUE(WriteFile(backup.OutFolder() + "/3.PNG", mkbackup::MakePicture(PictureKind::kPng, 40000)));
  ASSERT_TRUE(backup.Analyze(kPhotoMask | kVideoMask));
  std::vector<PhotoRecord*> photos = backup.Records<PhotoRecord>(Photo);
  // One record means that neither 3.PNG nor the decrypted copy of the indexed picture was reported
  // as a find.
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_FALSE(photos[0]->bDeleted);
  EXPECT_EQ(photos[0]->relativePath, "Media/DCIM/100APPLE/IMG_0001.JPG");
  // The stored file is encrypted and would not start with the JPEG signature, so these three bytes
  // show that localPath leads to readable content.
  EXPECT_EQ(ReadFile(photos[0]->localPath).substr(0, 3), "\xFF\xD8\xFF");  // the decrypted copy
}
