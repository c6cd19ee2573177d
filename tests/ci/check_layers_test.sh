#!/usr/bin/env bash
# The layer check passes a tree whose includes point down and fails each
# way an include can point up or sideways.
set -uo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# tree NAME FILE LINE...: a source tree of the seven layers with one file
# FILE holding the given lines.
tree() {
  local root="$work/$1" file=$2
  shift 2
  for layer in runtime crypto platform sqlitefile backup analyzers session entry; do
    mkdir -p "$root/$layer"
    printf '#include "%s/Own.h"\n' "$layer" > "$root/$layer/Own.cc"
  done
  mkdir -p "$(dirname "$root/$file")"
  printf '%s\n' "$@" > "$root/$file"
}

# expect NAME STATUS TEXT: the check of tree NAME exits STATUS and, when
# TEXT is given, prints it.
expect() {
  local out status
  out=$("$check" "$work/$1" 2>&1)
  status=$?
  if [[ $status -ne $2 ]]; then
    echo "$1: exit $status, expected $2"; echo "$out"; fail=1
  elif [[ -n "${3:-}" && "$out" != *"$3"* ]]; then
    echo "$1: output lacks '$3'"; echo "$out"; fail=1
  fi
}

tree down analyzers/A.cc '#include "analyzers/A.h"' '#include <string>' '#include "iTunesBackup_Interface.h"' \
  '#include "backup/B.h"' '#include "sqlitefile/S.h"' '#include "platform/P.h"' '#include "runtime/R.h"' \
  '#include "crypto/C.h"'
expect down 0

tree up analyzers/A.cc '#include <string>' '#include "session/iTunesBackupImpl.h"'
expect up 1 "analyzers/A.cc:2: analyzers includes session"

tree sideways runtime/R.cc '#include "crypto/Sha1.h"'
expect sideways 1 "runtime includes crypto"

tree relative backup/B.cc '#include "../session/DetourUISink.h"'
expect relative 1 "backup includes session"

tree angle session/S.h '#  include <entry/EnumiTunesBackupImpl.h>'
expect angle 1 "session includes entry"

tree header runtime/R.h '#include "sqlitefile/format.h"'
expect header 1 "runtime/R.h:1"

tree unplaced keychain/K.cc '#include "runtime/R.h"'
expect unplaced 1 "keychain: a folder without a layer"

exit $fail
