// JSON forms of what an analysis yields: one object per record, with
// "type" (the RECORD_TYPE enumerator name), "deleted" and every field of the
// record class under its own name; one object per indexed backup file.
#ifndef VELMORIA_TOOLS_RECORDJSON_H
#define VELMORIA_TOOLS_RECORDJSON_H

#include <string>

#include "iTunesBackup_Interface.h"

namespace cli {

// "Photo", "Video", ... "VoiceMemo"; "unknown" outside the enumeration.
const char* RecordTypeName(RECORD_TYPE type);
std::string RecordJson(RECORD_TYPE type, const iRecordNode& record);
std::string BackupFileJson(const iTunesBackupFile& file);

}  // namespace cli

#endif  // VELMORIA_TOOLS_RECORDJSON_H
