#!/usr/bin/env bash
# The shared library exports its entry points and host helpers undecorated,
# GetUISink decorated, the public classes, and nothing internal.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
fail=0
for name in GetEnumiTunesBackup getUserChooseFolder getSaveFilePath getVisibleScreen getMacMenuHeight \
            getMenuItem setSystemMenuItemState modifyMenuTitle getPastboardContent setTaskBtnState \
            setWndZoomBtnState isZoomed setWindowSize OpenUrl CreateGUID PreventSleep MyTimerCallback \
            ReleasePreventObj GetCurWorkDirectory RunProcess GetCountry GetUnreadableFileCount GetUnreadableFile \
            _Z9GetUISinkv; do
  grep -qx "$name" <<<"$symbols" || { echo "missing export: $name"; fail=1; }
done
# Anything else exported must belong to a public class.
public='iRecordNode|PhotoRecord|VideoRecord|AddressBookRecord|SMSRecord|WhatsAppRecord|CallHistroyRecord|ReminderRecord|NotesRecord|BookmarkRecord|CalendarRecord|VoiceMemoRecord|InstalledAppRecord|WiFiNetworkRecord|AccountRecord|VoicemailRecord|InteractionRecord|DataUsageRecord|PermissionRecord|iTunesBackup|EnumiTunesBackup|iTunesBackupCallbackSink|GetUISink'
extra=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt | grep -v -E "^(GetEnumiTunesBackup|getUserChooseFolder|getSaveFilePath|getVisibleScreen|getMacMenuHeight|getMenuItem|setSystemMenuItemState|modifyMenuTitle|getPastboardContent|setTaskBtnState|setWndZoomBtnState|isZoomed|setWindowSize|OpenUrl|CreateGUID|PreventSleep|MyTimerCallback|ReleasePreventObj|GetCurWorkDirectory|RunProcess|GetCountry|GetUnreadableFileCount|GetUnreadableFile)$" \
        | grep -v -E "^((typeinfo|typeinfo name|vtable) for )?($public)(\(|::|$)" || true)
if [[ -n "$extra" ]]; then echo "unexpected exports:"; echo "$extra"; fail=1; fi
exit $fail
