// Names read from a backup never steer a write outside the output folder:
// file ids that climb out or are absolute in the manifests of encrypted
// backups (whose files are decrypted into the output folder), and contact
// photo record ids that are negative, beyond 32 bits or not numbers at all.
// Each case runs in a fresh folder tree; afterwards only the backups and the
// output folder may be in it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BackupBuilder.h"
#include "analyzers/AddressBookAnalyzer.h"
#include "categories/MediaFiles.h"
#include "categories/RealisticPhone.h"
#include "iTunesBackup_Interface.h"
#include "session/RecordingSink.h"
#include "support/TempDir.h"

namespace {

std::vector<std::string> TopLevel(const std::string& root) {
  std::vector<std::string> names;
  for (const std::string& relative : ListFiles(root)) {
    std::string top = relative.substr(0, relative.find('/'));
    if (names.empty() || names.back() != top) names.push_back(top);
  }
  return names;
}

// A fresh tree: tree/backups/<id> and tree/out, the working directory in out
// (the diagnostic log goes there).
class HostileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(getcwd(m_previous, sizeof m_previous));
    root = m_tree / "backups";
    out = m_tree / "out";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(chdir(out.c_str()), 0);
  }
  void TearDown() override {
    GetEnumiTunesBackup()->SetiTunesBackupCallbackSink(nullptr);
    ASSERT_EQ(chdir(m_previous), 0);
  }
  // Analyses the backup of root (unlocked with password when not empty);
  // returns it after the end, or null.
  iTunesBackup* Analyse(const std::string& root, const std::string& password) {
    EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
    enumerator->SetiTunesBackupCallbackSink(&sink);
    int count = enumerator->SetiTunesFolderPath(root.c_str());
    iTunesBackup* backup = nullptr;
    for (int i = 0; i < count; ++i) {
      iTunesBackup* item = enumerator->GetiTunesBackupItem(i);
      if (item && item->folderPath.compare(0, root.size() + 1, root + "/") == 0) backup = item;
    }
    if (!backup) return nullptr;
    if (!password.empty()) {
      std::string secret = password;
      EXPECT_EQ(backup->TryDecryptKey(&secret[0], nullptr), 0);
    }
    sink.Reset();
    EXPECT_EQ(backup->StartAnalyze(0x7FF, out.c_str()), 0);
    return sink.WaitForEnds(1, 60) ? backup : nullptr;
  }
  TempDir m_tree;
  char m_previous[4096];
  std::string root, out;
  RecordingSink sink;
};

}  // namespace

// Manifest rows whose file ids would name paths outside the output folder
// when an encrypted backup's files are decrypted there.  The rows are not
// stored (their paths would leave the backup folder too); a good row beside
// them is decrypted as usual.
TEST_F(HostileNames, FileIdsOfEncryptedBackupsStayInside) {
  const std::string absolute = m_tree / "absolute-target";
  const std::vector<std::string> hostileIds = {
      "../../x", "../../../x", "..", "/" + absolute, absolute, "3d/../../../y", "a/b", std::string("ok\0../x", 7),
  };
  for (mkbackup::Layout layout : {mkbackup::Layout::kManifestDb, mkbackup::Layout::kManifestMbdb}) {
    SCOPED_TRACE(layout == mkbackup::Layout::kManifestDb ? "Manifest.db" : "Manifest.mbdb");
    mkbackup::BackupSpec spec;
    spec.layout = layout;
    if (layout == mkbackup::Layout::kManifestMbdb) spec.device.productVersion = "9.3.5";
    spec.device.uniqueId = layout == mkbackup::Layout::kManifestDb ? "4444444444444444444444444444444444444444"
                                                                   : "4444444444444444444444444444444444444449";
    spec.encryption.isEncrypted = true;
    mkbackup::EncryptionOptions options;
    options.password = "hostile names";
    options.iterations = 1;
    options.doubleProtectionIterations = 0;
    spec.encryption.options = options;
    spec.files.push_back(mkbackup::CameraRollFile("IMG_0001.JPG",
                                                  mkbackup::MakePicture(mkbackup::PictureKind::kJpeg, 30000, 1),
                                                  1612000000));
    for (size_t i = 0; i < hostileIds.size(); ++i) {
      mkbackup::FileEntry entry = mkbackup::CameraRollFile("IMG_10" + std::to_string(i) + ".JPG",
                                                           mkbackup::MakePicture(mkbackup::PictureKind::kJpeg, 30000, 2),
                                                           1612000000);
      entry.fileId = hostileIds[i];
      entry.stored = false;
      spec.files.push_back(entry);
    }
    std::string error;
    std::string layoutRoot = root + (layout == mkbackup::Layout::kManifestDb ? "/db" : "/mbdb");
    ASSERT_EQ(mkdir(layoutRoot.c_str(), 0755), 0);
    ASSERT_TRUE(mkbackup::WriteBackup(spec, layoutRoot + "/" + spec.device.uniqueId, &error)) << error;

    iTunesBackup* backup = Analyse(layoutRoot, options.password);
    ASSERT_NE(backup, nullptr) << "the analysis did not end";
    EXPECT_GE(backup->GetRecordCount(Photo), 1) << "the good file was not decrypted";
    for (const auto& [id, file] : backup->files) {
      EXPECT_EQ(id.find('/'), std::string::npos) << "indexed: " << id;
      EXPECT_NE(id, "..");
    }
    EXPECT_EQ(TopLevel(m_tree.path()), (std::vector<std::string>{"backups", "out"}));
    EXPECT_FALSE(FileExists(absolute));
    struct stat st;
    EXPECT_NE(lstat("/x", &st), 0);
  }
}

// Contact pictures are written as <output folder>/<record id>.PNG: ids that
// are negative, wider than 32 bits or text still give names inside.
TEST_F(HostileNames, ContactPhotoRecordIdsStayInside) {
  mkbackup::BackupSpec spec;
  spec.device.uniqueId = "4545454545454545454545454545454545454545";
  std::string error;
  ASSERT_TRUE(mkbackup::AddRealisticCategories(&spec, &error)) << error;
  std::string folder = root + "/" + spec.device.uniqueId;
  ASSERT_TRUE(mkbackup::WriteBackup(spec, folder, &error)) << error;
  std::string images = folder + "/" + std::string(kAddressBookImagesFileId, 2) + "/" + kAddressBookImagesFileId;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(images.c_str(), &db), SQLITE_OK);
  for (const char* id : {"-5", "-2147483648", "1099511627783", "9223372036854775807", "'../../evil'", "'/tmp/x'"}) {
    std::string sql = std::string("INSERT INTO ABFullSizeImage(record_id, data) SELECT ") + id +
                      ", data FROM ABFullSizeImage WHERE data IS NOT NULL LIMIT 1;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db);
  }
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  iTunesBackup* backup = Analyse(root, "");
  ASSERT_NE(backup, nullptr) << "the analysis did not end";
  EXPECT_GT(backup->GetRecordCount(AddressBook), 0);
  EXPECT_EQ(TopLevel(m_tree.path()), (std::vector<std::string>{"backups", "out"}));
  std::vector<std::string> written = ListFiles(out);
  EXPECT_NE(std::find(written.begin(), written.end(), backup->uniqueId + "/-5.PNG"), written.end())
      << testing::PrintToString(written);
  for (const std::string& name : written) {
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    EXPECT_EQ(name.find("evil"), std::string::npos) << name;
  }
}
