// The voice memo analyzer over builder backups: which recordings are
// reported and what the recordings database gives them.
#include <gtest/gtest.h>

#include <map>

#include "MediaTestSupport.h"
#include "analyzers/TableUtility.h"

namespace {

using mkbackup::RecordingRow;

// Three hours lie between the two instants (1425737109 - 978307200 = 447429909, and 447429909 -
// 447419109 = 10800 s). A date text therefore tells whether it came from the file's birth time or
// from a database row.
constexpr int64_t kBirth = 1425737109;      // 2015-03-07 14:05:09 UTC
constexpr double kStoredDate = 447419109;   // 2015-03-07 11:05:09 UTC, seconds since 2001

// A label of std::nullopt and an empty string are different inputs here: the first leaves
// customLabel unset. The path is stored as given, so callers pass the full device path.
RecordingRow Row(std::optional<std::string> label, const std::string& devicePath, double date, double duration,
                 bool deleted = false) {
  RecordingRow row;
  row.customLabel = std::move(label);
  row.path = devicePath;
  row.date = date;
  row.duration = duration;
  row.deleted = deleted;
  return row;
}

// EXPECT is used because ASSERT needs a function returning void. After a failure the caller goes
// on with whatever bytes holds, and the test is already marked as failed. The scratch folder lives
// only for this call, which is enough because the movie is returned as bytes.
std::string Audio(size_t size) {
  TempDir scratch;
  std::string bytes, error;
  EXPECT_TRUE(mkbackup::MakeMovie(mkbackup::MovieKind::kM4a, scratch.path(), size, &bytes, &error)) << error;
  return bytes;
}

// Durations are compared exactly. That works because the values used in the tests, such as 62.5,
// 95.25 and 12.5, have exact binary forms. A value like 0.1 could differ after a conversion and
// would need a tolerance.
struct Shown {
  std::string label, dateText;
  double duration;
  bool operator==(const Shown& o) const { return label == o.label && dateText == o.dateText && duration == o.duration; }
};
// Lets gtest print label, date and duration when two maps differ.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.label << ", " << s.dateText << ", " << s.duration << "}";
}

// Keying by relative path makes the comparison independent of the order in which records are
// reported. A later record with the same path replaces an earlier one. The checks inside the loop
// apply to each record, whichever test calls this.
std::map<std::string, Shown> Memos(MediaBackup& backup) {
  std::map<std::string, Shown> memos;
  for (VoiceMemoRecord* r : backup.Records<VoiceMemoRecord>(VoiceMemo)) {
    EXPECT_EQ(r->viewType, 12);
    EXPECT_FALSE(r->bDeleted);
    memos[r->relativePath] = {r->label, r->dateText, r->duration};
  }
  return memos;
}

}  // namespace

// Rows and files are crossed so that each recording shows one outcome: full data from its row, no
// usable row, two rows for one name, a deleted row, or a row for another folder. The remaining
// files must not be reported at all.
TEST(VoiceMemoAnalyzer, RecordingsGetLabelDateAndDurationFromTheDatabase) {
  const std::string device = mkbackup::kDeviceRecordingsFolder;
  // The two rows for dup.m4a differ in label, date and duration, so a mix of both would show as
  // well: the first gives 11:06:09 and 1, the second would give 11:07:09 and 2.
  std::vector<RecordingRow> rows = {
      Row("Lecture", device + "20150307 140509.m4a", kStoredDate, 62.5),
      Row(std::nullopt, device + "20150308 090000.m4a", kStoredDate, 10),  // no label: nothing from the row
      Row("First", device + "dup.m4a", kStoredDate + 60, 1),
      Row("Second", device + "dup.m4a", kStoredDate + 120, 2),              // the first row wins
      Row("Gone", device + "gone.m4a", kStoredDate, 3, /*deleted=*/true),   // only live rows count
      Row("Elsewhere", "/private/var/tmp/other.m4a", kStoredDate, 4),
  };
  std::string db, error;
  ASSERT_TRUE(mkbackup::MakeRecordingsDb(rows, &db, &error)) << error;
  // 10240 bytes is the smallest size expected to be reported; small.m4a, one byte shorter, marks
  // the other side of the limit.
  const std::string audio = Audio(10240);
  mkbackup::BackupSpec spec;
  spec.device.uniqueId = "6666666666666666666666666666666666666666";
  // gone.m4a and other.m4a are real files in the recordings folder, so they are still reported,
  // only without data from their rows. notes.txt is well above the size limit, which leaves its
  // type as the reason for its absence.
  spec.files = {
      mkbackup::RecordingsDbFile(db),
      mkbackup::RecordingFile("20150307 140509.m4a", audio, kBirth),
      mkbackup::RecordingFile("20150308 090000.m4a", Audio(20000), kBirth + 3600),
      mkbackup::RecordingFile("dup.m4a", audio, kBirth),
      mkbackup::RecordingFile("gone.m4a", audio, kBirth),
      mkbackup::RecordingFile("other.m4a", audio, kBirth),
      mkbackup::RecordingFile("small.m4a", Audio(10239), kBirth),     // too small
      mkbackup::RecordingFile("notes.txt", std::string(20000, 'n'), kBirth),  // not audio
  };
  // Built like a valid recording, then moved by changing only the relative path, so the folder
  // alone decides that it is left out.
  mkbackup::FileEntry elsewhere = mkbackup::RecordingFile("x.m4a", audio, kBirth);
  elsewhere.relativePath = "Media/Other/x.m4a";
  spec.files.push_back(elsewhere);
  MediaBackup backup;
  ASSERT_TRUE(backup.Write(spec));
  ASSERT_TRUE(backup.Analyze(kVoiceMemoMask));

  // Birth times are expected in the form the program's own converter gives, while dates from the
  // database are compared with literal texts.
  const std::string birthText = TableUtility::ConvertIntTime2Text(long(kBirth));
  // Comparing whole maps also proves what is absent: small.m4a, notes.txt and Media/Other/x.m4a
  // have no entry. The unlabelled recording was born an hour after the others, so its date must
  // come from its own file and not from a neighbour.
  const std::map<std::string, Shown> expected = {
      {"Media/Recordings/20150307 140509.m4a", {"Lecture", "2015-03-07 11:05:09", 62.5}},
      {"Media/Recordings/20150308 090000.m4a", {"", TableUtility::ConvertIntTime2Text(long(kBirth + 3600)), 0}},
      {"Media/Recordings/dup.m4a", {"First", "2015-03-07 11:06:09", 1}},
      {"Media/Recordings/gone.m4a", {"", birthText, 0}},
      {"Media/Recordings/other.m4a", {"", birthText, 0}},
  };
  EXPECT_EQ(Memos(backup), expected);
  for (VoiceMemoRecord* r : backup.Records<VoiceMemoRecord>(VoiceMemo)) {
    // "Media/Recordings/" is 17 characters long, so substr(17) leaves the bare name that
    // RecordingFile expects. Empty content and time 0 are enough, since only the entry's place in
    // the backup is wanted.
    EXPECT_EQ(r->localPath, StoredPath(backup.folder, mkbackup::RecordingFile(r->relativePath.substr(17), "", 0)));
    EXPECT_GE(r->size, 10240);
  }
}

// A database that can't be used must not make the analysis fail or drop recordings: Analyze still
// succeeds, with an empty label, the birth time and duration 0. The "missing" variant takes
// neither branch below and adds no database.
TEST(VoiceMemoAnalyzer, WithoutAReadableDatabaseEveryRecordingKeepsItsBirthTime) {
  for (const char* variant : {"missing", "garbage", "other schema"}) {
    SCOPED_TRACE(variant);
    mkbackup::BackupSpec spec;
    spec.device.uniqueId = "7777777777777777777777777777777777777777";
    spec.files = {mkbackup::RecordingFile("a.m4a", Audio(10240), kBirth)};
    // A run of one letter lacks the SQLite header, so this file has the right name but is no
    // database.
    if (std::string(variant) == "garbage") spec.files.push_back(mkbackup::RecordingsDbFile(std::string(8192, 'g')));
    if (std::string(variant) == "other schema") {
      // A database of the right name without the ZRECORDING table.
      std::string bytes, error;
      ASSERT_TRUE(mkbackup::MakeRecordingsDb({}, &bytes, &error)) << error;
      // Without the check for npos, a builder that no longer writes this name would lead to a
      // write outside the string.
      size_t at = bytes.find("ZRECORDING");
      ASSERT_NE(at, std::string::npos);
      // Replacing one byte keeps every length and offset in the file as it was, so it still has
      // the structure of a database and only the table name is different.
      bytes[at] = 'Q';  // the table is now named QRECORDING
      spec.files.push_back(mkbackup::RecordingsDbFile(bytes));
    }
    MediaBackup backup;
    ASSERT_TRUE(backup.Write(spec));
    ASSERT_TRUE(backup.Analyze(kVoiceMemoMask));
    const std::map<std::string, Shown> expected = {
        {"Media/Recordings/a.m4a", {"", TableUtility::ConvertIntTime2Text(long(kBirth)), 0}}};
    EXPECT_EQ(Memos(backup), expected);
  }
}

// CloudRecordings.db, with and without the title column of iOS 15 and
// later, beside an older Recordings.db that still holds rows.
TEST(VoiceMemoAnalyzer, CloudRecordingsGiveLabelsTitlesDatesAndDurations) {
  const std::string device = mkbackup::kDeviceRecordingsFolder;
  // Label and title are separate optional values, so a row can have either, both or neither.
  auto cloud = [](std::optional<std::string> label, std::optional<std::string> title, const std::string& path,
                  double date, double duration, bool deleted = false) {
    mkbackup::CloudRecordingRow row;
    row.customLabel = std::move(label);
    row.title = std::move(title);
    row.path = path;
    row.date = date;
    row.duration = duration;
    row.deleted = deleted;
    return row;
  };
  const std::string audio = Audio(10240);
  // The same rows run against both schemas. Only the recording named by its title may differ
  // between the passes: its label is "Flat viewing" with the column and empty without it, while
  // its date and duration stay.
  for (bool titleColumn : {true, false}) {
    SCOPED_TRACE(titleColumn ? "with ZENCRYPTEDTITLE" : "without ZENCRYPTEDTITLE");
    mkbackup::CloudRecordingsSpec recordings;
    recordings.titleColumn = titleColumn;
    // Unlike a row of the older database, a row without any name still supplies date and duration
    // here: the unnamed one gives 11:07:09 and 7.
    recordings.rows = {
        cloud("Lecture", std::nullopt, device + "20150307 140509.m4a", kStoredDate, 62.5),
        cloud("", std::string("Flat viewing"), "20211105 183000.m4a", kStoredDate + 60, 95.25),  // a bare name
        cloud(std::nullopt, std::nullopt, "20211106 090000.m4a", kStoredDate + 120, 7),       // unnamed
        cloud("Gone", std::nullopt, device + "gone.m4a", kStoredDate, 3, /*deleted=*/true),
        cloud("Elsewhere", std::nullopt, "/private/var/tmp/other.m4a", kStoredDate, 4),
    };
    std::string cloudDb, oldDb, error;
    ASSERT_TRUE(mkbackup::MakeCloudRecordingsDb(recordings, &cloudDb, &error)) << error;
    // The stale row would show as 11:04:09 with duration 1 if it won. The second row exists only
    // in this database, so its appearance at 11:08:09 proves that the older store is still read
    // for names the newer one lacks.
    ASSERT_TRUE(mkbackup::MakeRecordingsDb({Row("Stale", device + "20150307 140509.m4a", kStoredDate - 60, 1),
                                            Row("Old one", device + "old.m4a", kStoredDate + 180, 9)},
                                           &oldDb, &error))
        << error;
    mkbackup::BackupSpec spec;
    spec.device.uniqueId = "8888888888888888888888888888888888888888";
    spec.files = {mkbackup::CloudRecordingsDbFile(cloudDb), mkbackup::RecordingsDbFile(oldDb)};
    for (const char* name : {"20150307 140509.m4a", "20211105 183000.m4a", "20211106 090000.m4a", "gone.m4a",
                             "other.m4a", "old.m4a"})
      spec.files.push_back(mkbackup::RecordingFile(name, audio, kBirth));
    MediaBackup backup;
    ASSERT_TRUE(backup.Write(spec));
    ASSERT_TRUE(backup.Analyze(kVoiceMemoMask));

    const std::string birthText = TableUtility::ConvertIntTime2Text(long(kBirth));
    const std::map<std::string, Shown> expected = {
        // The newer database wins over the older one's row for the same name.
        {"Media/Recordings/20150307 140509.m4a", {"Lecture", "2015-03-07 11:05:09", 62.5}},
        {"Media/Recordings/20211105 183000.m4a", {titleColumn ? "Flat viewing" : "", "2015-03-07 11:06:09", 95.25}},
        {"Media/Recordings/20211106 090000.m4a", {"", "2015-03-07 11:07:09", 7}},
        {"Media/Recordings/gone.m4a", {"", birthText, 0}},
        {"Media/Recordings/other.m4a", {"", birthText, 0}},
        {"Media/Recordings/old.m4a", {"Old one", "2015-03-07 11:08:09", 9}},
    };
    EXPECT_EQ(Memos(backup), expected);
  }
}

// Since iOS 17 the app keeps its store and recordings in its app group's
// container, whose rows name the recordings by the container's device path.
TEST(VoiceMemoAnalyzer, TheAppGroupsStoreAndRecordingsAreFound) {
  // Both the store and the recordings are placed in this domain, with paths that start at
  // "Recordings/" and not at "Media/Recordings/".
  constexpr char kGroup[] = "AppDomainGroup-group.com.apple.VoiceMemos.shared";
  const std::string container = "/private/var/mobile/Containers/Shared/AppGroup/4C1D9E0A-7B2F-4E3D-8A6C-5F0B1E2D3C4A/";
  mkbackup::CloudRecordingsSpec recordings;
  mkbackup::CloudRecordingRow row;
  row.title = std::string("Dentist directions");
  row.path = container + "Recordings/20231120 081500.m4a";
  row.date = kStoredDate;
  row.duration = 12.5;
  recordings.rows.push_back(row);
  // push_back copied the first row, so the same object is reused and this row keeps its date and
  // duration. Its file name equals that of a real recording directly under Recordings, so matching
  // by the last path component alone would wrongly assign this title.
  row.title = std::string("Not a recording of this folder");
  row.path = container + "Recordings/Trash/20231119 070000.m4a";
  recordings.rows.push_back(row);
  std::string cloudDb, error;
  ASSERT_TRUE(mkbackup::MakeCloudRecordingsDb(recordings, &cloudDb, &error)) << error;
  mkbackup::FileEntry store = mkbackup::CloudRecordingsDbFile(cloudDb);
  store.domain = kGroup;
  store.relativePath = "Recordings/CloudRecordings.db";
  mkbackup::BackupSpec spec;
  spec.device.uniqueId = "7777777777777777777777777777777777777777";
  spec.files = {store};
  const std::string audio = Audio(10240);
  for (const char* path : {"Recordings/20231120 081500.m4a", "Recordings/20231119 070000.m4a"}) {
    mkbackup::FileEntry file = mkbackup::RecordingFile("x.m4a", audio, kBirth);
    file.domain = kGroup;
    file.relativePath = path;
    spec.files.push_back(file);
  }
  // The same name in another app's group is not a voice memo.
  mkbackup::FileEntry other = mkbackup::RecordingFile("x.m4a", audio, kBirth);
  // Path and content match an accepted recording; the domain is the only difference.
  other.domain = "AppDomainGroup-group.com.example.recorder";
  other.relativePath = "Recordings/20231120 081500.m4a";
  spec.files.push_back(other);
  MediaBackup backup;
  ASSERT_TRUE(backup.Write(spec));
  ASSERT_TRUE(backup.Analyze(kVoiceMemoMask));
  const std::string birthText = TableUtility::ConvertIntTime2Text(long(kBirth));
  const std::map<std::string, Shown> expected = {
      {"Recordings/20231120 081500.m4a", {"Dentist directions", "2015-03-07 11:05:09", 12.5}},
      // Its row names a file of a subfolder.
      {"Recordings/20231119 070000.m4a", {"", birthText, 0}},
  };
  EXPECT_EQ(Memos(backup), expected);
}
