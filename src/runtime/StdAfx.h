// File, path and time helpers shared by every subsystem.  Several carry the
// names of the desktop functions they stand in for; their behaviour is the one
// documented here.
#ifndef VELMORIA_RUNTIME_STDAFX_H
#define VELMORIA_RUNTIME_STDAFX_H

#include <cstdint>
#include <string>

struct _SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;      // 1-12
  uint16_t wDayOfWeek;  // 0 = Sunday
  uint16_t wDay;        // 1-31
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

// Seconds between 1970-01-01 and 2001-01-01, the reference date of the
// device's time stamps.
constexpr int64_t kAppleEpochOffset = 978307200;

// Size of the regular file at path; 0 when it cannot be examined or is not a
// regular file.
int64_t GetFileSizeWithPath(const char* path);

// Standard alphabet, "=" padding, no line breaks.  Decode: the number of
// bytes decoded (also in *outLength), copied to out when out is not null; 0 or
// negative when the input does not decode.  out must hold 3/4 of inLength.
int SSL_Base64Decode(char* in, int inLength, unsigned char* out, int* outLength);
// Length of the encoding (also in *outLength); out, when not null, gets the
// encoding and a NUL.
int SSL_Base64Encode(unsigned char* in, int inLength, char* out, int* outLength);

// From the last "/" of path: name = the text before its last ".", extension =
// the text after it; without a dot, name = the whole text and extension is
// unchanged.  A path without "/" changes nothing.
void SplitPath(const char* path, std::string& name, std::string& extension);

// Current local time.  0, or -1 when t is null.
int GetLocalTime(_SYSTEMTIME* t);

// Breaks seconds since 1970 down to local calendar time.  A value that breaks
// down to a year up to 2000 is a device time stamp counted from 2001-01-01 and
// is broken down as such.  -1 when seconds <= 4095 (t untouched).
int ConverTime(long seconds, _SYSTEMTIME* t);

// Milliseconds since 1970 at one-second resolution.
uint64_t GetTickCount();

// The enumerator's default output root.
const char* GetTmpPath();

// Creates folder and every missing parent with mode 0777; true when the
// folder exists afterwards.
bool MakeFolders(const std::string& folder);

#endif  // VELMORIA_RUNTIME_STDAFX_H
