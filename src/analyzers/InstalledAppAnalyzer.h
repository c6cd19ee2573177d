// The apps a backup names.  Info.plist "Installed Applications" lists the
// bundle ids of the installed apps; its "Applications" dictionary holds per
// bundle id the app's store metadata ("iTunesMetadata", itself a property
// list: itemName, bundleShortVersionString, bundleVersion, sellerName or
// artistName, genre, purchaseDate, a date or an ISO 8601 text, also under
// "com.apple.iTunesStore.downloadInfo" / "purchaseDate").  The file index
// adds every app's domains: "AppDomain-<bundle id>", and the group and
// plug-in domains ("AppDomainGroup-", "AppDomainPlugin-") whose name
// extends an app's bundle id, with their file counts and sizes.
// Manifest.plist "Applications" adds the apps it lists and their bundle
// versions.  An app with a domain but no entry in either list is reported
// too.
#ifndef VELMORIA_ANALYZERS_INSTALLEDAPPANALYZER_H
#define VELMORIA_ANALYZERS_INSTALLEDAPPANALYZER_H

#include <cstddef>
#include <map>
#include <string>

#include "analyzers/IRecordAnalyzer.h"

// Results of ParseInfoPlist.
constexpr int kInfoPlistOk = 0;
constexpr int kInfoPlistUnreadable = -1;  // does not parse, or its root is not a dictionary

class InstalledAppAnalyzer : public IRecordAnalyzer {
 public:
  InstalledAppAnalyzer(AnalysisSession* impl, iTunesBackup* backup);
  int PreAnalyze() override;
  int StartAnalyze() override;
  int StopAnalyze() override;
  uint64_t CalcContentHash(iRecordNode* record) override;

  // Adds the apps an Info.plist names (bytes of a binary or XML list) to
  // *apps, keyed by bundle id.  Entries of the wrong type are skipped.
  static int ParseInfoPlist(const void* data, size_t size, std::map<std::string, InstalledAppRecord>* apps);
  // Adds the apps of a Manifest.plist "Applications" dictionary (bundle id
  // -> CFBundleIdentifier, CFBundleVersion) to *apps; the version fills an
  // app's version where its store metadata gives none.
  static int ParseManifestPlist(const void* data, size_t size, std::map<std::string, InstalledAppRecord>* apps);
  // Adds one app's domain to *apps: the app whose bundle id the domain
  // names, or for group and plug-in domains the app with the longest bundle
  // id that the name after the prefix ("group." left out) begins with.  An
  // "AppDomain-" domain of an unknown app adds the app; other domains of no
  // known app are left out.
  static void AddDomain(const std::string& domain, int64_t files, int64_t bytes,
                        std::map<std::string, InstalledAppRecord>* apps);
};

IRecordAnalyzer* MakeInstalledAppAnalyzer(AnalysisSession* impl, iTunesBackup* backup, IRecordAnalyzer* contacts,
                                          IRecordAnalyzer* photos);

#endif  // VELMORIA_ANALYZERS_INSTALLEDAPPANALYZER_H
