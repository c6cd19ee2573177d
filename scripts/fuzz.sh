#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for
# SECONDS (default 60) on its committed seeds and crash inputs.  A finding
# (crash, leak, timeout) fails the script; its input is left in build-fuzz/.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIA_BUILD_FUZZ=ON \
  -DVELMORIA_BUILD_TESTS=OFF -DVELMORIA_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
status=0
for fuzzer in build-fuzz/fuzz/*_fuzzer; do
  name=$(basename "$fuzzer" _fuzzer)
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="build-fuzz/$name-")
  [[ -f "fuzz/$name.dict" ]] && args+=(-dict="fuzz/$name.dict")
  dirs=("$corpus")
  for d in "fuzz/$name-seeds" "fuzz/$name-crashes"; do [[ -d "$d" ]] && dirs+=("$d"); done
  echo "-- $name for ${seconds}s"
  if ! "$fuzzer" "${args[@]}" "${dirs[@]}" > "build-fuzz/$name.log" 2>&1; then
    echo "FINDING in $name:"; tail -40 "build-fuzz/$name.log"; status=1
  fi
  grep -a -E '^stat::number_of_executed_units|^Done ' "build-fuzz/$name.log" | sed "s/^/   $name: /" || true
done
exit $status
