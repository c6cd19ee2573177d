// The keychain of an encrypted backup for the CLI: reading it (password,
// unlock, decryption in memory) and its items as JSON and as table cells.
// Secrets leave only through what the user asked for.
#ifndef VELMORIA_TOOLS_VELMORIA_KEYCHAIN_H
#define VELMORIA_TOOLS_VELMORIA_KEYCHAIN_H

#include <cstdio>
#include <string>
#include <vector>

#include "backup/Keychain.h"

namespace cli {

// Reads the keychain of the backup in folder (absolute), unlocking it with
// the password of passwordFile or the terminal.  kExitOk with *items, else
// the exit status after saying on standard error what went wrong (never a
// secret): not a backup, not encrypted, wrong password, no keychain.
int ReadBackupKeychain(const char* command, const std::string& folder, const std::string& passwordFile,
                       std::vector<keychain::Item>* items);

// One JSON object of an item: table, kind, service, server, account,
// accessGroup, protection, created, modified (ISO 8601), label, protocol,
// port, path, recoverable and reason when false; secret ({"text"} for valid
// UTF-8, else {"base64"}) only when showSecret.  extraType, when given,
// opens the object with "type": extraType.
std::string KeychainItemJson(const keychain::Item& item, bool showSecret, const char* extraType = nullptr);

// The fields a Wi-Fi network's JSON object gains from the keychain:
// ,"passwordSaved":true|false (a decrypted Wi-Fi item whose account is the
// network's name), and with showSecret its ,"password":{"text": ...} or
// {"base64": ...}.  Empty when items is null (no keychain was read).
std::string WiFiPasswordFields(const std::vector<keychain::Item>* items, const std::string& ssid, bool showSecret);

struct AnalysisRun;

// The keychain of a backup an analysis unlocked (its class keys are still
// in the handle: no second key derivation).  False when the backup was not
// encrypted or the keychain cannot be read (then one line on standard
// error says why, never a secret).
bool ReadAnalysedKeychain(const char* command, const AnalysisRun& run, std::vector<keychain::Item>* items);

// The object of an item on the report's Keychain page: the table's fields,
// the secret as SecretCell gives it, and the reason when not recoverable.
std::string KeychainReportJson(const keychain::Item& item, bool showSecret);

// What the report's Keychain page says above its items.
std::string KeychainPageNote(bool encrypted, bool read, bool showSecrets);

// The secret as the user sees it: its length only, or, with showSecret, the
// text (valid UTF-8 without control characters) or "base64:..." otherwise;
// the reason for an item that is not recoverable.
std::string SecretCell(const keychain::Item& item, bool showSecret);

// Text safe for a terminal: control characters and invalid UTF-8 become
// U+FFFD.
std::string PrintableText(const std::string& text);

// Creates (or cuts) path for writing with mode 0600, not through a link; an
// existing file's mode is narrowed.  Null with errno on failure.
FILE* OpenPrivateFile(const std::string& path);

bool IsValidUtf8(const std::string& text);
std::string Base64(const std::string& bytes);

}  // namespace cli

#endif  // VELMORIA_TOOLS_VELMORIA_KEYCHAIN_H
