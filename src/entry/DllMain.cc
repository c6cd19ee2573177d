// The library's two entry points.
#include "entry/EnumiTunesBackupImpl.h"
#include "iTunesBackup_Interface.h"

extern "C" EnumiTunesBackup* GetEnumiTunesBackup() { return EnumiTunesBackupImpl::Instance(); }

iTunesBackupCallbackSink* GetUISink() { return GetEnumiTunesBackup()->GetCBSink(); }
