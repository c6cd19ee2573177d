#!/usr/bin/env bash
# The main job on the bundled sample: the builder writes a root of sample
# backups, the CLI lists them and analyses the sample phone.
set -euo pipefail
build=${1:-build}
sample="$build/sample"
rm -rf "$sample"
"$build/tools/mkbackup/velmoria-mkbackup" --sample-root "$sample/backups" >/dev/null
echo "Sample backups written to $sample/backups"
echo
"$build/tools/velmoria/velmoria" list "$sample/backups"
echo
phone=$("$build/tools/velmoria/velmoria" list --json "$sample/backups" |
        sed -n 's/.*"folderPath":"\([^"]*\)".*"deviceName":"Anna'"'"'s iPhone".*/\1/p' | head -1)
mkdir -p "$sample/out"
echo "Analysing $phone"
"$build/tools/velmoria/velmoria" analyze "$phone" --out "$sample/out" --jsonl "$sample/out/records.jsonl"
echo
echo "Records: $sample/out/records.jsonl"
echo
ipad=$("$build/tools/velmoria/velmoria" list --json "$sample/backups" |
       sed -n 's/.*"folderPath":"\([^"]*\)".*"encrypted":true.*/\1/p' | head -1)
echo "Analysing the encrypted $ipad (password from $sample/backups/sample-password.txt)"
"$build/tools/velmoria/velmoria" analyze "$ipad" --out "$sample/out" \
  --password-file "$sample/backups/sample-password.txt" --jsonl "$sample/out/records-encrypted.jsonl"
