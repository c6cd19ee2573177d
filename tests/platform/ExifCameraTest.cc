// Camera make and model from a picture's Exif data.
#include "platform/ExifCamera.h"

#include <gtest/gtest.h>

#include <string>

#include "MediaFiles.h"
#include "support/TempDir.h"

namespace {

std::string ReadCamera(const std::string& bytes, std::string* make, std::string* model) {
  return ReadExifCamera(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), make, model) ? "found" : "none";
}

TEST(ExifCamera, MakeAndModelFromIfd0) {
  struct Case {
    std::string make, model;
    std::string wantMake, wantModel;
  };
  const Case cases[] = {
      {"Apple", "iPhone 12", "Apple", "iPhone 12"},
      // Cameras pad their texts with spaces; texts of four bytes or fewer
      // are stored in the entry itself.
      {"Canon   ", "EOS", "Canon", "EOS"},
      // A text with control bytes is not believed.
      {"Bad\x01Make", "Pixel 7", "", "Pixel 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make);
    const std::string jpeg = mkbackup::MakeJpegWithCamera(4096, 1, c.make, c.model);
    std::string make = "x", model = "x";
    EXPECT_EQ(ReadCamera(jpeg, &make, &model), "found");
    EXPECT_EQ(make, c.wantMake);
    EXPECT_EQ(model, c.wantModel);
  }
  // No camera tags, no Exif, too few bytes: nothing, and the outputs cleared.
  for (const std::string& bytes : {mkbackup::MakePicture(mkbackup::PictureKind::kJpeg, 4096, 2),
                                   mkbackup::MakePicture(mkbackup::PictureKind::kPng, 4096, 3), std::string("\xFF\xD8")}) {
    std::string make = "x", model = "x";
    EXPECT_EQ(ReadCamera(bytes, &make, &model), "none");
    EXPECT_EQ(make + model, "");
  }
}

TEST(ExifCamera, FilesAreReadOnlyWhenTheyAreJpeg) {
  TempDir dir;
  const std::string jpeg = dir / "IMG_0001.JPG";
  const std::string bytes = mkbackup::MakeJpegWithCamera(30000, 4, "Apple", "iPhone 12");
  FILE* out = fopen(jpeg.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
  fclose(out);
  std::string make, model;
  EXPECT_TRUE(ReadExifCameraOfFile(jpeg.c_str(), &make, &model));
  EXPECT_EQ(make + "/" + model, "Apple/iPhone 12");
  // The Exif block alone is no JPEG file.
  const std::string block = dir / "exif.bin";
  out = fopen(block.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  const std::string tail = bytes.substr(6);
  fwrite(tail.data(), 1, tail.size(), out);
  fclose(out);
  EXPECT_FALSE(ReadExifCameraOfFile(block.c_str(), &make, &model));
  EXPECT_FALSE(ReadExifCameraOfFile((dir / "missing.jpg").c_str(), &make, &model));
}

}  // namespace
