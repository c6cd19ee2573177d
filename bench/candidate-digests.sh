#!/usr/bin/env bash
# Digests of what recover-sqlite finds and decides in every table of the
# reference databases (and of any database given), at 1 and 4 threads: one
# md5 per table and thread count of `--candidates --jsonl` with its summary.
# Two builds give the same lines when a change leaves every candidate and
# verdict as it was:
#   bench/candidate-digests.sh OLD/velmoria > old.txt
#   bench/candidate-digests.sh NEW/velmoria > new.txt && diff old.txt new.txt
# The databases are only read: their tables are listed through an immutable
# connection, which makes no -wal or -shm file beside them.
set -euo pipefail
cli=${1:?usage: candidate-digests.sh VELMORIA [DB ...]}
shift
# The real samples of the repository: tests/data and the SQLite forensic
# corpus of tests/sqlitefile/data.
root="$(cd "$(dirname "$0")/.." && pwd)"
{
  find "$root/tests/data" "$root/tests/sqlitefile/data" -type f -print0 | xargs -0 file | grep 'SQLite' | cut -d: -f1
  for db in "$@"; do echo "$db"; done
} | sort | while read -r db; do
  tables=$(sqlite3 -readonly "file:$db?immutable=1" "select name from sqlite_master where type='table'" \
             2>/dev/null </dev/null) || continue
  for table in $tables; do
    for threads in 1 4; do
      # The exit status is part of what is compared: a file that cannot be
      # analysed prints why.
      digest=$( (timeout 300 "$cli" recover-sqlite "$db" "$table" --candidates --jsonl --threads "$threads" 2>&1 \
                 </dev/null; echo "exit $?") | md5sum | cut -c1-32)
      echo "$digest $threads $db $table"
    done
  done
done
