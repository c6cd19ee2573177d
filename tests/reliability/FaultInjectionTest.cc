// Faults of the file system around an analysis: special files in place of
// databases, files that shrink or vanish after they were indexed, an output
// folder that cannot be written or disappears, a manifest locked by another
// writer, very deep folders and names that are not text.  Every analysis must
// end (progress 100 of 100), and the categories not concerned are still found.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "BackupBuilder.h"
#include "FileId.h"
#include "SampleRoot.h"
#include "analyzers/AddressBookAnalyzer.h"
#include "analyzers/CalendarAnalyzer.h"
#include "analyzers/CallHistroyAnalyzer.h"
#include "analyzers/SMSAnalyzer.h"
#include "categories/MediaFiles.h"
#include "categories/RealisticPhone.h"
#include "iTunesBackup_Interface.h"
#include "session/RecordingSink.h"
#include "support/TempDir.h"

namespace {

constexpr int64_t kAllTypes = 0x7FF;
constexpr int kEndSeconds = 60;

// A sink that runs a hook when the index is complete (the moment between
// indexing and analysis) and on each record.
class HookSink : public RecordingSink {
 public:
  std::function<void()> onIndexed;
  int OnDecryptFinished() override {
    if (onIndexed) onIndexed();
    return RecordingSink::OnDecryptFinished();
  }
};

// A phone with every category, written as an unencrypted iOS 14 backup into
// root/<uniqueId>.  Returns the backup folder.
std::string WritePhone(const std::string& root, mkbackup::BackupSpec spec = mkbackup::BackupSpec()) {
  std::string error;
  EXPECT_TRUE(mkbackup::AddRealisticCategories(&spec, &error)) << error;
  std::string folder = root + "/" + spec.device.uniqueId;
  EXPECT_TRUE(mkbackup::WriteBackup(spec, folder, &error)) << error;
  return folder;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string StoredPath(const std::string& folder, const std::string& fileId) {
  return folder + "/" + fileId.substr(0, 2) + "/" + fileId;
}

struct Analysis {
  bool ended = false;
  int startResult = 0;
  iTunesBackup* backup = nullptr;
  int Count(RECORD_TYPE type) const { return backup ? backup->GetRecordCount(type) : 0; }
  // The reason the analysis gave for the file at a path ending in name, for
  // the categories of mask (0: the backup's index); empty when not listed.
  std::string Unreadable(const std::string& name, int mask) const {
    for (int i = 0; i < GetUnreadableFileCount(backup); ++i) {
      const char* path = nullptr;
      const char* reason = nullptr;
      int types = -1;
      if (GetUnreadableFile(backup, i, &path, &reason, &types) != 0) continue;
      const std::string listed = path;
      if (listed.size() >= name.size() && listed.compare(listed.size() - name.size(), name.size(), name) == 0 &&
          types == mask) {
        return reason;
      }
    }
    return std::string();
  }
};

// Lists root, analyses its first backup (unlocked with password when given)
// and waits for the end.  onTimeout runs before giving up (to release a hung
// reader, so that the program can still quit).
Analysis Analyse(const std::string& root, const std::string& out, HookSink& sink, const char* password = nullptr,
                 const std::function<void()>& onTimeout = nullptr) {
  Analysis result;
  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  enumerator->SetiTunesBackupCallbackSink(&sink);
  // The enumerator lives for the process: take the backup of this root.
  int count = enumerator->SetiTunesFolderPath(root.c_str());
  for (int i = 0; i < count; ++i) {
    iTunesBackup* backup = enumerator->GetiTunesBackupItem(i);
    if (backup && backup->folderPath.compare(0, root.size() + 1, root + "/") == 0) result.backup = backup;
  }
  if (!result.backup) return result;
  if (password) {
    std::string secret = password;
    EXPECT_EQ(result.backup->TryDecryptKey(&secret[0], nullptr), 0);
  }
  sink.Reset();
  result.startResult = result.backup->StartAnalyze(int(kAllTypes), out.c_str());
  if (result.startResult != 0) return result;
  result.ended = sink.WaitForEnds(1, kEndSeconds);
  if (!result.ended && onTimeout) {
    onTimeout();
    sink.WaitForEnds(1, kEndSeconds);
  }
  return result;
}

// Runs each test in a scratch working directory (the diagnostic log goes there).
class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(getcwd(m_previous, sizeof m_previous));
    ASSERT_EQ(chdir(m_tree.path().c_str()), 0);
    root = m_tree / "backups";
    out = m_tree / "out";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  }
  void TearDown() override {
    GetEnumiTunesBackup()->SetiTunesBackupCallbackSink(nullptr);
    ASSERT_EQ(chdir(m_previous), 0);
  }
  TempDir m_tree;
  char m_previous[4096];
  std::string root, out;
};

}  // namespace

// A FIFO, a folder and a link to /dev/zero in place of three databases, and
// special files among the stored files: nothing blocks on the FIFO, the three
// categories are skipped and the others found.
TEST_F(FaultInjection, SpecialFilesInPlaceOfDatabases) {
  std::string folder = WritePhone(root);
  std::string sms = StoredPath(folder, kSmsFileId);
  std::string contacts = StoredPath(folder, kAddressBookFileId);
  std::string calls = StoredPath(folder, kCallStoreFileId);
  ASSERT_EQ(unlink(sms.c_str()), 0);
  ASSERT_EQ(mkfifo(sms.c_str(), 0644), 0);
  ASSERT_EQ(unlink(contacts.c_str()), 0);
  ASSERT_EQ(mkdir(contacts.c_str(), 0755), 0);
  ASSERT_EQ(unlink(calls.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", calls.c_str()), 0);
  // Unindexed special files where media discovery looks.
  std::string walked = folder + "/" + std::string(kSmsFileId, 2);
  ASSERT_EQ(mkfifo((walked + "/unindexed-fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (walked + "/unindexed-zero").c_str()), 0);

  HookSink sink;
  Analysis analysis = Analyse(root, out, sink, nullptr, [&] {
    // A reader blocked in open() of the FIFO is released by a writer.
    int fd = open(sms.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  });
  ASSERT_EQ(analysis.startResult, 0);
  ASSERT_TRUE(analysis.ended) << "the analysis hung on a special file";
  EXPECT_EQ(analysis.Count(SMS), 0);
  EXPECT_EQ(analysis.Count(AddressBook), 0);
  EXPECT_EQ(analysis.Count(CallHistory), 0);
  EXPECT_GT(analysis.Count(Calendar), 0);
  EXPECT_GT(analysis.Count(Bookmark), 0);
  // The host is told which files were not read and why (the calls and
  // messages analyzers found the contacts' folder refused as well).
  EXPECT_EQ(analysis.Unreadable(kSmsFileId, 1 << SMS), "not a regular file");
  EXPECT_EQ(analysis.Unreadable(kAddressBookFileId, 1 << AddressBook), "not a regular file");
  EXPECT_EQ(analysis.Unreadable(kCallStoreFileId, 1 << CallHistory), "not a regular file");
  EXPECT_EQ(GetUnreadableFileCount(analysis.backup), 3);
}

// Between indexing and analysis the messages database shrinks to less than a
// page and the calendar vanishes; while the contacts are read their database
// is cut to its first page.
TEST_F(FaultInjection, DatabasesShrinkOrVanishAfterIndexing) {
  std::string folder = WritePhone(root);
  std::string sms = StoredPath(folder, kSmsFileId);
  std::string calendar = StoredPath(folder, kCalendarDbFileId);
  std::string contacts = StoredPath(folder, kAddressBookFileId);
  const std::string contactsBytes = ReadFile(contacts);
  HookSink sink;
  sink.onIndexed = [&] {
    EXPECT_EQ(truncate(sms.c_str(), 100), 0);
    EXPECT_EQ(unlink(calendar.c_str()), 0);
  };
  bool cut = false;
  sink.recordAnswer = [&](RECORD_TYPE type, iRecordNode*) {
    if (type == AddressBook && !cut) {
      cut = true;
      EXPECT_EQ(truncate(contacts.c_str(), 4096), 0);
    }
    return 0;
  };
  Analysis analysis = Analyse(root, out, sink);
  ASSERT_EQ(analysis.startResult, 0);
  ASSERT_TRUE(analysis.ended);
  EXPECT_TRUE(cut);
  EXPECT_EQ(analysis.Count(SMS), 0);
  EXPECT_EQ(analysis.Count(Calendar), 0);
  EXPECT_EQ(analysis.Count(Reminder), 0);
  EXPECT_GT(analysis.Count(Bookmark), 0);
  EXPECT_GT(analysis.Count(CallHistory), 0);
  // Both are named with the categories that needed them.
  EXPECT_NE(analysis.Unreadable(kSmsFileId, 1 << SMS).find("shorter than its header says"), std::string::npos);
  EXPECT_NE(analysis.Unreadable(kCalendarDbFileId, 1 << Calendar | 1 << Reminder).find("it is gone"),
            std::string::npos);
  // The contacts were read from the copy taken before the cut: all of them.
  EXPECT_GT(analysis.Count(AddressBook), 0);
  std::string copy;
  for (const std::string& file : ListFiles(out)) {
    if (file.find(std::string("/databases/") + kAddressBookFileId) != std::string::npos) copy = out + "/" + file;
  }
  EXPECT_EQ(ReadFile(copy), contactsBytes);
}

// The output root is a regular file: no output folder can be made, so no
// copy of the manifest or of a database can be taken, and the source is not
// read in place.  The analysis ends, every file it could not copy is named
// with the reason, and nothing is written anywhere.
TEST_F(FaultInjection, OutputFolderCannotBeMade) {
  WritePhone(root);
  std::string blocked = m_tree / "blocked";
  ASSERT_TRUE(WriteFile(blocked, "not a folder"));
  HookSink sink;
  Analysis analysis = Analyse(root, blocked, sink);
  ASSERT_EQ(analysis.startResult, 0);
  ASSERT_TRUE(analysis.ended);
  EXPECT_TRUE(sink.files.empty());
  EXPECT_EQ(analysis.Count(SMS), 0);
  EXPECT_EQ(analysis.Count(AddressBook), 0);
  EXPECT_NE(analysis.Unreadable("/Manifest.db", 0).find("its copy could not be written"), std::string::npos);
  EXPECT_NE(analysis.Unreadable(kSmsFileId, 1 << SMS).find("its copy could not be written"), std::string::npos);
  EXPECT_EQ(ReadFile(blocked), "not a folder");
}

// The output folder is removed while the encrypted sample is being decrypted
// into it: the files after that are not written, the walk and the analysis
// end, and the output folder is not made again behind the host's back.
TEST_F(FaultInjection, OutputFolderRemovedDuringDecryption) {
  std::string error;
  std::vector<mkbackup::SampleBackup> samples = mkbackup::SampleBackups();
  const mkbackup::SampleBackup* encrypted = nullptr;
  for (const auto& sample : samples)
    if (sample.spec.encryption.isEncrypted) encrypted = &sample;
  ASSERT_NE(encrypted, nullptr);
  ASSERT_TRUE(mkbackup::WriteBackup(encrypted->spec, root + "/" + encrypted->folderName, &error)) << error;
  std::string outFolder;  // out/<unique id as Info.plist writes it>

  HookSink sink;
  sink.fileAnswer = [&](int index, iTunesBackupFile*) {
    if (index == 2) {
      std::vector<std::string> made = ListFiles(out);
      EXPECT_FALSE(made.empty()) << "nothing decrypted before the second file";
      if (made.empty()) return 0;
      outFolder = out + "/" + made[0].substr(0, made[0].find('/'));
      EXPECT_EQ(nftw(outFolder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS), 0)
          << outFolder;
    }
    return 0;
  };
  testing::internal::CaptureStdout();  // the diagnostic log's lines go there too
  Analysis analysis = Analyse(root, out, sink, mkbackup::kSampleBackupPassword);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(analysis.startResult, 0);
  ASSERT_TRUE(analysis.ended);
  EXPECT_GE(sink.files.size(), 2u);
  EXPECT_EQ(sink.decryptFinished, 1);
  EXPECT_FALSE(outFolder.empty());
  EXPECT_NE(log.find("files not decrypted (source unreadable or output not written)"), std::string::npos) << log;
  EXPECT_FALSE(FileExists(outFolder)) << "the removed output folder was made again";
}

// A FIFO in place of a stored file of an encrypted backup: the walk that
// decrypts every file into the output folder goes past it.
TEST_F(FaultInjection, FifoInPlaceOfAnEncryptedFile) {
  std::string error;
  const mkbackup::SampleBackup* encrypted = nullptr;
  std::vector<mkbackup::SampleBackup> samples = mkbackup::SampleBackups();
  for (const auto& sample : samples)
    if (sample.spec.encryption.isEncrypted) encrypted = &sample;
  ASSERT_NE(encrypted, nullptr);
  std::string folder = root + "/" + encrypted->folderName;
  ASSERT_TRUE(mkbackup::WriteBackup(encrypted->spec, folder, &error)) << error;
  std::string fifo;
  for (const std::string& name : ListFiles(folder)) {
    if (name.size() == 43 && name[2] == '/') {  // xx/<file id>
      fifo = folder + "/" + name;
      break;
    }
  }
  ASSERT_FALSE(fifo.empty());
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

  HookSink sink;
  Analysis analysis = Analyse(root, out, sink, mkbackup::kSampleBackupPassword, [&] {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  });
  ASSERT_EQ(analysis.startResult, 0);
  ASSERT_TRUE(analysis.ended) << "the decryption hung on a FIFO";
  EXPECT_EQ(sink.decryptFinished, 1);
}

// The manifest itself is a FIFO, in both layouts: nothing is indexed, the
// analysis ends.
TEST_F(FaultInjection, ManifestIsAFifo) {
  for (mkbackup::Layout layout : {mkbackup::Layout::kManifestDb, mkbackup::Layout::kManifestMbdb}) {
    const bool db = layout == mkbackup::Layout::kManifestDb;
    SCOPED_TRACE(db ? "Manifest.db" : "Manifest.mbdb");
    std::string layoutRoot = root + (db ? "/db" : "/mbdb");
    ASSERT_EQ(mkdir(layoutRoot.c_str(), 0755), 0);
    mkbackup::BackupSpec spec;
    spec.layout = layout;
    if (!db) spec.device.productVersion = "9.3.5";
    spec.files.push_back(mkbackup::CameraRollFile(
        "IMG_0001.JPG", mkbackup::MakePicture(mkbackup::PictureKind::kJpeg, 30000, 1), 1612000000));
    std::string folder = layoutRoot + "/" + spec.device.uniqueId, error;
    ASSERT_TRUE(mkbackup::WriteBackup(spec, folder, &error)) << error;
    std::string manifest = folder + (db ? "/Manifest.db" : "/Manifest.mbdb");
    ASSERT_EQ(unlink(manifest.c_str()), 0);
    ASSERT_EQ(mkfifo(manifest.c_str(), 0644), 0);
    HookSink sink;
    Analysis analysis = Analyse(layoutRoot, out, sink, nullptr, [&] {
      int fd = open(manifest.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    });
    ASSERT_EQ(analysis.startResult, 0);
    EXPECT_TRUE(analysis.ended) << "the walk hung on a FIFO manifest";
    EXPECT_TRUE(sink.files.empty());
  }
}

// Another process holds Manifest.db in an exclusive write transaction with
// changes not yet committed: the analysis reads the committed manifest.
TEST_F(FaultInjection, ManifestLockedByAnotherWriter) {
  std::string folder = WritePhone(root);
  std::string manifest = folder + "/Manifest.db";
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  // The writer is the sqlite3 shell: it takes the lock, reports, and holds
  // it until its input closes.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    execlp("sqlite3", "sqlite3", manifest.c_str(), nullptr);
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  const char script[] =
      "BEGIN EXCLUSIVE;\nDELETE FROM Files;\nSELECT 'locked';\n";
  ASSERT_EQ(write(toChild[1], script, sizeof script - 1), ssize_t(sizeof script - 1));
  char reply[16] = {0};
  ssize_t got = read(fromChild[0], reply, sizeof reply - 1);
  if (got <= 0) {
    close(toChild[1]);
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << "missing tool: sqlite3 (the shell that holds the lock)";
  }
  ASSERT_EQ(std::string(reply, 6), "locked");

  HookSink sink;
  Analysis analysis = Analyse(root, out, sink);
  close(toChild[1]);  // the shell ends; its transaction is rolled back
  close(fromChild[0]);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(analysis.startResult, 0);
  ASSERT_TRUE(analysis.ended);
  EXPECT_GT(sink.files.size(), 10u);
  EXPECT_GT(analysis.Count(SMS), 0);
}

// Names that are not text (a newline, bytes that are not UTF-8) in the
// manifest and in the backup folder, and a stored file under a folder chain
// deeper than any path buffer.
TEST_F(FaultInjection, OddNamesAndDeepFolders) {
  mkbackup::BackupSpec spec;
  spec.files.push_back(mkbackup::CameraRollFile("IMG\n\xff\xfe_0001.JPG",
                                                mkbackup::MakePicture(mkbackup::PictureKind::kJpeg, 4000, 1),
                                                1612000000));
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "deep-folder/";
  spec.files.push_back(mkbackup::AppFile("net.example.deep", deep + "x.sqlite", std::string(300, 'x'), 1612000000));
  std::string folder = WritePhone(root, spec);
  // Unindexed: a picture whose name has a newline and invalid UTF-8, and a
  // chain of walked folders far deeper than a path may be long.
  std::string picture = mkbackup::MakePicture(mkbackup::PictureKind::kPng, 30000, 2);
  ASSERT_TRUE(WriteFile(folder + "/" + std::string(kSmsFileId, 2) + "/odd\nname\xc3(", picture));
  // "0z" is walked like a two-character subfolder but no file id starts so.
  constexpr int kLevels = 2100;  // 3 characters a level: beyond PATH_MAX
  ASSERT_EQ(chdir(folder.c_str()), 0);
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(mkdir("0z", 0755), 0);
    ASSERT_EQ(chdir("0z"), 0);
  }
  ASSERT_TRUE(WriteFile("deepest.png", picture));
  ASSERT_EQ(chdir(m_tree.path().c_str()), 0);
  // The temporary folder's removal cannot reach so deep: take the chain down
  // level by level at the end.
  struct RemoveChain {
    std::string top;
    ~RemoveChain() {
      if (chdir(top.c_str()) != 0) return;
      int depth = 0;
      while (chdir("0z") == 0) ++depth;
      unlink("deepest.png");
      for (; depth > 0; --depth) {
        if (chdir("..") != 0) return;
        rmdir("0z");
      }
    }
  } removeChain{folder};

  HookSink sink;
  Analysis analysis = Analyse(root, out, sink);
  ASSERT_EQ(analysis.startResult, 0);
  ASSERT_TRUE(analysis.ended);
  bool oddPhoto = false;
  for (int i = 0; i < analysis.Count(Photo); ++i) {
    auto* photo = static_cast<PhotoRecord*>(analysis.backup->GetRecordNode(Photo, i));
    if (photo && photo->localPath.find("odd\nname\xc3(") != std::string::npos) oddPhoto = true;
  }
  EXPECT_TRUE(oddPhoto) << "the unindexed picture with an odd name was not found";
  EXPECT_GT(analysis.Count(SMS), 0);
  bool indexedOdd = false;
  for (const iTunesBackupFile& file : sink.files)
    if (file.relativePath.find("IMG\n\xff\xfe") != std::string::npos) indexedOdd = true;
  EXPECT_TRUE(indexedOdd);
}
