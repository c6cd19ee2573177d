#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "CategoryTestSupport.h"
#include "FileId.h"
#include "NotesDb.h"

namespace {

using namespace mkbackup;

std::string Gunzip(const std::string& data) {
  z_stream s{};
  if (inflateInit2(&s, 31) != Z_OK) return {};
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = uInt(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = uInt(out.size());
  int rc = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return rc == Z_STREAM_END ? out : std::string();
}

// The note text of a note-body message, found the way a reader walks its
// head: six pairs of a key byte and a varint, the sixth the text length.
std::string NoteText(const std::string& body) {
  size_t pos = 0;
  uint64_t values[6];
  for (int n = 0; n < 6; ++n) {
    if (pos + 1 >= body.size() || pos >= 32) return "<no head>";
    ++pos;  // key byte
    uint64_t v = 0;
    for (int shift = 0; pos < body.size(); shift += 7) {
      unsigned char c = static_cast<unsigned char>(body[pos++]);
      v |= uint64_t(c & 0x7F) << shift;
      if (c < 0x80) break;
    }
    values[n] = v;
  }
  return body.substr(pos, size_t(values[5]));
}

NoteStoreSpec SampleStore() {
  NoteStoreSpec spec;
  StoreNote shopping;
  shopping.text = "Shopping\nEggs, flour, lemons\nAnd candles for the cake";
  shopping.created = 1611000000;
  shopping.modified = 1611003600;
  StoreNote trip;
  trip.text = "Trip to Porto\nHotel booking attached";
  trip.created = 1611100000;
  trip.modified = 1611100500;
  trip.attachments.push_back({"public.png", "IMG_0042.png", MakePng(64, 48, 3)});
  StoreNote gone;
  gone.text = "Deleted note about the surprise party\nDo not tell Omar";
  gone.created = 1611200000;
  gone.modified = 1611200100;
  gone.deleted = true;
  StoreNote binned;
  binned.text = "In recently deleted\nstill a row";
  binned.created = binned.modified = 1611300000;
  binned.markedForDeletion = true;
  StoreNote secret;
  secret.text = "Bank PINs\nCard ending 4421: 9087";
  secret.created = 1611400000;
  secret.modified = 1611400300;
  secret.password = "correct horse";
  secret.attachments.push_back({"public.png", "scan.png", MakePng(50, 40, 9)});
  spec.notes = {shopping, trip, gone, binned, secret};
  return spec;
}

TEST(CategoryNoteStore, RealBodiesReadLikeWrittenOnes) {
  // The reader used on the written bodies below finds a real store's texts.
  std::string sample = ReferencePath("ios-samples/plaso/NoteStore.sqlite");
  ASSERT_FALSE(sample.empty()) << "tests/data/ios-samples/plaso/NoteStore.sqlite missing";
  sqlite3* real = nullptr;
  // Immutable: a plain read-only open of this WAL-mode file would create
  // -wal and -shm files beside the sample.
  std::string uri = "file:" + sample + "?immutable=1";
  ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &real, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  SqlitePtr owner(real);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(real, "SELECT d.ZDATA, o.ZTITLE1 FROM ZICNOTEDATA d JOIN ZICCLOUDSYNCINGOBJECT o ON "
                                     "o.Z_PK = d.ZNOTE WHERE o.ZISPASSWORDPROTECTED = 0 AND o.ZTITLE1 IS NOT NULL",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  int read = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string data(static_cast<const char*>(sqlite3_column_blob(stmt, 0)), size_t(sqlite3_column_bytes(stmt, 0)));
    std::string title = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    EXPECT_EQ(NoteText(Gunzip(data)).substr(0, title.size()), title);
    ++read;
  }
  sqlite3_finalize(stmt);
  EXPECT_GT(read, 0);
}

TEST(CategoryNoteStore, LiveNotesBodiesAndAttachments) {
  NoteStoreSpec spec = SampleStore();
  CategoryFiles files;
  NoteStoreKeys keys;
  std::string error;
  ASSERT_TRUE(BuildNoteStore(spec, &files, &error, &keys)) << error;
  EXPECT_EQ(FileId(files.files[0].domain, files.files[0].relativePath), "4f98687d8ab0d6d1a371110e6b7300f6e465bef2");
  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ZICCLOUDSYNCINGOBJECT WHERE Z_ENT = 11"), 4);
  EXPECT_EQ(db.Integer("SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'ICNote'"), 11);
  EXPECT_EQ(db.Integer("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = 'ICCloudSyncingObject'"),
            db.Integer("SELECT max(Z_PK) FROM ZICCLOUDSYNCINGOBJECT"));
  auto rows = db.Rows("SELECT a.ZTITLE1, a.ZSNIPPET, b.ZDATA FROM ZICNOTEDATA b, ZICCLOUDSYNCINGOBJECT a "
                      "WHERE a.Z_PK = b.ZNOTE AND a.ZISPASSWORDPROTECTED = 0 ORDER BY a.Z_PK");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "Shopping");
  EXPECT_EQ(rows[0][1], "Eggs, flour, lemons");
  EXPECT_EQ(rows[0][2].substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(NoteText(Gunzip(rows[0][2])), spec.notes[0].text);
  EXPECT_EQ(NoteText(Gunzip(rows[1][2])), spec.notes[1].text + "\n\xEF\xBF\xBC");
  EXPECT_EQ(int64_t(db.Real("SELECT ZCREATIONDATE1 FROM ZICCLOUDSYNCINGOBJECT WHERE ZTITLE1 = 'Shopping'")),
            1611000000 - kAppleEpoch);
  EXPECT_EQ(int64_t(db.Real("SELECT ZMODIFICATIONDATE1 FROM ZICCLOUDSYNCINGOBJECT WHERE ZTITLE1 = 'Shopping'")),
            1611003600 - kAppleEpoch);
  EXPECT_EQ(db.Integer("SELECT ZMARKEDFORDELETION FROM ZICCLOUDSYNCINGOBJECT WHERE ZTITLE1 = 'In recently deleted'"), 1);

  // The attachment row names its note and media; the media file is in the
  // notes domain under a path holding the media identifier.
  auto att = db.Rows("SELECT a.ZTYPEUTI, a.ZFILESIZE, m.ZIDENTIFIER, m.ZFILENAME FROM ZICCLOUDSYNCINGOBJECT a JOIN "
                     "ZICCLOUDSYNCINGOBJECT m ON m.Z_PK = a.ZMEDIA WHERE a.ZNOTE = " +
                     std::to_string(keys.note[1]));
  ASSERT_EQ(att.size(), 1u);
  EXPECT_EQ(att[0][0], "public.png");
  EXPECT_EQ(att[0][3], "IMG_0042.png");
  bool found = false;
  for (const FileEntry& f : files.files)
    if (f.domain == "AppDomainGroup-group.com.apple.notes" && f.relativePath.find(att[0][2]) != std::string::npos) {
      found = true;
      EXPECT_EQ(f.content, spec.notes[1].attachments[0].content);
      EXPECT_EQ(std::to_string(f.content.size()), att[0][1]);
    }
  EXPECT_TRUE(found);

  // The deleted note's rows are gone, its title survives in the file.
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ZICCLOUDSYNCINGOBJECT WHERE ZTITLE1 LIKE 'Deleted note%'"), 0);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ZICNOTEDATA WHERE ZNOTE = " + std::to_string(keys.note[2])), 0);
  EXPECT_GE(CountOccurrences(files.database, "Deleted note about the surprise party"), 1u);
}

TEST(CategoryNoteStore, LaterSystemsKeepTheCreationDateElsewhere) {
  NoteStoreSpec spec = SampleStore();
  spec.creationColumn = "ZCREATIONDATE3";
  CategoryFiles files;
  std::string error;
  ASSERT_TRUE(BuildNoteStore(spec, &files, &error)) << error;
  OpenedDb db(files.database);
  EXPECT_EQ(db.Text("SELECT typeof(ZCREATIONDATE1) FROM ZICCLOUDSYNCINGOBJECT WHERE ZTITLE1 = 'Shopping'"), "null");
  EXPECT_EQ(int64_t(db.Real("SELECT ZCREATIONDATE3 FROM ZICCLOUDSYNCINGOBJECT WHERE ZTITLE1 = 'Shopping'")),
            1611000000 - kAppleEpoch);
  spec.creationColumn = "ZTITLE1";
  EXPECT_FALSE(BuildNoteStore(spec, &files, &error));
}

// Unwraps and decrypts what a protected object holds; empty when the
// password is wrong (the key unwrap fails its integrity check).
std::string Unseal(const std::string& password, int iterations, const std::string& salt, const std::string& wrapped,
                   const std::string& iv, const std::string& tag, const std::string& cipher) {
  unsigned char kek[16], key[32];
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    int(salt.size()), iterations, EVP_sha256(), 16, kek);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0, m = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek, nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, key, &n, reinterpret_cast<const unsigned char*>(wrapped.data()),
                              int(wrapped.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, key + n, &m) == 1 && n + m == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  std::string plain(cipher.size(), '\0');
  ctx = EVP_CIPHER_CTX_new();
  ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) == 1 &&
       EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
       EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                         reinterpret_cast<const unsigned char*>(cipher.data()), int(cipher.size())) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.data())) == 1 &&
       EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? plain : std::string();
}

TEST(CategoryNoteStore, ProtectedNoteOpensWithThePasswordOnly) {
  NoteStoreSpec spec = SampleStore();
  CategoryFiles files;
  NoteStoreKeys keys;
  std::string error;
  ASSERT_TRUE(BuildNoteStore(spec, &files, &error, &keys)) << error;
  OpenedDb db(files.database);
  std::string pk = std::to_string(keys.note[4]);
  auto note = db.Rows("SELECT ZCRYPTOITERATIONCOUNT, ZCRYPTOSALT, ZCRYPTOWRAPPEDKEY, ZCRYPTOINITIALIZATIONVECTOR, "
                      "ZCRYPTOTAG, ZTITLE1, ZSNIPPET FROM ZICCLOUDSYNCINGOBJECT WHERE ZISPASSWORDPROTECTED = 1 AND Z_PK = " +
                      pk);
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0][0], "20000");
  EXPECT_EQ(note[0][2].size(), 24u);  // a wrapped 16-byte key
  EXPECT_EQ(note[0][3].size(), 16u);
  EXPECT_EQ(note[0][5], "Bank PINs");
  EXPECT_EQ(note[0][6], "<null>");
  std::string data = db.Text("SELECT ZDATA FROM ZICNOTEDATA WHERE ZNOTE = " + pk);
  EXPECT_EQ(CountOccurrences(files.database, "Card ending 4421"), 0u);
  std::string plain = Unseal("correct horse", 20000, note[0][1], note[0][2], note[0][3], note[0][4], data);
  EXPECT_EQ(NoteText(Gunzip(plain)), spec.notes[4].text + "\n\xEF\xBF\xBC");
  EXPECT_EQ(Unseal("wrong horse", 20000, note[0][1], note[0][2], note[0][3], note[0][4], data), "");

  // The picture: the media row holds the asset key and IV, the file is
  // stored encrypted under a name ending in ".encrypted".
  auto media = db.Rows("SELECT ZCRYPTOITERATIONCOUNT, ZCRYPTOSALT, ZCRYPTOWRAPPEDKEY, ZASSETCRYPTOINITIALIZATIONVECTOR, "
                       "ZASSETCRYPTOTAG, ZISPASSWORDPROTECTED FROM ZICCLOUDSYNCINGOBJECT WHERE Z_PK = " +
                       std::to_string(keys.media[4][0]));
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0][5], "1");
  const std::string& path = keys.mediaPath[4][0];
  EXPECT_EQ(path.substr(path.size() - 18), "scan.png.encrypted");
  std::string stored;
  for (const FileEntry& f : files.files)
    if (f.relativePath == path) stored = f.content;
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(stored.substr(1, 3), "PNG");
  EXPECT_EQ(Unseal("correct horse", 20000, media[0][1], media[0][2], media[0][3], media[0][4], stored),
            spec.notes[4].attachments[0].content);
}

TEST(CategoryLegacyNotes, BodiesFlagsAndDeletedNotes) {
  LegacyNotesSpec spec;
  spec.notes = {{"Groceries", "<div>Groceries</div><div>milk, bread</div>", 1300000000, 1300000600},
                {"Old idea", "<div>Old idea</div>", 1300100000, 1300100000, true},
                {"Deleted legacy note", "<div>Deleted legacy note</div><div>the alarm code 5521</div>", 1300200000,
                 1300200000, false, true}};
  CategoryFiles files;
  std::string error;
  ASSERT_TRUE(BuildLegacyNotes(spec, &files, &error)) << error;
  EXPECT_EQ(FileId(files.files[0].domain, files.files[0].relativePath), "ca3bc056d4da0bbf88b5fb3be254f3b7147e639c");
  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Rows("SELECT n.ZTITLE, b.ZCONTENT, n.ZDELETEDFLAG FROM ZNOTE n JOIN ZNOTEBODY b ON b.Z_PK = n.ZBODY "
                    "AND b.ZOWNER = n.Z_PK ORDER BY n.Z_PK"),
            (std::vector<std::vector<std::string>>{{"Groceries", "<div>Groceries</div><div>milk, bread</div>", "0"},
                                                   {"Old idea", "<div>Old idea</div>", "1"}}));
  EXPECT_EQ(int64_t(db.Real("SELECT ZCREATIONDATE FROM ZNOTE WHERE Z_PK = 1")), 1300000000 - kAppleEpoch);
  EXPECT_GE(CountOccurrences(files.database, "the alarm code 5521"), 1u);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ZNOTEBODY WHERE ZCONTENT LIKE '%5521%'"), 0);
}

}  // namespace
