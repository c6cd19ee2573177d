#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need.  Idempotent and
# quiet when everything is present.  Pass extra package groups as arguments:
#   fuzz   clang and its sanitizer runtimes (libFuzzer targets)
#   bench  Google Benchmark
set -euo pipefail

packages=(
  cmake make g++ binutils pkg-config
  libsqlite3-dev sqlite3
  libssl-dev openssl
  zlib1g-dev
  libplist-dev
  libffmpegthumbnailer-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libgtest-dev libgmock-dev
  libpng-dev ffmpeg
  libheif-dev libheif-examples
  libexif-dev
  libcli11-dev libhowardhinnant-date-dev tzdata
  libphonenumber-dev
)
for group in "$@"; do
  case "$group" in
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    bench) packages+=(libbenchmark-dev) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
