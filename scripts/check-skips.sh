#!/usr/bin/env bash
# Fails when a test of a ctest run did not run.  The one excuse a test may
# give is a tool this machine lacks: its output says "missing tool: NAME"
# (GTEST_SKIP() << "missing tool: sqlite3 ..."), and NAME is not on PATH
# here.  Any other skip, a disabled test or a test that was not run at all
# fails the check.
#
# usage: scripts/check-skips.sh JUNIT_FILE   (written by ctest --output-junit)
set -uo pipefail
junit=${1:?usage: check-skips.sh JUNIT_FILE}
if [[ ! -s "$junit" ]]; then
  echo "check-skips: no test results in $junit" >&2
  exit 2
fi

# One line per test that did not run: "name<TAB>tool" (tool empty when its
# output names none).
skipped=$(awk '
  function flush() {
    if (inCase && notRun) {
      tool = ""
      if (match(out, /missing tool: [A-Za-z0-9_.+-]+/)) tool = substr(out, RSTART + 14, RLENGTH - 14)
      print name "\t" tool
    }
    inCase = 0; notRun = 0; out = ""
  }
  /<testcase / {
    flush(); inCase = 1
    name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
    if ($0 ~ /status="(notrun|disabled)"/) notRun = 1
  }
  inCase && /<skipped/ { notRun = 1 }
  inCase { out = out "\n" $0 }
  /<\/testcase>/ { flush() }
  END { flush() }
' "$junit")

status=0
count=0
while IFS=$'\t' read -r name tool; do
  [[ -z "$name" ]] && continue
  count=$((count + 1))
  if [[ -n "$tool" ]] && ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $name (this machine lacks $tool)"
  elif [[ -n "$tool" ]]; then
    echo "SKIPPED: $name says $tool is missing, but $(command -v "$tool") is here"
    status=1
  else
    echo "SKIPPED: $name did not run"
    status=1
  fi
done <<<"$skipped"

total=$(grep -c '<testcase ' "$junit")
if (( status == 0 )); then
  echo "check-skips: $((total - count)) of $total tests ran; $count skipped for a missing tool"
else
  echo "check-skips: a test did not run (see above)"
fi
exit $status
