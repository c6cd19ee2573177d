// Backup discovery and device properties, on folders written by the backup
// builder.  The enumerator is a process-wide singleton that keeps what it
// found, so every test here runs in a process of its own (ctest runs each
// test separately) and scans roots of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "BackupBuilder.h"
#include "entry/EnumiTunesBackupImpl.h"
#include "iTunesBackup_Interface.h"
#include "support/TempDir.h"

namespace {

// The name goes into both the display name and the device name, so a test that checks deviceName
// cannot tell which of the two keys was read. Fields left alone, such as the product type, keep
// the builder's defaults.
mkbackup::BackupSpec Device(const std::string& name, const std::string& version, const std::string& serial,
                            const std::string& uniqueId) {
  // A spec of property lists is enough here, because the tests check what is listed and which
  // device properties it carries, not the files inside a backup.
  mkbackup::BackupSpec spec;
  spec.layout = mkbackup::Layout::kPlistsOnly;
  spec.device.displayName = name;
  spec.device.deviceName = name;
  spec.device.productVersion = version;
  spec.device.serialNumber = serial;
  spec.device.uniqueId = uniqueId;
  return spec;
}

// A failed ASSERT leaves just this helper, not the calling test. The test then goes on with the
// folder unwritten, so look at this failure first when a later count is off as well.
void Write(const mkbackup::BackupSpec& spec, const std::string& folder) {
  std::string error;
  ASSERT_TRUE(mkbackup::WriteBackup(spec, folder, &error)) << error;
}

// Forty copies of one character give an id-length folder name whose place in the sorted list is
// set by that character: Id('0') comes before Id('a'), and Id('a') before Id('b').
std::string Id(char c) { return std::string(40, c); }

}  // namespace

TEST(Enumeration, ListsBackupsWithTheirDeviceProperties) {
  TempDir root;
  mkbackup::BackupSpec phone = Device("Anna's iPhone", "10.3.1", "F2LZK0AAN72Q", Id('a'));
  phone.device.lastBackupDate = 1612180800;  // 2021-02-01 12:00:00 UTC
  Write(phone, root / Id('a'));
  mkbackup::BackupSpec old = Device("Old iPhone", "9.3", "C39PQ1XYZ", Id('b'));
  // The second backup differs from the first in two ways at once: it is marked encrypted, and its
  // Info.plist is stored as XML. Both must be listed without a password.
  old.encryption.isEncrypted = true;
  old.infoPlist.kind = mkbackup::PlistFile::Kind::kXml;
  Write(old, root / Id('b'));

  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  // The scan returns the number of backups listed. This has to be an ASSERT, since the lines below
  // dereference the handles at index 0 and 1.
  ASSERT_EQ(enumerator->SetiTunesFolderPath(root.path().c_str()), 2);
  ASSERT_EQ(enumerator->GetiTunesBackupCount(), 2);
  iTunesBackup* first = enumerator->GetiTunesBackupItem(0);
  iTunesBackup* second = enumerator->GetiTunesBackupItem(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // With two backups the valid indexes are 0 and 1, so 2 is the first one past the end. An index
  // out of range gives null and does not abort.
  EXPECT_EQ(enumerator->GetiTunesBackupItem(2), nullptr);
  EXPECT_EQ(enumerator->GetiTunesBackupItem(-1), nullptr);
  EXPECT_EQ(enumerator->GetiTunesBackupItem(0), first) << "the same index gives the same handle";

  // Folder paths sort byte-wise: the "aaa…" backup comes first.
  EXPECT_EQ(first->folderPath, root / Id('a'));
  EXPECT_EQ(first->deviceName, "Anna's iPhone");
  // The spec sets no product type, so this is the builder's default read back from the plist.
  EXPECT_EQ(first->productType, "iPhone12,1");
  EXPECT_EQ(first->productVersion, "10.3.1");
  EXPECT_EQ(first->majorVersion, 10);
  EXPECT_EQ(first->serialNumber, "F2LZK0AAN72Q");
  EXPECT_EQ(first->encrypted, 0);
  // The spec counts seconds from 1970, the handle from 2001-01-01 UTC, which is 978307200 seconds
  // later. Here 1612180800 becomes 633873600.
  EXPECT_DOUBLE_EQ(first->lastBackupDate, 1612180800.0 - 978307200.0);
  // A scan leaves the size at 0 although the folder does hold files, so a host must not take this
  // value for the size of the backup.
  EXPECT_EQ(first->backupSize, 0);
  // 0 marks a backup found in a folder. The last test of this suite sees 1 for an added device and
  // 2 for a cloud snapshot.
  EXPECT_EQ(first->sourceKind, 0);
  EXPECT_NE(first->pImpl, nullptr);
  EXPECT_EQ(second->majorVersion, 9);
  EXPECT_EQ(second->encrypted, 1);
  EXPECT_EQ(second->deviceName, "Old iPhone");

  // A second scan of the same root keeps the count and the handles.
  EXPECT_EQ(enumerator->SetiTunesFolderPath(root.path().c_str()), 2);
  // Hosts may keep handles across scans: the pointers taken before the second scan must still be
  // the listed ones, and the next check but one reads through the old pointer.
  EXPECT_EQ(enumerator->GetiTunesBackupItem(0), first);
  EXPECT_EQ(enumerator->GetiTunesBackupItem(1), second);
  EXPECT_EQ(first->deviceName, "Anna's iPhone");
}

TEST(Enumeration, TheGivenFolderItselfAndSubfoldersOfThreeOrMoreCharacters) {
  TempDir root;
  // This backup lies directly in the scanned root, so the root is both a backup and the parent of
  // the other three.
  Write(Device("Root Phone", "14.4", "S1", Id('1')), root.path());
  Write(Device("Sub Phone", "14.4", "S2", Id('2')), root / Id('2'));
  Write(Device("Short Name", "14.4", "S3", Id('3')), root / "ab");
  Write(Device("Three", "14.4", "S4", Id('4')), root / "abc");
  // Four backups are written and three are listed: the root, the one with the 40-character name
  // and "abc". The folder "ab" has two characters and is passed over although its content is
  // valid.
  EXPECT_EQ(GetEnumiTunesBackup()->SetiTunesFolderPath(root.path().c_str()), 3);
  // A set keeps the check independent of the order in which the root and its subfolders are
  // listed.
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) names.insert(GetEnumiTunesBackup()->GetiTunesBackupItem(i)->deviceName);
  EXPECT_EQ(names, (std::set<std::string>{"Root Phone", "Sub Phone", "Three"}));
}

TEST(Enumeration, LockdownDictionaryStandsInForAMissingProductType) {
  TempDir root;
  mkbackup::BackupSpec spec = Device("Lockdown Phone", "11.2", "LOCK1", Id('c'));
  spec.device.productType = "iPhone10,3";
  // The edit with true and no value takes the key out of Info.plist. The type set just above can
  // then reach the handle only through the lockdown values in Manifest.plist.
  spec.infoPlist.edits.push_back({"Product Type", true, {}});
  spec.manifestPlist.kind = mkbackup::PlistFile::Kind::kXml;
  Write(spec, root / Id('c'));
  ASSERT_EQ(GetEnumiTunesBackup()->SetiTunesFolderPath(root.path().c_str()), 1);
  iTunesBackup* b = GetEnumiTunesBackup()->GetiTunesBackupItem(0);
  EXPECT_EQ(b->productType, "iPhone10,3");
  EXPECT_EQ(b->deviceName, "Lockdown Phone");
  EXPECT_EQ(b->productVersion, "11.2");
  EXPECT_EQ(b->majorVersion, 11);
  EXPECT_EQ(b->serialNumber, "LOCK1");
  EXPECT_EQ(b->uniqueId, Id('c'));
  // The subtraction is done on integers and converted afterwards, so no rounding enters the
  // expected value.
  EXPECT_DOUBLE_EQ(b->lastBackupDate, double(spec.device.lastBackupDate - 978307200));
}

TEST(Enumeration, BrokenPropertyListsAreSkippedSilently) {
  using Kind = mkbackup::PlistFile::Kind;
  struct Case {
    const char* name;
    Kind kind;
    std::string raw;
    std::optional<size_t> truncateTo;
  };
  std::string random;
  // Unsigned multiplication wraps around and the cast keeps the low byte, so the 3000 bytes look
  // random yet are the same in every run. A failure can therefore be repeated.
  for (int i = 0; i < 3000; ++i) random += char((i * 2654435761u) >> 13);
  const Case kCases[] = {
      {"missing", Kind::kMissing, "", std::nullopt},
      {"empty", Kind::kRaw, "", std::nullopt},
      {"random", Kind::kRaw, random, std::nullopt},
      {"truncated", Kind::kBinary, "", size_t(60)},
      {"truncated xml", Kind::kXml, "", size_t(200)},
  };
  TempDir root;
  int index = 0;
  for (const Case& c : kCases) {
    // The five cases take the ids a to e, well away from the y and z used below. The index is
    // raised only in the Write call further down, so the id and the folder name agree.
    mkbackup::BackupSpec spec = Device(c.name, "14.4", "BAD", Id(char('a' + index)));
    spec.infoPlist.kind = c.kind;
    spec.infoPlist.rawBytes = c.raw;
    spec.infoPlist.truncateTo = c.truncateTo;
    spec.manifestPlist = spec.infoPlist;  // no product type to fall back on either
    Write(spec, root / Id(char('a' + index++)));
  }
  // A huge device name and deeply nested values do not stop the listing.
  mkbackup::BackupSpec odd = Device(std::string(100 * 1024, 'n'), "14.4", "ODD", Id('z'));
  // A nesting of 100000 levels would exhaust the stack of a reader that recurses without a limit.
  // The scan has to survive it and still list this backup.
  odd.infoPlist.edits.push_back({"Nested", false, mkbackup::PlistValue::NestedArrays(100000)});
  Write(odd, root / Id('z'));
  mkbackup::BackupSpec shallow = Device("Nested Phone", "14.4", "NEST", Id('y'));
  // 200 levels is the moderate counterpart to the case above.
  shallow.infoPlist.edits.push_back({"Nested", false, mkbackup::PlistValue::NestedArrays(200)});
  Write(shallow, root / Id('y'));

  // The capture must enclose the scan alone. It is read back before the assertions, so their own
  // output is not mixed into the text searched below.
  testing::internal::CaptureStdout();
  int count = GetEnumiTunesBackup()->SetiTunesFolderPath(root.path().c_str());
  std::string printed = testing::internal::GetCapturedStdout();
  // The backup with the deep list has no readable Info.plist: it falls back
  // on Manifest.plist's Lockdown values.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(printed.find("Info.plist"), std::string::npos) << "skipping logs nothing";
  std::set<std::string> serials;
  // Both listed backups are known by their serial numbers. None of the five broken ones, which
  // share the serial "BAD", may appear.
  for (int i = 0; i < count; ++i) serials.insert(GetEnumiTunesBackup()->GetiTunesBackupItem(i)->serialNumber);
  EXPECT_EQ(serials, (std::set<std::string>{"ODD", "NEST"}));
}

TEST(Enumeration, ShortOrNullFolderScansTheUsersDefaultFolder) {
  TempDir home;
  std::string defaultRoot = home / "Library/Application Support/MobileSync/Backup";
  Write(Device("Default Phone", "15.0", "DEF1", Id('d')), defaultRoot + "/" + Id('d'));
  // HOME has to point to the temporary folder before the scan, or the test would list the backups
  // of whoever runs it. The change lasts for the rest of the process.
  setenv("HOME", home.path().c_str(), 1);
  // Two characters are too short to be taken as a path, so the default folder below HOME is
  // scanned instead.
  EXPECT_EQ(GetEnumiTunesBackup()->SetiTunesFolderPath("ab"), 1);
  EXPECT_EQ(GetEnumiTunesBackup()->GetiTunesBackupItem(0)->deviceName, "Default Phone");
  // Null leads to the same default folder. The count stays at 1, not 2, because a backup that is
  // already listed is not added again.
  EXPECT_EQ(GetEnumiTunesBackup()->SetiTunesFolderPath(nullptr), 1);
  EXPECT_EQ(EnumiTunesBackupImpl::Instance()->GetBackupRoot(), defaultRoot);
  // An unreadable root adds nothing and keeps what was listed.
  EXPECT_EQ(GetEnumiTunesBackup()->SetiTunesFolderPath("/nonexistent/backups/root"), 1);
}

TEST(Enumeration, EmptyListAndEntryPoints) {
  EXPECT_EQ(GetUISink(), GetEnumiTunesBackup()->GetCBSink());
  EXPECT_EQ(GetUISink(), GetUISink());
  // Nothing has been scanned in this process, so even index 0 is out of range. The check holds
  // only while no other test has run before it in the same process.
  EXPECT_EQ(GetEnumiTunesBackup()->GetiTunesBackupItem(0), nullptr);
  // This is the value before a host sets a path, so it must be read before the SetTempPath call
  // below.
  EXPECT_STREQ(GetEnumiTunesBackup()->GetTmpPath(), "./");
  TempDir out;
  std::string root = out / "output-root";
  GetEnumiTunesBackup()->SetTempPath(root.c_str());
  EXPECT_EQ(GetEnumiTunesBackup()->GetTmpPath(), root);
  struct stat st;
  // The folder did not exist before, since only its parent was made by TempDir. Finding it here
  // shows that SetTempPath creates the folder.
  EXPECT_EQ(stat(root.c_str(), &st), 0);
}

TEST(Enumeration, AddedDeviceAndCloudBackups) {
  TempDir root;
  // Folder B is written before Folder A, so an attachment chosen by order of writing would show up
  // as the wrong name below.
  Write(Device("Folder B", "14.4", "SER", Id('b')), root / Id('b'));
  Write(Device("Folder A", "14.4", "SER", Id('a')), root / Id('a'));
  // '0' sorts before 'a', so the encrypted backup is the first in path order and has the same
  // serial. It must be passed over in favour of Folder A.
  mkbackup::BackupSpec locked = Device("Locked", "14.4", "SER", Id('0'));
  locked.encryption.isEncrypted = true;
  Write(locked, root / Id('0'));
  EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
  ASSERT_EQ(enumerator->SetiTunesFolderPath(root.path().c_str()), 3);

  iMobileDevice device;
  device.deviceName = "Connected";
  device.uniqueId = Id('e');
  device.productVersion = "16.1.2";
  device.serialNumber = "XXSERYY";  // contains both folder backups' serial
  device.backupFolderPath = root / "device";
  iTunesBackup* added = enumerator->SetiPhoneBackup(&device);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->sourceKind, 1);
  // The major version is the number before the first dot: "16.1.2" gives 16.
  EXPECT_EQ(added->majorVersion, 16);
  EXPECT_EQ(added->productType, "");
  // Attached to the first unencrypted folder backup in path order.
  ASSERT_NE(added->pImpl->GetAttached(), nullptr);
  EXPECT_EQ(added->pImpl->GetAttached()->GetiTunesBackup()->deviceName, "Folder A");
  EXPECT_EQ(enumerator->GetiTunesBackupCount(), 3) << "added backups are not folder backups";

  ASSERT_TRUE(WriteFile(root / "small", std::string(255, 's')));
  // Together with the 255-byte file above this pins the size limit from both sides: 255 is left
  // out, 256 is indexed.
  ASSERT_TRUE(WriteFile(root / "big", std::string(256, 'b')));
  iCloudBackup::SnapshotItem snapshot;
  snapshot.deviceName = "Cloud";
  snapshot.serialNumber = "NOMATCH";
  snapshot.productVersion = "12.0";
  snapshot.uniqueId = Id('f');
  for (const char* name : {"small", "big", "missing"}) {
    iCloudBackup::SnapshotItem::CloudFile file;
    file.domain = "HomeDomain";
    file.relativePath = std::string("Library/") + name;
    file.localPath = root / name;
    // The name is padded with zeros to the 40 characters of a file id, so "big" is followed by 37
    // zeros and the three ids differ.
    file.fileId = std::string(name) + std::string(40 - strlen(name), '0');
    file.lastModified = 1600000000;
    file.birth = 1500000000;
    // All three entries claim 256 bytes, although "small" has 255 on disk and "missing" has no
    // file at all. Leaving those two out therefore depends on the real file, not on the claimed
    // size.
    file.size = 256;
    snapshot.files.push_back(file);
  }
  iTunesBackup* cloud = enumerator->SetiCloudBackup(&snapshot);
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->sourceKind, 2);
  // No folder backup has a serial related to "NOMATCH", so nothing is attached and the pointer
  // stays null.
  EXPECT_EQ(cloud->pImpl->GetAttached(), nullptr);
  ASSERT_EQ(cloud->files.size(), 1u) << "only files of 256 bytes and more are indexed";
  const iTunesBackupFile& big = cloud->files.begin()->second;
  EXPECT_EQ(big.localPath, root / "big");
  EXPECT_EQ(big.relativePath, "Library/big");
  EXPECT_EQ(big.birth, 1500000000u);
  // Each indexed file points back to its backup, so a pointer to the file is useful only as long
  // as the handle lives.
  EXPECT_EQ(big.pBackup, cloud);

  enumerator->RemoveBackup(nullptr);
  // Null and a folder backup are both accepted and change nothing, as the count of 3 confirms.
  enumerator->RemoveBackup(enumerator->GetiTunesBackupItem(0));  // folder backups stay
  EXPECT_EQ(enumerator->GetiTunesBackupCount(), 3);
  // Added backups are taken out by handle, since the folder count does not include them. Neither
  // handle may be used after this.
  enumerator->RemoveBackup(added);
  enumerator->RemoveBackup(cloud);
}
