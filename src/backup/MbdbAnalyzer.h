// Reader of Manifest.mbdb (layout in MbdbFormat.h).  Hands each file record,
// fully decoded, to a callback; knows nothing of encryption, the file index
// or the host.  Every field is bounds-checked before its bytes are read: a
// record whose lengths point past the end of the file ends the walk, and the
// records before it have been delivered.
#ifndef VELMORIA_BACKUP_MBDBANALYZER_H
#define VELMORIA_BACKUP_MBDBANALYZER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/ByteReader.h"

// Results of AnalyzeFile.
constexpr int kMbdbRead = 0;         // read, also when it ended early
constexpr int kMbdbUnmappable = -1;  // missing, unreadable, or 9 bytes or shorter
constexpr int kMbdbBadMagic = -2;

class MbdbAnalyzer {
 public:
  struct MBFileRecord {
    struct Property {
      std::string name;
      std::string value;  // raw bytes as lowercase hexadecimal
    };
    std::string domain;
    std::string relativePath;
    std::string linkTarget;
    std::string dataHash;  // lowercase hexadecimal; empty when absent
    std::vector<uint8_t> encryptionKey;  // protection class + wrapped key; empty when absent
    uint16_t mode = 0;
    uint64_t inode = 0;
    uint64_t userId = 0;
    uint64_t groupId = 0;
    uint64_t lastStatusChange = 0;  // first time stamp, seconds since 1970
    uint64_t lastModified = 0;      // second time stamp
    uint64_t birth = 0;             // third time stamp
    int64_t size = 0;
    uint8_t protectionClass = 0;
    uint8_t propertyCount = 0;
  };
  // Called as callback(userData, record); the record lives during the call.
  typedef void (*OnGotMBFileRecord)(void* userData, void* record);

  MbdbAnalyzer() = default;
  ~MbdbAnalyzer() { CloseFile(); }
  MbdbAnalyzer(const MbdbAnalyzer&) = delete;
  MbdbAnalyzer& operator=(const MbdbAnalyzer&) = delete;

  void SetOnGotMBFileRecordCallBack(OnGotMBFileRecord callback, void* userData);
  // Maps the file read-only and walks it; the mapping is released before
  // the call returns.
  int AnalyzeFile(const char* path);
  // The same walk over bytes already in memory (the whole file, magic
  // included).
  int AnalyzeBuffer(const uint8_t* data, size_t size);
  int CloseFile() { return 0; }
  // True when the last walk stopped at a record that did not fit in the rest
  // of the file (cut short, or damaged), false when it read to the end.
  bool EndedEarly() const { return m_endedEarly; }

  // Field decoders.  Each decodes one field at the reader's position and
  // moves past the bytes the field occupies; false, without moving, when
  // those bytes are not all there.
  static bool getString(ByteReader& reader, std::string& out);
  static bool getData(ByteReader& reader, std::vector<uint8_t>& out);
  static bool getstringHash(ByteReader& reader, std::string& out);
  static bool getD(ByteReader& reader, size_t byteCount, uint64_t& out);

 private:
  // Decodes one record.  false when it does not fit (it is dropped and the
  // walk ends); *atEnd is set when its property list ran into the end of the
  // area, which ends the walk after the record was delivered.
  static bool ReadRecord(ByteReader& area, MBFileRecord& record, bool* atEnd);

  OnGotMBFileRecord m_callback = nullptr;
  void* m_userData = nullptr;
  bool m_endedEarly = false;
};

#endif  // VELMORIA_BACKUP_MBDBANALYZER_H
