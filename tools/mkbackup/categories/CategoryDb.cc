#include "CategoryDb.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "FileId.h"
#include "PlistWriter.h"

namespace mkbackup {

FileEntry CategoryFile(const std::string& domain, const std::string& relativePath, std::string content,
                       int64_t modified) {
  FileEntry f;
  f.domain = domain;
  f.relativePath = relativePath;
  f.content = std::move(content);
  if (modified) f.birth = f.lastModified = f.lastStatusChange = modified;
  return f;
}

bool PlaceCategoryFile(CategoryFiles* category, const std::string& relativePath, const std::string& domain,
                       const std::string& newPath) {
  for (FileEntry& entry : category->files) {
    if (entry.relativePath != relativePath) continue;
    entry.domain = domain;
    entry.relativePath = newPath;
    return true;
  }
  return false;
}

void AddCategoryFiles(const CategoryFiles& category, BackupSpec* spec) {
  spec->files.insert(spec->files.end(), category.files.begin(), category.files.end());
}

std::string UuidFromSeed(const std::string& seed) {
  std::string hex = HexLower(Sha1(seed));
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  // Version 4 and variant bits, as random UUIDs of the device carry them.
  hex[12] = '4';
  hex[16] = "89AB"[(hex[16] - '0') & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

namespace {

void PutBigEndian32(std::string* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(char((value >> shift) & 0xFF));
}

void PngChunk(std::string* out, const char* type, const std::string& data) {
  PutBigEndian32(out, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out->append(body);
  PutBigEndian32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

}  // namespace

std::string MakePng(int width, int height, uint32_t seed) {
  std::string raw;
  uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < width; ++x) {
      state = state * 1103515245u + 12345u;
      raw.push_back(char((x * 255 / (width > 1 ? width - 1 : 1)) ^ (state >> 27)));
      raw.push_back(char((y * 255 / (height > 1 ? height - 1 : 1)) ^ (state >> 26 & 7)));
      raw.push_back(char((seed * 37 + (x ^ y)) & 0xFF));
    }
  }
  uLongf size = compressBound(uLong(raw.size()));
  std::string compressed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            uLong(raw.size()), Z_BEST_COMPRESSION);
  compressed.resize(size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  PutBigEndian32(&header, uint32_t(width));
  PutBigEndian32(&header, uint32_t(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no interlace
  PngChunk(&png, "IHDR", header);
  PngChunk(&png, "IDAT", compressed);
  PngChunk(&png, "IEND", "");
  return png;
}

std::string Gzip(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&stream, uLong(bytes.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = uInt(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return rc == Z_STREAM_END ? out : std::string();
}

SqlValue SqlValue::Blob(std::string data) {
  SqlValue v;
  v.type = Type::kBlob;
  v.bytes = std::move(data);
  return v;
}

SqlValue SqlValue::TextOrNull(const std::string& text) { return text.empty() ? SqlValue() : SqlValue(text); }

DbWriter::~DbWriter() {
  if (db_) sqlite3_close(db_);
  RemoveScratch();
}

bool DbWriter::Fail(const std::string& what) {
  if (error_.empty()) error_ = what + (db_ ? std::string(": ") + sqlite3_errmsg(db_) : std::string());
  return false;
}

void DbWriter::RemoveScratch() {
  if (folder_.empty()) return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path_ + suffix).c_str());
  rmdir(folder_.c_str());
  folder_.clear();
}

bool DbWriter::Open(const DbOptions& options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = !options.scratchParent.empty() ? options.scratchParent : (tmp && *tmp ? tmp : "/tmp");
  std::string pattern = parent + "/velmoria-catdb-XXXXXX";
  if (!mkdtemp(pattern.data())) return Fail("cannot create a scratch folder under " + pattern);
  folder_ = pattern;
  path_ = folder_ + "/store.sqlite";
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    return Fail("cannot create " + path_);
  // Page size before the first table; secure delete explicitly off, as some
  // builds of the library turn it on by default.
  return Exec("PRAGMA page_size = " + std::to_string(options.pageSize)) &&
         Exec("PRAGMA auto_vacuum = " + std::to_string(options.autoVacuum)) && Exec("PRAGMA secure_delete = OFF") &&
         Exec("PRAGMA synchronous = OFF") &&
         Exec(options.wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE") &&
         Exec("PRAGMA foreign_keys = ON");
}

bool DbWriter::Exec(const std::string& sql) {
  if (!ok()) return false;
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "failed";
    sqlite3_free(message);
    return Fail(sql.substr(0, 120) + ": " + text);
  }
  return true;
}

bool DbWriter::Run(const std::string& sql, std::initializer_list<SqlValue> values, int64_t* rowid) {
  return Run(sql, std::vector<SqlValue>(values), rowid);
}

bool DbWriter::Run(const std::string& sql, const std::vector<SqlValue>& values, int64_t* rowid) {
  if (!ok()) return false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return Fail(sql);
  int index = 1;
  bool bound = true;
  for (const SqlValue& v : values) {
    int rc = SQLITE_OK;
    switch (v.type) {
      case SqlValue::Type::kNull: rc = sqlite3_bind_null(stmt, index); break;
      case SqlValue::Type::kInteger: rc = sqlite3_bind_int64(stmt, index, v.integer); break;
      case SqlValue::Type::kReal: rc = sqlite3_bind_double(stmt, index, v.real); break;
      case SqlValue::Type::kText:
        rc = sqlite3_bind_text(stmt, index, v.bytes.data(), int(v.bytes.size()), SQLITE_TRANSIENT);
        break;
      case SqlValue::Type::kBlob:
        rc = sqlite3_bind_blob(stmt, index, v.bytes.data(), int(v.bytes.size()), SQLITE_TRANSIENT);
        break;
    }
    bound = bound && rc == SQLITE_OK;
    ++index;
  }
  int rc = bound ? sqlite3_step(stmt) : SQLITE_MISUSE;
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return Fail(sql);
  if (rowid) *rowid = sqlite3_last_insert_rowid(db_);
  return true;
}

namespace {

void FirstArgument(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc > 0)
    sqlite3_result_value(context, argv[0]);
  else
    sqlite3_result_null(context);
}

struct UuidState {
  std::string seed;
  int64_t counter = 0;
};

void NextUuid(sqlite3_context* context, int, sqlite3_value**) {
  auto* state = static_cast<UuidState*>(sqlite3_user_data(context));
  std::string uuid = UuidFromSeed(state->seed + "#" + std::to_string(state->counter++));
  sqlite3_result_text(context, uuid.c_str(), int(uuid.size()), SQLITE_TRANSIENT);
}

void DeleteUuidState(void* p) { delete static_cast<UuidState*>(p); }

}  // namespace

bool DbWriter::RegisterDeviceFunctions(std::initializer_list<const char*> names) {
  if (!ok()) return false;
  for (const char* name : names)
    if (sqlite3_create_function_v2(db_, name, -1, SQLITE_UTF8, nullptr, FirstArgument, nullptr, nullptr, nullptr) !=
        SQLITE_OK)
      return Fail(std::string("registering ") + name);
  return true;
}

bool DbWriter::RegisterUuidFunction(const char* name, const std::string& seed) {
  if (!ok()) return false;
  auto* state = new UuidState{seed, 0};
  if (sqlite3_create_function_v2(db_, name, 0, SQLITE_UTF8, state, NextUuid, nullptr, nullptr, DeleteUuidState) !=
      SQLITE_OK)
    return Fail(std::string("registering ") + name);
  return true;
}

bool DbWriter::Finish(std::string* bytes, std::string* error) {
  if (ok() && db_) {
    // The last connection to close checkpoints the log into the file.
    if (sqlite3_close(db_) != SQLITE_OK) Fail("closing the database");
    else db_ = nullptr;
  }
  if (ok()) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) Fail("cannot read back " + path_);
    else bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  RemoveScratch();
  if (!ok()) {
    if (error) *error = error_;
    return false;
  }
  return true;
}

void WriteCoreDataMetadata(DbWriter& w, const std::vector<CoreDataEntity>& entities, const std::string& seed) {
  for (size_t i = 0; i < entities.size(); ++i)
    w.Run("INSERT OR REPLACE INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES (?, ?, ?, ?)",
          {int64_t(i + 1), entities[i].name, entities[i].super, entities[i].maxKey});
  PlistPtr root(plist_new_dict());
  plist_t identifiers = plist_new_array();
  plist_array_append_item(identifiers, plist_new_string(""));
  plist_dict_set_item(root.get(), "NSStoreModelVersionIdentifiers", identifiers);
  plist_dict_set_item(root.get(), "NSStoreType", plist_new_string("SQLite"));
  plist_dict_set_item(root.get(), "_NSAutoVacuumLevel", plist_new_string("2"));
  plist_dict_set_item(root.get(), "NSPersistenceFrameworkVersion", plist_new_uint(1145));
  plist_dict_set_item(root.get(), "NSStoreModelVersionHashesVersion", plist_new_uint(3));
  plist_t hashes = plist_new_dict();
  std::string all;
  for (const CoreDataEntity& e : entities) {
    std::string hash = Sha1(seed + " entity " + e.name) + Sha1(e.name).substr(0, 12);
    all += hash;
    plist_dict_set_item(hashes, e.name.c_str(), plist_new_data(hash.data(), hash.size()));
  }
  plist_dict_set_item(root.get(), "NSStoreModelVersionHashes", hashes);
  std::string digest = HexLower(Sha1(all));
  plist_dict_set_item(root.get(), "NSStoreModelVersionHashesDigest", plist_new_string(digest.c_str()));
  w.Run("INSERT OR REPLACE INTO Z_METADATA (Z_VERSION, Z_UUID, Z_PLIST) VALUES (1, ?, ?)",
        {UuidFromSeed(seed + " store"), SqlValue::Blob(SerializePlist(root.get(), false))});
}

}  // namespace mkbackup
