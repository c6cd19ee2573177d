// Matches a phone number as a message or call logged it to a contact's
// number as the contact stores it.  Both sides are normalised with
// libphonenumber into E.164 ("+18006927753"): national and international
// forms, trunk prefixes, punctuation and vanity letters ("1-800-MY-APPLE")
// all give the same key.  National forms need the device's region, a
// two-letter code (ISO 3166-1) such as "GB"; without one, only numbers
// written with their country code are normalised.
//
// Numbers shorter than kMinMatchDigits digits (carrier short codes such as
// "2020", service numbers) are matched only to a contact number written
// with exactly the same digits, never as part of a longer number.
#ifndef VELMORIA_ANALYZERS_PHONENUMBERINDEX_H
#define VELMORIA_ANALYZERS_PHONENUMBERINDEX_H

#include <cstddef>
#include <string>
#include <unordered_map>

constexpr size_t kMinMatchDigits = 7;

// The region of a device, as a two-letter upper-case code, or "" when
// neither source names one.  locale is the device's locale setting
// ("en_GB", "de-DE", "fr_FR@calendar=gregorian"): its country part is taken.
// Else ownNumber, the device's own number as the backup names it, gives the
// country of its calling code (it must carry "+" or be in E.164 to say one).
std::string DeviceRegion(const std::string& locale, const std::string& ownNumber);

class PhoneNumberIndex {
 public:
  explicit PhoneNumberIndex(std::string region = std::string());

  void SetRegion(std::string region) { m_region = std::move(region); }
  const std::string& Region() const { return m_region; }

  // Indexes every number found in text (one number, or several in one
  // text, as a contact's search text lists its numbers) under name.  The
  // first name added for a number stays.
  void Add(const std::string& text, const std::string& name);
  // The name of the contact holding number, or "" when none does.
  std::string Find(const std::string& number) const;
  bool Empty() const { return m_byNumber.empty() && m_byDigits.empty(); }

  // number in E.164, or "" when libphonenumber does not read it as a
  // possible number of the region.
  std::string Normalize(const std::string& number) const;

 private:
  std::string m_region;
  std::unordered_map<std::string, std::string> m_byNumber;  // E.164 -> name
  std::unordered_map<std::string, std::string> m_byDigits;  // short numbers: digits -> name
};

// The digits of text, in order ("+44 (0)7700-900" -> "4407700900").
std::string PhoneDigits(const std::string& text);

#endif  // VELMORIA_ANALYZERS_PHONENUMBERINDEX_H
