// Runs an analysis of a builder-made backup through the public interface and
// keeps what the host heard: the records by type, in the order delivered.
#ifndef VELMORIA_TESTS_CATEGORIES_CATEGORYFIXTURE_H
#define VELMORIA_TESTS_CATEGORIES_CATEGORYFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BackupBuilder.h"
#include "BackupSpec.h"
#include "iTunesBackup_Interface.h"
#include "session/RecordingSink.h"
#include "support/TempDir.h"

struct AnalysisResult {
  std::vector<iRecordNode*> records[kAllRecordTypeCount];  // from GetRecordNode, index order
  std::vector<iRecordNode*> heard[kAllRecordTypeCount];    // in the order the host heard them
  std::string outFolder;                                // the analysis' output folder
  bool finished = false;
};

// Owns the folders; the records stay valid while the fixture lives.
class CategoryAnalysis {
 public:
  CategoryAnalysis() : sink_(std::make_unique<RecordingSink>()) {}
  ~CategoryAnalysis() {
    if (backup_) backup_->ClearMemory();
    GetEnumiTunesBackup()->SetiTunesBackupCallbackSink(nullptr);
  }

  RecordingSink& sink() { return *sink_; }
  const TempDir& root() const { return root_; }

  // Writes spec as the only backup of a fresh root and analyses it with the
  // types of mask.
  AnalysisResult Run(const mkbackup::BackupSpec& spec, int mask) {
    AnalysisResult result;
    std::string error;
    const std::string folder = root_.path() + "/backups/" + spec.device.uniqueId;
    if (!mkbackup::WriteBackup(spec, folder, &error)) {
      ADD_FAILURE() << error;
      return result;
    }
    EnumiTunesBackup* enumerator = GetEnumiTunesBackup();
    enumerator->SetiTunesBackupCallbackSink(sink_.get());
    if (enumerator->SetiTunesFolderPath((root_ / "backups").c_str()) < 1) {
      ADD_FAILURE() << "backup not found";
      return result;
    }
    backup_ = nullptr;
    for (int i = 0; i < enumerator->GetiTunesBackupCount(); ++i) {
      iTunesBackup* item = enumerator->GetiTunesBackupItem(i);
      if (item && item->folderPath == folder) backup_ = item;
    }
    if (!backup_) {
      ADD_FAILURE() << "backup not listed";
      return result;
    }
    return Analyse(spec.device.uniqueId, mask);
  }

  // Analyses the backup of the last Run again (the analyzers are reused).
  AnalysisResult Analyse(const std::string& /*uniqueId*/, int mask) {
    AnalysisResult result;
    if (!backup_) return result;
    sink_->Reset();
    const std::string out = root_ / "out";
    if (backup_->StartAnalyze(mask, out.c_str()) != 0) {
      ADD_FAILURE() << "StartAnalyze refused";
      return result;
    }
    result.finished = sink_->WaitForEnds(1, 60);
    EXPECT_TRUE(result.finished) << "analysis did not end";
    result.outFolder = out + "/" + backup_->uniqueId;
    for (int type = 0; type < kAllRecordTypeCount; ++type) {
      const int count = backup_->GetRecordCount(RECORD_TYPE(type));
      for (int i = 0; i < count; ++i) result.records[type].push_back(backup_->GetRecordNode(RECORD_TYPE(type), i));
    }
    for (auto& heard : sink_->records) result.heard[heard.first].push_back(heard.second);
    return result;
  }

 private:
  TempDir root_;
  std::unique_ptr<RecordingSink> sink_;
  iTunesBackup* backup_ = nullptr;
};

inline int MaskOf(std::initializer_list<RECORD_TYPE> types) {
  int mask = 0;
  for (RECORD_TYPE t : types) mask |= 1 << t;
  return mask;
}

// The time text of unix seconds as the records show it (TZ=UTC in tests).
inline std::string TimeText(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[64];
  snprintf(text, sizeof(text), "%02d-%02d-%d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return text;
}

#endif  // VELMORIA_TESTS_CATEGORIES_CATEGORYFIXTURE_H
