// Pictures of modern iPhones over builder backups: HEIC files with their PNG
// previews, Live Photos, the Photos app's derivatives, and the photo
// library (Photos.sqlite) with dates, places, flags, Recently Deleted and
// asset rows carved from its free space; in both asset table names.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "MediaTestSupport.h"
#include "analyzers/PhotoAnalyzer.h"
#include "analyzers/TableUtility.h"
#include "categories/PhotosDb.h"
#include "platform/HeifPreview.h"
#include "session/iTunesBackupImpl.h"
#include "sqlitefile/SqliteFileAnalyze.h"

namespace {

using mkbackup::CameraRollFile;
using mkbackup::MakePicture;
using mkbackup::PictureKind;

constexpr int64_t kTaken = 1612000000;    // 2021-01-30 09:46:40 UTC
constexpr int64_t kTrashed = 1612100000;  // a day later
constexpr int64_t kBackupDate = 1612180800;

std::string Heic(int width, int height, uint32_t seed, int thumbnailSide, size_t size) {
  TempDir scratch;
  std::string bytes, error;
  EXPECT_TRUE(mkbackup::MakeHeic(scratch.path(), width, height, seed, thumbnailSide, size, &bytes, &error)) << error;
  return bytes;
}

std::string Movie(size_t size) {
  TempDir scratch;
  std::string bytes, error;
  EXPECT_TRUE(mkbackup::MakeMovie(mkbackup::MovieKind::kMov, scratch.path(), size, &bytes, &error)) << error;
  return bytes;
}

// Width and height from a PNG's IHDR chunk; {0, 0} for anything else.
std::pair<int, int> PngSize(const std::string& path) {
  const std::string png = ReadFile(path);
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto u32 = [&](size_t at) {
    return int(uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
               uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]));
  };
  return {u32(16), u32(20)};
}

mkbackup::PhotoAsset Asset(const char* name, int64_t taken) {
  mkbackup::PhotoAsset a;
  a.fileName = name;
  a.created = taken;
  return a;
}

// The camera roll of a phone in use, with its library in the named table.
bool BuildPhone(bool legacyTable, mkbackup::BackupSpec* spec) {
  spec->device.uniqueId = legacyTable ? "1313131313131313131313131313131313131313" : "1414141414141414141414141414141414141414";
  spec->device.lastBackupDate = kBackupDate;
  std::string broken = mkbackup::MakeFtypHead(0x18, "heic", 20000);  // a HEIC head, then nothing decodable
  spec->files = {
      CameraRollFile("IMG_0011.HEIC", Heic(640, 480, 11, 320, 60000), kTaken),
      CameraRollFile("IMG_0011.MOV", Movie(150000), kTaken + 1),
      CameraRollFile("IMG_0012.HEIC", Heic(800, 400, 12, 0, 60000), kTaken + 60),
      CameraRollFile("IMG_0013.HEIC", broken, kTaken + 120),
      CameraRollFile("IMG_0014.JPG", MakePicture(PictureKind::kJpeg, 15000, 14), kTaken + 180),
      mkbackup::AppFile("com.example.camera", "Documents/IMG_0015.heic", Heic(64, 64, 15, 0, 12000), kTaken),
      // Shared through an app that named it .JPG: the bytes decide.
      mkbackup::AppFile("com.example.camera", "Documents/IMG_0016.JPG", Heic(48, 32, 16, 0, 12000), kTaken),
  };
  mkbackup::FileEntry thumbnail = CameraRollFile("5003.JPG", MakePicture(PictureKind::kJpeg, 12000, 3), kTaken);
  thumbnail.relativePath = "Media/PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0011.HEIC/5003.JPG";
  spec->files.push_back(thumbnail);

  mkbackup::PhotosDbSpec library;
  library.legacyTable = legacyTable;
  mkbackup::PhotoAsset live = Asset("IMG_0011.HEIC", kTaken - 5);
  live.hasLocation = true;
  live.latitude = 51.50722;
  live.longitude = -0.1275;
  live.favorite = true;
  mkbackup::PhotoAsset motion = Asset("IMG_0011.MOV", kTaken - 5);
  motion.kind = 1;
  mkbackup::PhotoAsset hidden = Asset("IMG_0012.HEIC", kTaken + 55);
  hidden.hidden = true;
  mkbackup::PhotoAsset trashed = Asset("IMG_0014.JPG", kTaken + 170);
  trashed.trashed = kTrashed;
  trashed.uti = "public.jpeg";
  trashed.hasLocation = true;
  trashed.latitude = -33.8568;
  trashed.longitude = 151.2153;
  mkbackup::PhotoAsset gone = Asset("IMG_0099.HEIC", kTaken - 86400);
  gone.deleted = true;
  gone.hasLocation = true;
  gone.latitude = 48.8584;
  gone.longitude = 2.2945;
  mkbackup::PhotoAsset ancient = Asset("IMG_0098.HEIC", 800000000);  // 1995: before the library's epoch
  ancient.deleted = true;
  mkbackup::PhotoAsset future = Asset("IMG_0097.HEIC", kBackupDate + 3 * 366 * 86400);
  future.deleted = true;
  mkbackup::PhotoAsset earlier = Asset("IMG_0012.HEIC", kTaken);  // an older row of a live picture
  earlier.deleted = true;
  library.assets = {live, motion, hidden, Asset("IMG_0013.HEIC", kTaken + 115), trashed, gone, ancient, future,
                    earlier};
  mkbackup::CategoryFiles files;
  std::string error;
  if (!mkbackup::BuildPhotosDb(library, &files, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  mkbackup::AddCategoryFiles(files, spec);
  return true;
}

}  // namespace

TEST(PhotoLibrary, HeicPreviewsLivePhotosDerivativesAndTheLibrary) {
  for (bool legacyTable : {false, true}) {
    SCOPED_TRACE(legacyTable ? "ZGENERICASSET" : "ZASSET");
    MediaBackup backup;
    mkbackup::BackupSpec spec;
    ASSERT_TRUE(BuildPhone(legacyTable, &spec));
    ASSERT_TRUE(backup.Write(spec));
    ASSERT_TRUE(backup.Analyze(kPhotoMask | kVideoMask));
    std::map<std::string, std::string> stored;
    for (const auto& e : spec.files) stored[e.relativePath] = StoredPath(backup.folder, e);

    std::map<std::string, PhotoRecord*> photos;
    for (PhotoRecord* r : backup.Records<PhotoRecord>(Photo)) {
      EXPECT_EQ(photos.count(r->relativePath), 0u) << "reported twice: " << r->relativePath;
      photos[r->relativePath] = r;
    }
    ASSERT_EQ(photos.size(), 8u);

    // A Live Photo: HEIC with its embedded thumbnail as preview, place and
    // favourite from the library, the movie as its motion part.
    PhotoRecord* live = photos["Media/DCIM/100APPLE/IMG_0011.HEIC"];
    ASSERT_NE(live, nullptr);
    EXPECT_FALSE(live->bDeleted);
    EXPECT_EQ(live->dateTaken, TableUtility::ConvertIntTime2Text(long(kTaken - 5)));
    EXPECT_EQ(live->timeText, TableUtility::ConvertIntTime2Text(long(kTaken)));
    EXPECT_TRUE(live->hasLocation);
    EXPECT_DOUBLE_EQ(live->latitude, 51.50722);
    EXPECT_DOUBLE_EQ(live->longitude, -0.1275);
    EXPECT_TRUE(live->isFavorite);
    EXPECT_FALSE(live->isHidden);
    EXPECT_EQ(live->motionPath, stored["Media/DCIM/100APPLE/IMG_0011.MOV"]);
    EXPECT_EQ(live->previewPath.rfind(backup.OutFolder() + "/", 0), 0u) << live->previewPath;
    EXPECT_EQ(PngSize(live->previewPath), std::make_pair(320, 240));
    EXPECT_FALSE(live->previewFailed);

    // No embedded thumbnail: the picture scaled to the bound, shape kept;
    // hidden, and the library's -180 is no place.
    PhotoRecord* wide = photos["Media/DCIM/100APPLE/IMG_0012.HEIC"];
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(PngSize(wide->previewPath), std::make_pair(kPreviewMaxSide, kPreviewMaxSide / 2));
    EXPECT_TRUE(wide->isHidden);
    EXPECT_FALSE(wide->hasLocation);
    EXPECT_EQ(wide->latitude, 0);
    EXPECT_EQ(wide->motionPath, "");

    // Undecodable: still listed, marked as without preview.
    PhotoRecord* broken = photos["Media/DCIM/100APPLE/IMG_0013.HEIC"];
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->previewPath, "");
    EXPECT_TRUE(broken->previewFailed);
    EXPECT_EQ(broken->localPath, stored["Media/DCIM/100APPLE/IMG_0013.HEIC"]);

    // In Recently Deleted: deleted, with the date it went there.
    PhotoRecord* trashed = photos["Media/DCIM/100APPLE/IMG_0014.JPG"];
    ASSERT_NE(trashed, nullptr);
    EXPECT_TRUE(trashed->bDeleted);
    EXPECT_EQ(trashed->trashDate, TableUtility::ConvertIntTime2Text(long(kTrashed)));
    EXPECT_TRUE(trashed->hasLocation);
    EXPECT_EQ(trashed->previewPath, "");  // a JPEG needs none
    EXPECT_FALSE(trashed->previewFailed);

    // An app's HEIC: a preview, no library data.
    PhotoRecord* app = photos["Documents/IMG_0015.heic"];
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->album, "App");
    EXPECT_EQ(app->size, 12000);  // padded by a trailing box, still decodable
    EXPECT_EQ(PngSize(app->previewPath), std::make_pair(64, 64));
    EXPECT_EQ(app->dateTaken, "");
    ASSERT_TRUE(photos.count("Documents/IMG_0016.JPG"));
    EXPECT_EQ(PngSize(photos["Documents/IMG_0016.JPG"]->previewPath), std::make_pair(48, 32));

    // The Photos app's thumbnail of IMG_0011: kept, marked, not in the table by name.
    PhotoRecord* derivative = photos["Media/PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0011.HEIC/5003.JPG"];
    ASSERT_NE(derivative, nullptr);
    EXPECT_TRUE(derivative->isDerivative);
    EXPECT_EQ(std::count_if(photos.begin(), photos.end(), [](auto& p) { return p.second->isDerivative; }), 1);
    auto* analyzer = dynamic_cast<PhotoAnalyzer*>(backup.handle->pImpl->GetAnalyzer(Photo));
    ASSERT_NE(analyzer, nullptr);
    EXPECT_EQ(analyzer->PhotosByName().count("5003"), 0u);

    // Carved from the library's free space: the deleted asset with its date
    // and place; the rows from 1995, from years after the backup and the
    // older row of a live picture are not pictures of their own.
    PhotoRecord* gone = photos["Media/DCIM/100APPLE/IMG_0099.HEIC"];
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(gone->bDeleted);
    EXPECT_EQ(gone->localPath, "");
    EXPECT_EQ(gone->dateTaken, TableUtility::ConvertIntTime2Text(long(kTaken - 86400)));
    EXPECT_TRUE(gone->hasLocation);
    EXPECT_DOUBLE_EQ(gone->latitude, 48.8584);
    EXPECT_FALSE(photos.count("Media/DCIM/100APPLE/IMG_0098.HEIC"));
    EXPECT_FALSE(photos.count("Media/DCIM/100APPLE/IMG_0097.HEIC"));
    // ... although the engine reports the rows of 1995 and of after the
    // backup as deleted records (the analyzer's rules drop them), and
    // nothing else: the older row of IMG_0012, which keeps the live row's
    // ZUUID, is resolved away as an earlier version of that row.
    std::vector<PhotoAnalyzer::LibraryAsset> liveRows, deletedRows;
    ASSERT_TRUE(analyzer->ReadPhotoLibrary(stored[mkbackup::kPhotosDbPath], &liveRows, &deletedRows));
    EXPECT_EQ(liveRows.size(), 5u);
    std::multiset<std::string> carved;
    for (const auto& row : deletedRows) carved.insert(row.relativePath.substr(row.relativePath.rfind('/') + 1));
    EXPECT_EQ(carved, (std::multiset<std::string>{"IMG_0097.HEIC", "IMG_0098.HEIC", "IMG_0099.HEIC"}));
    SqliteFileAnalyze engine;
    engine.SetKeepCandidates(true);
    ASSERT_GE(engine.AnalyzeFile(stored[mkbackup::kPhotosDbPath].c_str()), 1);
    SqliteFileAnalyze::Table* table = engine.GetTable(legacyTable ? "ZGENERICASSET" : "ZASSET");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(engine.AnalyzeTable(table, false, false), 0);
    const int nameColumn = table->FindColIdx("ZFILENAME");
    ASSERT_GT(nameColumn, 0);
    std::multiset<int> olderRowVerdicts;
    for (const auto& candidate : table->candidates) {
      std::vector<SqliteFileAnalyze::FieldValue> fields;
      if (engine.DecodeRecord(candidate.record, table, fields, false, nullptr) != 0 ||
          int(fields.size()) <= nameColumn || fields[nameColumn].fieldType != SqliteFileAnalyze::kFieldText) {
        continue;
      }
      const auto& name = fields[nameColumn];
      if (std::string(reinterpret_cast<const char*>(name.pData), name.width) == "IMG_0012.HEIC") {
        olderRowVerdicts.insert(candidate.verdict);
      }
    }
    EXPECT_TRUE(olderRowVerdicts.count(SqliteFileAnalyze::kRejectedEarlier)) << "the older row was not carved";
    EXPECT_FALSE(olderRowVerdicts.count(SqliteFileAnalyze::kKept));

    // The movie of the Live Photo: a video of its own, linked to the still,
    // its poster the still's preview (a browser cannot show the HEIC).
    std::vector<VideoRecord*> videos = backup.Records<VideoRecord>(Video);
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_EQ(videos[0]->stillPath, live->localPath);
    EXPECT_EQ(videos[0]->thumbnailPath, live->previewPath);
  }
}

TEST(HeifPreview, RejectsWhatIsNotADecodablePicture) {
  const std::string heic = Heic(96, 48, 1, 0, 0);
  std::string png, error;
  ASSERT_TRUE(HeifToPng(reinterpret_cast<const uint8_t*>(heic.data()), heic.size(), 32, &png, &error)) << error;
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "p.png", png));
  EXPECT_EQ(PngSize(dir / "p.png"), std::make_pair(32, 16));
  // A picture cut before its coded data fails cleanly.
  for (size_t cut = 0; cut < heic.size() / 2; cut += 7) {
    std::string out;
    EXPECT_FALSE(HeifToPng(reinterpret_cast<const uint8_t*>(heic.data()), cut, 32, &out, nullptr)) << cut;
  }
  const std::string jpeg = MakePicture(PictureKind::kJpeg, 4000);
  EXPECT_FALSE(HeifToPng(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), 32, &png, &error));
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(WriteFile(dir / "a.heic", heic));
  ASSERT_TRUE(WriteFile(dir / "b.jpg", jpeg));
  EXPECT_TRUE(IsHeifFile((dir / "a.heic").c_str()));
  EXPECT_FALSE(IsHeifFile((dir / "b.jpg").c_str()));
  EXPECT_FALSE(IsHeifFile((dir / "missing").c_str()));
  EXPECT_FALSE(MakeHeifPreview((dir / "b.jpg").c_str(), (dir / "b.png").c_str(), nullptr));
  EXPECT_FALSE(FileExists(dir / "b.png"));
  EXPECT_FALSE(FileExists(dir / "b.png.part"));
}
