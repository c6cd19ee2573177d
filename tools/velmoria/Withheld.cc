#include "Withheld.h"

namespace cli {
namespace {

constexpr char kHowToGetThem[] =
    "iOS leaves them out of backups that are not encrypted; make an encrypted backup (set a backup password) to "
    "get them.";

std::string JoinNames(const std::vector<WithheldStore>& stores, int category) {
  std::string names;
  for (const WithheldStore& s : stores) {
    if (category >= 0 && s.category != category) continue;
    names += (names.empty() ? "" : ", ") + std::string(s.what);
  }
  return names;
}

}  // namespace

std::vector<WithheldStore> WithheldOf(const iTunesBackup& backup, bool sourceEncrypted, int mask) {
  std::vector<WithheldStore> stores;
  for (const WithheldStore& s : WithheldStores(backup, sourceEncrypted))
    if (mask & (1 << s.category)) stores.push_back(s);
  return stores;
}

std::string WithheldLine(const std::vector<WithheldStore>& stores) {
  if (stores.empty()) return std::string();
  return "not in this backup: " + JoinNames(stores, -1) + " (" + kHowToGetThem + ")\n";
}

std::string WithheldNote(const std::vector<WithheldStore>& stores, RECORD_TYPE category) {
  const std::string names = JoinNames(stores, category);
  if (names.empty()) return std::string();
  return "Not in this backup: " + names + ". " + kHowToGetThem;
}

}  // namespace cli
