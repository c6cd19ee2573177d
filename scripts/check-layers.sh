#!/usr/bin/env bash
# Checks that the source folders form layers that point one way: a file of
# a folder includes only its own folder and the layers below it.
#
#   runtime, crypto  <  platform  <  sqlitefile  <  backup  <  analyzers
#                    <  session   <  entry
#
# runtime and crypto are two separate bottom layers: neither includes the
# other.  Every #include "..." or <...> whose path names a folder of src
# (directly, or through ../ from the including file) is checked; a folder
# of src that has no place in the table fails the check too, so that a new
# folder is placed before it is used.  Prints every offending include and
# exits 1 when there is one.
#
# usage: scripts/check-layers.sh [SOURCE_FOLDER]   (default: src)
set -uo pipefail
cd "$(dirname "$0")/.."
src=${1:-src}

declare -A rank=([runtime]=0 [crypto]=0 [platform]=1 [sqlitefile]=2 [backup]=3 [analyzers]=4 [session]=5 [entry]=6)

if [[ ! -d "$src" ]]; then
  echo "check-layers: no folder $src" >&2
  exit 2
fi

status=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  if [[ -z "${rank[$layer]+set}" ]]; then
    echo "$src/$layer: a folder without a layer (add it to scripts/check-layers.sh)"
    status=1
  fi
done

while IFS= read -r -d '' file; do
  relative=${file#"$src"/}
  own=${relative%%/*}
  [[ "$own" == "$relative" ]] && continue  # a file at the top of src
  [[ -z "${rank[$own]+set}" ]] && continue  # reported above
  lineno=0
  while IFS= read -r line; do
    lineno=$((lineno + 1))
    [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"\<]([^\"\>]+)[\"\>] ]] || continue
    target=${BASH_REMATCH[1]}
    # A path through ../ is resolved from the including file's folder.
    if [[ "$target" == ../* || "$target" == ./* ]]; then
      resolved=$(realpath -m --relative-to="$src" "$(dirname "$file")/$target")
    else
      resolved=$target
    fi
    [[ "$resolved" == */* ]] || continue
    to=${resolved%%/*}
    [[ -z "${rank[$to]+set}" ]] && continue  # a system or public header
    [[ "$to" == "$own" ]] && continue
    if (( rank[$to] >= rank[$own] )); then
      echo "$file:$lineno: $own includes $to ($target): $to is not below $own"
      status=1
    fi
  done < "$file"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)

if (( status == 0 )); then
  echo "check-layers: every include of $src points down"
fi
exit $status
