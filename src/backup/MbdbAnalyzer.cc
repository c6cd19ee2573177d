#include "backup/MbdbAnalyzer.h"

#include <cstring>

#include "backup/MbdbFormat.h"
#include "runtime/FileMap2Mem.h"

void MbdbAnalyzer::SetOnGotMBFileRecordCallBack(OnGotMBFileRecord callback, void* userData) {
  m_callback = callback;
  m_userData = userData;
}

int MbdbAnalyzer::AnalyzeFile(const char* path) {
  CloseFile();
  m_endedEarly = false;
  FileMap2Mem map;
  void* data = nullptr;
  int64_t size = 0;
  if (map.MapFile(path, &data, size) != 0) return kMbdbUnmappable;
  return AnalyzeBuffer(static_cast<const uint8_t*>(data), size_t(size));
}

int MbdbAnalyzer::AnalyzeBuffer(const uint8_t* data, size_t size) {
  m_endedEarly = false;
  if (!data || size < mbdb::kMagicSize || memcmp(data, mbdb::kMagic, mbdb::kMagicSize) != 0) {
    return kMbdbBadMagic;
  }
  if (size < mbdb::kHeaderSize) {
    m_endedEarly = true;  // the version bytes are cut
    return kMbdbRead;
  }
  ByteReader area(data + mbdb::kHeaderSize, size - mbdb::kHeaderSize);
  while (area.remaining() > 0) {
    MBFileRecord record;
    bool atEnd = false;
    if (!ReadRecord(area, record, &atEnd)) {
      m_endedEarly = true;
      break;
    }
    if (m_callback && m_userData) m_callback(m_userData, &record);
    if (atEnd) {
      m_endedEarly = true;
      break;
    }
  }
  return kMbdbRead;
}

bool MbdbAnalyzer::ReadRecord(ByteReader& area, MBFileRecord& record, bool* atEnd) {
  if (!getString(area, record.domain) || !getString(area, record.relativePath) ||
      !getString(area, record.linkTarget) || !getstringHash(area, record.dataHash) ||
      !getData(area, record.encryptionKey)) {
    return false;
  }
  auto fixed = area.Sub(area.pos(), mbdb::kFixedBlockSize);
  if (!fixed) return false;
  uint64_t mode, size, protection, count;
  getD(*fixed, 2, mode);
  getD(*fixed, 8, record.inode);
  getD(*fixed, 4, record.userId);
  getD(*fixed, 4, record.groupId);
  getD(*fixed, 4, record.lastStatusChange);
  getD(*fixed, 4, record.lastModified);
  getD(*fixed, 4, record.birth);
  getD(*fixed, 8, size);
  getD(*fixed, 1, protection);
  getD(*fixed, 1, count);
  area.Skip(mbdb::kFixedBlockSize);
  record.mode = uint16_t(mode);
  record.size = int64_t(size);
  record.protectionClass = uint8_t(protection);
  record.propertyCount = uint8_t(count);

  // Properties are decoded only to keep the position right.
  for (unsigned i = 0; i < record.propertyCount; ++i) {
    MBFileRecord::Property property;
    if (!getString(area, property.name)) {
      *atEnd = true;
      break;
    }
    if (property.name.empty()) {
      // An empty name ends the list; the next record starts at the second of
      // the name's length bytes, as the manifests of devices are read.
      area.Seek(area.pos() - 1);
      break;
    }
    if (!getstringHash(area, property.value)) {
      *atEnd = true;
      break;
    }
  }
  return true;
}

bool MbdbAnalyzer::getString(ByteReader& reader, std::string& out) {
  out.clear();
  uint16_t raw;
  size_t start = reader.pos();
  if (!reader.ReadU16BE(&raw)) return false;
  int length = int16_t(raw);
  if (length <= 0) return true;
  const uint8_t* bytes;
  if (!reader.ReadSpan(size_t(length), &bytes)) {
    reader.Seek(start);
    return false;
  }
  if (length < mbdb::kMaxStringLength) {
    const void* zero = memchr(bytes, 0, size_t(length));
    size_t used = zero ? size_t(static_cast<const uint8_t*>(zero) - bytes) : size_t(length);
    out.assign(reinterpret_cast<const char*>(bytes), used);
  }
  return true;
}

bool MbdbAnalyzer::getData(ByteReader& reader, std::vector<uint8_t>& out) {
  out.clear();
  uint16_t raw;
  size_t start = reader.pos();
  if (!reader.ReadU16BE(&raw)) return false;
  int length = int16_t(raw);
  if (length <= 0) return true;
  const uint8_t* bytes;
  if (!reader.ReadSpan(size_t(length), &bytes)) {
    reader.Seek(start);
    return false;
  }
  if (length >= mbdb::kMinKeyLength && length < mbdb::kMaxStringLength) out.assign(bytes, bytes + length);
  return true;
}

bool MbdbAnalyzer::getstringHash(ByteReader& reader, std::string& out) {
  out.clear();
  uint16_t length;
  size_t start = reader.pos();
  if (!reader.ReadU16BE(&length)) return false;
  if (length == 0 || length > mbdb::kMaxHashLength) return true;
  const uint8_t* bytes;
  if (!reader.ReadSpan(length, &bytes)) {
    reader.Seek(start);
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  out.resize(size_t(length) * 2);
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return true;
}

bool MbdbAnalyzer::getD(ByteReader& reader, size_t byteCount, uint64_t& out) {
  out = 0;
  if (byteCount == 0 || byteCount > 8 || reader.remaining() < byteCount) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < byteCount; ++i) {
    uint8_t byte = 0;
    reader.ReadU8(&byte);
    value = value << 8 | byte;
  }
  out = value;
  return true;
}
