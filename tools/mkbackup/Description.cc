/*
 * Turns the text of a backup description into a BackupSpec, one trimmed line at a time.
 * ParseDescription tracks the open section and hands each "key = value" line to that section's key
 * parser, which relies on the small value parsers at the top. [file] and [extra] entries are
 * gathered in local objects and reach the spec only when the next header or the end of the text
 * closes them; other sections write into the spec directly. Parsers fail by returning false with a
 * bare message, which ParseDescription prefixes with the source name and line.
 */
#include "Description.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <type_traits>

#include "FileId.h"
#include "KeychainWriter.h"

namespace mkbackup {

namespace {

// The '\r' lets text with CRLF line ends parse like text with LF, since ParseDescription splits at
// '\n' only. A text of nothing but blanks gives an empty string.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Starting rfind at position 0 lets it match at index 0 only, so the rest of the text is not
// searched.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Decimal, or hexadecimal after "0x"; an optional leading '-'.
bool ParseInteger(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // The sign is taken off by hand because from_chars into an unsigned type does not accept '-'.
  // For the same reason "--5" and "0x-5" fail.
  bool negative = *begin == '-';
  if (negative) ++begin;
  int base = 10;
  // More than two characters are required, so a bare "0x" is read as decimal: it yields 0, stops
  // at the 'x' and fails the ptr != end test.
  if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
    begin += 2;
    base = 16;
  }
  // Unsigned, so that 9223372036854775808, the magnitude of INT64_MIN, fits although it is one
  // more than INT64_MAX.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(begin, end, magnitude, base);
  // from_chars is content with a leading number, so ptr != end is what refuses "12k".
  if (ec != std::errc() || ptr != end || begin == end) return false;
  if (negative) {
    // Negating 2^63 as an int64_t would overflow, so that one magnitude maps straight to INT64_MIN
    // and anything larger is refused. "-0x10" arrives here as 16 and gives -16.
    if (magnitude > uint64_t(INT64_MAX) + 1) return false;
    *out = magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > uint64_t(INT64_MAX)) return false;
    *out = static_cast<int64_t>(magnitude);
  }
  return true;
}

// Both bounds are inclusive, and *out is written only on success.
bool ParseRange(const std::string& text, int64_t min, int64_t max, int64_t* out, std::string* error) {
  int64_t value = 0;
  if (!ParseInteger(text, &value)) {
    *error = "'" + text + "' is not an integer";
    return false;
  }
  if (value < min || value > max) {
    *error = text + " is outside " + std::to_string(min) + ".." + std::to_string(max);
    return false;
  }
  *out = value;
  return true;
}

// The limit 0177777 is 16 bits, enough for file type and permission bits together. "644" and
// "0644" give the same value; a digit 8 or 9 fails.
bool ParseOctal(const std::string& text, uint32_t* out, std::string* error) {
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value > 0177777) {
    *error = "'" + text + "' is not an octal mode of at most 0177777";
    return false;
  }
  *out = value;
  return true;
}

// The comparison is case-sensitive, so "Yes" is an error.
bool ParseYesNo(const std::string& text, bool* out, std::string* error) {
  if (text == "yes" || text == "true" || text == "1") *out = true;
  else if (text == "no" || text == "false" || text == "0") *out = false;
  else {
    *error = "'" + text + "' is not yes or no";
    return false;
  }
  return true;
}

// Returns -1 for any other character; callers must test for that before combining digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blanks are skipped even between the two digits of a byte, so "4 1" and "41" both give 0x41.
// Empty text succeeds with no bytes. After a failure *bytes may hold the part decoded so far.
bool ParseHex(const std::string& text, std::string* bytes, std::string* error) {
  bytes->clear();
  // Holds the first digit of an unfinished pair, or -1 between pairs; 0 cannot be the marker
  // because it is a valid digit.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    int digit = HexDigit(c);
    if (digit < 0) {
      *error = std::string("'") + c + "' is not a hexadecimal digit";
      return false;
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes->push_back(char(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) {
    *error = "odd number of hexadecimal digits";
    return false;
  }
  return true;
}

// Emits at most one byte per input character, so the result is never longer than the text.
bool Unescape(const std::string& text, std::string* bytes, std::string* error) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes->push_back(text[i]);
      continue;
    }
    // Steps onto the character after the backslash, which must exist before the switch reads it.
    if (++i == text.size()) {
      *error = "text ends with a lone backslash";
      return false;
    }
    switch (text[i]) {
      case 'n': bytes->push_back('\n'); break;
      case 't': bytes->push_back('\t'); break;
      case 'r': bytes->push_back('\r'); break;
      // This is a plain NUL and not the start of an octal escape: "\012" gives NUL, '1', '2'.
      case '0': bytes->push_back('\0'); break;
      case '\\': bytes->push_back('\\'); break;
      case 'x': {
        // Exactly two digits are taken, so "\x414" is 'A' followed by '4'. With text ending in
        // "\x4", low becomes -1 and the escape is refused without reading past the end.
        int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
          *error = "\\x needs two hexadecimal digits";
          return false;
        }
        bytes->push_back(char(high << 4 | low));
        // Leaves i on the last digit; the loop's own ++i then moves past it.
        i += 2;
        break;
      }
      default:
        *error = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  return true;
}

// "N:REST" -> count and rest.
bool SplitCount(const std::string& text, int64_t max, int64_t* count, std::string* rest, std::string* error) {
  // Only the first colon splits, so the rest may contain more: "3:a:b" is count 3 and rest "a:b".
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *error = "expected COUNT:VALUE after the type";
    return false;
  }
  if (!ParseRange(text.substr(0, colon), 0, max, count, error)) return false;
  *rest = text.substr(colon + 1);
  return true;
}

}  // namespace

// The prefix chooses the decoder. Results of text: and hex: are bounded by the length of the
// input, those of repeat: and random: by kMaxGeneratedBytes per value. The total over several
// values is enforced by Counted, not here.
bool ParseBytes(const std::string& value, std::string* bytes, std::string* error) {
  if (StartsWith(value, "text:")) return Unescape(value.substr(5), bytes, error);
  if (StartsWith(value, "hex:")) return ParseHex(value.substr(4), bytes, error);
  if (StartsWith(value, "repeat:")) {
    int64_t count = 0;
    std::string unit;
    if (!SplitCount(value.substr(7), int64_t(kMaxGeneratedBytes), &count, &unit, error)) return false;
    std::string piece;
    if (!Unescape(unit, &piece, error)) return false;
    // The empty test must come first, or the division would be by zero. Dividing the limit avoids
    // a product that could overflow: for a 3-byte piece the largest count is 67108864 / 3 =
    // 22369621. A count of 0 passes and gives no bytes.
    if (piece.empty() || uint64_t(count) > kMaxGeneratedBytes / piece.size()) {
      *error = "repeat: needs a non-empty text and at most " + std::to_string(kMaxGeneratedBytes) + " bytes in all";
      return false;
    }
    bytes->clear();
    bytes->reserve(size_t(count) * piece.size());
    for (int64_t i = 0; i < count; ++i) bytes->append(piece);
    return true;
  }
  if (StartsWith(value, "random:")) {
    int64_t count = 0, seed = 0;
    std::string seedText;
    if (!SplitCount(value.substr(7), int64_t(kMaxGeneratedBytes), &count, &seedText, error) ||
        !ParseRange(seedText, 0, INT64_MAX, &seed, error))
      return false;
    // mt19937_64 is fully specified by the C++ standard, so the bytes are
    // the same on every platform.
    std::mt19937_64 generator(static_cast<uint64_t>(seed));
    bytes->resize(size_t(count));
    // Each 64-bit word supplies eight bytes, lowest first, whatever the byte order of the machine.
    // With count 10 the first word fills bytes 0-7 and the low two bytes of the second fill 8 and
    // 9. A shorter count with the same seed therefore gives a prefix of the longer result.
    for (int64_t i = 0; i < count; i += 8) {
      uint64_t word = generator();
      for (int64_t j = i; j < count && j < i + 8; ++j, word >>= 8) (*bytes)[size_t(j)] = char(word & 0xff);
    }
    return true;
  }
  *error = "a byte value starts with text:, hex:, repeat: or random:";
  return false;
}

bool ParseDate(const std::string& value, int64_t* unixSeconds, std::string* error) {
  // A calendar date fails here because the number stops at the '-' after the year, and then falls
  // through to the form below. Negative seconds, before 1970, are accepted.
  if (ParseInteger(value, unixSeconds)) return true;
  int year, month, day, hour, minute, second;
  char tail = 0;
  // The widths in the format are only maxima, so the length test is what refuses
  // "2023-1-4T05:06:07Z" and text after the 'Z'. Seven conversions mean that every variable is set
  // before the range tests read it. Second 60 is let through for leap seconds, and timegm carries
  // it into the next minute.
  if (value.size() != 20 || std::sscanf(value.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour,
                                        &minute, &second, &tail) != 7 || tail != 'Z' ||
      month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    *error = "'" + value + "' is neither unix seconds nor YYYY-MM-DDTHH:MM:SSZ";
    return false;
  }
  // timegm reads the fields as UTC, so the time zone of the machine has no effect. tm counts years
  // from 1900 and months from 0: 2023-11-14T22:13:20Z becomes tm_year 123 and tm_mon 10, and gives
  // 1700000000.
  std::tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  *unixSeconds = static_cast<int64_t>(timegm(&tm));
  return true;
}

namespace {

// ParseBytes, charged to what the whole description may generate.
bool Counted(size_t* budget, const std::string& value, std::string* bytes, std::string* error) {
  // The value is built before it is charged, because its size is known only then. The limits on a
  // single value bound how far one can overshoot.
  if (!ParseBytes(value, bytes, error)) return false;
  // A value that uses up the budget exactly is still accepted; only a larger one fails, and the
  // budget is then left as it was.
  if (bytes->size() > *budget) {
    *error = "the description asks for more than " + std::to_string(kMaxTotalBytes) + " bytes in all";
    return false;
  }
  *budget -= bytes->size();
  return true;
}

// Splits "TYPE:REST" at the first colon, so the rest may have colons of its own, as in
// "data:hex:00ff". *value is assigned only after the rest has parsed.
bool ParsePlistValue(const std::string& text, PlistValue* value, size_t* budget, std::string* error) {
  size_t colon = text.find(':');
  std::string type = colon == std::string::npos ? text : text.substr(0, colon);
  // A type without a colon gets an empty rest. That suits "dict" and makes "string" an empty
  // string, while int, bool, date, data, real and nested fail on it.
  std::string rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  if (type == "string") {
    std::string bytes;
    // Not charged to the budget: the result cannot outgrow the description text it is written in,
    // which has its own limit.
    if (!Unescape(rest, &bytes, error)) return false;
    *value = PlistValue::String(bytes);
  } else if (type == "repeat") {
    std::string bytes;
    // The whole text is passed, because "repeat:" is itself a ParseBytes prefix. The data type
    // passes only the rest, which must bring its own prefix.
    if (!Counted(budget, text, &bytes, error)) return false;
    *value = PlistValue::String(bytes);
  } else if (type == "int") {
    int64_t number = 0;
    if (!ParseRange(rest, INT64_MIN, INT64_MAX, &number, error)) return false;
    *value = PlistValue::Integer(number);
  } else if (type == "bool") {
    bool flag = false;
    if (!ParseYesNo(rest, &flag, error)) return false;
    *value = PlistValue::Bool(flag);
  } else if (type == "date") {
    int64_t when = 0;
    if (!ParseDate(rest, &when, error)) return false;
    *value = PlistValue::Date(when);
  } else if (type == "data") {
    std::string bytes;
    if (!Counted(budget, rest, &bytes, error)) return false;
    *value = PlistValue::Data(bytes);
  } else if (type == "real") {
    char* end = nullptr;
    double number = std::strtod(rest.c_str(), &end);
    // strtod stops at the first character it cannot use, so a non-zero *end means trailing text,
    // as in "1.5x". Empty text would convert to 0 without complaint and needs its own test.
    if (rest.empty() || *end) {
      *error = "'" + rest + "' is not a real number";
      return false;
    }
    *value = PlistValue::Real(number);
  } else if (type == "dict") {
    *value = PlistValue::Dict();
  } else if (type == "nested") {
    int64_t depth = 0;
    if (!ParseRange(rest, 0, kMaxNestingDepth, &depth, error)) return false;
    constexpr size_t kNodeCost = 64;  // what one array node is charged
    // Nested arrays do not pass through Counted, so they are charged by depth. The product cannot
    // overflow, since depth is already limited: at most 10000 * 64 = 640000 bytes.
    if (size_t(depth) * kNodeCost > *budget) {
      *error = "the description asks for more than " + std::to_string(kMaxTotalBytes) + " bytes in all";
      return false;
    }
    *budget -= size_t(depth) * kNodeCost;
    *value = PlistValue::NestedArrays(depth);
  } else {
    *error = "unknown value type '" + type + "' (string, repeat, int, bool, date, data, real, dict, nested)";
    return false;
  }
  return true;
}

// Serves [info], [manifest] and [status]; the caller picks the file. format and raw both set the
// kind, so the later line wins. set. and remove lines share one list, which keeps them in the
// order written.
bool ParsePlistKey(const std::string& key, const std::string& value, PlistFile* file, size_t* budget,
                   std::string* error) {
  if (key == "format") {
    if (value == "binary") file->kind = PlistFile::Kind::kBinary;
    else if (value == "xml") file->kind = PlistFile::Kind::kXml;
    else if (value == "missing") file->kind = PlistFile::Kind::kMissing;
    else if (value == "empty") {
      // An empty file is expressed as raw content of no bytes; clearing drops what an earlier raw
      // line may have left.
      file->kind = PlistFile::Kind::kRaw;
      file->rawBytes.clear();
    } else {
      *error = "format is binary, xml, missing or empty (or give raw = BYTES)";
      return false;
    }
  } else if (key == "raw") {
    file->kind = PlistFile::Kind::kRaw;
    return Counted(budget, value, &file->rawBytes, error);
  } else if (key == "truncate") {
    int64_t length = 0;
    if (!ParseRange(value, 0, INT64_MAX, &length, error)) return false;
    file->truncateTo = size_t(length);
  } else if (key == "remove") {
    if (value.empty()) {
      *error = "remove needs a key path";
      return false;
    }
    PlistEdit edit;
    edit.keyPath = value;
    edit.remove = true;
    file->edits.push_back(edit);
  } else if (StartsWith(key, "set.")) {
    PlistEdit edit;
    edit.keyPath = key.substr(4);
    if (edit.keyPath.empty()) {
      *error = "set. needs a key path";
      return false;
    }
    if (!ParsePlistValue(value, &edit.value, budget, error)) return false;
    file->edits.push_back(edit);
  } else {
    *error = "unknown key '" + key + "' (format, raw, truncate, remove, set.KEY)";
    return false;
  }
  return true;
}

using Setter = std::function<bool(const std::string& value, std::string* error)>;

// The setter keeps only the pointer, so the field must outlive it. In this code each setter is
// used within the call that creates it.
Setter Text(std::string* field) {
  return [field](const std::string& value, std::string*) {
    *field = value;
    return true;
  };
}

Setter Date(int64_t* field) {
  return [field](const std::string& value, std::string* error) { return ParseDate(value, field, error); };
}

Setter Flag(bool* field) {
  return [field](const std::string& value, std::string* error) { return ParseYesNo(value, field, error); };
}

bool ParseDeviceKey(const std::string& key, const std::string& value, DeviceInfo* d, std::string* error) {
  // Rebuilt on each call because the setters hold pointers into this particular d; a static map
  // would go on writing to the DeviceInfo of the first call.
  const std::map<std::string, Setter> setters = {
      {"display-name", Text(&d->displayName)},
      {"device-name", Text(&d->deviceName)},
      {"product-type", Text(&d->productType)},
      {"product-name", Text(&d->productName)},
      {"product-version", Text(&d->productVersion)},
      {"build-version", Text(&d->buildVersion)},
      {"serial-number", Text(&d->serialNumber)},
      {"unique-id", Text(&d->uniqueId)},
      {"guid", Text(&d->guid)},
      {"imei", Text(&d->imei)},
      {"meid", Text(&d->meid)},
      {"iccid", Text(&d->iccid)},
      {"phone-number", Text(&d->phoneNumber)},
      {"target-type", Text(&d->targetType)},
      {"desktop-app-version", Text(&d->desktopAppVersion)},
      {"last-backup-date", Date(&d->lastBackupDate)},
      {"passcode-set", Flag(&d->passcodeSet)},
      {"app", [d](const std::string& v, std::string*) {
         // app may be repeated and adds an entry each time; the other keys overwrite their field.
         d->installedApps.push_back(v);
         return true;
       }},
  };
  auto it = setters.find(key);
  if (it == setters.end()) {
    *error = "unknown key '" + key + "' in [device]";
    return false;
  }
  return it->second(value, error);
}

// Repeating a key overwrites the earlier value, except for property. lines, which add up. Byte
// values are charged to the budget each time, even when a later line replaces them.
bool ParseBackupKey(const std::string& key, const std::string& value, BackupSpec* spec, size_t* budget,
                    std::string* error) {
  if (key == "layout") {
    if (value == "ios10") spec->layout = Layout::kManifestDb;
    else if (value == "ios9") spec->layout = Layout::kManifestMbdb;
    else if (value == "plists-only") spec->layout = Layout::kPlistsOnly;
    else {
      *error = "layout is ios10, ios9 or plists-only";
      return false;
    }
    return true;
  }
  if (key == "encrypted") return ParseYesNo(value, &spec->encryption.isEncrypted, error);
  if (key == "manifest-version") return Text(&spec->manifestVersion)(value, error);
  if (key == "system-domains-version") return Text(&spec->systemDomainsVersion)(value, error);
  if (key == "status-uuid") return Text(&spec->statusUuid)(value, error);
  if (key == "implicit-directories") return ParseYesNo(value, &spec->implicitDirectories, error);
  if (key == "first-inode") {
    int64_t inode = 0;
    // The upper bound is INT64_MAX although the field is cast to unsigned, because ParseRange
    // works in int64_t.
    if (!ParseRange(value, 0, INT64_MAX, &inode, error)) return false;
    spec->firstInode = uint64_t(inode);
    return true;
  }
  if (key == "manifest-db-journal") {
    if (value != "wal" && value != "delete") {
      *error = "manifest-db-journal is wal or delete";
      return false;
    }
    spec->manifestDbWal = value == "wal";
    return true;
  }
  if (key == "mbdb-version") {
    int64_t version = 0;
    // The range matches the uint16_t cast below, so no bits are lost.
    if (!ParseRange(value, 0, 0xFFFF, &version, error)) return false;
    spec->mbdbVersion = uint16_t(version);
    return true;
  }
  if (StartsWith(key, "property.")) {
    std::string bytes;
    // Nine is the length of "property.", so this catches a key with nothing after the dot.
    if (key.size() == 9) {
      *error = "property. needs a key";
      return false;
    }
    if (!Counted(budget, value, &bytes, error)) return false;
    // Appended without a duplicate test: the same property given twice yields two entries.
    spec->manifestDbProperties.emplace_back(key.substr(9), bytes);
    return true;
  }
  if (key == "keychain") {
    if (value != "sample") {
      *error = "keychain is sample";
      return false;
    }
    spec->keychain = SampleKeychain();
    return true;
  }
  if (key == "keybag") return Counted(budget, value, &spec->encryption.backupKeyBag, error);
  if (key == "manifest-key") return Counted(budget, value, &spec->encryption.manifestKey, error);
  *error = "unknown key '" + key + "' in [backup]";
  return false;
}

// Fills the entry of the open [file] section. Keys may come in any order, so rules that involve
// several of them, such as a symlink needing a target, wait for FinishFile.
bool ParseFileKey(const std::string& key, const std::string& value, FileEntry* f, std::set<std::string>* seen,
                  size_t* budget, std::string* error) {
  // Parses an integer into a field of whatever type it points to. The cast does not check, so min
  // and max must fit that type.
  auto number = [&](int64_t min, int64_t max, auto* field) {
    int64_t parsed = 0;
    if (!ParseRange(value, min, max, &parsed, error)) return false;
    *field = static_cast<std::remove_reference_t<decltype(*field)>>(parsed);
    return true;
  };
  // The key is recorded before its value is parsed, and FinishFile later looks up domain and path
  // in the same set. Extended attributes are exempt: a second one of the same name replaces the
  // first.
  if (!StartsWith(key, "xattr.") && !seen->insert(key).second) {
    *error = "'" + key + "' given twice in one [file]";
    return false;
  }
  if (key == "domain") f->domain = value;
  else if (key == "path") {
    // An empty path skips the check here because it stands for the domain's root; FinishFile then
    // insists on a directory.
    if (!value.empty() && !IsSafeRelativePath(value)) {
      *error = "path '" + value + "' must be relative, without empty, '.' or '..' components";
      return false;
    }
    f->relativePath = value;
  } else if (key == "type") {
    if (value == "file") f->type = FileType::kRegular;
    else if (value == "directory") f->type = FileType::kDirectory;
    else if (value == "symlink") f->type = FileType::kSymlink;
    else {
      *error = "type is file, directory or symlink";
      return false;
    }
  } else if (key == "content") return Counted(budget, value, &f->content, error);
  else if (key == "target") f->linkTarget = value;
  else if (key == "mode") {
    uint32_t mode = 0;
    if (!ParseOctal(value, &mode, error)) return false;
    f->mode = mode;  // type bits added when the section ends, if absent
  } else if (key == "uid") return number(0, 0xFFFFFFFFll, &f->userId);
  else if (key == "gid") return number(0, 0xFFFFFFFFll, &f->groupId);
  else if (key == "inode") {
    uint64_t inode = 0;
    if (!number(0, INT64_MAX, &inode)) return false;
    f->inode = inode;
  } else if (key == "birth" || key == "modified" || key == "status-changed") {
    int64_t when = 0;
    if (!ParseDate(value, &when, error)) return false;
    (key == "birth" ? f->birth : key == "modified" ? f->lastModified : f->lastStatusChange) = when;
  } else if (key == "protection-class") {
    int protection = 0;
    if (!number(0, 255, &protection)) return false;
    f->protectionClass = protection;
  } else if (StartsWith(key, "xattr.")) {
    std::string name = key.substr(6);
    if (name.empty()) {
      *error = "xattr. needs a name";
      return false;
    }
    return Counted(budget, value, &f->extendedAttributes[name], error);
  } else if (key == "digest") {
    // A hex: value gives the digest itself and also switches writing on, since a second digest
    // line would be refused as a duplicate. yes or no only sets the switch.
    if (StartsWith(value, "hex:")) {
      std::string bytes;
      if (!Counted(budget, value, &bytes, error)) return false;
      f->digestOverride = bytes;
      f->writeDigest = true;
      return true;
    }
    return ParseYesNo(value, &f->writeDigest, error);
  } else if (key == "wrapped-key") return Counted(budget, value, &f->wrappedKey, error);
  else if (key == "record-size") {
    int64_t size = 0;
    if (!number(INT64_MIN, INT64_MAX, &size)) return false;
    f->recordSize = size;
  } else if (key == "file-id") {
    // Manifest text only; the builder stores the content under it only when
    // it is a plain file name (BackupBuilder).
    if (value.find('/') != std::string::npos || value == "." || value == "..") {
      *error = "file-id may not contain '/' or be '.' or '..'";
      return false;
    }
    f->fileId = value;
  } else if (key == "flags") {
    int64_t flags = 0;
    if (!number(INT64_MIN, INT64_MAX, &flags)) return false;
    f->flags = flags;
  } else if (key == "file-flags") return number(0, 0xFFFFFFFFll, &f->fileFlags);
  else if (key == "stored") return ParseYesNo(value, &f->stored, error);
  else {
    *error = "unknown key '" + key + "' in [file]";
    return false;
  }
  return true;
}

// These are the file type bits of a Unix st_mode, the part covered by the mask 0170000.
uint32_t TypeBits(FileType type) {
  switch (type) {
    case FileType::kRegular: return 0100000;
    case FileType::kDirectory: return 0040000;
    case FileType::kSymlink: return 0120000;
  }
  return 0;
}

bool FinishFile(FileEntry* f, const std::set<std::string>& seen, std::string* error) {
  if (!seen.count("domain") || f->domain.empty()) {
    *error = "[file] needs a domain";
    return false;
  }
  // The set tells a path that was left out from one given as empty, which the string alone could
  // not.
  if (!seen.count("path")) {
    *error = "[file] needs a path (empty only for a domain's root directory)";
    return false;
  }
  if (f->relativePath.empty() && f->type != FileType::kDirectory) {
    *error = "an empty path names the domain's root directory; give type = directory";
    return false;
  }
  if (f->type == FileType::kSymlink && f->linkTarget.empty()) {
    *error = "a symlink needs a target";
    return false;
  }
  if (f->type != FileType::kRegular && !f->content.empty()) {
    *error = "only regular files have content";
    return false;
  }
  // Adds type bits only to a mode written without them: 0644 on a directory becomes 0040644. A
  // mode that already carries type bits is kept as written, even if they disagree with type.
  if (f->mode && (*f->mode & 0170000) == 0) *f->mode |= TypeBits(f->type);
  return true;
}

}  // namespace

bool ParseDescription(const std::string& text, const std::string& sourceName, BackupSpec* spec,
                      std::string* error) {
  *spec = BackupSpec();
  // Tested before any line is read, so this message carries no line number.
  if (text.size() > kMaxDescriptionBytes) {
    *error = sourceName + ": larger than " + std::to_string(kMaxDescriptionBytes) + " bytes";
    return false;
  }
  enum class Section { kNone, kDevice, kBackup, kInfo, kManifest, kStatus, kFile, kExtra };
  Section section = Section::kNone;
  size_t lineNo = 0, sectionLine = 0;
  // file, extra, seen and sectionLine describe the open section and are replaced at each header.
  FileEntry file;
  ExtraFile extra;
  std::set<std::string> seen;
  std::string why;
  // One budget for the whole description: every section draws on it, and it is not refilled at a
  // header.
  size_t remaining = kMaxTotalBytes;
  size_t* budget = &remaining;
  auto fail = [&](size_t line, const std::string& what) {
    *error = sourceName + ":" + std::to_string(line) + ": " + what;
    return false;
  };
  // Completes the [file] or [extra] section that is open.
  auto close = [&]() {
    // Errors found here concern the section as a whole, often a key that is absent, so they are
    // reported at the line of its header. Sections other than these two have nothing to complete.
    if (section == Section::kFile) {
      if (!FinishFile(&file, seen, &why)) return fail(sectionLine, why);
      // Tested before the push, so exactly kMaxFiles entries are accepted and the next one fails.
      if (spec->files.size() >= kMaxFiles) return fail(sectionLine, "more than " + std::to_string(kMaxFiles) + " files");
      spec->files.push_back(file);
    } else if (section == Section::kExtra) {
      if (!seen.count("path")) return fail(sectionLine, "[extra] needs a path");
      spec->extraFiles.push_back(extra);
    }
    return true;
  };

  size_t start = 0;
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    std::string line = Trim(text.substr(start, newline == std::string::npos ? std::string::npos : newline - start));
    start = newline == std::string::npos ? text.size() : newline + 1;
    ++lineNo;
    // '#' starts a comment only as the first character after trimming; later in a line it belongs
    // to the value.
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      // A lone "[" fails here because its last character is not ']', so size() - 2 below cannot
      // wrap around.
      if (line.back() != ']') return fail(lineNo, "a section header ends with ']'");
      // Must run before section, sectionLine, file and seen are replaced, or the entry just read
      // would be lost.
      if (!close()) return false;
      std::string name = Trim(line.substr(1, line.size() - 2));
      static const std::map<std::string, Section> kSections = {
          {"device", Section::kDevice}, {"backup", Section::kBackup},     {"info", Section::kInfo},
          {"manifest", Section::kManifest}, {"status", Section::kStatus}, {"file", Section::kFile},
          {"extra", Section::kExtra}};
      auto it = kSections.find(name);
      if (it == kSections.end())
        return fail(lineNo, "unknown section [" + name + "] (device, backup, info, manifest, status, file, extra)");
      section = it->second;
      sectionLine = lineNo;
      // Only the state of a single entry starts afresh. A second [device] or [backup] section goes
      // on filling the same part of the spec.
      file = FileEntry();
      extra = ExtraFile();
      seen.clear();
      continue;
    }
    // The first '=' splits, so a value may contain '=' but a key cannot. Both sides are trimmed;
    // blanks at the end of a text: value have to be written as \x20.
    size_t equals = line.find('=');
    if (equals == std::string::npos) return fail(lineNo, "expected 'key = value'");
    std::string key = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    if (key.empty()) return fail(lineNo, "empty key");
    bool ok = true;
    switch (section) {
      case Section::kNone: return fail(lineNo, "'" + key + "' before the first section");
      case Section::kDevice: ok = ParseDeviceKey(key, value, &spec->device, &why); break;
      case Section::kBackup: ok = ParseBackupKey(key, value, spec, budget, &why); break;
      case Section::kInfo: ok = ParsePlistKey(key, value, &spec->infoPlist, budget, &why); break;
      case Section::kManifest: ok = ParsePlistKey(key, value, &spec->manifestPlist, budget, &why); break;
      case Section::kStatus: ok = ParsePlistKey(key, value, &spec->statusPlist, budget, &why); break;
      case Section::kFile: ok = ParseFileKey(key, value, &file, &seen, budget, &why); break;
      case Section::kExtra:
        if (!seen.insert(key).second) {
          why = "'" + key + "' given twice in one [extra]";
          ok = false;
        } else if (key == "path") {
          // Unlike in [file], an empty path gets no exemption from the check.
          ok = IsSafeRelativePath(value);
          if (ok) extra.path = value;
          else why = "path '" + value + "' must be relative, without empty, '.' or '..' components";
        } else if (key == "content") {
          ok = Counted(budget, value, &extra.content, &why);
        } else {
          why = "unknown key '" + key + "' in [extra] (path, content)";
          ok = false;
        }
        break;
    }
    if (!ok) return fail(lineNo, why);
  }
  // No header follows the last section, so it is completed here.
  return close();
}

}  // namespace mkbackup
