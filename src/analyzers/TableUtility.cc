/*
 * Turns field values decoded by the SQLite record engine into text, integers and dates, and judges
 * whether recovered text is readable. Each converter checks the field type first and answers an
 * empty string or false for a type it does not take, so callers can try a field without knowing
 * how it was stored. Wide numbers go through one reader that rebuilds the value from its stored
 * bytes, and the date converters end in one formatter. The plain text checks work on finished
 * strings and need no field.
 */
#include "analyzers/TableUtility.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/CatchExeception.h"
#include "runtime/StdAfx.h"
#include "sqlitefile/SqliteFileAnalyze.h"

namespace {

using FieldValue = SqliteFileAnalyze::FieldValue;

// Integer time stamps at or above these are nanoseconds and milliseconds
// since the reference date (current iOS messages databases store
// nanoseconds).
constexpr int64_t kNanosecondStampFloor = 100000000000000LL;   // 10^14
constexpr int64_t kMillisecondStampFloor = 100000000000LL;     // 10^11
// Birthdays before 1970 are stored as negative offsets from this point.
constexpr double kBirthdayBase = 12528129600.0;

const FieldValue* AsField(unsigned char* field) { return reinterpret_cast<const FieldValue*>(field); }

// Only a cheap trigger for the full scan: the lead byte of a valid UTF-8 character is suspect too.
bool Suspect(unsigned char b) { return b < 0x20 || b >= 0x80; }

}  // namespace

// Text of deleted records is scanned for damage only when its first byte, or the second of a text
// longer than two bytes, is suspect; live text is taken as it is. The result ends at the first
// zero byte, which is how the cut made by the scan takes effect.
std::string TableUtility::ConvertValue2Text(unsigned char* fieldBytes, bool existed) {
  const FieldValue* field = AsField(fieldBytes);
  if (!field) return "";
  if (!(field->fieldType == SqliteFileAnalyze::kFieldText || field->fieldType == SqliteFileAnalyze::kFieldBlob) || !field->pData) return "";
  // One buffer per thread instead of one per process: conversions on two
  // analysis threads cannot overwrite each other.  It grows with the widest
  // text, so no text is cut.
  thread_local std::vector<unsigned char> chTemp;
  const size_t width = field->width;
  if (chTemp.size() < width + 2) chTemp.resize(width + 2);
  memcpy(chTemp.data(), field->pData, width);
  chTemp[width] = 0;
  chTemp[width + 1] = 0;
  if (!existed && width > 0) {
    bool suspect = Suspect(chTemp[0]);
    if (width > 2 && Suspect(chTemp[1])) suspect = true;
    if (suspect) ExcludeInvalidCharInUtf8(chTemp.data(), int(width));
  }
  return std::string(reinterpret_cast<const char*>(chTemp.data()));
}

// Cuts the text in place before its first bad byte and returns the length kept. For 41 42 05 43
// the scan stops at the 05, and "AB" remains with a result of 2. A broken multi-byte character is
// dropped from its lead byte on. Line feed and carriage return pass, but a tab ends the text.
int TableUtility::ExcludeInvalidCharInUtf8(unsigned char* bytes, int length) {
  if (!bytes) return 0;
  int i = 0;
  bool valid = true;
  while (valid && i < length) {
    const unsigned char b = bytes[i];
    if (b >= 0x80) {
      const int n = b >= 0xFC ? 6 : b >= 0xF8 ? 5 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (length - i < n) {
        valid = false;
      } else {
        for (int m = 1; m < n; ++m) {
          if (bytes[i + m] < 0x80) {
            valid = false;
            break;
          }
        }
        if (valid) i += n - 1;
      }
    } else if (b < 0x20 && b != 0x0A && b != 0x0D) {
      valid = false;
    }
    ++i;
  }
  if (valid) return i;
  // The loop has already stepped past the bad byte, so the cut is one position back.
  const int k = i > 0 ? i - 1 : 0;
  // The caller's buffer holds length bytes and a terminator, so k + 1 is
  // inside it.
  bytes[k] = 0;
  bytes[k + 1] = 0;
  return k;
}

std::string TableUtility::ConvertInt2Text(unsigned char* fieldBytes) {
  const FieldValue* field = AsField(fieldBytes);
  if (field && field->fieldType == SqliteFileAnalyze::kFieldInteger && field->pData && field->width != 0) {
    char text[32];
    // Keeps the low 32 bits and prints them as signed, so 4294967295 becomes "-1".
    snprintf(text, sizeof(text), "%d", int32_t(uint32_t(uint64_t(field->intValue))));
    return text;
  }
  return ConvertBool2Text(fieldBytes);
}

std::string TableUtility::ConvertBool2Text(unsigned char* fieldBytes) {
  const FieldValue* field = AsField(fieldBytes);
  if (field && field->fieldType == SqliteFileAnalyze::kFieldConstant) return field->intValue != 0 ? "1" : "0";
  return "";
}

bool TableUtility::ReadWideNumber(unsigned char* fieldBytes, bool* isFloat, int64_t* integer, double* real) {
  const FieldValue* field = AsField(fieldBytes);
  if (!field || field->fieldType != SqliteFileAnalyze::kFieldWideNumber || !field->pData || field->width == 0 ||
      field->width > 8) {
    return false;
  }
  // The decoder keeps the stored bytes in file order in the value word.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&field->intValue);
  // SQLite stores numbers with the high byte first, so each byte shifts the earlier ones up,
  // whatever the byte order of the machine.
  uint64_t raw = 0;
  for (uint32_t b = 0; b < field->width; ++b) raw = raw << 8 | bytes[b];
  // Width alone cannot tell the two apart: SQLite's serial type 6 is an 8-byte integer and type 7
  // an 8-byte float. Eight bytes with serial type 0 are read as a float as well.
  const bool floating = field->serialType == 7 || (field->serialType == 0 && field->width == 8);
  if (isFloat) *isFloat = floating;
  if (floating) {
    double value = 0;
    memcpy(&value, &raw, sizeof(value));
    if (real) *real = value;
    if (integer) *integer = 0;
  } else {
    // Sign-extend from the stored width.
    const int shift = 64 - 8 * int(field->width);
    // The stored sign bit is moved to the top and shifted back down. With a width of 6 the shift
    // is 16, and FF FF FF FF FF FE yields -2 instead of a large positive number.
    const int64_t value = shift > 0 ? int64_t(raw << shift) >> shift : int64_t(raw);
    if (integer) *integer = value;
    if (real) *real = double(value);
  }
  return true;
}

// Use the value only when the result is true: a float out of range has already set it to 0 by the
// time false is returned.
bool TableUtility::ReadInteger(unsigned char* fieldBytes, int64_t* value) {
  const FieldValue* field = AsField(fieldBytes);
  if (!field || !value) return false;
  switch (field->fieldType) {
    case SqliteFileAnalyze::kFieldInteger:
    case SqliteFileAnalyze::kFieldConstant:
      *value = field->intValue;
      return true;
    case SqliteFileAnalyze::kFieldWideNumber: {
      bool isFloat = false;
      double real = 0;
      if (!ReadWideNumber(fieldBytes, &isFloat, value, &real)) return false;
      if (isFloat) {
        // Written as a negated range test so that NaN fails it too; converting such a value to an
        // integer would be undefined.
        if (!(real > -9.2e18 && real < 9.2e18)) return false;
        *value = int64_t(real);
      }
      return true;
    }
    default:
      return false;
  }
}

// Takes wide numbers and constants only. A field of the plain integer type gives an empty string
// here and belongs to ConvertInt2Text.
std::string TableUtility::ConvertInt8ToText(unsigned char* fieldBytes) {
  bool isFloat = false;
  int64_t integer = 0;
  double real = 0;
  if (ReadWideNumber(fieldBytes, &isFloat, &integer, &real)) {
    if (isFloat) {
      if (!(real > -9.2e18 && real < 9.2e18)) return "";
      integer = int64_t(real);
    }
    char text[32];
    snprintf(text, sizeof(text), "%lld", static_cast<long long>(integer));
    return text;
  }
  return ConvertBool2Text(fieldBytes);
}

std::string TableUtility::ConvertTimeMs2Text(unsigned char* fieldBytes) {
  const FieldValue* field = AsField(fieldBytes);
  if (!field) return "";
  if (field->fieldType == SqliteFileAnalyze::kFieldWideNumber) return ConvertTime64ToText(fieldBytes);
  if (field->fieldType == SqliteFileAnalyze::kFieldInteger && field->pData && field->width != 0) {
    // Taken as unsigned seconds with no unit check, since 32 bits cannot reach the millisecond
    // floor.
    return ConvertIntTime2Text(long(uint32_t(uint64_t(field->intValue))));
  }
  return "";
}

std::string TableUtility::ConvertTime64ToText(unsigned char* fieldBytes) {
  bool isFloat = false;
  int64_t integer = 0;
  double real = 0;
  if (!ReadWideNumber(fieldBytes, &isFloat, &integer, &real)) return "";
  if (!isFloat) return ConvertStamp2Text(integer);
  if (!(real > -9.2e18 && real < 9.2e18)) return "";
  // A float stamp counts as seconds whatever its size; the fraction is dropped.
  return ConvertIntTime2Text(long(real));
}

// The size of the stamp picks its unit: 700000000000000000, 700000000000 and 700000000 all come
// out as 700000000 seconds. Negative stamps fall through to the last case and are taken as
// seconds.
std::string TableUtility::ConvertStamp2Text(int64_t stamp) {
  long seconds = 0;
  if (stamp >= kNanosecondStampFloor) {
    seconds = long(stamp / 1000000000);
  } else if (stamp >= kMillisecondStampFloor) {
    seconds = long(stamp / 1000);
  } else {
    seconds = long(stamp);
  }
  return ConvertIntTime2Text(seconds);
}

std::string TableUtility::ConvertIntTime2Text(long seconds) {
  _SYSTEMTIME t = {};
  ConverTime(seconds, &t);
  // The structure starts zeroed, so a time that was not filled in is also answered with an empty
  // string.
  if (t.wYear < 1970) return "";
  char text[64];
  snprintf(text, sizeof(text), "%02d-%02d-%d %02d:%02d:%02d", t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute,
           t.wSecond);
  return text;
}

// Gives month and day without a year. Whenever -1 is returned, out is left as it was.
int TableUtility::ConvertBrithdayTime(const char* text, std::string& out) {
  if (!text) return -1;
  const double v = strtod(text, nullptr);
  char buffer[32];
  // The leading sign of the text chooses the branch, not the parsed number.
  if (text[0] == '-') {
    const double shifted = kBirthdayBase + v;
    if (!(shifted > -9.2e18 && shifted < 9.2e18)) return -1;
    time_t t = time_t(shifted);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return -1;
    snprintf(buffer, sizeof(buffer), "%02d-%02d", tm.tm_mon + 1, tm.tm_mday - 1);
    out = buffer;
    return 0;
  }
  _SYSTEMTIME st = {};
  if (v > -9.2e18 && v < 9.2e18) ConverTime(long(v), &st);
  snprintf(buffer, sizeof(buffer), "%02d-%02d", st.wMonth, st.wDay);
  out = buffer;
  return 0;
}

// Counts dashes that stand four characters after the previous dash or the start, or have exactly
// three characters behind them, and wants at least two. A GUID grouped 8-4-4-4-12 scores 3, while
// "2024-01-02" scores 1 and is refused. The text needs no terminator.
bool TableUtility::LikeGuidString(const char* text, int length) {
  if (!text || length <= 0) return false;
  const char* end = text + length;
  const char* p = text;
  int count = 0;
  while (p < end) {
    const char* q = static_cast<const char*>(memchr(p, '-', size_t(end - p)));
    if (!q) break;
    if (q == p + 4 || q + 4 == end) ++count;
    p = q + 1;
  }
  return count > 1;
}

// Stricter than ExcludeInvalidCharInUtf8, and it changes nothing: one bad byte fails the whole
// text. Tab and line feed are allowed, carriage return is not, and an empty text passes.
bool TableUtility::IsPlainText(const std::string& text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) return false;
      ++i;
      continue;
    }
    // Lead byte: the sequence length and the range its second byte must lie
    // in (which rules out overlong forms, surrogates and values past U+10FFFF).
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      // For example, ED A0 80 would decode to the surrogate U+D800; its second byte A0 is above
      // 9F, so it is refused.
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (size_t k = 2; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    // C1 control characters (U+0080 to U+009F) are control characters too.
    if (b == 0xC2 && second <= 0x9F) return false;
    i += length;
  }
  return true;
}

// Finds a column by looking for name inside the comma-separated pieces of the table's description.
// The piece after the first comma has index 1. The piece before it is not searched, so 0 can only
// mean not found. The match is a case-sensitive substring match.
int TableUtility::FindColIdxUseLikeName(void* tablePointer, char* name) {
  auto* table = static_cast<SqliteFileAnalyze::Table*>(tablePointer);
  if (!table || !name || table->desc.empty()) return 0;
  const char* desc = table->desc.c_str();
  const char* descEnd = desc + table->desc.size();
  const size_t L = strlen(name);
  const char* p = strchr(desc, ',');
  int i = 0;
  while (p && i < table->colCount) {
    ++i;
    const char* q = p + 1 < descEnd ? strchr(p + 1, ',') : nullptr;
    bool last = false;
    if (!q) {
      // Without a further comma this must be the table's last column; otherwise the description
      // and the column count disagree and the search gives up.
      if (i + 1 != table->colCount) break;
      q = descEnd;
      last = true;
    }
    const size_t n = size_t(q - p);
    if (n >= 256) break;
    // At most 8 characters beyond the name are accepted, so a long piece that merely contains it
    // is passed over.
    if (n <= L + 8) {
      char buffer[256] = {};
      memcpy(buffer, p, n);
      if (strstr(buffer, name)) return i;
    }
    // The text ends here; reading on would go past it.
    if (last) break;
    p = q + 1;
  }
  CatchExeception::WriteLog("!!!%s not found %s:%s\r\n", "FindColIdxUseLikeName", table->tableName.c_str(), name);
  return 0;
}

// An empty list passes; the pointers must not be null.
bool TableUtility::AllPlainText(std::initializer_list<const std::string*> texts) {
  for (const std::string* text : texts)
    if (!IsPlainText(*text)) return false;
  return true;
}

// Only the values are checked, not the keys.
bool TableUtility::AllPlainValues(const std::multimap<std::string, std::string>& values) {
  for (const auto& entry : values)
    if (!IsPlainText(entry.second)) return false;
  return true;
}
