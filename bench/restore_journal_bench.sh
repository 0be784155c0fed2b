#!/usr/bin/env bash
# What the restore journal costs: the restore of the 1 GiB application tree
# (see restore_bench.sh) onto an empty target and onto a target holding the
# same tree (every file replaced), each without and with the journal, in the
# same run; the journal's size after each.
#
# Usage: bench/restore_journal_bench.sh [RESTORE_BENCH] [TOTAL_MIB]
# Data lives in $PVX_BENCH_DIR (default /tmp/portavex-bench) and is kept.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/bench/restore_bench}")
total=${2:-1024}
work=${PVX_BENCH_DIR:-/tmp/portavex-bench}
corpus="$work/corpus-$total/Bench App"
out=$work/restore-$total
journals=$work/journals-$total
mkdir -p "$work"

/usr/bin/python3 "$here/make_app_tree.py" "$corpus" "$total"
if [ ! -f "$out.complete" ]; then
  rm -rf "$out"
  "$program" make "$corpus" "$out"
  touch "$out.complete"
fi

# run TARGET JOURNAL: TARGET "empty" clears the restored folder first,
# "full" leaves the last restore's tree in place.
run() {
  [ "$1" = empty ] && rm -rf "$out/restored" "$out/startmenu"
  rm -rf "$journals"
  sync
  if [ "$2" = with ]; then "$program" restore "$out" "$journals"; else "$program" restore "$out"; fi
}

printf '%-8s %-8s %5s %10s %12s %10s\n' target journal round seconds "journal MB" "peak MiB"
for round in 1 2; do
  for target in empty full; do
    for journal in without with; do
      result=$(run "$target" "$journal")
      t=$(echo "$result" | awk '$1 == "restore" {print $2}')
      kib=$(echo "$result" | awk '$1 == "peak" {print $2}')
      bytes=$(echo "$result" | awk '$1 == "journal" {print $2}')
      printf '%-8s %-8s %5s %10.2f %12s %10.1f\n' "$target" "$journal" "$round" "$t" \
        "$([ -n "$bytes" ] && echo "scale=2; $bytes / 1000000" | bc || echo -)" "$(echo "$kib / 1024" | bc -l)"
    done
  done
done
diff -r "$corpus" "$out/restored/Bench App" > /dev/null || { echo "the restored folder differs from the source" >&2; exit 1; }
