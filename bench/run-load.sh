#!/usr/bin/env bash
# Builds and runs the load benchmark (1,000,000 messages, 100,000 files) in a
# release build.  Not part of CI: it takes minutes and several GiB of disk.
#   bench/run-load.sh [MESSAGES [FILES]]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELMORIA_BUILD_BENCH=ON -DVELMORIA_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j4 --target load_bench >/dev/null
/usr/bin/time -v build-bench/bench/load_bench "$@" 2> >(grep -E 'Maximum resident|Elapsed' >&2)
