// Conversions of decoded column values (SqliteFileAnalyze::FieldValue) to the
// texts, numbers and time stamps that records show, and two helpers that
// analyzers use to judge columns.  Fields are passed as untyped pointers to a
// FieldValue; a null pointer gives an empty text.
#ifndef VELMORIA_ANALYZERS_TABLEUTILITY_H
#define VELMORIA_ANALYZERS_TABLEUTILITY_H

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

class TableUtility {
 public:
  // Text or blob contents.  For a deleted record whose first or second byte
  // is a control byte or starts a non-ASCII sequence, the text is cut at its
  // first byte that is not plain text.
  static std::string ConvertValue2Text(unsigned char* field, bool existed);
  // Cuts bytes at the first byte that is not plain text (writing two NULs
  // there); returns that position, or the scanned length when all is plain.
  static int ExcludeInvalidCharInUtf8(unsigned char* bytes, int length);
  static std::string ConvertInt2Text(unsigned char* field);
  static std::string ConvertBool2Text(unsigned char* field);
  // 6- and 8-byte integers; a float is truncated to a whole number.
  static std::string ConvertInt8ToText(unsigned char* field);
  static std::string ConvertTimeMs2Text(unsigned char* field);
  // An 8-byte float is seconds; an integer of 10^14 or more is nanoseconds,
  // one of 10^11 up to 10^14 milliseconds, anything smaller seconds.
  static std::string ConvertTime64ToText(unsigned char* field);
  // An integer time stamp counted from 2001 (as read with SQL), by the same
  // rule of units.
  static std::string ConvertStamp2Text(int64_t stamp);
  static std::string ConvertIntTime2Text(long seconds);
  static int ConvertBrithdayTime(const char* text, std::string& out);
  static bool LikeGuidString(const char* text, int length);
  // True when text is well-formed UTF-8 (no overlong forms, surrogates or
  // code points above U+10FFFF) without control characters other than tab
  // and newline: what a deleted record's texts must be to be believed.
  static bool IsPlainText(const std::string& text);
  // IsPlainText of every text, and of every value of the labeled lists.
  static bool AllPlainText(std::initializer_list<const std::string*> texts);
  static bool AllPlainValues(const std::multimap<std::string, std::string>& values);
  // table is a SqliteFileAnalyze::Table.
  static int FindColIdxUseLikeName(void* table, char* name);

  // Value of a 6- or 8-byte number field as its serial type says: a float
  // for serial type 7 (and for an 8-byte field of unknown type), an integer
  // otherwise.  False for other fields.
  static bool ReadWideNumber(unsigned char* field, bool* isFloat, int64_t* integer, double* real);
  // The integer a numeric field holds: integers and constants as they are,
  // 6- and 8-byte numbers by their serial type (a float truncated; false
  // when it does not fit).  False for NULL, texts and blobs.
  static bool ReadInteger(unsigned char* field, int64_t* value);
};

#endif  // VELMORIA_ANALYZERS_TABLEUTILITY_H
