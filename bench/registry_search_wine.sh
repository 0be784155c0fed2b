#!/usr/bin/env bash
# Under Wine, in a fresh prefix: the keyword search of HKEY_LOCAL_MACHINE\SOFTWARE
# (pools of 1 and 2 threads, at most 1000 and 10 open calls in progress) against
# `reg query HKLM\SOFTWARE /s` of the same tree, and a plain single-threaded walk.
# Prints the keys reached and the seconds taken: inside the program, and for the
# whole process as the user waits for it (Wine's process start included); each
# the best of several runs.
# Usage: [ROUNDS=3] bench/registry_search_wine.sh [WINDOWS_BUILD_DIR]   (default: build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/windows}
[ -f "$build/CMakeCache.txt" ] || cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" --target pvx_inventory pvx_machine >/dev/null

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" BROWSER=true
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# The probe links the program's own libraries of that build.
x86_64-w64-mingw32-g++-posix -std=c++23 -O2 -DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN \
  -I "$root/src" -isystem "$build/xinclude" "$root/bench/registry_search_probe.cc" \
  "$build/src/inventory/libpvx_inventory.a" "$build/src/platform/libpvx_machine.a" \
  "$build/src/platform/libpvx_platform.a" "$build/src/base/libpvx_base.a" \
  -static -static-libgcc -static-libstdc++ -ladvapi32 -lws2_32 -lmswsock -o "$work/probe.exe"

echo "creating a fresh prefix ..."
wineboot -i >/dev/null 2>&1
wineserver -w
# Keep one wineserver up for all runs, as on a running system.
wineserver -p

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
min() { printf '%s\n' "$@" | sort -g | head -n1; }
rounds=${ROUNDS:-3}

# Each figure is the best of $rounds runs: these machines are shared, and a
# run that waited for another program tells nothing about this one.
best_process=()
for ((i = 0; i < rounds; i++)); do
  t0=$(now)
  keys=$(wine reg query 'HKLM\SOFTWARE' /s 2>/dev/null | tr -d '\r' | grep -c '^HKEY_' || true)
  best_process+=("$(since "$t0")")
done
printf '%-36s keys=%s process_seconds=%.3f\n' "reg query HKLM\\SOFTWARE /s" "$keys" "$(min "${best_process[@]}")"

probe() {
  local label=$1
  shift
  local inside=() process=() line t0
  for ((i = 0; i < rounds; i++)); do
    t0=$(now)
    line=$(wine "$work/probe.exe" "$@" 2>&1 | tr -d '\r')
    process+=("$(since "$t0")")
    inside+=("$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$line")")
  done
  printf '%-36s %s seconds=%.3f process_seconds=%.3f\n' "$label" "$(cut -d' ' -f2-3 <<<"$line")" \
    "$(min "${inside[@]}")" "$(min "${process[@]}")"
}

probe "plain walk, 1 thread" walk
probe "search, 1 thread, 1000 opens" search 1 1000 "microsoft"
probe "search, 2 threads, 1000 opens" search 2 1000 "microsoft"
probe "search, 2 threads, 10 opens" search 2 10 "microsoft"
probe "search matching nothing, 1 thread" search 1 1000 "no such key"
probe "search matching nothing, 2 threads" search 2 1000 "no such key"
