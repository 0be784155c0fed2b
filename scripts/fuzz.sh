#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16 with libc++, address and undefined-
# behaviour sanitizers) in build/fuzz and runs each for a while, starting from
# its seed corpus under fuzz/corpus. Usage: scripts/fuzz.sh [SECONDS per target, default 20]
# Exits non-zero when a target finds a crash; the input is left in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DPORTAVEX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
targets=(zip_reader_fuzz base64_fuzz container_fuzz chunked_container_fuzz manifest_fuzz reg_filter_fuzz)
cmake --build "$build" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/${t%_fuzz}
  work=$build/corpus/${t%_fuzz}
  findings=$build/findings/${t%_fuzz}
  mkdir -p "$work" "$findings"
  echo "== $t for ${seconds}s"
  # New inputs go to the work folder; the checked-in seeds stay as they are.
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "$corpus" 2>"$build/$t.log"; then
    echo "!! $t failed; see $build/$t.log and $findings" >&2
    tail -n 40 "$build/$t.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$t.log" || true
  fi
done
exit $status
