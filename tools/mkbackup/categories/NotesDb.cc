#include "NotesDb.h"

#include <openssl/evp.h>

#include <algorithm>

#include "FileId.h"
#include "Schemas.h"

namespace mkbackup {

namespace {

// --- the note-body message -------------------------------------------------

void Varint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(char((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(char(v));
}

void IntField(std::string* out, int field, uint64_t v) {
  Varint(out, uint64_t(field) << 3);
  Varint(out, v);
}

void BytesField(std::string* out, int field, const std::string& bytes) {
  Varint(out, (uint64_t(field) << 3) | 2);
  Varint(out, bytes.size());
  out->append(bytes);
}

// Length of UTF-8 text in UTF-16 code units, the unit of the ranges.
uint64_t Utf16Length(const std::string& text) {
  uint64_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

std::string Position(uint64_t replica, uint64_t clock) {
  std::string p;
  IntField(&p, 1, replica);
  IntField(&p, 2, clock);
  return p;
}

std::string Range(uint64_t replica, uint64_t start, uint64_t length, uint64_t order, bool withOrder) {
  std::string r;
  BytesField(&r, 1, Position(replica, start));
  IntField(&r, 2, length);
  BytesField(&r, 3, Position(replica, withOrder ? 0 : start));
  if (withOrder) IntField(&r, 5, order);
  return r;
}

const char kObjectReplacement[] = "\xEF\xBF\xBC";  // U+FFFC

}  // namespace

std::string NoteBodyMessage(const std::string& text, const std::vector<NoteBodyAttachment>& attachments) {
  std::string full = text;
  for (size_t i = 0; i < attachments.size(); ++i) full += std::string("\n") + kObjectReplacement;
  uint64_t length = Utf16Length(full);

  std::string note;
  BytesField(&note, 2, full);
  BytesField(&note, 3, Range(0, 0, 0, 1, true));
  BytesField(&note, 3, Range(1, 0, length, 2, true));
  BytesField(&note, 3, Range(0, 0xFFFFFFFFu, 0, 0, false));
  std::string replica, clock;
  BytesField(&replica, 1, Sha1(text).substr(0, 16));
  IntField(&clock, 1, length);
  BytesField(&replica, 2, clock);
  std::string clocks;
  BytesField(&clocks, 1, replica);
  BytesField(&note, 4, clocks);

  // Attribute runs: the title line, the rest of the text, one run per
  // attachment character with the attachment's identifier and type.
  size_t newline = text.find('\n');
  uint64_t titleLength = Utf16Length(newline == std::string::npos ? text : text.substr(0, newline + 1));
  uint64_t bodyLength = Utf16Length(text) - titleLength;
  std::string titleStyle, titleRun;
  IntField(&titleStyle, 1, 0);
  IntField(&titleStyle, 3, 1);
  IntField(&titleRun, 1, titleLength);
  BytesField(&titleRun, 2, titleStyle);
  BytesField(&note, 5, titleRun);
  if (bodyLength) {
    std::string bodyRun, bodyStyle;
    IntField(&bodyStyle, 3, 1);
    IntField(&bodyRun, 1, bodyLength);
    BytesField(&bodyRun, 2, bodyStyle);
    BytesField(&note, 5, bodyRun);
  }
  for (const NoteBodyAttachment& a : attachments) {
    std::string newlineRun, run, info;
    IntField(&newlineRun, 1, 1);
    BytesField(&note, 5, newlineRun);
    BytesField(&info, 1, a.identifier);
    BytesField(&info, 2, a.typeUti);
    IntField(&run, 1, 1);
    BytesField(&run, 12, info);
    BytesField(&note, 5, run);
  }

  std::string document;
  IntField(&document, 1, 0);
  IntField(&document, 2, 0);
  BytesField(&document, 3, note);
  std::string root;
  IntField(&root, 1, 0);
  BytesField(&root, 2, document);
  return root;
}

namespace {

// --- encryption of protected notes -----------------------------------------

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string Pbkdf2Sha256(const std::string& password, const std::string& salt, int iterations) {
  std::string key(16, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        int(salt.size()), iterations, EVP_sha256(), int(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    return {};
  return key;
}

// RFC 3394 key wrap with the default initial value.
std::string AesKeyWrap(const std::string& kek, const std::string& key) {
  CipherCtx c;
  EVP_CIPHER_CTX_set_flags(c.ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  std::string out(key.size() + 16, '\0');
  int n = 0, m = 0;
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_128_wrap(), nullptr, reinterpret_cast<const unsigned char*>(kek.data()),
                         nullptr) != 1 ||
      EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(key.data()), int(key.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1)
    return {};
  out.resize(size_t(n + m));
  return out;
}

bool AesGcmEncrypt(const std::string& key, const std::string& iv, const std::string& plain, std::string* cipher,
                   std::string* tag) {
  CipherCtx c;
  cipher->assign(plain.size(), '\0');
  tag->assign(16, '\0');
  int n = 0, m = 0;
  auto* out = reinterpret_cast<unsigned char*>(cipher->data());
  return EVP_EncryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) == 1 &&
         EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                            reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
         EVP_EncryptUpdate(c.ctx, out, &n, reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) ==
             1 &&
         EVP_EncryptFinal_ex(c.ctx, out + n, &m) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data()) == 1;
}

// Salt, wrapped key, IV and tag of one protected object, and its key.
struct Sealed {
  std::string salt, wrappedKey, iv, tag, cipher;
};

bool Seal(const std::string& password, int iterations, const std::string& seed, const std::string& plain,
          Sealed* s) {
  s->salt = Sha1(seed + " salt").substr(0, 16);
  std::string objectKey = Sha1(seed + " key").substr(0, 16);
  s->iv = Sha1(seed + " iv").substr(0, 16);
  std::string kek = Pbkdf2Sha256(password, s->salt, iterations);
  s->wrappedKey = kek.empty() ? std::string() : AesKeyWrap(kek, objectKey);
  return !s->wrappedKey.empty() && AesGcmEncrypt(objectKey, s->iv, plain, &s->cipher, &s->tag);
}

// --- the note store ----------------------------------------------------------

// The entities of the note store in the order of their Z_ENT numbers.
const std::pair<const char*, int> kNoteEntities[] = {
    {"ICCloudState", 0}, {"ICCloudSyncingObject", 0}, {"ICAccountData", 2}, {"ICAttachment", 2},
    {"ICAttachmentPreviewImage", 2}, {"ICDeviceMigrationState", 2}, {"ICHashtag", 2}, {"ICInlineAttachment", 2},
    {"ICLegacyTombstone", 2}, {"ICMedia", 2}, {"ICNote", 2}, {"ICNoteContainer", 2}, {"ICAccount", 12},
    {"ICFolder", 12}, {"ICLocation", 0}, {"ICAttachmentLocation", 15}, {"ICNoteData", 0},
    {"ICServerChangeToken", 0}};
constexpr int kEntAttachment = 4, kEntMedia = 10, kEntNote = 11, kEntAccount = 13, kEntFolder = 14, kEntNoteData = 17;

SqlValue AppleTime(int64_t unixSeconds) { return double(AppleSeconds(unixSeconds)) + 0.5; }

std::string Line(const std::string& text, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) return {};
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

bool BuildNoteStore(const NoteStoreSpec& spec, CategoryFiles* out, std::string* error, NoteStoreKeys* keysOut) {
  if (spec.creationColumn != "ZCREATIONDATE1" && spec.creationColumn != "ZCREATIONDATE3") {
    *error = "NoteStore.sqlite: creationColumn must be ZCREATIONDATE1 or ZCREATIONDATE3";
    return false;
  }
  NoteStoreKeys localKeys;
  NoteStoreKeys& keys = keysOut ? *keysOut : localKeys;
  keys = NoteStoreKeys();
  keys.note.assign(spec.notes.size(), 0);
  keys.attachment.assign(spec.notes.size(), {});
  keys.media.assign(spec.notes.size(), {});
  keys.mediaPath.assign(spec.notes.size(), {});
  std::vector<std::vector<std::string>> stored(spec.notes.size());  // media file bytes as written

  DbWriter w;
  w.Open(spec.db);
  w.Exec(NoteStoreSchema());
  w.Exec("BEGIN");
  std::string accountId = UuidFromSeed("notes account " + spec.accountName);
  int64_t pk = 0, dataPk = 0;
  w.Run("INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, Z_OPT, ZCRYPTOITERATIONCOUNT, ZISPASSWORDPROTECTED, "
        "ZMARKEDFORDELETION, ZMINIMUMSUPPORTEDNOTESVERSION, ZNEEDSINITIALFETCHFROMCLOUD, ZNEEDSTOBEFETCHEDFROMCLOUD, "
        "ZACCOUNTTYPE, ZDIDCHOOSETOMIGRATE, ZDIDFINISHMIGRATION, ZSTOREDATASEPARATELY, ZIDENTIFIER, ZNAME, "
        "ZACCOUNTNAMEFORACCOUNTLISTSORTING) VALUES (?, ?, 4, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, ?, ?, ?)",
        {++pk, kEntAccount, accountId, spec.accountName, "1_" + spec.accountName});
  int64_t account = pk;
  const char* folders[][3] = {{"DefaultFolder-CloudKit", "Notes", "0"}, {"TrashFolder-CloudKit", nullptr, "1"}};
  int64_t folderPk[2];
  for (int f = 0; f < 2; ++f) {
    w.Run("INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, Z_OPT, ZCRYPTOITERATIONCOUNT, ZISPASSWORDPROTECTED, "
          "ZMARKEDFORDELETION, ZMINIMUMSUPPORTEDNOTESVERSION, ZNEEDSINITIALFETCHFROMCLOUD, ZISHIDDENNOTECONTAINER, "
          "ZSORTORDER, ZOWNER, ZCUSTOMNOTESORTTYPEVALUE, ZFOLDERTYPE, ZACCOUNT5, ZIDENTIFIER, "
          "ZACCOUNTNAMEFORACCOUNTLISTSORTING, ZTITLE2) VALUES (?, ?, 2, 0, 0, 0, 0, 0, 0, ?, ?, 0, ?, ?, ?, ?, ?)",
          {++pk, kEntFolder, f, account, int64_t(folders[f][2][0] - '0'), account, folders[f][0],
           "1_" + spec.accountName, folders[f][1] ? SqlValue(folders[f][1]) : kNull});
    folderPk[f] = pk;
  }

  for (size_t i = 0; i < spec.notes.size(); ++i) {
    const StoreNote& n = spec.notes[i];
    bool locked = !n.password.empty();
    std::string seed = "note " + std::to_string(i) + " " + Line(n.text, 0);
    int64_t notePk = ++pk;
    keys.note[i] = notePk;
    std::vector<NoteBodyAttachment> bodyAttachments;
    for (size_t a = 0; a < n.attachments.size(); ++a)
      bodyAttachments.push_back({UuidFromSeed(seed + " attachment " + std::to_string(a)), n.attachments[a].typeUti});
    std::string gzip = Gzip(NoteBodyMessage(n.text, bodyAttachments));
    Sealed body;
    if (locked && !Seal(n.password, spec.cryptoIterations, seed, gzip, &body)) {
      *error = "NoteStore.sqlite: encrypting a protected note failed";
      return false;
    }
    int64_t notePkData = ++dataPk;
    std::string snippet = n.snippet.empty() ? Line(n.text, 1) : n.snippet;
    std::string creation = spec.creationColumn;
    w.Run("INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, Z_OPT, ZCRYPTOITERATIONCOUNT, ZISPASSWORDPROTECTED, "
          "ZMARKEDFORDELETION, ZMINIMUMSUPPORTEDNOTESVERSION, ZNEEDSINITIALFETCHFROMCLOUD, ZCLOUDSTATE, "
          "ZATTACHMENTVIEWTYPE, ZISPINNED, ZISSYSTEMPAPER, ZPAPERSTYLETYPE, ZACCOUNT4, ZFOLDER, ZNOTEDATA, " +
              creation +
              ", ZFOLDERMODIFICATIONDATE, ZMODIFICATIONDATE1, ZIDENTIFIER, ZSNIPPET, ZTITLE1, ZCRYPTOINITIALIZATIONVECTOR, "
              "ZCRYPTOSALT, ZCRYPTOTAG, ZCRYPTOWRAPPEDKEY) "
              "VALUES (?, ?, 3, ?, ?, ?, 0, 0, NULL, 0, ?, 0, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {notePk, kEntNote, locked ? spec.cryptoIterations : 0, locked, n.markedForDeletion, n.pinned, account,
           folderPk[n.markedForDeletion ? 1 : 0], notePkData, AppleTime(n.created), AppleTime(n.created),
           AppleTime(n.modified), UuidFromSeed(seed), locked ? kNull : SqlValue::TextOrNull(snippet),
           SqlValue::TextOrNull(Line(n.text, 0)), locked ? SqlValue::Blob(body.iv) : kNull,
           locked ? SqlValue::Blob(body.salt) : kNull, locked ? SqlValue::Blob(body.tag) : kNull,
           locked ? SqlValue::Blob(body.wrappedKey) : kNull});
    w.Run("INSERT INTO ZICNOTEDATA (Z_PK, Z_ENT, Z_OPT, ZNOTE, ZCRYPTOINITIALIZATIONVECTOR, ZCRYPTOTAG, ZDATA) "
          "VALUES (?, ?, 1, ?, ?, ?, ?)",
          {notePkData, kEntNoteData, notePk, locked ? SqlValue::Blob(body.iv) : kNull,
           locked ? SqlValue::Blob(body.tag) : kNull, SqlValue::Blob(locked ? body.cipher : gzip)});

    for (size_t a = 0; a < n.attachments.size(); ++a) {
      const NoteAttachment& att = n.attachments[a];
      std::string mediaId = UuidFromSeed(seed + " media " + std::to_string(a));
      Sealed asset;
      if (locked && !Seal(n.password, spec.cryptoIterations, seed + " asset " + std::to_string(a), att.content,
                          &asset)) {
        *error = "NoteStore.sqlite: encrypting a protected attachment failed";
        return false;
      }
      int64_t mediaPk = ++pk, attachmentPk = ++pk;
      w.Run("INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, Z_OPT, ZCRYPTOITERATIONCOUNT, ZISPASSWORDPROTECTED, "
            "ZMARKEDFORDELETION, ZMINIMUMSUPPORTEDNOTESVERSION, ZNEEDSINITIALFETCHFROMCLOUD, ZIDENTIFIER, ZFILENAME, "
            "ZCRYPTOSALT, ZCRYPTOWRAPPEDKEY, ZASSETCRYPTOINITIALIZATIONVECTOR, ZASSETCRYPTOTAG) "
            "VALUES (?, ?, 2, ?, ?, 0, 0, 0, ?, ?, ?, ?, ?, ?)",
            {mediaPk, kEntMedia, locked ? spec.cryptoIterations : 0, locked, mediaId, att.filename,
             locked ? SqlValue::Blob(asset.salt) : kNull, locked ? SqlValue::Blob(asset.wrappedKey) : kNull,
             locked ? SqlValue::Blob(asset.iv) : kNull, locked ? SqlValue::Blob(asset.tag) : kNull});
      w.Run("INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, Z_OPT, ZCRYPTOITERATIONCOUNT, ZISPASSWORDPROTECTED, "
            "ZMARKEDFORDELETION, ZMINIMUMSUPPORTEDNOTESVERSION, ZNEEDSINITIALFETCHFROMCLOUD, ZFILESIZE, ZMEDIA, ZNOTE, "
            "ZCREATIONDATE, ZMODIFICATIONDATE, ZIDENTIFIER, ZTYPEUTI) VALUES (?, ?, 2, 0, ?, 0, 0, 0, ?, ?, ?, ?, ?, ?, ?)",
            {attachmentPk, kEntAttachment, locked, int64_t(att.content.size()), mediaPk, notePk, AppleTime(n.created),
             AppleTime(n.modified), bodyAttachments[a].identifier, att.typeUti});
      std::string name = locked ? att.filename + ".encrypted" : att.filename;
      keys.media[i].push_back(mediaPk);
      keys.attachment[i].push_back(attachmentPk);
      keys.mediaPath[i].push_back("Accounts/" + accountId + "/Media/" + mediaId + "/" + name);
      stored[i].push_back(locked ? asset.cipher : att.content);
    }
  }
  std::vector<CoreDataEntity> entities;
  for (const auto& [name, super] : kNoteEntities) entities.push_back({name, 0, super});
  entities[1].maxKey = pk;
  entities[16].maxKey = dataPk;
  WriteCoreDataMetadata(w, entities, "note store");
  w.Exec("COMMIT");

  for (size_t i = 0; i < spec.notes.size(); ++i) {
    if (!spec.notes[i].deleted) continue;
    w.Exec("BEGIN");
    w.Run("DELETE FROM ZICNOTEDATA WHERE ZNOTE = ?", {keys.note[i]});
    for (size_t a = 0; a < keys.attachment[i].size(); ++a)
      w.Run("DELETE FROM ZICCLOUDSYNCINGOBJECT WHERE Z_PK IN (?, ?)", {keys.attachment[i][a], keys.media[i][a]});
    w.Run("DELETE FROM ZICCLOUDSYNCINGOBJECT WHERE Z_PK = ?", {keys.note[i]});
    w.Exec("COMMIT");
  }

  std::string bytes;
  if (!w.Finish(&bytes, error)) {
    *error = "NoteStore.sqlite: " + *error;
    return false;
  }
  int64_t last = 0;
  for (const StoreNote& n : spec.notes) last = std::max(last, n.modified);
  out->database = bytes;
  out->files = {CategoryFile(kNoteStoreDomain, kNoteStorePath, bytes, last)};
  for (size_t i = 0; i < spec.notes.size(); ++i) {
    const StoreNote& n = spec.notes[i];
    if (n.deleted) continue;
    for (size_t a = 0; a < n.attachments.size(); ++a)
      out->files.push_back(CategoryFile(kNoteStoreDomain, keys.mediaPath[i][a], stored[i][a], n.modified));
  }
  return true;
}

namespace {

// The legacy notes database as iOS 5 to 8 created it.
const char kLegacyNotesSchema[] = R"SQL(
CREATE TABLE ZNOTE ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCONTAINSCJK INTEGER, ZCONTENTTYPE INTEGER, ZDELETEDFLAG INTEGER, ZEXTERNALFLAGS INTEGER, ZEXTERNALSEQUENCENUMBER INTEGER, ZEXTERNALSERVERINTID INTEGER, ZINTEGERID INTEGER, ZISBOOKKEEPINGENTRY INTEGER, ZBODY INTEGER, ZSTORE INTEGER, ZCREATIONDATE TIMESTAMP, ZMODIFICATIONDATE TIMESTAMP, ZAUTHOR VARCHAR, ZGUID VARCHAR, ZSERVERID VARCHAR, ZSUMMARY VARCHAR, ZTITLE VARCHAR );
CREATE TABLE ZNOTEBODY ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZOWNER INTEGER, ZCONTENT VARCHAR, ZEXTERNALCONTENTREF VARCHAR, ZEXTERNALREPRESENTATION BLOB );
CREATE TABLE ZNOTECHANGE ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCHANGETYPE INTEGER, ZNOTEINTEGERID INTEGER, ZSTORE INTEGER, ZSERVERID VARCHAR, ZSERVERINTID INTEGER );
CREATE TABLE ZSTORE ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZACCOUNT INTEGER, ZEXTERNALIDENTIFIER VARCHAR, ZNAME VARCHAR, ZSYNCANCHOR VARCHAR );
CREATE TABLE ZACCOUNT ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZDEFAULTSTORE INTEGER, ZACCOUNTIDENTIFIER VARCHAR, ZNAME VARCHAR );
CREATE TABLE ZNEXTID ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCOUNTER INTEGER );
CREATE TABLE ZPROPERTY ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZKEY VARCHAR, ZVALUE BLOB );
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE INDEX ZNOTE_ZBODY_INDEX ON ZNOTE (ZBODY);
CREATE INDEX ZNOTE_ZSTORE_INDEX ON ZNOTE (ZSTORE);
CREATE INDEX ZNOTEBODY_ZOWNER_INDEX ON ZNOTEBODY (ZOWNER);
CREATE INDEX ZNOTECHANGE_ZSTORE_INDEX ON ZNOTECHANGE (ZSTORE);
CREATE INDEX ZSTORE_ZACCOUNT_INDEX ON ZSTORE (ZACCOUNT);
CREATE INDEX ZACCOUNT_ZDEFAULTSTORE_INDEX ON ZACCOUNT (ZDEFAULTSTORE);
)SQL";

}  // namespace

bool BuildLegacyNotes(const LegacyNotesSpec& spec, CategoryFiles* out, std::string* error) {
  DbWriter w;
  w.Open(spec.db);
  w.Exec(kLegacyNotesSchema);
  w.Exec("BEGIN");
  // Entities: Account 1, NextId 2, Note 3, NoteBody 4, NoteChange 5, Property 6, Store 7.
  w.Run("INSERT INTO ZACCOUNT (Z_PK, Z_ENT, Z_OPT, ZDEFAULTSTORE, ZACCOUNTIDENTIFIER, ZNAME) "
        "VALUES (1, 1, 1, 1, 'DeviceLocalAccount', 'On My iPhone')",
        {});
  w.Run("INSERT INTO ZSTORE (Z_PK, Z_ENT, Z_OPT, ZACCOUNT, ZEXTERNALIDENTIFIER, ZNAME, ZSYNCANCHOR) "
        "VALUES (1, 7, 1, 1, 'LocalNoteStore', 'Notes', NULL)",
        {});
  for (size_t i = 0; i < spec.notes.size(); ++i) {
    const LegacyNote& n = spec.notes[i];
    int64_t key = int64_t(i + 1);
    std::string summary = n.body.substr(0, 80);
    w.Run("INSERT INTO ZNOTE (Z_PK, Z_ENT, Z_OPT, ZCONTAINSCJK, ZCONTENTTYPE, ZDELETEDFLAG, ZEXTERNALFLAGS, "
          "ZEXTERNALSEQUENCENUMBER, ZEXTERNALSERVERINTID, ZINTEGERID, ZISBOOKKEEPINGENTRY, ZBODY, ZSTORE, "
          "ZCREATIONDATE, ZMODIFICATIONDATE, ZAUTHOR, ZGUID, ZSERVERID, ZSUMMARY, ZTITLE) "
          "VALUES (?, 3, 2, 0, 0, ?, 0, 0, -4294967296, ?, 0, ?, 1, ?, ?, NULL, ?, NULL, ?, ?)",
          {key, n.deletedFlag, int64_t(1000 + i), key, double(AppleSeconds(n.created)),
           double(AppleSeconds(n.modified)), UuidFromSeed("legacy note " + std::to_string(i)), n.title, n.title});
    w.Run("INSERT INTO ZNOTEBODY (Z_PK, Z_ENT, Z_OPT, ZOWNER, ZCONTENT, ZEXTERNALCONTENTREF, ZEXTERNALREPRESENTATION) "
          "VALUES (?, 4, 1, ?, ?, NULL, NULL)",
          {key, key, n.body});
  }
  w.Run("INSERT INTO ZNEXTID (Z_PK, Z_ENT, Z_OPT, ZCOUNTER) VALUES (1, 2, 1, ?)", {int64_t(1000 + spec.notes.size())});
  int64_t count = int64_t(spec.notes.size());
  WriteCoreDataMetadata(w, {{"Account", 1}, {"NextId", 1}, {"Note", count}, {"NoteBody", count}, {"NoteChange", 0},
                            {"Property", 0}, {"Store", 1}},
                        "legacy notes");
  w.Exec("COMMIT");
  for (size_t i = 0; i < spec.notes.size(); ++i)
    if (spec.notes[i].deleted) {
      w.Exec("BEGIN");
      w.Run("DELETE FROM ZNOTEBODY WHERE ZOWNER = ?", {int64_t(i + 1)});
      w.Run("DELETE FROM ZNOTE WHERE Z_PK = ?", {int64_t(i + 1)});
      w.Exec("COMMIT");
    }
  std::string bytes;
  if (!w.Finish(&bytes, error)) {
    *error = "notes.sqlite: " + *error;
    return false;
  }
  int64_t last = 0;
  for (const LegacyNote& n : spec.notes) last = std::max(last, n.modified);
  out->database = bytes;
  out->files = {CategoryFile(kLegacyNotesDomain, kLegacyNotesPath, bytes, last)};
  return true;
}

}  // namespace mkbackup
