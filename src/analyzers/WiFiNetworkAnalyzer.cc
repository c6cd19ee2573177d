#include "analyzers/WiFiNetworkAnalyzer.h"

#include <sys/stat.h>

#include <climits>

#include "analyzers/ContentKey.h"
#include "analyzers/TableUtility.h"
#include "backup/FileId.h"
#include "platform/Plist.h"
#include "runtime/CatchExeception.h"
#include "runtime/SourceFile.h"
#include "analyzers/AnalysisSession.h"
#include "analyzers/RecordProvenance.h"

namespace {

constexpr int64_t kAppleEpochOffset = 978307200;
// Lists of a few thousand networks stay far below this.
constexpr int64_t kMaxListBytes = 32 * 1024 * 1024;

std::string Text(const WCF::CFType* dict, const char* key) {
  return WCF::GetValueFromCFStringRef(WCF::Plist::GetDictRef(dict, key));
}

// A date value as the records' time text; empty when it is not a date.
std::string Time(const WCF::CFType* dict, const char* key) {
  double appleSeconds = 0;
  if (!WCF::GetDateValue(WCF::Plist::GetDictRef(dict, key), appleSeconds)) return std::string();
  if (!(appleSeconds > -double(kAppleEpochOffset) + 4096 && appleSeconds < 1e10)) return std::string();
  return TableUtility::ConvertIntTime2Text(long(appleSeconds) + long(kAppleEpochOffset));
}

// The later of two time texts of the records' form.
const std::string& Later(const std::string& a, const std::string& b) {
  return IRecordAnalyzer::SortableTime(a) >= IRecordAnalyzer::SortableTime(b) ? a : b;
}

// The name of a network: a text, else the bytes of a data value, which
// are the name as the radio sends it (any bytes; not always UTF-8).
std::string Ssid(const WCF::CFType* dict, const char* textKey) {
  std::string name = textKey ? Text(dict, textKey) : std::string();
  if (name.empty()) WCF::GetDataValue(WCF::Plist::GetDictRef(dict, "SSID"), name);
  return TableUtility::IsPlainText(name) ? name : std::string();
}

bool Load(WCF::Plist* list, const void* data, size_t size) {
  if (!data || size == 0 || size > size_t(INT_MAX) || !WCF::DictKeysAreText(data, size)) return false;
  return list->CreateWithData(data, int(size)) == WCF::kPlistOk && WCF::IsDictionary(list->GetRoot());
}

bool VisitKnownNetwork(void* context, const char* /*key*/, WCF::CFType* entry) {
  auto* out = static_cast<std::vector<WiFiNetworkRecord>*>(context);
  if (!WCF::IsDictionary(entry)) return true;
  WiFiNetworkRecord network;
  network.ssid = Ssid(entry, nullptr);
  if (network.ssid.empty()) return true;
  const WCF::CFType* security = WCF::Plist::GetDictRef(entry, "SupportedSecurityTypes");
  if (security) network.security = "SupportedSecurityTypes " + std::to_string(WCF::GetValueFromNumberRef(security));
  network.addedDate = Time(entry, "AddedAt");
  network.joinedByUser = Time(entry, "JoinedByUserAt");
  network.lastJoined = Later(network.joinedByUser, Time(entry, "JoinedBySystemAt"));
  const WCF::CFType* list = WCF::Plist::GetDictRef(entry, "BSSList");
  for (uint32_t i = 0, n = WCF::GetArrayCount(list); i < n; ++i) {
    std::string bssid = Text(WCF::GetArrayItem(list, i), "BSSID");
    if (!bssid.empty() && TableUtility::IsPlainText(bssid)) network.bssids.push_back(bssid);
  }
  network.sourceFile = kWiFiKnownNetworksPath;
  out->push_back(network);
  return true;
}

}  // namespace

WiFiNetworkAnalyzer::WiFiNetworkAnalyzer(AnalysisSession* impl, iTunesBackup* backup) { SetBackup(impl, backup); }

int WiFiNetworkAnalyzer::PreAnalyze() {
  IRecordAnalyzer::PreAnalyze();
  return 0;
}

int WiFiNetworkAnalyzer::StopAnalyze() {
  SetStop(true);
  return 0;
}

int WiFiNetworkAnalyzer::ParseLegacyList(const void* data, size_t size, std::vector<WiFiNetworkRecord>* out) {
  WCF::Plist list;
  if (!Load(&list, data, size)) return kWiFiListUnreadable;
  const WCF::CFType* networks = WCF::Plist::GetDictRef(list.GetRoot(), "List of known networks");
  for (uint32_t i = 0, n = WCF::GetArrayCount(networks); i < n; ++i) {
    const WCF::CFType* entry = WCF::GetArrayItem(networks, i);
    if (!WCF::IsDictionary(entry)) continue;
    WiFiNetworkRecord network;
    network.ssid = Ssid(entry, "SSID_STR");
    if (network.ssid.empty()) continue;
    std::string bssid = Text(entry, "BSSID");
    if (!bssid.empty() && TableUtility::IsPlainText(bssid)) network.bssids.push_back(bssid);
    network.security = Text(entry, "SecurityMode");
    network.addedDate = Time(entry, "addedAt");
    network.joinedByUser = Time(entry, "lastJoined");
    network.lastJoined = Later(network.joinedByUser, Time(entry, "lastAutoJoined"));
    network.sourceFile = kWiFiLegacyPath;
    out->push_back(network);
  }
  return kWiFiListOk;
}

int WiFiNetworkAnalyzer::ParseKnownNetworks(const void* data, size_t size, std::vector<WiFiNetworkRecord>* out) {
  WCF::Plist list;
  if (!Load(&list, data, size)) return kWiFiListUnreadable;
  WCF::ForEachDictEntry(list.GetRoot(), &VisitKnownNetwork, out);
  return kWiFiListOk;
}

void WiFiNetworkAnalyzer::ReadList(const char* relativePath, bool knownNetworks) {
  const std::string path = m_pBackupImpl->GetFilePathWithSHA1(MakeFileId(kWiFiDomain, relativePath).c_str());
  if (path.empty()) return;
  std::vector<WiFiNetworkRecord> networks;
  std::string bytes;
  std::string reason;
  // Read as the lists of a backup folder are: no blocking open, no link,
  // again when it changed meanwhile.
  const int read = ReadStableSourceFile(
      path.c_str(),
      [&](const struct stat& st) {
        bytes.clear();
        return st.st_size > kMaxListBytes ? kSourceFileBadContent : kSourceFileOk;
      },
      [&](const uint8_t* data, size_t length) {
        bytes.append(reinterpret_cast<const char*>(data), length);
        return true;
      },
      &reason);
  if (read != kSourceFileOk) {
    m_pBackupImpl->AddUnreadableFile(path, reason, 1 << WiFiNetwork);
    m_bSourceUnreadable = true;
    return;
  }
  const int parsed = knownNetworks ? ParseKnownNetworks(bytes.data(), bytes.size(), &networks)
                                   : ParseLegacyList(bytes.data(), bytes.size(), &networks);
  if (parsed != kWiFiListOk) CatchExeception::WriteLog("%s:%s\r\n", "WiFiNetworks:ListDoesNotParse", relativePath);
  for (const WiFiNetworkRecord& network : networks) {
    if (IsStopped()) return;
    // The newer list is read first; the older one adds only what it lacks.
    auto* record = new WiFiNetworkRecord(network);
    record->source = provenance::RowSource(std::string(kWiFiDomain) + "/" + relativePath, "", -1);
    if (m_records.Contains(CalcContentHash(record))) {
      delete record;
      continue;
    }
    OnGotContent(0, record, true);
  }
}

int WiFiNetworkAnalyzer::StartAnalyze() {
  if (!m_pBackupImpl) return 0;
  ReadList(kWiFiKnownNetworksPath, true);
  ReadList(kWiFiLegacyPath, false);
  return SourceUnreadable() ? kAnalyzerSourceUnreadable : GetRecordCount();
}

uint64_t WiFiNetworkAnalyzer::CalcContentHash(iRecordNode* node) {
  return ContentKey().Add(static_cast<WiFiNetworkRecord*>(node)->ssid).Value();
}

IRecordAnalyzer* MakeWiFiNetworkAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer*,
                                         IRecordAnalyzer*) {
  return new WiFiNetworkAnalyzer(impl, backup);
}
