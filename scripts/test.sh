#!/usr/bin/env bash
# Builds both targets and runs every test tier:
#   0. the include layering between the modules under src/
#   1. native unit tests, then the same under address and undefined-behaviour sanitizers
#   2. the unit tests cross-built for Windows, run under Wine (with the win32 backend tests)
#   3. end-to-end tests under Wine (tests/e2e)
#   4. browser tests in headless Chromium (tests/browser)
#   5. short fuzzing runs of the parsers
# Every tier runs even when an earlier one failed; the exit status says whether all passed.
set -uo pipefail
cd "$(dirname "$0")/.."
# A fresh machine needs the tool chains, Wine, Chromium and the page assets
# first; on a machine that has them this only checks and returns.
scripts/install-deps.sh
jobs=$(nproc)
passed=0
failed=0
failures=()

tier() {
  local name=$1
  shift
  echo "==== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
  fi
}

build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"
}

tier "include layering" scripts/check-layers.py
tier "formatting" scripts/check-format.sh
tier "build native" build native
tier "native unit tests" ctest --preset native -j "$jobs"
tier "build native-asan" build native-asan
tier "sanitizer unit tests" env ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset native-asan -j "$jobs"
tier "build windows" build windows
# One at a time: the test programs share the prefix's temporary folder, and
# some check that they leave nothing there.
tier "windows unit tests under Wine" ctest --preset windows -j 1
# The end-to-end and browser tiers spend much of their time waiting on Wine and
# on the program's pages, so they run side by side, each in prefixes of its
# own; the browser tier's output follows the end-to-end tier's.
browser_log=$(mktemp)
browser_pid=
if [ -x scripts/browser-tests.sh ]; then
  (scripts/browser-tests.sh >"$browser_log" 2>&1) &
  browser_pid=$!
fi
tier "end-to-end under Wine" env PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m unittest discover -s tests/e2e -p 'test_*.py' -v
if [ -n "$browser_pid" ]; then
  browser_tier() {
    local status=0
    wait "$browser_pid" || status=$?
    cat "$browser_log"
    return "$status"
  }
  tier "browser tests" browser_tier
fi
rm -f "$browser_log"
if [ -x scripts/fuzz.sh ]; then
  tier "fuzzing" scripts/fuzz.sh "${PORTAVEX_FUZZ_SECONDS:-20}"
fi

echo "==== summary"
for f in "${failures[@]}"; do echo "FAILED: $f"; done
echo "tiers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
