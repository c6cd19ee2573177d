#!/usr/bin/env bash
# The main job on the bundled sample: the builder writes a root of sample
# backups, then the CLI lists them.
set -euo pipefail
build=${1:-build}
sample="$build/sample"
rm -rf "$sample"
"$build/tools/mkbackup/velmoria-mkbackup" --sample-root "$sample/backups" >/dev/null
echo "Sample backups written to $sample/backups"
echo
"$build/tools/velmoria/velmoria" list "$sample/backups"
