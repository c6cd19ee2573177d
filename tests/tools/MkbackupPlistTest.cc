// The builder's property lists, description format and command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "BackupBuilder.h"
#include "Description.h"
#include "FileId.h"
#include "PlistReading.h"
#include "SampleRoot.h"
#include "support/TempDir.h"

using namespace mkbackup;
using readback::Get;

namespace {

// Baseline that each plist test copies and then changes. The optional texts imei and iccid are
// filled in because an empty one leaves its key out, and the key-by-key test expects both.
BackupSpec DeviceSpec() {
  BackupSpec spec;
  // No file manifest is written in this layout, so these tests depend on the property lists alone.
  spec.layout = Layout::kPlistsOnly;
  DeviceInfo& d = spec.device;
  d.displayName = "Zoe's iPhone";
  d.deviceName = "Zoe's iPhone";
  d.productType = "iPhone13,2";
  d.productVersion = "15.1";
  d.buildVersion = "19B74";
  d.serialNumber = "H4TZQ1ABCD12";
  d.uniqueId = "0123456789abcdef0123456789abcdef01234567";
  d.imei = "350000000000007";
  d.iccid = "89440000000000000007";
  d.installedApps = {"com.example.one"};
  d.lastBackupDate = 1636000000;
  // Only the mark is set. With encryption.options unset the builder makes no keybag or keys, so
  // the plists stay plain and readable.
  spec.encryption.isEncrypted = true;
  return spec;
}

struct Written {
  std::string info, manifest;
};

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failed write the caller therefore still goes on, and its own
// ASSERT on the parsed lists has to stop the test.
Written WriteAndRead(const BackupSpec& spec, const TempDir& dir) {
  std::string error;
  EXPECT_TRUE(WriteBackup(spec, dir.path(), &error)) << error;
  return {ReadFile(dir / "Info.plist"), ReadFile(dir / "Manifest.plist")};
}

}  // namespace

TEST(mkbackupPlists, InfoAndManifestCarryTheDeviceInBinaryAndXml) {
  struct Case { PlistFile::Kind kind; const char* magic; };
  for (const Case& c : {Case{PlistFile::Kind::kBinary, "bplist00"}, Case{PlistFile::Kind::kXml, "<?xml"}}) {
    SCOPED_TRACE(c.magic);
    BackupSpec spec = DeviceSpec();
    // Both files get the same kind, so one pass covers one serialiser for both sets of keys.
    spec.infoPlist.kind = spec.manifestPlist.kind = c.kind;
    TempDir dir;
    Written w = WriteAndRead(spec, dir);
    // rfind with position 0 can only match at the very start, so this is a prefix test: 0 means
    // the file begins with the magic, npos that it does not.
    EXPECT_EQ(0u, w.info.rfind(c.magic, 0));
    EXPECT_EQ(0u, w.manifest.rfind(c.magic, 0));

    mkbackup::PlistPtr info = readback::Parse(w.info), manifest = readback::Parse(w.manifest);
    ASSERT_TRUE(info && manifest);
    EXPECT_EQ("iPhone13,2", readback::String(Get(info.get(), "Product Type")));
    EXPECT_EQ(1636000000, readback::Date(Get(info.get(), "Last Backup Date")));
    EXPECT_EQ("Zoe's iPhone", readback::String(Get(info.get(), "Display Name")));
    EXPECT_EQ("15.1", readback::String(Get(info.get(), "Product Version")));
    EXPECT_EQ("H4TZQ1ABCD12", readback::String(Get(info.get(), "Serial Number")));
    // The same id appears in two spellings: upper case here, and lower case in Lockdown below, as
    // DeviceSpec gives it. Readers that compare the two have to ignore case.
    EXPECT_EQ("0123456789ABCDEF0123456789ABCDEF01234567", readback::String(Get(info.get(), "Unique Identifier")));

    EXPECT_EQ(1, readback::Bool(Get(manifest.get(), "IsEncrypted")));
    EXPECT_EQ(1636000000, readback::Date(Get(manifest.get(), "Date")));
    plist_t lockdown = Get(manifest.get(), "Lockdown");
    EXPECT_EQ("iPhone13,2", readback::String(Get(lockdown, "ProductType")));
    EXPECT_EQ("Zoe's iPhone", readback::String(Get(lockdown, "DeviceName")));
    EXPECT_EQ("15.1", readback::String(Get(lockdown, "ProductVersion")));
    EXPECT_EQ("H4TZQ1ABCD12", readback::String(Get(lockdown, "SerialNumber")));
    EXPECT_EQ("0123456789abcdef0123456789abcdef01234567", readback::String(Get(lockdown, "UniqueDeviceID")));
  }
}

// Every key of the Info.plist of a real iOS 14.3 backup is written, with the
// same value type.
TEST(mkbackupPlists, InfoPlistHasTheKeysOfARealOne) {
  // Keys that DeviceSpec does not set, such as "GUID", "Target Type" and "iTunes Version", come
  // from the defaults in DeviceInfo. Emptying one of those defaults could make this test fail.
  const struct {
    const char* key;
    plist_type type;
  } kRealKeys[] = {
      {"Build Version", PLIST_STRING},
      {"Device Name", PLIST_STRING},
      {"Display Name", PLIST_STRING},
      {"GUID", PLIST_STRING},
      {"ICCID", PLIST_STRING},
      {"IMEI", PLIST_STRING},
      {"Installed Applications", PLIST_ARRAY},
      {"Last Backup Date", PLIST_DATE},
      {"Product Type", PLIST_STRING},
      {"Product Version", PLIST_STRING},
      {"Serial Number", PLIST_STRING},
      {"Target Identifier", PLIST_STRING},
      {"Target Type", PLIST_STRING},
      {"Unique Identifier", PLIST_STRING},
      {"iTunes Version", PLIST_STRING},
  };
  TempDir dir;
  mkbackup::PlistPtr ours = readback::Parse(WriteAndRead(DeviceSpec(), dir).info);
  ASSERT_TRUE(ours);
  for (const auto& real : kRealKeys) {
    plist_t node = Get(ours.get(), real.key);
    // Stops at the first absent key and names it, so that the type check below has a node to look
    // at.
    ASSERT_TRUE(node) << real.key;
    EXPECT_EQ(real.type, plist_get_node_type(node)) << real.key;
  }
}

TEST(mkbackupPlists, EditsMakeTheLockdownVariantAndOddValues) {
  BackupSpec spec = DeviceSpec();
  // Removes the key from Info.plist only. The Lockdown dictionary of Manifest.plist still has to
  // carry the product type, which is checked further down.
  spec.infoPlist.Remove("Product Type")
      .Set("Display Name", PlistValue::String(std::string(100000, 'N')))
      .Set("Negative", PlistValue::Integer(INT64_MIN));
  // The '/' descends into the generated Lockdown dictionary. Only DeviceName may change there, and
  // its sibling ProductType must survive. The IsEncrypted edit swaps a boolean for an integer
  // under the same key.
  spec.manifestPlist.Set("Lockdown/DeviceName", PlistValue::String("From Lockdown"))
      .Set("IsEncrypted", PlistValue::Integer(-5))
      .Set("Deep", PlistValue::NestedArrays(300));
  // Info.plist keeps the binary default, so this test covers both serialisers: INT64_MIN and the
  // long text go through binary, -5 and the deep nesting through XML.
  spec.manifestPlist.kind = PlistFile::Kind::kXml;
  TempDir dir;
  Written w = WriteAndRead(spec, dir);

  mkbackup::PlistPtr info = readback::Parse(w.info), manifest = readback::Parse(w.manifest);
  ASSERT_TRUE(info && manifest);
  EXPECT_EQ(nullptr, Get(info.get(), "Product Type"));
  EXPECT_EQ(std::string(100000, 'N'), readback::String(Get(info.get(), "Display Name")));
  EXPECT_EQ("From Lockdown", readback::String(Get(Get(manifest.get(), "Lockdown"), "DeviceName")));
  EXPECT_EQ("iPhone13,2", readback::String(Get(Get(manifest.get(), "Lockdown"), "ProductType")));
  EXPECT_EQ(-5, readback::Integer(Get(manifest.get(), "IsEncrypted")));
  EXPECT_EQ(INT64_MIN, readback::Integer(Get(info.get(), "Negative")));
  int depth = 0;
  // Steps into the first item of each array until a node is no array. The innermost of the 300
  // arrays holds a string, which ends the walk with depth at 300.
  for (plist_t node = Get(manifest.get(), "Deep"); node && plist_get_node_type(node) == PLIST_ARRAY;
       node = plist_array_get_item(node, 0))
    ++depth;
  EXPECT_EQ(300, depth);

  // Values that cannot be written are refused, not written wrongly.
  struct Bad { const char* keyPath; PlistValue value; int64_t backupDate; const char* message; };
  // The first path tries to go below DeviceName, which is a string. The other two use 1 << 40, or
  // 1099511627776 seconds, once in an edit and once as the device's own date. The cast to int64_t
  // comes before the shift because shifting a 32-bit int by 40 is undefined.
  const Bad bads[] = {
      {"Lockdown/DeviceName/Inner", PlistValue::String("x"), 0, "not a dictionary"},
      {"Date", PlistValue::Date(int64_t(1) << 40), 0, "does not fit"},
      {"Date", PlistValue::Date(0), -(int64_t(1) << 40), "last backup date"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.message);
    BackupSpec badSpec = DeviceSpec();
    badSpec.manifestPlist.Set(b.keyPath, b.value);
    // A backupDate of 0 stands for "keep the date of DeviceSpec", so the first two cases fail
    // through their edit alone.
    if (b.backupDate) badSpec.device.lastBackupDate = b.backupDate;
    std::string error;
    TempDir other;
    EXPECT_FALSE(WriteBackup(badSpec, other.path(), &error));
    EXPECT_NE(std::string::npos, error.find(b.message)) << error;
  }
}

TEST(mkbackupPlists, BrokenFilesForBadInputTests) {
  BackupSpec spec = DeviceSpec();
  TempDir full;
  // Reference bytes for the truncated case. This works because that case keeps the default binary
  // kind without edits, as here, and the same spec must serialise to the same bytes each time.
  const std::string whole = WriteAndRead(spec, full).info;
  std::string garbage;
  std::string error;
  ASSERT_TRUE(ParseBytes("random:300:7", &garbage, &error)) << error;

  struct Case {
    const char* name;
    PlistFile file;
    bool exists;
    std::string bytes;
  };
  // All four start as binary lists without edits. truncated keeps that kind, so its first 40 bytes
  // are those of a proper list.
  PlistFile missing, empty, truncated, raw;
  missing.kind = PlistFile::Kind::kMissing;
  // kRaw with rawBytes left empty gives a file of zero length, which is a different case from
  // kMissing, where no file exists.
  empty.kind = PlistFile::Kind::kRaw;
  truncated.truncateTo = 40;
  raw.kind = PlistFile::Kind::kRaw;
  raw.rawBytes = garbage;
  const Case cases[] = {
      {"missing", missing, false, ""},
      {"empty", empty, true, ""},
      {"truncated", truncated, true, whole.substr(0, 40)},
      {"garbage", raw, true, garbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole PlistFile, so no kind, raw bytes or truncation carries over from the case
    // before, although spec is shared.
    spec.infoPlist = c.file;
    TempDir dir;
    ASSERT_TRUE(WriteBackup(spec, dir.path(), &error)) << error;
    EXPECT_EQ(c.exists, FileExists(dir / "Info.plist"));
    // ReadFile has to give an empty string for an absent file too, so only the FileExists check
    // above tells "missing" from "empty".
    EXPECT_EQ(c.bytes, ReadFile(dir / "Info.plist"));
    EXPECT_TRUE(FileExists(dir / "Manifest.plist"));
  }
  std::string again;
  ASSERT_TRUE(ParseBytes("random:300:7", &again, &error));
  EXPECT_EQ(garbage, again);  // seeded, so fixtures are stable
  ASSERT_TRUE(ParseBytes("random:300:8", &again, &error));
  EXPECT_NE(garbage, again);
}

TEST(mkbackupDescription, ReadsEverySection) {
  // In a raw string the compiler leaves backslashes alone. The \x00 and \n in the content line
  // reach ParseDescription as typed, and it is the parser that turns them into bytes.
  const std::string text = R"(# a phone
[device]
display-name = Ann's iPhone
product-type = iPhone12,1
product-version = 14.2
unique-id = 00112233445566778899aabbccddeeff00112233
last-backup-date = 2021-02-01T12:00:00Z
app = com.example.one

[backup]
layout = ios9
encrypted = yes
implicit-directories = yes

[info]
format = xml
remove = Product Type
set.Lockdown/Nested = int:-3

[manifest]
raw = hex:62 70 6c 69
truncate = 2

[file]
domain = CameraRollDomain
path = Media/DCIM/100APPLE/IMG_0001.JPG
content = text:AB\x00\n
mode = 0600
modified = 1600000000
xattr.com.apple.test = text:v

[file]
domain = HomeDomain
path = Library/link
type = symlink
target = /var/mobile/x

[extra]
path = Media/stray.bin
content = repeat:3:xy
)";
  BackupSpec spec;
  std::string error;
  ASSERT_TRUE(ParseDescription(text, "phone.desc", &spec, &error)) << error;
  EXPECT_EQ("Ann's iPhone", spec.device.displayName);
  EXPECT_EQ(1612180800, spec.device.lastBackupDate);
  EXPECT_EQ(std::vector<std::string>{"com.example.one"}, spec.device.installedApps);
  EXPECT_EQ(Layout::kManifestMbdb, spec.layout);
  EXPECT_TRUE(spec.encryption.isEncrypted);
  EXPECT_TRUE(spec.implicitDirectories);
  EXPECT_EQ(PlistFile::Kind::kXml, spec.infoPlist.kind);
  // Edits keep the order of their lines: the removal first, then the set. The count is asserted
  // because the next lines index into the vector.
  ASSERT_EQ(2u, spec.infoPlist.edits.size());
  EXPECT_TRUE(spec.infoPlist.edits[0].remove);
  EXPECT_EQ("Lockdown/Nested", spec.infoPlist.edits[1].keyPath);
  EXPECT_EQ(-3, spec.infoPlist.edits[1].value.number);
  EXPECT_EQ(PlistFile::Kind::kRaw, spec.manifestPlist.kind);
  EXPECT_EQ("bpli", spec.manifestPlist.rawBytes);
  // The parser only records the cut. rawBytes still has all four bytes, and the shortening is left
  // to the writer. An unset optional reads as 0 here and fails the comparison without throwing.
  EXPECT_EQ(2u, spec.manifestPlist.truncateTo.value_or(0));
  ASSERT_EQ(2u, spec.files.size());
  // The length is given because the text contains a zero byte: built from the literal alone, the
  // string would end after "AB".
  EXPECT_EQ(std::string("AB\0\n", 4), spec.files[0].content);
  // The description gives permissions only, and the parser adds the type bits of a regular file:
  // 0600 becomes 0100600.
  EXPECT_EQ(0100600u, spec.files[0].mode.value_or(0));
  EXPECT_EQ(1600000000, spec.files[0].lastModified.value_or(0));
  EXPECT_EQ("v", spec.files[0].extendedAttributes["com.apple.test"]);
  EXPECT_EQ(FileType::kSymlink, spec.files[1].type);
  EXPECT_EQ("/var/mobile/x", spec.files[1].linkTarget);
  ASSERT_EQ(1u, spec.extraFiles.size());
  EXPECT_EQ("xyxyxy", spec.extraFiles[0].content);
}

TEST(mkbackupDescription, RejectsBadInputWithItsLine) {
  struct Case { const char* text; const char* message; };
  // Lines count from 1, and "d" is the name passed to the parser. A bad value is reported at its
  // own line, a repeated key at its second use, and a missing key at the section header, as in
  // "d:1: [file] needs a domain". The uid 4294967296 is 2^32, one more than a uint32_t holds, and
  // 0999 has digits that are not octal.
  const Case cases[] = {
      {"[file]\ndomain = D\npath = ../etc/passwd\n", "d:3: path '../etc/passwd'"},
      {"[file]\ndomain = D\npath = /etc/passwd\n", "d:3:"},
      {"[file]\ndomain = D\npath = a/./b\n", "d:3:"},
      {"[extra]\npath = x/../../y\n", "d:2:"},
      {"[file]\ndomain = D\nfile-id = ../x\n", "d:3: file-id"},
      {"[file]\npath = a\n", "d:1: [file] needs a domain"},
      {"[file]\ndomain = D\npath = a\ntype = symlink\n", "d:1: a symlink needs a target"},
      {"[device]\ncolour = red\n", "d:2: unknown key 'colour'"},
      {"[device]\nlast-backup-date = yesterday\n", "d:2:"},
      {"[file]\ndomain = D\npath = a\nuid = 4294967296\n", "d:4: 4294967296 is outside"},
      {"[file]\ndomain = D\npath = a\nmode = 0999\n", "d:4:"},
      {"[file]\ndomain = D\npath = a\ncontent = text:x\ncontent = text:y\n", "d:5: 'content' given twice"},
      {"[file]\ndomain = D\npath = a\ncontent = hex:abc\n", "d:4: odd number"},
      {"[file]\ndomain = D\npath = a\ncontent = repeat:99999999999:x\n", "d:4:"},
      {"[info]\nset.Deep = nested:10001\n", "d:2:"},
      {"[info]\nset.X = colour:red\n", "d:2: unknown value type"},
      {"[backup]\nlayout = ios8\n", "d:2: layout is"},
      {"[gadget]\n", "d:1: unknown section"},
      {"key = value\n", "d:1: 'key' before the first section"},
      {"[device]\njust words\n", "d:2: expected 'key = value'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BackupSpec spec;
    std::string error;
    EXPECT_FALSE(ParseDescription(c.text, "d", &spec, &error));
    // Position 0 requires the error to start with the message, so a right text at a wrong line
    // fails. Cases that list just "d:3:" pin the line and leave the wording free.
    EXPECT_EQ(0u, error.find(c.message)) << error;
  }

  // Lines that are each within bounds may not together ask for unbounded work.
  std::string greedy = "[info]\n";
  // 10000 is the deepest nesting a single line may ask for, as 10001 is refused above. A thousand
  // such lines ask for 10,000,000 levels, so it has to be the limit on the total that stops them.
  for (int i = 0; i < 1000; ++i) greedy += "set.K" + std::to_string(i) + " = nested:10000\n";
  BackupSpec spec;
  std::string error;
  EXPECT_FALSE(ParseDescription(greedy, "d", &spec, &error));
  EXPECT_NE(std::string::npos, error.find("bytes in all")) << error;
}

namespace {

// status is the tool's exit code, or -1 when it could not be started or did not exit normally.
struct ToolRun {
  int status;
  std::string output;
};

// popen hands the command to a shell, which splits arguments at spaces, so callers write them as
// on a command line. The trailing 2>&1 puts error messages into output, where the tests look for
// them.
ToolRun RunBuilder(const std::string& arguments) {
  std::string command = std::string(VELMORIA_BINARY_DIR) + "/tools/mkbackup/velmoria-mkbackup " + arguments + " 2>&1";
  ToolRun run{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, count);
  // The pipe is read to its end first, so the tool is not cut off while still writing. pclose then
  // waits for it and returns a wait status that has to be decoded: a death by signal becomes -1,
  // which matches neither 0 nor 2.
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

TEST(mkbackupSampleRoot, IsTheSameEveryTime) {
  TempDir first, second;
  std::string error;
  ASSERT_TRUE(WriteSampleRoot(first.path(), &error)) << error;
  ASSERT_TRUE(WriteSampleRoot(second.path(), &error)) << error;
  std::vector<std::string> files = ListFiles(first.path());
  EXPECT_GT(files.size(), 20u);
  // Compares names for the encrypted folders as well; only their contents are exempt below.
  EXPECT_EQ(files, ListFiles(second.path()));
  // Encrypted backups draw fresh random keys, as devices do: their bytes
  // differ every time, everything else is the same.
  std::vector<std::string> encryptedFolders;
  // Tests options, not isEncrypted: a backup that merely carries the mark has no random keys and
  // must still be identical. The added "/" keeps a folder name from matching another one that
  // begins with it.
  for (const SampleBackup& backup : SampleBackups()) {
    if (backup.spec.encryption.options) encryptedFolders.push_back(backup.folderName + "/");
  }
  ASSERT_FALSE(encryptedFolders.empty());
  size_t compared = 0;
  for (const std::string& file : files) {
    bool encrypted = false;
    for (const std::string& folder : encryptedFolders) encrypted |= file.rfind(folder, 0) == 0;
    if (encrypted) continue;
    EXPECT_EQ(ReadFile(first / file), ReadFile(second / file)) << file;
    ++compared;
  }
  // Without this count the test would also pass if nearly every file were skipped as encrypted.
  EXPECT_GT(compared, 20u);
}

TEST(mkbackupCommand, WritesTheSampleRootAndDescribedBackups) {
  TempDir dir;
  // The / operator binds tighter than +, so dir / "root" is built first and then appended to the
  // option. The same holds for the command lines below.
  ToolRun sample = RunBuilder("--sample-root " + dir / "root");
  ASSERT_EQ(0, sample.status) << sample.output;
  int encrypted = 0, lockdownOnly = 0, mbdb = 0, manifestDb = 0;
  for (const SampleBackup& backup : SampleBackups()) {
    std::string folder = dir / "root/" + backup.folderName;
    mkbackup::PlistPtr info = readback::Parse(ReadFile(folder + "/Info.plist"));
    mkbackup::PlistPtr manifest = readback::Parse(ReadFile(folder + "/Manifest.plist"));
    ASSERT_TRUE(info && manifest) << folder;
    encrypted += readback::Bool(Get(manifest.get(), "IsEncrypted")) == 1;
    // Counts backups whose product type is absent from Info.plist but present in Lockdown, the
    // variant that makes a reader fall back to Manifest.plist.
    lockdownOnly += !Get(info.get(), "Product Type") && Get(Get(manifest.get(), "Lockdown"), "ProductType");
    mbdb += FileExists(folder + "/Manifest.mbdb");
    manifestDb += FileExists(folder + "/Manifest.db");
  }
  EXPECT_EQ(1, encrypted);
  EXPECT_EQ(1, lockdownOnly);
  EXPECT_EQ(1, mbdb);
  EXPECT_EQ(3, manifestDb);  // iOS 14, the encrypted iOS 13 and the iOS 11 backups

  ASSERT_TRUE(WriteFile(dir / "good.desc", "[device]\ndisplay-name = Described\n[backup]\nlayout = ios10\n"
                                         "[file]\ndomain = HomeDomain\npath = Library/a.txt\ncontent = text:hi\n"));
  ToolRun good = RunBuilder("--description " + dir / "good.desc" + " --out " + dir / "out");
  ASSERT_EQ(0, good.status) << good.output;
  // Works out the expected place from the file id, so a change of the id or of the two-character
  // subfolder shows up here: an id "ab12..." is looked for at "ab/ab12...".
  EXPECT_EQ("hi", ReadFile(dir / "out/" + FileId("HomeDomain", "Library/a.txt").substr(0, 2) + "/" +
                           FileId("HomeDomain", "Library/a.txt")));

  ASSERT_TRUE(WriteFile(dir / "bad.desc", "[device]\n\n[file]\ndomain = HomeDomain\npath = ../../x\n"));
  ToolRun bad = RunBuilder("--description " + dir / "bad.desc" + " --out " + dir / "out2");
  EXPECT_EQ(2, bad.status);
  EXPECT_NE(std::string::npos, bad.output.find("bad.desc:5: path '../../x'")) << bad.output;
  // A refused description must leave no Info.plist behind, so the parse has to succeed before
  // writing starts.
  EXPECT_FALSE(FileExists(dir / "out2/Info.plist"));

  // Wrong usage shares exit code 2 with a bad description: no arguments, --out without a
  // description, and --sample-root combined with --out.
  EXPECT_EQ(2, RunBuilder("").status);
  EXPECT_EQ(2, RunBuilder("--out " + dir / "x").status);
  EXPECT_EQ(2, RunBuilder("--sample-root " + dir / "r --out " + dir / "x").status);
}
