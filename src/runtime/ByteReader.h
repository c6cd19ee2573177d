// Bounds-checked reading of untrusted bytes.  Every parser of outside data
// (plists, manifests, keybags, SQLite pages, note bodies) reads through this
// class.  A failed read returns false and does not move the position; no
// operation ever reads outside [data, data + size).
#ifndef VELMORIA_RUNTIME_BYTEREADER_H
#define VELMORIA_RUNTIME_BYTEREADER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t size() const { return size_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  const uint8_t* data() const { return data_; }
  const uint8_t* current() const { return data_ + pos_; }

  bool Seek(size_t pos) {
    if (pos > size_) return false;
    pos_ = pos;
    return true;
  }
  bool Skip(size_t count) {
    if (count > remaining()) return false;
    pos_ += count;
    return true;
  }

  bool ReadU8(uint8_t* out) {
    if (remaining() < 1) return false;
    *out = data_[pos_++];
    return true;
  }
  bool ReadU16BE(uint16_t* out) {
    if (remaining() < 2) return false;
    *out = uint16_t(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool ReadU32BE(uint32_t* out) {
    if (remaining() < 4) return false;
    *out = LoadU32BE(data_ + pos_);
    pos_ += 4;
    return true;
  }
  bool ReadU64BE(uint64_t* out) {
    if (remaining() < 8) return false;
    *out = uint64_t(LoadU32BE(data_ + pos_)) << 32 | LoadU32BE(data_ + pos_ + 4);
    pos_ += 8;
    return true;
  }
  bool ReadU32LE(uint32_t* out) {
    if (remaining() < 4) return false;
    const uint8_t* p = data_ + pos_;
    *out = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    pos_ += 4;
    return true;
  }
  bool ReadBytes(void* out, size_t count) {
    if (count > remaining()) return false;
    if (count) memcpy(out, data_ + pos_, count);
    pos_ += count;
    return true;
  }
  // Borrows count bytes without copying.
  bool ReadSpan(size_t count, const uint8_t** out) {
    if (count > remaining()) return false;
    *out = data_ + pos_;
    pos_ += count;
    return true;
  }
  bool ReadString(size_t count, std::string* out) {
    if (count > remaining()) return false;
    out->assign(reinterpret_cast<const char*>(data_ + pos_), count);
    pos_ += count;
    return true;
  }

  // A reader over [offset, offset + length) of this one.  Subtract, never
  // add: offset + length can wrap.
  std::optional<ByteReader> Sub(size_t offset, size_t length) const {
    if (offset > size_ || length > size_ - offset) return std::nullopt;
    return ByteReader(data_ + offset, length);
  }

  static uint32_t LoadU32BE(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

#endif  // VELMORIA_RUNTIME_BYTEREADER_H
