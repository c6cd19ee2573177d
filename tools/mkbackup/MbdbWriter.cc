/*
 * Encodes file records as one flat byte string: EncodeMbdb writes the header and lets
 * AppendMbdbRecord add the records one after another. A record is range-checked, built in a local
 * string and added to the output when complete, so a failure leaves the caller's string as it was.
 */
#include "MbdbWriter.h"

namespace mkbackup {

namespace {

// Writes the low byteCount bytes of value, highest first: 0x1234 in two bytes uses shifts 8 and 0
// and gives 12 34. Higher bits are dropped without notice, hence the CheckRange calls before it.
void PutBE(std::string* out, uint64_t value, int byteCount) {
  for (int shift = (byteCount - 1) * 8; shift >= 0; shift -= 8) out->push_back(char((value >> shift) & 0xff));
}

bool PutField(std::string* out, const std::string& bytes, const char* what, std::string* error) {
  if (bytes.empty()) {
    PutBE(out, kMbdbEmptyLength, 2);
    return true;
  }
  // 65535 is the mark for an empty field, so the longest one that fits has 65534 bytes.
  if (bytes.size() >= kMbdbEmptyLength) {
    *error = std::string(what) + " of " + std::to_string(bytes.size()) + " bytes does not fit a 2-byte length";
    return false;
  }
  PutBE(out, bytes.size(), 2);
  out->append(bytes);
  return true;
}

bool CheckRange(int64_t value, int64_t max, const char* what, std::string* error) {
  if (value < 0 || value > max) {
    *error = std::string(what) + " " + std::to_string(value) + " does not fit its Manifest.mbdb field";
    return false;
  }
  return true;
}

}  // namespace

bool AppendMbdbRecord(const FileRecord& r, std::string* out, std::string* error) {
  constexpr int64_t kU32Max = 0xFFFFFFFFll;
  // The inode needs no check because it fills its 8 bytes. The unsigned fields are widened to
  // int64_t and so cannot turn negative.
  if (!CheckRange(r.mode, 0xFFFF, "mode", error) || !CheckRange(r.userId, kU32Max, "user id", error) ||
      !CheckRange(r.groupId, kU32Max, "group id", error) ||
      !CheckRange(r.lastStatusChange, kU32Max, "status-change time", error) ||
      !CheckRange(r.lastModified, kU32Max, "last-modified time", error) ||
      !CheckRange(r.birth, kU32Max, "birth time", error) ||
      !CheckRange(r.size, INT64_MAX, "size", error) ||
      !CheckRange(r.protectionClass, 0xFF, "protection class", error) ||
      !CheckRange(static_cast<int64_t>(r.extendedAttributes.size()), 0xFF, "property count", error))
    return false;

  std::string record;
  if (!PutField(&record, r.domain, "domain", error) || !PutField(&record, r.relativePath, "relative path", error) ||
      !PutField(&record, r.linkTarget, "link target", error) || !PutField(&record, r.digest, "data hash", error) ||
      !PutField(&record, r.wrappedKey, "encryption key", error))
    return false;
  PutBE(&record, r.mode, 2);
  PutBE(&record, r.inode, 8);
  PutBE(&record, r.userId, 4);
  PutBE(&record, r.groupId, 4);
  PutBE(&record, static_cast<uint64_t>(r.lastStatusChange), 4);
  PutBE(&record, static_cast<uint64_t>(r.lastModified), 4);
  PutBE(&record, static_cast<uint64_t>(r.birth), 4);
  PutBE(&record, static_cast<uint64_t>(r.size), 8);
  PutBE(&record, static_cast<uint64_t>(r.protectionClass), 1);
  PutBE(&record, r.extendedAttributes.size(), 1);
  for (const auto& [name, value] : r.extendedAttributes)
    if (!PutField(&record, name, "property name", error) || !PutField(&record, value, "property value", error))
      return false;
  out->append(record);
  return true;
}

bool EncodeMbdb(const std::vector<FileRecord>& records, uint16_t version, std::string* out, std::string* error) {
  std::string bytes = "mbdb";
  PutBE(&bytes, version, 2);
  for (const FileRecord& record : records) {
    // AppendMbdbRecord has put the detail in *error; the file's name goes in front of it. The
    // bytes gathered so far are discarded.
    if (!AppendMbdbRecord(record, &bytes, error)) {
      *error = record.domain + "-" + record.relativePath + ": " + *error;
      return false;
    }
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace mkbackup
