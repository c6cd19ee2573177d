#include "analyzers/PhoneNumberIndex.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <utility>

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberMatch;
using i18n::phonenumbers::PhoneNumberMatcher;
using i18n::phonenumbers::PhoneNumberUtil;

// libphonenumber's code for "no region": only numbers with their country
// code parse.
constexpr char kUnknownRegion[] = "ZZ";
// Numbers tried in one text of a contact; its search text lists a handful.
constexpr int kMaxMatchTries = 64;
// Longer texts are no phone field of a contact.
constexpr size_t kMaxNumberText = 512;

const PhoneNumberUtil& Util() { return *PhoneNumberUtil::GetInstance(); }

bool HasLetters(const std::string& text) {
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  }
  return false;
}

std::string E164(const PhoneNumber& number) {
  std::string out;
  Util().Format(number, PhoneNumberUtil::E164, &out);
  return out;
}

}  // namespace

std::string PhoneDigits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

std::string DeviceRegion(const std::string& locale, const std::string& ownNumber) {
  // "en_GB", "en-GB", "zh_Hans_CN", "fr_FR@calendar=gregorian": the country
  // is the last part of two letters before any "@" options.
  const std::string tag = locale.substr(0, locale.find('@'));
  size_t start = 0;
  std::string country;
  while (start <= tag.size()) {
    size_t end = tag.find_first_of("_-", start);
    if (end == std::string::npos) end = tag.size();
    const std::string part = tag.substr(start, end - start);
    if (start > 0 && part.size() == 2 && HasLetters(part) && PhoneDigits(part).empty()) country = part;
    start = end + 1;
  }
  for (char& c : country) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  if (!country.empty() && Util().GetCountryCodeForRegion(country) != 0) return country;

  if (ownNumber.empty() || ownNumber.size() > kMaxNumberText) return std::string();
  PhoneNumber number;
  std::string text = ownNumber;
  if (text.find('+') == std::string::npos) text = "+" + PhoneDigits(text);
  if (Util().Parse(text, kUnknownRegion, &number) != PhoneNumberUtil::NO_PARSING_ERROR) return std::string();
  // The main region of its calling code: a number need not be valid (a
  // range reserved for fiction, say) to tell its country.
  std::string region;
  Util().GetRegionCodeForCountryCode(number.country_code(), &region);
  return region == kUnknownRegion ? std::string() : region;
}

PhoneNumberIndex::PhoneNumberIndex(std::string region) : m_region(std::move(region)) {}

std::string PhoneNumberIndex::Normalize(const std::string& text) const {
  if (text.empty() || text.size() > kMaxNumberText) return std::string();
  std::string converted = text;
  if (HasLetters(converted)) Util().ConvertAlphaCharactersInNumber(&converted);
  const std::string digits = PhoneDigits(converted);
  if (digits.size() < kMinMatchDigits) return std::string();

  const std::string region = m_region.empty() ? kUnknownRegion : m_region;
  PhoneNumber number;
  // Parse reads vanity letters itself, and only where the text is one.
  if (Util().Parse(text, region, &number) == PhoneNumberUtil::NO_PARSING_ERROR &&
      Util().IsPossibleNumber(number)) {
    return E164(number);
  }
  // A number logged without its "+" but with its country code
  // ("18006927753" on a phone of another region) counts when it is a
  // possible number of that code.
  if (converted.find('+') == std::string::npos && digits[0] != '0' &&
      Util().Parse("+" + digits, kUnknownRegion, &number) == PhoneNumberUtil::NO_PARSING_ERROR &&
      Util().IsPossibleNumber(number)) {
    return E164(number);
  }
  return std::string();
}

void PhoneNumberIndex::Add(const std::string& text, const std::string& name) {
  if (name.empty() || text.empty() || text.size() > kMaxNumberText) return;
  const std::string whole = Normalize(text);
  if (!whole.empty()) m_byNumber.emplace(whole, name);

  const std::string region = m_region.empty() ? kUnknownRegion : m_region;
  PhoneNumberMatcher matcher(Util(), text, region, PhoneNumberMatcher::POSSIBLE, kMaxMatchTries);
  while (matcher.HasNext()) {
    PhoneNumberMatch match;
    if (!matcher.Next(&match)) break;
    const std::string key = E164(match.number());
    if (!key.empty()) m_byNumber.emplace(key, name);
  }

  // A short number is kept by its digits alone, for an exact match.
  std::string converted = text;
  if (HasLetters(converted)) Util().ConvertAlphaCharactersInNumber(&converted);
  const std::string digits = PhoneDigits(converted);
  if (!digits.empty() && digits.size() < kMinMatchDigits) m_byDigits.emplace(digits, name);
}

std::string PhoneNumberIndex::Find(const std::string& number) const {
  if (number.empty() || number.size() > kMaxNumberText) return std::string();
  std::string converted = number;
  if (HasLetters(converted)) Util().ConvertAlphaCharactersInNumber(&converted);
  const std::string digits = PhoneDigits(converted);
  if (digits.empty()) return std::string();
  if (digits.size() < kMinMatchDigits) {
    auto found = m_byDigits.find(digits);
    return found == m_byDigits.end() ? std::string() : found->second;
  }
  const std::string key = Normalize(number);
  if (key.empty()) return std::string();
  auto found = m_byNumber.find(key);
  return found == m_byNumber.end() ? std::string() : found->second;
}
