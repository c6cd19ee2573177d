// Where the analyzers' records come from: the backup file and row of each,
// and for a row read by the recovery engine, the place of its cell and the
// way the engine found it (RecordSource in the public header).
#ifndef VELMORIA_ANALYZERS_RECORDPROVENANCE_H
#define VELMORIA_ANALYZERS_RECORDPROVENANCE_H

#include <cstdint>
#include <memory>
#include <string>

#include "iTunesBackup_Interface.h"
#include "sqlitefile/SqliteFileAnalyze.h"

namespace provenance {

// The values of RecordSource::how.
constexpr const char* kLive = "live";
constexpr const char* kFreeblock = "freeblock";
constexpr const char* kUnallocated = "unallocated";
constexpr const char* kFreelistPage = "freelist page";
constexpr const char* kOverflow = "overflow";
constexpr const char* kOlderPageImage = "older page image";
constexpr const char* kDroppedTable = "dropped table";
constexpr const char* kRecentlyDeleted = "recently deleted";
constexpr const char* kUnindexedFile = "unindexed file";

// "<domain>/<relativePath>" of the backup file whose readable bytes are at
// localPath (as the session located it, before any copy); the last part of
// localPath when the backup's index does not list it (a folder without a
// manifest, an analyzer run on its own file).
std::string BackupFileName(const iTunesBackup* backup, const std::string& localPath);

// A file of the backup's index, read as a whole (a picture, a movie).
RecordSource FileSource(const iTunesBackupFile& file);
// A file in the backup folder that no index entry names (found by its
// signature): how is kUnindexedFile.
RecordSource UnindexedFileSource(const std::string& name);

// The source every record class carries; null for a type without records.
const RecordSource* RecordSourceOf(RECORD_TYPE type, const iRecordNode& record);

// A live row read through SQL: file, table and rowid only.
RecordSource RowSource(const std::string& file, const char* table, int64_t rowid);

// Places of the records of one engine table.  Reads page images through the
// engine (on the thread that owns it, never while its pool decodes).
class EngineSources {
 public:
  // engine and table outlive this object; file is BackupFileName of the
  // database; droppedTable: the table is one no longer in the schema.
  EngineSources(SqliteFileAnalyze& engine, const SqliteFileAnalyze::Table& table, std::string file,
                bool droppedTable = false);
  ~EngineSources();
  EngineSources(const EngineSources&) = delete;
  EngineSources& operator=(const EngineSources&) = delete;

  // The source of the index-th live (existed) or deleted record; rowid is
  // what the decoder gave (used for a live row, or a deleted one when the
  // engine does not know it better; 0 or less: unknown for a deleted row).
  RecordSource Of(int index, bool existed, int64_t rowid);
  // The same for a record of the table's carving that is not among its
  // indexed records (a candidate kept by a category's own rule); null: only
  // file and table are known.
  RecordSource OfRecord(const SqliteFileAnalyze::Record* record, bool existed, int64_t rowid);

 private:
  // Loads the image of engine page pageNo; false when it cannot be read.
  bool LoadPage(uint32_t pageNo);

  SqliteFileAnalyze& m_engine;
  SqliteFileAnalyze::Table& m_table;
  std::string m_file;
  bool m_dropped;
  std::unique_ptr<unsigned char[]> m_page;
  int64_t m_loaded = -1;
};

}  // namespace provenance

#endif  // VELMORIA_ANALYZERS_RECORDPROVENANCE_H
