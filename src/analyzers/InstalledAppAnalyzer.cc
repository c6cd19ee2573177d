#include "analyzers/InstalledAppAnalyzer.h"

#include <climits>
#include <cstdio>
#include <ctime>

#include <sys/stat.h>

#include "analyzers/ContentKey.h"
#include "analyzers/TableUtility.h"
#include "platform/Plist.h"
#include "runtime/CatchExeception.h"
#include "runtime/SourceFile.h"
#include "analyzers/AnalysisSession.h"
#include "analyzers/RecordProvenance.h"

namespace {

constexpr char kAppDomainPrefix[] = "AppDomain-";
constexpr char kGroupDomainPrefix[] = "AppDomainGroup-";
constexpr char kPluginDomainPrefix[] = "AppDomainPlugin-";
constexpr char kGroupPrefix[] = "group.";
// Seconds between 1970 and 2001.
constexpr int64_t kAppleEpochOffset = 978307200;
// Info.plist of a phone with hundreds of apps stays far below this.
constexpr int64_t kMaxInfoPlistBytes = 64 * 1024 * 1024;

// The bytes of the regular file at path, read as the lists of a backup
// folder are (no blocking open, no link, again when it changed meanwhile).
bool ReadListFile(const std::string& path, std::string* bytes) {
  const int read = ReadStableSourceFile(
      path.c_str(),
      [&](const struct stat& st) {
        bytes->clear();
        if (st.st_size <= 0) return kSourceFileGone;
        return st.st_size > kMaxInfoPlistBytes ? kSourceFileBadContent : kSourceFileOk;
      },
      [&](const uint8_t* data, size_t length) {
        bytes->append(reinterpret_cast<const char*>(data), length);
        return true;
      },
      nullptr);
  return read == kSourceFileOk;
}

bool StartsWith(const std::string& text, const char* prefix, size_t length) {
  return text.compare(0, length, prefix) == 0;
}

// "2021-03-04T05:06:07Z" as seconds since 1970; false for any other text.
bool ParseIsoTime(const std::string& text, int64_t* unixSeconds) {
  int year, month, day, hour, minute, second;
  char zone = 0;
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &zone) != 7 ||
      zone != 'Z')
    return false;
  if (year < 1971 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60)
    return false;
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  *unixSeconds = int64_t(timegm(&tm));
  return true;
}

std::string Text(const WCF::CFType* dict, const char* key) {
  return WCF::GetValueFromCFStringRef(WCF::Plist::GetDictRef(dict, key));
}

// The purchase date of store metadata as the records' time text.
std::string PurchaseDate(const WCF::CFType* metadata) {
  const WCF::CFType* holders[] = {metadata, WCF::Plist::GetDictRef(metadata, "com.apple.iTunesStore.downloadInfo")};
  for (const WCF::CFType* holder : holders) {
    const WCF::CFType* value = WCF::Plist::GetDictRef(holder, "purchaseDate");
    double appleSeconds = 0;
    if (WCF::GetDateValue(value, appleSeconds) && appleSeconds > -kAppleEpochOffset && appleSeconds < 1e10)
      return TableUtility::ConvertIntTime2Text(long(appleSeconds) + long(kAppleEpochOffset));
    int64_t unixSeconds = 0;
    if (ParseIsoTime(WCF::GetValueFromCFStringRef(value), &unixSeconds))
      return TableUtility::ConvertIntTime2Text(long(unixSeconds));
  }
  return std::string();
}

void FillFromMetadata(const std::string& bytes, InstalledAppRecord* app) {
  WCF::Plist metadata;
  if (bytes.empty() || bytes.size() > size_t(INT_MAX) ||
      metadata.CreateWithData(bytes.data(), int(bytes.size())) != WCF::kPlistOk)
    return;
  const WCF::CFType* root = metadata.GetRoot();
  if (!WCF::IsDictionary(root)) return;
  app->name = Text(root, "itemName");
  app->version = Text(root, "bundleShortVersionString");
  if (app->version.empty()) app->version = Text(root, "bundleVersion");
  app->seller = Text(root, "sellerName");
  if (app->seller.empty()) app->seller = Text(root, "artistName");
  app->genre = Text(root, "genre");
  app->purchaseDate = PurchaseDate(root);
}

struct ApplicationsVisit {
  std::map<std::string, InstalledAppRecord>* apps;
};

bool VisitApplication(void* context, const char* key, WCF::CFType* value) {
  auto* visit = static_cast<ApplicationsVisit*>(context);
  if (!key || !*key || !WCF::IsDictionary(value)) return true;
  InstalledAppRecord& app = (*visit->apps)[key];
  app.bundleId = key;
  std::string metadata;
  if (WCF::GetDataValue(WCF::Plist::GetDictRef(value, "iTunesMetadata"), metadata)) FillFromMetadata(metadata, &app);
  return true;
}

}  // namespace

InstalledAppAnalyzer::InstalledAppAnalyzer(AnalysisSession* impl, iTunesBackup* backup) { SetBackup(impl, backup); }

int InstalledAppAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  return 0;
}

int InstalledAppAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

int InstalledAppAnalyzer::ParseInfoPlist(const void* data, size_t size,
                                         std::map<std::string, InstalledAppRecord>* apps) {
  WCF::Plist info;
  if (!data || size == 0 || size > size_t(INT_MAX) || !WCF::DictKeysAreText(data, size) ||
      info.CreateWithData(data, int(size)) != WCF::kPlistOk)
    return kInfoPlistUnreadable;
  const WCF::CFType* root = info.GetRoot();
  if (!WCF::IsDictionary(root)) return kInfoPlistUnreadable;
  const WCF::CFType* installed = WCF::Plist::GetDictRef(root, "Installed Applications");
  for (uint32_t i = 0, n = WCF::GetArrayCount(installed); i < n; ++i) {
    std::string bundle = WCF::GetValueFromCFStringRef(WCF::GetArrayItem(installed, i));
    if (bundle.empty()) continue;
    InstalledAppRecord& app = (*apps)[bundle];
    app.bundleId = bundle;
    app.listedInstalled = true;
  }
  ApplicationsVisit visit{apps};
  WCF::ForEachDictEntry(WCF::Plist::GetDictRef(root, "Applications"), &VisitApplication, &visit);
  return kInfoPlistOk;
}

namespace {
bool VisitManifestApplication(void* context, const char* key, WCF::CFType* value) {
  auto* apps = static_cast<std::map<std::string, InstalledAppRecord>*>(context);
  if (!key || !*key || !WCF::IsDictionary(value)) return true;
  InstalledAppRecord& app = (*apps)[key];
  app.bundleId = key;
  if (app.version.empty()) app.version = Text(value, "CFBundleVersion");
  return true;
}
}  // namespace

int InstalledAppAnalyzer::ParseManifestPlist(const void* data, size_t size,
                                             std::map<std::string, InstalledAppRecord>* apps) {
  WCF::Plist manifest;
  if (!data || size == 0 || size > size_t(INT_MAX) || !WCF::DictKeysAreText(data, size) ||
      manifest.CreateWithData(data, int(size)) != WCF::kPlistOk || !WCF::IsDictionary(manifest.GetRoot()))
    return kInfoPlistUnreadable;
  WCF::ForEachDictEntry(WCF::Plist::GetDictRef(manifest.GetRoot(), "Applications"), &VisitManifestApplication, apps);
  return kInfoPlistOk;
}

void InstalledAppAnalyzer::AddDomain(const std::string& domain, int64_t files, int64_t bytes,
                                     std::map<std::string, InstalledAppRecord>* apps) {
  InstalledAppRecord* owner = nullptr;
  if (StartsWith(domain, kAppDomainPrefix, sizeof kAppDomainPrefix - 1)) {
    const std::string bundle = domain.substr(sizeof kAppDomainPrefix - 1);
    if (bundle.empty()) return;
    owner = &(*apps)[bundle];
    owner->bundleId = bundle;
  } else {
    std::string name;
    if (StartsWith(domain, kGroupDomainPrefix, sizeof kGroupDomainPrefix - 1)) {
      name = domain.substr(sizeof kGroupDomainPrefix - 1);
      if (StartsWith(name, kGroupPrefix, sizeof kGroupPrefix - 1)) name = name.substr(sizeof kGroupPrefix - 1);
    } else if (StartsWith(domain, kPluginDomainPrefix, sizeof kPluginDomainPrefix - 1)) {
      name = domain.substr(sizeof kPluginDomainPrefix - 1);
    } else {
      return;
    }
    size_t best = 0;
    for (auto& entry : *apps) {
      const std::string& id = entry.first;
      const bool extends = name.size() == id.size() || (name.size() > id.size() && name[id.size()] == '.');
      if (id.size() > best && extends && name.compare(0, id.size(), id) == 0) {
        best = id.size();
        owner = &entry.second;
      }
    }
    if (!owner) return;
  }
  owner->domains.emplace(domain, std::to_string(files) + " files, " + std::to_string(bytes) + " bytes");
  owner->fileCount += files;
  owner->size += bytes;
}

int InstalledAppAnalyzer::StartAnalyze() {
  if (!m_pBackup) return 0;
  std::map<std::string, InstalledAppRecord> apps;
  const std::string folder = m_pBackupImpl ? m_pBackupImpl->GetSourceFolder() : m_pBackup->folderPath;
  std::string bytes;
  const std::string infoPath = folder + "/Info.plist";
  if (ReadListFile(infoPath, &bytes)) {
    if (ParseInfoPlist(bytes.data(), bytes.size(), &apps) != kInfoPlistOk)
      CatchExeception::WriteLog("%s:%s\r\n", "InstalledApps:InfoPlistDoesNotParse", infoPath.c_str());
  }
  const std::string manifestPath = folder + "/Manifest.plist";
  if (ReadListFile(manifestPath, &bytes) && ParseManifestPlist(bytes.data(), bytes.size(), &apps) != kInfoPlistOk)
    CatchExeception::WriteLog("%s:%s\r\n", "InstalledApps:ManifestPlistDoesNotParse", manifestPath.c_str());
  // Each domain's files and bytes; the app domains first, so that group and
  // plug-in domains find every app.
  std::map<std::string, std::pair<int64_t, int64_t>> domains;
  for (const auto& entry : m_pBackup->files) {
    if (IsStopped()) return kAnalyzerStopped;
    const iTunesBackupFile& file = entry.second;
    if (!StartsWith(file.domain, kAppDomainPrefix, sizeof kAppDomainPrefix - 1) &&
        !StartsWith(file.domain, kGroupDomainPrefix, sizeof kGroupDomainPrefix - 1) &&
        !StartsWith(file.domain, kPluginDomainPrefix, sizeof kPluginDomainPrefix - 1))
      continue;
    auto& counts = domains[file.domain];
    if (!file.relativePath.empty() && file.size > 0) ++counts.first, counts.second += file.size;
  }
  for (const auto& d : domains)
    if (StartsWith(d.first, kAppDomainPrefix, sizeof kAppDomainPrefix - 1))
      AddDomain(d.first, d.second.first, d.second.second, &apps);
  for (const auto& d : domains)
    if (StartsWith(d.first, kGroupDomainPrefix, sizeof kGroupDomainPrefix - 1) ||
        StartsWith(d.first, kPluginDomainPrefix, sizeof kPluginDomainPrefix - 1))
      AddDomain(d.first, d.second.first, d.second.second, &apps);
  for (auto& entry : apps) {
    if (IsStopped()) break;
    // Listed by the backup's Info.plist, or known only by its domains in
    // the manifest.
    auto* record = new InstalledAppRecord(entry.second);
    record->source = provenance::RowSource(record->listedInstalled ? "Info.plist" : "Manifest", "", -1);
    OnGotContent(0, record, true);
  }
  return GetRecordCount();
}

uint64_t InstalledAppAnalyzer::CalcContentHash(iRecordNode* node) {
  return ContentKey().Add(static_cast<InstalledAppRecord*>(node)->bundleId).Value();
}

IRecordAnalyzer* MakeInstalledAppAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer*,
                                          IRecordAnalyzer*) {
  return new InstalledAppAnalyzer(impl, backup);
}
