// The stores iOS leaves out of backups that are not encrypted (call history,
// Safari history and tabs): when an analysed category misses them for that
// reason, the commands say so instead of showing an empty category as if
// the phone had none.
#ifndef VELMORIA_TOOLS_WITHHELD_H
#define VELMORIA_TOOLS_WITHHELD_H

#include <string>
#include <vector>

#include "analyzers/StorePlaces.h"
#include "iTunesBackup_Interface.h"

namespace cli {

// The withheld stores of the categories in mask (none for an encrypted
// backup, or when the backup holds the stores).  sourceEncrypted: the
// backup as it was found was encrypted (after the analysis decrypted it,
// the handle's own flag says it is not).
std::vector<WithheldStore> WithheldOf(const iTunesBackup& backup, bool sourceEncrypted, int mask);

// One line for after a command's summary, ending in '\n'; empty when stores
// is.
std::string WithheldLine(const std::vector<WithheldStore>& stores);

// What the report's overview says of one category; empty when none of
// stores is the category's.
std::string WithheldNote(const std::vector<WithheldStore>& stores, RECORD_TYPE category);

}  // namespace cli

#endif  // VELMORIA_TOOLS_WITHHELD_H
