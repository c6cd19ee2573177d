// The photo and video analyzers over builder backups: which index entries
// become records, albums, times, the attached backup, host refusal, and the
// preview of each video (a matching picture or a made thumbnail).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "MediaTestSupport.h"
#include "analyzers/PhotoAnalyzer.h"
#include "analyzers/TableUtility.h"
#include "analyzers/VideoAnalyzer.h"
#include "session/DetourUISink.h"
#include "session/iTunesBackupImpl.h"

namespace {

using mkbackup::CameraRollFile;
using mkbackup::MakePicture;
using mkbackup::MovieKind;
using mkbackup::PictureKind;

constexpr int64_t kBirth = 1425737109;  // 2015-03-07 14:05:09 UTC

mkbackup::BackupSpec Spec(const char* uniqueId) {
  mkbackup::BackupSpec spec;
  spec.device.uniqueId = uniqueId;
  return spec;
}

// CameraRollFile puts its entry in 100APPLE, so only the path is replaced here and the domain is
// kept. The file id is computed from domain and path, which gives two pictures of one name in
// different folders separate stored files.
mkbackup::FileEntry InFolder(const std::string& folder, const std::string& name, std::string content, int64_t birth) {
  mkbackup::FileEntry entry = CameraRollFile(name, std::move(content), birth);
  entry.relativePath = "Media/DCIM/" + folder + "/" + name;
  return entry;
}

// Size 0 gives the movie without padding. The check is an EXPECT because a gtest ASSERT returns
// without a value and cannot be used in a function that returns a string.
std::string Movie(MovieKind kind, size_t size) {
  TempDir scratch;
  std::string bytes, error;
  EXPECT_TRUE(mkbackup::MakeMovie(kind, scratch.path(), size, &bytes, &error)) << error;
  return bytes;
}

// Maps each relative path to the file's full contents, so comparing two snapshots reveals added,
// removed, renamed and changed files alike.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> states;
  for (const std::string& relative : ListFiles(root)) states[relative] = ReadFile(root + "/" + relative);
  return states;
}

// A file shorter than eight bytes compares unequal, so an empty file is not taken for a PNG.
bool IsPng(const std::string& path) { return ReadFile(path).compare(0, 8, "\x89PNG\r\n\x1a\n") == 0; }

}  // namespace

TEST(PhotoAnalyzer, ReportsThePicturesOfTheIndexWithAlbumAndTime) {
  MediaBackup backup;
  mkbackup::BackupSpec spec = Spec("1111111111111111111111111111111111111111");
  spec.files = {
      CameraRollFile("IMG_0001.JPG", MakePicture(PictureKind::kJpeg, 10240), kBirth),
      CameraRollFile("IMG_0002.JPG", MakePicture(PictureKind::kJpeg, 10239), kBirth),  // too small
      CameraRollFile("IMG_0003.PNG", MakePicture(PictureKind::kPng, 20000), kBirth + 60),
      CameraRollFile("IMG_0004.GIF", MakePicture(PictureKind::kGif, 12000), kBirth + 120),
      CameraRollFile("IMG_0005.tiff", MakePicture(PictureKind::kTiff, 12000), kBirth + 180),
      CameraRollFile("IMG_0006.jpG", MakePicture(PictureKind::kJpeg, 20000), kBirth),    // not a picture name
      CameraRollFile("IMG_0007.HEIC", MakePicture(PictureKind::kJpeg, 20000), kBirth),   // named HEIC, holds a JPEG
      mkbackup::AppFile("net.example.camera", "Documents/shot.png", MakePicture(PictureKind::kPng, 15000), kBirth),
      InFolder("100APPLE", "IMG_0100.JPG", MakePicture(PictureKind::kJpeg, 11000, 1), kBirth),
      InFolder("101APPLE", "IMG_0100.JPG", MakePicture(PictureKind::kJpeg, 11000, 2), kBirth),
  };
  ASSERT_TRUE(backup.Write(spec));
  ASSERT_TRUE(backup.Analyze(kPhotoMask));

  struct Expected {
    std::string album;
    int viewType;
    int64_t size;
    int64_t birth;
  };
  // Eight of the ten entries are expected: IMG_0002 is one byte under the limit of 10240, and
  // IMG_0006 has a mixed-case extension. The key is the path because the name IMG_0100.JPG occurs
  // in two folders.
  std::map<std::string, Expected> expected = {
      {"Media/DCIM/100APPLE/IMG_0001.JPG", {"Camera", 0, 10240, kBirth}},
      {"Media/DCIM/100APPLE/IMG_0003.PNG", {"Camera", 0, 20000, kBirth + 60}},
      {"Media/DCIM/100APPLE/IMG_0004.GIF", {"Camera", 0, 12000, kBirth + 120}},
      {"Media/DCIM/100APPLE/IMG_0005.tiff", {"Camera", 0, 12000, kBirth + 180}},
      {"Media/DCIM/100APPLE/IMG_0007.HEIC", {"Camera", 0, 20000, kBirth}},
      {"Documents/shot.png", {"App", 1, 15000, kBirth}},
      {"Media/DCIM/100APPLE/IMG_0100.JPG", {"Camera", 0, 11000, kBirth}},
      {"Media/DCIM/101APPLE/IMG_0100.JPG", {"Camera", 0, 11000, kBirth}},
  };
  std::vector<PhotoRecord*> records = backup.Records<PhotoRecord>(Photo);
  ASSERT_EQ(records.size(), expected.size());
  // The pointers refer into spec.files, which must not grow or shrink while this map is in use.
  std::map<std::string, const mkbackup::FileEntry*> entries;
  for (const auto& e : spec.files) entries[e.relativePath] = &e;
  for (PhotoRecord* r : records) {
    SCOPED_TRACE(r->relativePath);
    auto found = expected.find(r->relativePath);
    ASSERT_NE(found, expected.end());
    EXPECT_EQ(r->album, found->second.album);
    EXPECT_EQ(r->viewType, found->second.viewType);
    EXPECT_EQ(r->size, found->second.size);
    EXPECT_FALSE(r->bDeleted);
    EXPECT_EQ(r->timeText, TableUtility::ConvertIntTime2Text(long(found->second.birth)));
    EXPECT_EQ(r->localPath, StoredPath(backup.folder, *entries[r->relativePath]));
    // Previews follow the bytes, not the name: none of these is a HEIF picture.
    EXPECT_EQ(r->previewPath, "");
    EXPECT_FALSE(r->previewFailed);
    // With the counts already equal, removing each match makes a path reported twice fail the
    // lookup, which in turn means that no expected path can be missing.
    expected.erase(found);  // each exactly once
  }
  EXPECT_EQ(records[0]->timeText.empty(), false);
  // The loop compares the converter with itself, so this literal is what pins the format: month,
  // day, year, then the time in UTC.
  EXPECT_EQ(TableUtility::ConvertIntTime2Text(long(kBirth)), "03-07-2015 14:05:09");

  // The table by name keeps the later of two pictures of one name.
  auto* photos = dynamic_cast<PhotoAnalyzer*>(backup.handle->pImpl->GetAnalyzer(Photo));
  ASSERT_NE(photos, nullptr);
  const auto& byName = photos->PhotosByName();
  ASSERT_TRUE(byName.count("IMG_0100"));
  std::string id100 = mkbackup::FileId("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0100.JPG");
  std::string id101 = mkbackup::FileId("CameraRollDomain", "Media/DCIM/101APPLE/IMG_0100.JPG");
  // The later picture is the one with the greater file id, not the one in the higher folder. Ids
  // are hashes, so max picks the winner without assuming which folder it belongs to.
  EXPECT_EQ(byName.at("IMG_0100")->fileId, std::max(id100, id101));
  // Eight records share seven names, counted without extension, because the two IMG_0100 pictures
  // fall on one key.
  EXPECT_EQ(byName.size(), 7u);
}

TEST(PhotoAnalyzer, HostRefusalEndsThePass) {
  MediaBackup backup;
  mkbackup::BackupSpec spec = Spec("2222222222222222222222222222222222222222");
  for (int i = 0; i < 5; ++i) {
    spec.files.push_back(CameraRollFile("IMG_000" + std::to_string(i) + ".JPG", MakePicture(PictureKind::kJpeg, 10240, i), kBirth));
  }
  ASSERT_TRUE(backup.Write(spec));
  // A non-zero answer is the host's refusal. It is given for the first record already, and that
  // record still counts, so one of the five pictures remains. The analysis must also still report
  // its end, or Analyze would time out.
  backup.sink.recordAnswer = [](RECORD_TYPE, iRecordNode*) { return 1; };
  ASSERT_TRUE(backup.Analyze(kPhotoMask));
  EXPECT_EQ(backup.handle->GetRecordCount(Photo), 1);
}

// The attached backup adds only what the main one lacks by name.
TEST(MediaAnalyzers, AttachedBackupAddsOnlyUnseenNames) {
  TempDir tree;
  mkbackup::BackupSpec mainSpec = Spec("3333333333333333333333333333333333333333");
  mainSpec.files = {CameraRollFile("IMG_0001.JPG", MakePicture(PictureKind::kJpeg, 10240), kBirth)};
  mkbackup::BackupSpec attachedSpec = Spec("4444444444444444444444444444444444444444");
  attachedSpec.files = {
      InFolder("102APPLE", "IMG_0001.JPG", MakePicture(PictureKind::kJpeg, 10240, 3), kBirth),
      CameraRollFile("IMG_0200.JPG", MakePicture(PictureKind::kJpeg, 10240, 4), kBirth),
  };
  std::string error;
  ASSERT_TRUE(mkbackup::WriteBackup(mainSpec, tree / "main", &error)) << error;
  ASSERT_TRUE(mkbackup::WriteBackup(attachedSpec, tree / "attached", &error)) << error;

  RecordingSink sink;
  // These backups are not listed through the enumerator, so the sink is set directly on the shared
  // instance and the loop below fills in folder, id and version by hand.
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(&sink);
  iTunesBackupImpl mainImpl, attachedImpl;
  for (auto [impl, folder, id] : {std::make_tuple(&mainImpl, tree / "main", mainSpec.device.uniqueId),
                                   std::make_tuple(&attachedImpl, tree / "attached", attachedSpec.device.uniqueId)}) {
    impl->GetiTunesBackup()->folderPath = folder;
    impl->GetiTunesBackup()->uniqueId = id;
    impl->GetiTunesBackup()->majorVersion = 14;
  }
  // The attached backup has to be in place before the analysis starts, since a single pass over
  // the main backup reports the records of both.
  mainImpl.SetAttached(&attachedImpl);
  ASSERT_EQ(mainImpl.StartAnalyze(kPhotoMask, (tree / "out").c_str()), kStartOk);
  ASSERT_TRUE(sink.WaitForEnds(1, 60));
  // The end notice can arrive while the analysis is still winding down. This waits up to 500 times
  // 10 ms, five seconds, before the sink is removed and the records are read.
  for (int i = 0; i < 500 && mainImpl.IsAnalyzing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The sink is a local variable while the shared instance lives on, so it must be detached before
  // the test returns.
  DetourUISink::Instance()->SetiTunesBackupCallbackSink(nullptr);

  std::vector<std::string> paths;
  for (int i = 0; i < mainImpl.GetRecordCount(Photo); ++i) {
    auto* r = static_cast<PhotoRecord*>(mainImpl.GetRecordNode(Photo, i));
    // The stored path tells which backup a record came from, as the relative path alone does not.
    paths.push_back(r->localPath.substr(0, (tree.path() + "/main").size()) == tree.path() + "/main"
                        ? "main:" + r->relativePath
                        : "attached:" + r->relativePath);
  }
  // Order matters here: records of the main backup come first. The attached IMG_0001.JPG is left
  // out although its folder and contents differ, because the comparison is by name.
  EXPECT_EQ(paths, (std::vector<std::string>{"main:Media/DCIM/100APPLE/IMG_0001.JPG",
                                             "attached:Media/DCIM/100APPLE/IMG_0200.JPG"}));
}

TEST(VideoAnalyzer, ReportsVideosWithAMatchingPictureOrAMadeThumbnail) {
  // 102400 bytes is the smallest size reported as a video, and the movie one byte shorter must be
  // left out.
  const std::string mov = Movie(MovieKind::kMov, 102400);
  const std::string mp4 = Movie(MovieKind::kMp4, 150000);
  const std::string tooSmall = Movie(MovieKind::kMov, 102399);
  mkbackup::BackupSpec spec = Spec("5555555555555555555555555555555555555555");
  // The pairs test when a picture of the same name serves as preview. Birth times 100 seconds
  // apart match and 4096 seconds apart do not. Two zero times do not match either, although they
  // are equal, since zero means that no time is known. IMG_0009 is large enough to be listed but
  // cannot be decoded.
  spec.files = {
      CameraRollFile("IMG_0005.MOV", mov, kBirth),
      CameraRollFile("IMG_0005.JPG", MakePicture(PictureKind::kJpeg, 12000, 5), kBirth + 100),
      CameraRollFile("IMG_0006.MOV", mov, kBirth),
      CameraRollFile("IMG_0006.JPG", MakePicture(PictureKind::kJpeg, 12000, 6), kBirth + 4096),
      CameraRollFile("IMG_0007.MOV", mov, 0),
      CameraRollFile("IMG_0007.JPG", MakePicture(PictureKind::kJpeg, 12000, 7), 0),
      CameraRollFile("IMG_0008.MOV", tooSmall, kBirth),
      CameraRollFile("IMG_0009.mov", "not a movie at all" + std::string(200000, 'x'), kBirth),
      mkbackup::AppFile("net.example.video", "Documents/clip.mp4", mp4, kBirth),
  };
  MediaBackup withPhotos, videosOnly;
  // The same spec goes into two separate trees, so thumbnails made by one analysis cannot be
  // mistaken for those of the other.
  for (MediaBackup* backup : {&withPhotos, &videosOnly}) ASSERT_TRUE(backup->Write(spec));
  auto before = Snapshot(withPhotos.folder);
  ASSERT_TRUE(withPhotos.Analyze(kPhotoMask | kVideoMask));
  EXPECT_EQ(Snapshot(withPhotos.folder), before) << "a video was renamed or changed";
  // Analyze waits for the end of its run, so the two analyses follow one another and each installs
  // its own sink first.
  ASSERT_TRUE(videosOnly.Analyze(kVideoMask));

  auto check = [&](MediaBackup& backup, bool picturesAsked) {
    SCOPED_TRACE(picturesAsked ? "with pictures" : "videos only");
    std::map<std::string, std::string> localOf;
    for (const auto& e : spec.files) localOf[e.relativePath] = StoredPath(backup.folder, e);
    std::map<std::string, VideoRecord*> byPath;
    for (VideoRecord* r : backup.Records<VideoRecord>(Video)) byPath[r->relativePath] = r;
    // Six videos are in the spec and the undersized IMG_0008 is dropped, which leaves five.
    ASSERT_EQ(byPath.size(), 5u);
    for (auto& [path, r] : byPath) {
      SCOPED_TRACE(path);
      // A stored file is named by its file id and has no extension, so the thumbnail is that id
      // with .BMP added. The contents are PNG despite the extension, as the IsPng check below
      // shows.
      std::string made = backup.OutFolder() + "/" + r->localPath.substr(r->localPath.rfind('/') + 1) + ".BMP";
      // The match needs the photo analyzer's results. When only videos are asked for, IMG_0005.MOV
      // gets a made thumbnail like the others.
      bool matchesPicture = picturesAsked && path == "Media/DCIM/100APPLE/IMG_0005.MOV";
      if (matchesPicture) {
        EXPECT_EQ(r->thumbnailPath, localOf["Media/DCIM/100APPLE/IMG_0005.JPG"]);
        EXPECT_FALSE(FileExists(made)) << "a thumbnail was made although a picture matched";
      } else if (path == "Media/DCIM/100APPLE/IMG_0009.mov") {
        EXPECT_EQ(r->thumbnailPath, "");  // no picture can be made of it
      } else {
        EXPECT_EQ(r->thumbnailPath, made);
        EXPECT_TRUE(IsPng(made));
      }
      EXPECT_EQ(r->album, path == "Documents/clip.mp4" ? "App" : "Camera");
      // Videos use 2 for the camera roll and 3 for apps, where pictures use 0 and 1.
      EXPECT_EQ(r->viewType, path == "Documents/clip.mp4" ? 3 : 2);
      EXPECT_EQ(r->localPath, localOf[path]);
      EXPECT_FALSE(r->bDeleted);
      // A birth time of 0 gives an empty text and not a date in 1970.
      EXPECT_EQ(r->timeText, path == "Media/DCIM/100APPLE/IMG_0007.MOV" ? "" : "03-07-2015 14:05:09");
    }
    EXPECT_FALSE(byPath.count("Media/DCIM/100APPLE/IMG_0008.MOV"));
  };
  check(withPhotos, true);
  check(videosOnly, false);
}

TEST(VideoAnalyzer, CreateThumbNamesThePictureAfterTheVideoAndLeavesItInPlace) {
  TempDir in, out;
  ASSERT_TRUE(WriteFile(in / "abc.mp4", Movie(MovieKind::kMp4, 0)));
  ASSERT_TRUE(WriteFile(in / "broken.mov", std::string(5000, 'z')));
  // Here the input has an extension, which is replaced: abc.mp4 gives abc.BMP and not abc.mp4.BMP.
  EXPECT_EQ(VideoAnalyzer::CreateThumb((in / "abc.mp4").c_str(), out.path().c_str()), out / "abc.BMP");
  EXPECT_TRUE(IsPng(out / "abc.BMP"));
  // Failure is reported as an empty path, and the listing of the output folder below confirms that
  // no partial picture stays behind.
  EXPECT_EQ(VideoAnalyzer::CreateThumb((in / "broken.mov").c_str(), out.path().c_str()), "");
  EXPECT_EQ(ListFiles(in.path()), (std::vector<std::string>{"abc.mp4", "broken.mov"}));
  EXPECT_EQ(ListFiles(out.path()), (std::vector<std::string>{"abc.BMP"}));
}
