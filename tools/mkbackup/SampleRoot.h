// The bundled sample: a backup root holding several device backups of the
// kinds a desktop computer keeps, used by the demo and by tests.
#ifndef VELMORIA_TOOLS_MKBACKUP_SAMPLEROOT_H
#define VELMORIA_TOOLS_MKBACKUP_SAMPLEROOT_H

#include <string>
#include <utility>
#include <vector>

#include "BackupSpec.h"

namespace mkbackup {

// The password of the encrypted sample, also written to the file
// kSamplePasswordFile in the sample root.  Test data, not a credential.
constexpr char kSampleBackupPassword[] = "velmoria-sample";
constexpr char kSamplePasswordFile[] = "sample-password.txt";
// The password of the sample phone's locked notes, written beside it too.
constexpr char kSampleNotesPasswordFile[] = "sample-notes-password.txt";

struct SampleBackup {
  std::string folderName;  // the backup's folder under the root: its unique id
  BackupSpec spec;
};

// The sample backups, in a fixed order:
//   1. iOS 14 iPhone, Manifest.db, unencrypted, binary plists
//   2. iOS 13 iPad, encrypted with kSampleBackupPassword
//   3. iOS 9 iPhone, Manifest.mbdb with flat files, XML Info.plist
//   4. iOS 11 iPhone whose Info.plist lacks "Product Type", so that readers
//      take the device from Manifest.plist "Lockdown"; XML Manifest.plist
std::vector<SampleBackup> SampleBackups();

// Writes every sample backup into root/<folderName>.
bool WriteSampleRoot(const std::string& root, std::string* error);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_SAMPLEROOT_H
