#!/usr/bin/env bash
# The restore of a fingerprint of an application whose installation folder is
# a 1 GiB mixed tree, against Python's zipfile extracting the same plain
# archive, in the same run: wall time of the extraction and peak memory.
#
# Usage: bench/restore_bench.sh [RESTORE_BENCH] [TOTAL_MIB]
#   RESTORE_BENCH  the program bench/restore_bench.cc (default build/native/bench/restore_bench)
#   TOTAL_MIB      the size of the folder (default 1024)
# Data lives in $PVX_BENCH_DIR (default /tmp/portavex-bench) and is kept.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/bench/restore_bench}")
total=${2:-1024}
work=${PVX_BENCH_DIR:-/tmp/portavex-bench}
corpus="$work/corpus-$total/Bench App"
out=$work/restore-$total
mkdir -p "$work"

echo "Making the folder ($total MiB) ..."
/usr/bin/python3 "$here/make_app_tree.py" "$corpus" "$total"
if [ ! -f "$out.complete" ]; then
  echo "Packing and sealing the fingerprint ..."
  rm -rf "$out"
  "$program" make "$corpus" "$out"
  touch "$out.complete"
fi

now() { date +%s.%N; }

python_extract() {
  /usr/bin/python3 - "$out/plain.zip" "$out/python" <<'PY'
import resource, sys, time, zipfile
start = time.monotonic()
with zipfile.ZipFile(sys.argv[1]) as z:
    z.extractall(sys.argv[2])
print(time.monotonic() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
PY
}

best_py=""; best_pvx=""; peak_py=0; peak_pvx=0; load=""
for round in 1 2; do
  rm -rf "$out/python" "$out/restored" "$out/startmenu"
  sync
  read -r t kib < <(python_extract)
  py=$t
  [ -z "$best_py" ] || [ "$(echo "$t < $best_py" | bc)" = 1 ] && best_py=$t
  [ "$kib" -gt "$peak_py" ] && peak_py=$kib
  rm -rf "$out/python" "$out/restored" "$out/startmenu"
  sync
  result=$("$program" restore "$out")
  t=$(echo "$result" | awk '$1 == "restore" {print $2}')
  kib=$(echo "$result" | awk '$1 == "peak" {print $2}')
  l=$(echo "$result" | awk '$1 == "load" {print $2}')
  [ -z "$best_pvx" ] || [ "$(echo "$t < $best_pvx" | bc)" = 1 ] && { best_pvx=$t; load=$l; }
  [ "$kib" -gt "$peak_pvx" ] && peak_pvx=$kib
  echo "round $round: python $py s, portavex restore $t s (listing $l s)"
done

# The restored folder must equal the source, file for file.
diff -r "$corpus" "$out/restored/Bench App" > /dev/null || { echo "the restored folder differs from the source" >&2; exit 1; }

printf '\n%-34s %10s %10s\n' "" "seconds" "peak MiB"
printf '%-34s %10.2f %10.1f\n' "python zipfile extractall (.zip)" "$best_py" "$(echo "$peak_py / 1024" | bc -l)"
printf '%-34s %10.2f %10s\n' "portavex listing (decrypt .dat)" "$load" "-"
printf '%-34s %10.2f %10.1f\n' "portavex restore (extraction)" "$best_pvx" "$(echo "$peak_pvx / 1024" | bc -l)"
printf '\nwall time, restore / python: %.3f (target <= 1.0)\n' "$(echo "$best_pvx / $best_py" | bc -l)"
printf 'peak memory of the restoring process: %.1f MiB (target < 64)\n' "$(echo "$peak_pvx / 1024" | bc -l)"
