// The notes analyzer on builder backups holding both note databases: every
// live note exactly once with body, times and attachments, deleted notes as
// far as the recovery finds them (recall printed), and the password-protected
// notes unlocked by DecrypteNotes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AnalysisHarness.h"
#include "NotesDb.h"
#include "analyzers/NotesAnalyzer.h"
#include "analyzers/TableUtility.h"

namespace {

using namespace mkbackup;

constexpr char kPassword[] = "blue heron 42";

std::string TimeText(int64_t unixSeconds) {
  // What the store holds: REAL seconds since 2001 with a fraction of .5.
  return TableUtility::ConvertIntTime2Text(long(AppleSeconds(unixSeconds)));
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The text field of a note with attachments: one line with U+FFFC per
// attachment after the text.
std::string StoredText(const StoreNote& n) {
  std::string text = n.text;
  for (size_t i = 0; i < n.attachments.size(); ++i) text += "\n\xEF\xBF\xBC";
  return text;
}

// An audio file as the recorder writes it: an "ftyp" box with brand M4A.
std::string M4a(size_t size) {
  std::string bytes("\x00\x00\x00\x1c" "ftypM4A \x00\x00\x00\x00M4A mp42isom", 28);
  bytes.resize(size, '\x21');
  return bytes;
}

StoreNote Note(const std::string& text, int64_t created, const std::string& password = "") {
  StoreNote note;
  note.text = text;
  note.created = created;
  note.modified = created + 600;
  note.password = password;
  return note;
}

class NotesAnalysis : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { GetEnumiTunesBackup()->OnQuitProcess(); }

  // Notes records by title: live ones and deleted ones.
  void Collect(iTunesBackup* backup) {
    live.clear();
    deleted.clear();
    for (iRecordNode* node : harness.Records(backup, Notes)) {
      ASSERT_EQ(node->recordType, Notes);
      NotesRecord* record = static_cast<NotesRecord*>(node);
      (record->bDeleted ? deleted : live)[record->title].push_back(record);
    }
  }

  // A backup of the device uniqueId holding only the note store, analysed
  // for notes; the records collected.
  bool AnalyzeStore(const NoteStoreSpec& store, const char* uniqueId) {
    BackupSpec spec;
    spec.device.uniqueId = uniqueId;
    CategoryFiles files;
    std::string error;
    if (!BuildNoteStore(store, &files, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    AddCategoryFiles(files, &spec);
    iTunesBackup* backup = harness.Open(spec);
    if (!backup || !harness.Analyze(backup, 1 << Notes)) return false;
    Collect(backup);
    return true;
  }

  AnalysisHarness harness;
  std::map<std::string, std::vector<NotesRecord*>> live, deleted;
};

TEST_F(NotesAnalysis, BothStoresLiveOnceDeletedRecovered) {
  NoteStoreSpec store;
  std::vector<StoreNote>& notes = store.notes;
  for (int i = 0; i < 12; ++i) {
    StoreNote n = Note("Store note " + std::to_string(i) + "\nline two of note " + std::to_string(i) +
                           "\nand a third line with more words " + std::string(size_t(i * 7), 'w'),
                       1611000000 + i * 3600);
    if (i % 4 == 1) {
      n.attachments.push_back({"public.png", "IMG_00" + std::to_string(40 + i) + ".png", MakePng(40, 30, uint32_t(i))});
    }
    if (i == 6) n.attachments.push_back({"com.apple.m4a-audio", "Recording.m4a", M4a(4000)});
    if (i % 3 == 2) n.deleted = true;
    if (i == 4) n.markedForDeletion = true;
    notes.push_back(n);
  }
  LegacyNotesSpec legacy;
  for (int i = 0; i < 10; ++i) {
    LegacyNote n;
    n.title = "Legacy note " + std::to_string(i);
    n.body = "<div>Legacy body " + std::to_string(i) + " with some words</div>";
    n.created = 1400000000 + i * 86400;
    n.modified = n.created + 120;
    n.deleted = i % 3 == 0;
    n.deletedFlag = i == 4;
    legacy.notes.push_back(n);
  }
  BackupSpec spec;
  spec.device.uniqueId = "4e4f54455331000000000000000000000000aa01";
  CategoryFiles storeFiles, legacyFiles;
  std::string error;
  ASSERT_TRUE(BuildNoteStore(store, &storeFiles, &error)) << error;
  ASSERT_TRUE(BuildLegacyNotes(legacy, &legacyFiles, &error)) << error;
  AddCategoryFiles(storeFiles, &spec);
  AddCategoryFiles(legacyFiles, &spec);
  iTunesBackup* backup = harness.Open(spec);
  ASSERT_NE(backup, nullptr);
  ASSERT_TRUE(harness.Analyze(backup, 1 << Notes));
  Collect(backup);

  int storeDeletedWritten = 0, storeDeletedFound = 0;
  for (const StoreNote& n : notes) {
    const std::string title = FirstLine(n.text);
    if (n.deleted) {
      ++storeDeletedWritten;
      EXPECT_EQ(live.count(title), 0u) << title;
      if (deleted.count(title)) {
        ++storeDeletedFound;
        const NotesRecord* r = deleted[title][0];
        EXPECT_EQ(deleted[title].size(), 1u);
        EXPECT_EQ(r->modifiedTime, TimeText(n.modified));
        EXPECT_TRUE(r->attachments.empty());
        // Title and snippet stay lines of their own, as in the note.
        if (r->content.size() > title.size()) EXPECT_EQ(r->content.substr(0, title.size() + 1), title + "\n");
      }
      continue;
    }
    // A note in "Recently Deleted" keeps its row: reported with bDeleted set.
    auto& found = n.markedForDeletion ? deleted[title] : live[title];
    ASSERT_EQ(found.size(), 1u) << title << " exactly once";
    const NotesRecord* r = found[0];
    EXPECT_EQ(r->content, StoredText(n)) << "the body text replaces title and snippet";
    EXPECT_EQ(r->createdTime, TimeText(n.created));
    EXPECT_EQ(r->modifiedTime, TimeText(n.modified));
    EXPECT_FALSE(r->isLocked);
    ASSERT_EQ(r->attachments.size(), n.attachments.size()) << title;
    for (size_t a = 0; a < n.attachments.size(); ++a) {
      const Attatchment& got = r->attachments[a];
      EXPECT_EQ(ReadFile(got.localPath), n.attachments[a].content) << title;
      EXPECT_EQ(got.transferName, n.attachments[a].filename);
      EXPECT_EQ(got.size, int64_t(n.attachments[a].content.size()));
      EXPECT_EQ(got.kind, n.attachments[a].typeUti == "public.png" ? 1 : 3);
      EXPECT_EQ(got.thumbPath, got.localPath);
      EXPECT_NE(got.fileName.find(n.attachments[a].filename), std::string::npos);
    }
  }

  int legacyDeletedWritten = 0, legacyDeletedFound = 0;
  for (const LegacyNote& n : legacy.notes) {
    if (n.deleted) {
      ++legacyDeletedWritten;
      EXPECT_EQ(live.count(n.title), 0u);
      if (deleted.count(n.title)) {
        ++legacyDeletedFound;
        EXPECT_EQ(deleted[n.title][0]->createdTime, TimeText(n.created));
      }
      continue;
    }
    auto& found = n.deletedFlag ? deleted[n.title] : live[n.title];
    ASSERT_EQ(found.size(), 1u) << n.title;
    EXPECT_EQ(found[0]->content, n.body);
    EXPECT_EQ(found[0]->modifiedTime, TimeText(n.modified));
  }
  // No record of anything that was never written.
  size_t expectedLive = 0;
  for (const StoreNote& n : notes) expectedLive += !n.deleted && !n.markedForDeletion;
  for (const LegacyNote& n : legacy.notes) expectedLive += !n.deleted && !n.deletedFlag;
  size_t gotLive = 0;
  for (auto& entry : live) gotLive += entry.second.size();
  EXPECT_EQ(gotLive, expectedLive);
  std::set<std::string> written;
  for (const StoreNote& n : notes) written.insert(FirstLine(n.text));
  for (const LegacyNote& n : legacy.notes) written.insert(n.title);
  // Carving may also yield fragments that pass the category's validity test
  // without being a note that was written; they are counted, not hidden.
  int spurious = 0;
  for (auto& entry : deleted) {
    if (written.count(entry.first)) continue;
    spurious += int(entry.second.size());
    for (const NotesRecord* r : entry.second)
      printf("spurious deleted note: [%s] %s / %s\n", r->title.c_str(), r->createdTime.c_str(),
             r->modifiedTime.c_str());
  }
  printf("recall note store: live %zu/%zu, deleted %d/%d; legacy: deleted %d/%d; spurious deleted %d\n", gotLive,
         expectedLive, storeDeletedFound, storeDeletedWritten, legacyDeletedFound, legacyDeletedWritten, spurious);
  EXPECT_EQ(spurious, 0);
  RecordProperty("store_deleted_found", storeDeletedFound);
  RecordProperty("legacy_deleted_found", legacyDeletedFound);
}

// A phone keeps the legacy store after its notes moved to the group store:
// a note both hold (same title and times) is one note.
TEST_F(NotesAnalysis, ANoteBothStoresHoldIsReportedOnce) {
  NoteStoreSpec store;
  store.notes = {Note("Boiler service\nBook for March", 1611000000), Note("Only in the store\ntext", 1611003600)};
  LegacyNotesSpec legacy;
  LegacyNote moved;
  moved.title = "Boiler service";
  moved.body = "<div>Boiler service</div><div>Book for March</div>";
  moved.created = 1611000000;
  moved.modified = 1611000600;
  LegacyNote old = moved;
  old.title = "Only in the legacy store";
  old.created = old.modified = 1400000000;
  legacy.notes = {moved, old};
  BackupSpec spec;
  spec.device.uniqueId = "4e4f54455331000000000000000000000000aa07";
  CategoryFiles storeFiles, legacyFiles;
  std::string error;
  ASSERT_TRUE(BuildNoteStore(store, &storeFiles, &error)) << error;
  ASSERT_TRUE(BuildLegacyNotes(legacy, &legacyFiles, &error)) << error;
  AddCategoryFiles(storeFiles, &spec);
  AddCategoryFiles(legacyFiles, &spec);
  iTunesBackup* backup = harness.Open(spec);
  ASSERT_NE(backup, nullptr);
  ASSERT_TRUE(harness.Analyze(backup, 1 << Notes));
  Collect(backup);
  EXPECT_EQ(live["Boiler service"].size(), 1u);
  EXPECT_EQ(live["Only in the store"].size(), 1u);
  EXPECT_EQ(live["Only in the legacy store"].size(), 1u);
  EXPECT_TRUE(deleted.empty());
}

TEST_F(NotesAnalysis, AttachmentKindsByTypeIdentifier) {
  struct Case {
    const char* uti;
    int kind;  // 0: not an attachment kind, skipped
  };
  const Case cases[] = {
      {"public.jpeg", 1}, {"public.png", 1},        {"public.heic-image", 1},
      {"public.url", 1},  {"com.apple.m4a-audio", 3}, {"com.apple.quicktime-movie", 2},
      {"com.adobe.pdf", 0}, {"public.vcard", 0},
  };
  NoteStoreSpec store;
  StoreNote note = Note("Kinds\none attachment of each type", 1613000000);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    note.attachments.push_back(
        {cases[i].uti, "file" + std::to_string(i) + ".bin", "content of file " + std::to_string(i)});
  store.notes.push_back(note);
  ASSERT_TRUE(AnalyzeStore(store, "4b494e4453000000000000000000000000000d01"));
  ASSERT_EQ(live["Kinds"].size(), 1u);
  std::map<std::string, int> kinds;
  for (const Attatchment& a : live["Kinds"][0]->attachments) kinds[a.transferName] = a.kind;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const std::string name = "file" + std::to_string(i) + ".bin";
    if (cases[i].kind == 0) {
      EXPECT_EQ(kinds.count(name), 0u) << cases[i].uti;
    } else {
      EXPECT_EQ(kinds[name], cases[i].kind) << cases[i].uti;
    }
  }
}

TEST_F(NotesAnalysis, RowsWithoutTimesTitleOrTextAreDropped) {
  NoteStoreSpec store;
  store.notes.push_back(Note("Kept\nan ordinary note", 1613100000));
  store.notes.push_back(Note("6F9619FF-8B86-D011-B42D-00C04FC964FF\ntitle of GUID form", 1613100100));
  StoreNote untimed = Note("No times\nneither created nor modified", 0);
  untimed.modified = 0;
  store.notes.push_back(untimed);
  StoreNote empty = Note("", 1613100200);
  empty.snippet = "";
  store.notes.push_back(empty);
  LegacyNotesSpec legacy;
  legacy.notes.push_back({"Legacy kept", "<div>kept</div>", 1400000000, 1400000100, false, false});
  legacy.notes.push_back(
      {"9A8B7C6D-1234-5678-9ABC-DEF012345678", "<div>guid</div>", 1400000000, 1400000100, false, false});
  BackupSpec spec;
  spec.device.uniqueId = "44524f5000000000000000000000000000000e01";
  CategoryFiles storeFiles, legacyFiles;
  std::string error;
  ASSERT_TRUE(BuildNoteStore(store, &storeFiles, &error)) << error;
  ASSERT_TRUE(BuildLegacyNotes(legacy, &legacyFiles, &error)) << error;
  AddCategoryFiles(storeFiles, &spec);
  AddCategoryFiles(legacyFiles, &spec);
  iTunesBackup* backup = harness.Open(spec);
  ASSERT_NE(backup, nullptr);
  ASSERT_TRUE(harness.Analyze(backup, 1 << Notes));
  Collect(backup);
  std::vector<std::string> titles;
  for (auto& entry : live) titles.push_back(entry.first);
  for (auto& entry : deleted) titles.push_back("deleted " + entry.first);
  EXPECT_EQ(titles, (std::vector<std::string>{"Kept", "Legacy kept"}));
}

// Later systems leave ZCREATIONDATE1 empty and keep the creation date in
// ZCREATIONDATE3; the analyzer reads it there, for deleted rows too.
TEST_F(NotesAnalysis, CreationTimeOfNewerStores) {
  NoteStoreSpec store;
  store.creationColumn = "ZCREATIONDATE3";
  store.notes.push_back(Note("Kept\nwritten on a newer phone", 1700000000));
  store.notes.push_back(Note("Second\nanother one", 1700100000));
  StoreNote gone = Note("Gone\ndeleted from the newer phone", 1700200000);
  gone.deleted = true;
  store.notes.push_back(gone);
  ASSERT_TRUE(AnalyzeStore(store, "44524f5000000000000000000000000000000e03"));
  for (const StoreNote& n : store.notes) {
    auto& found = n.deleted ? deleted : live;
    const std::string title = FirstLine(n.text);
    if (n.deleted && found[title].empty()) continue;  // recovery is not promised for every deleted row
    ASSERT_EQ(found[title].size(), 1u) << title;
    EXPECT_EQ(found[title][0]->createdTime, TimeText(n.created)) << title;
    EXPECT_EQ(found[title][0]->modifiedTime, TimeText(n.modified)) << title;
  }
  EXPECT_EQ(live.size(), 2u);
}

TEST_F(NotesAnalysis, LockedBodyLargerThanTheWorkingBufferStaysLocked) {
  // Text that gzip cannot shrink much: the sealed body exceeds 10 MiB.
  std::string noise;
  uint32_t x = 12345;
  while (noise.size() < kNoteDecryptBufferSize + kNoteDecryptBufferSize / 2) {
    x = x * 1103515245u + 12345u;
    noise.push_back(char(0x21 + (x >> 16) % 94));
  }
  NoteStoreSpec store;
  store.notes.push_back(Note("Huge\n" + noise, 1613200000, kPassword));
  store.notes.push_back(Note("Small\nsmall locked note", 1613200100, kPassword));
  BackupSpec spec;
  spec.device.uniqueId = "4855474500000000000000000000000000000f01";
  CategoryFiles files;
  std::string error;
  ASSERT_TRUE(BuildNoteStore(store, &files, &error)) << error;
  ASSERT_GT(files.database.size(), kNoteDecryptBufferSize);
  AddCategoryFiles(files, &spec);
  iTunesBackup* backup = harness.Open(spec);
  ASSERT_NE(backup, nullptr);
  ASSERT_TRUE(harness.Analyze(backup, 1 << Notes));
  Collect(backup);
  std::string password = kPassword;
  EXPECT_EQ(backup->DecrypteNotes(password, nullptr), 1);
  ASSERT_EQ(live["Huge"].size(), 1u);
  EXPECT_TRUE(live["Huge"][0]->isLocked);
  EXPECT_FALSE(live["Small"][0]->isLocked);
}

// Larger stores: a third of the notes deleted.  Live notes are all found
// once; deleted ones as far as their bytes survive.
TEST_F(NotesAnalysis, RecallOnLargerStores) {
  NoteStoreSpec store;
  for (int i = 0; i < 120; ++i) {
    StoreNote n = Note("Note number " + std::to_string(i) + "\n" + std::string(size_t(20 + i % 50), 'n') + " text",
                       1616000000 + i * 900);
    n.deleted = i % 3 == 1;
    store.notes.push_back(n);
  }
  LegacyNotesSpec legacy;
  for (int i = 0; i < 60; ++i) {
    LegacyNote n;
    n.title = "Old note " + std::to_string(i);
    n.body = "<div>" + std::string(size_t(30 + i % 70), 'o') + "</div>";
    n.created = 1350000000 + i * 3600;
    n.modified = n.created + 60;
    n.deleted = i % 3 == 1;
    legacy.notes.push_back(n);
  }
  BackupSpec spec;
  spec.device.uniqueId = "524543414c4c00000000000000000000000f0001";
  CategoryFiles storeFiles, legacyFiles;
  std::string error;
  ASSERT_TRUE(BuildNoteStore(store, &storeFiles, &error)) << error;
  ASSERT_TRUE(BuildLegacyNotes(legacy, &legacyFiles, &error)) << error;
  AddCategoryFiles(storeFiles, &spec);
  AddCategoryFiles(legacyFiles, &spec);
  iTunesBackup* backup = harness.Open(spec);
  ASSERT_NE(backup, nullptr);
  ASSERT_TRUE(harness.Analyze(backup, 1 << Notes));
  Collect(backup);
  int storeFound = 0, storeWritten = 0, legacyFound = 0, legacyWritten = 0;
  size_t expectedLive = 0;
  for (const StoreNote& n : store.notes) {
    const std::string title = FirstLine(n.text);
    if (!n.deleted) {
      ++expectedLive;
      ASSERT_EQ(live[title].size(), 1u) << title;
      EXPECT_EQ(live[title][0]->content, n.text);
      continue;
    }
    ++storeWritten;
    EXPECT_EQ(live.count(title), 0u);
    if (deleted.count(title)) {
      ++storeFound;
      EXPECT_EQ(deleted[title][0]->modifiedTime, TimeText(n.modified)) << title;
    }
  }
  for (const LegacyNote& n : legacy.notes) {
    if (!n.deleted) {
      ++expectedLive;
      ASSERT_EQ(live[n.title].size(), 1u) << n.title;
      EXPECT_EQ(live[n.title][0]->content, n.body);
      continue;
    }
    ++legacyWritten;
    EXPECT_EQ(live.count(n.title), 0u);
    if (deleted.count(n.title)) {
      ++legacyFound;
      EXPECT_EQ(deleted[n.title][0]->modifiedTime, TimeText(n.modified)) << n.title;
    }
  }
  EXPECT_EQ(live.size(), expectedLive);
  // Deleted-data records that are no written note (fragments, misaligned
  // carvings) are counted.
  std::set<std::string> titles;
  for (const StoreNote& n : store.notes) titles.insert(FirstLine(n.text));
  for (const LegacyNote& n : legacy.notes) titles.insert(n.title);
  size_t spurious = 0;
  for (auto& entry : deleted) spurious += titles.count(entry.first) ? 0 : entry.second.size();
  printf("recall notes (larger stores): live %zu/%zu; note store deleted %d/%d; legacy deleted %d/%d; "
         "spurious deleted %zu\n",
         live.size(), expectedLive, storeFound, storeWritten, legacyFound, legacyWritten, spurious);
  EXPECT_EQ(spurious, 0u);
}

class LockedNotes : public NotesAnalysis {
 protected:
  void SetUp() override {
    store.notes.push_back(Note("Open note\nnothing secret here", 1612000000));
    StoreNote diary = Note("Diary\nthe first entry of the locked diary", 1612003600, kPassword);
    diary.attachments.push_back({"public.png", "IMG_0100.png", MakePng(50, 40, 7)});
    diary.attachments.push_back({"com.apple.m4a-audio", "Memo.m4a", M4a(3000)});
    store.notes.push_back(diary);
    // The decrypted text is shorter than what the analysis shows: kept, but
    // unlocked and counted.
    store.notes.push_back(Note("Pin\n1234", 1612007200, kPassword));
    // No title and no attachment: not reported, decrypted without effect.
    store.notes.push_back(Note("\nbody of a locked note without title", 1612009000, kPassword));
    // A file name that would name the folder above once ".encrypted" is cut.
    StoreNote odd = Note("Odd name\nits picture is called ..", 1612009500, kPassword);
    odd.attachments.push_back({"public.png", "..", MakePng(10, 10, 2)});
    store.notes.push_back(odd);
    // The same file name as the diary's picture, other bytes.
    StoreNote second = Note("Second diary\nanother picture of the same name", 1612010000, kPassword);
    second.attachments.push_back({"public.png", "IMG_0100.png", MakePng(30, 20, 8)});
    store.notes.push_back(second);
    StoreNote big = Note("Scans\na scan too large to open", 1612010800, kPassword);
    big.attachments.push_back({"public.png", "Scan.png", MakePng(8, 8, 1) + std::string(kNoteDecryptBufferSize, 'p')});
    store.notes.push_back(big);
    BackupSpec spec;
    spec.device.uniqueId = "4c4f434b45440000000000000000000000000b01";
    CategoryFiles files;
    std::string error;
    ASSERT_TRUE(BuildNoteStore(store, &files, &error, &keys)) << error;
    AddCategoryFiles(files, &spec);
    backup = harness.Open(spec);
    ASSERT_NE(backup, nullptr);
    ASSERT_TRUE(harness.Analyze(backup, 1 << Notes));
    Collect(backup);
    outFolder = harness.OutFolder(backup);
  }
  std::set<std::string> OutFiles() {
    std::vector<std::string> files = ListFiles(outFolder);
    return std::set<std::string>(files.begin(), files.end());
  }
  int Decrypt(const std::string& password) {
    std::string copy = password;
    return backup->DecrypteNotes(copy, nullptr);
  }

  NoteStoreSpec store;
  NoteStoreKeys keys;
  iTunesBackup* backup = nullptr;
  std::string outFolder;
};

TEST_F(LockedNotes, ReportedLockedWithTitleOnly) {
  EXPECT_EQ(live.count(""), 0u) << "a locked note without title or attachment is not reported";
  for (const char* title : {"Diary", "Pin", "Scans", "Odd name", "Second diary"}) {
    ASSERT_EQ(live[title].size(), 1u) << title;
    EXPECT_TRUE(live[title][0]->isLocked);
    EXPECT_EQ(live[title][0]->content, title) << "the snippet of a locked note is not stored";
  }
  EXPECT_FALSE(live["Open note"][0]->isLocked);
  EXPECT_EQ(live["Diary"][0]->attachments.size(), 2u);
  EXPECT_TRUE(live["Diary"][0]->attachments[0].thumbPath.empty());
}

TEST_F(LockedNotes, WrongPasswordUnlocksNothingAndWritesNothing) {
  const std::set<std::string> before = OutFiles();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Decrypt("not the password"), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(OutFiles(), before);
  for (const char* title : {"Diary", "Pin", "Scans", "Odd name"}) EXPECT_TRUE(live[title][0]->isLocked) << title;
  for (const Attatchment& a : live["Diary"][0]->attachments) {
    EXPECT_NE(a.fileName.find(".encrypted"), std::string::npos) << "still the encrypted file of the backup";
    EXPECT_EQ(a.localPath.rfind(backup->folderPath, 0), 0u);
  }
  // Each pending attachment that did not open says so.
  EXPECT_NE(printed.find("decrypted notes:" + std::to_string(keys.media[1][0]) + " failed\n"), std::string::npos)
      << printed;
  // The right password still works afterwards.
  EXPECT_EQ(Decrypt(kPassword), 5);
}

TEST_F(LockedNotes, RightPasswordUnlocksBodiesAndAttachments) {
  // Five reported locked notes; the untitled one opens but is not counted.
  EXPECT_EQ(Decrypt(kPassword), 5);
  const NotesRecord* diary = live["Diary"][0];
  EXPECT_FALSE(diary->isLocked);
  EXPECT_EQ(diary->content, StoredText(store.notes[1]));
  ASSERT_EQ(diary->attachments.size(), 2u);
  for (size_t a = 0; a < 2; ++a) {
    const Attatchment& got = diary->attachments[a];
    EXPECT_EQ(got.localPath, outFolder + "/" + store.notes[1].attachments[a].filename);
    EXPECT_EQ(ReadFile(got.localPath), store.notes[1].attachments[a].content) << "decrypted bytes equal the original";
    EXPECT_EQ(got.thumbPath, got.localPath);
    EXPECT_EQ(got.fileName.find(".encrypted"), std::string::npos);
  }
  // The record showed the title "Pin"; the longer decrypted text replaces it.
  EXPECT_EQ(live["Pin"][0]->content, "Pin\n1234");
  EXPECT_FALSE(live["Pin"][0]->isLocked);
  // The body of the note with the oversized attachment opens; the
  // attachment (over the 10 MiB working buffer) is skipped and stays as it
  // was.
  const NotesRecord* scans = live["Scans"][0];
  EXPECT_FALSE(scans->isLocked);
  ASSERT_EQ(scans->attachments.size(), 1u);
  EXPECT_NE(scans->attachments[0].fileName.find(".encrypted"), std::string::npos);
  EXPECT_EQ(scans->attachments[0].localPath.rfind(backup->folderPath, 0), 0u);
  EXPECT_FALSE(FileExists(outFolder + "/Scan.png"));
  // A name from the database never leaves the output folder: ".." is
  // written under a safe name of its own.
  const Attatchment& odd = live["Odd name"][0]->attachments[0];
  EXPECT_EQ(odd.localPath, outFolder + "/attachment");
  EXPECT_EQ(ReadFile(odd.localPath), store.notes[4].attachments[0].content);
  // Two attachments of one name keep their own bytes.
  const Attatchment& same = live["Second diary"][0]->attachments[0];
  EXPECT_EQ(same.localPath, outFolder + "/IMG_0100 (2).png");
  EXPECT_EQ(ReadFile(same.localPath), store.notes[5].attachments[0].content);
  EXPECT_EQ(ReadFile(diary->attachments[0].localPath), store.notes[1].attachments[0].content);
  // Nothing is left locked for a second call.
  EXPECT_EQ(Decrypt(kPassword), 0);
  EXPECT_EQ(diary->content, StoredText(store.notes[1]));
}

TEST_F(LockedNotes, DecryptionNeedsANotesAnalysis) {
  ASSERT_TRUE(harness.Analyze(backup, 1 << SMS));
  // The notes analyzer of the earlier analysis is still the backup's; its
  // records were freed by the new analysis, and nothing is left to unlock.
  EXPECT_EQ(Decrypt(kPassword), 0);
}

}  // namespace
