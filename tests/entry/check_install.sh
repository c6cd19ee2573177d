#!/usr/bin/env bash
# Installs the project into a temporary prefix and builds a consumer against
# it twice: through find_package(velmoria) and through pkg-config; the bash
# completion of the CLI must be among the installed files.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -s "$work/prefix/share/bash-completion/completions/velmoria" ||
  { echo "the bash completion of velmoria is not installed" >&2; exit 1; }
mkdir -p "$work/consumer"
cat > "$work/consumer/main.cc" <<'SRC'
#include <iTunesBackup_Interface.h>
int main() { return GetEnumiTunesBackup()->GetTmpPath() ? 0 : 1; }
SRC
cat > "$work/consumer/CMakeLists.txt" <<'SRC'
cmake_minimum_required(VERSION 3.18)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(velmoria REQUIRED)
add_executable(consumer main.cc)
target_link_libraries(consumer PRIVATE velmoria::velmoria)
SRC
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
(cd "$work" && LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/build/consumer" >/dev/null)
pcdir=$(dirname "$(find "$work/prefix" -name velmoria.pc | head -1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs velmoria)
g++ -std=c++17 "$work/consumer/main.cc" $flags -o "$work/consumer/pc-consumer"
(cd "$work" && LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/pc-consumer" >/dev/null)
echo "installed package builds and runs"
