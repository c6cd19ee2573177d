#!/usr/bin/env bash
# The skip check passes a run where every test ran or a test skipped for a
# tool this machine lacks, and fails every other test that did not run.
set -uo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-skips.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
absent=velmoria-no-such-tool-$$

# junit NAME CASE...: a ctest result file of the given <testcase> elements.
junit() {
  local file="$work/$1.xml"
  shift
  { echo '<?xml version="1.0" encoding="UTF-8"?>'; echo '<testsuite name="t" tests="3">'
    printf '%s\n' "$@"; echo '</testsuite>'; } > "$file"
}
ran='<testcase name="A.Ran" classname="A.Ran" time="0.1" status="run"><system-out>ok</system-out></testcase>'
skip() {  # skip NAME OUTPUT: a test GTEST_SKIP ended
  printf '<testcase name="%s" classname="%s" time="0" status="notrun">\n\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>\n\t\t<system-out>x.cc:3: Skipped\n%s\n[  SKIPPED ] %s (0 ms)\n</system-out>\n\t</testcase>' "$1" "$1" "$2" "$1"
}

# expect NAME STATUS [TEXT]
expect() {
  local out status
  out=$("$check" "$work/$1.xml" 2>&1)
  status=$?
  if [[ $status -ne $2 ]]; then
    echo "$1: exit $status, expected $2"; echo "$out"; fail=1
  elif [[ -n "${3:-}" && "$out" != *"$3"* ]]; then
    echo "$1: output lacks '$3'"; echo "$out"; fail=1
  fi
}

junit all "$ran" "$ran"
expect all 0 "2 of 2 tests ran"

junit data "$ran" "$(skip B.NeedsData 'reference data absent')"
expect data 1 "SKIPPED: B.NeedsData did not run"

junit lacking "$ran" "$(skip C.NeedsTool "missing tool: $absent (to hold a lock)")"
expect lacking 0 "lacks $absent"

junit present "$ran" "$(skip D.NeedsSh 'missing tool: sh')"
expect present 1 "says sh is missing"

junit disabled "$ran" '<testcase name="E.Off" classname="E.Off" time="0" status="disabled"><skipped message="Disabled"/></testcase>'
expect disabled 1 "E.Off did not run"

: > "$work/empty.xml"
expect empty 2

exit $fail
