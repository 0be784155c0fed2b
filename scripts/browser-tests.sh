#!/usr/bin/env bash
# Runs the browser tests (tests/browser) in headless Chromium against the native
# program, and those of tests/browser/wine against build/windows/portavex.exe
# under Wine when that has been built. Builds nothing: build the native preset
# first. PORTAVEX_BIN names the program (default build/native/portavex); the page
# renderer the tests use is looked for beside it (PORTAVEX_RENDER_BIN
# overrides); PORTAVEX_WINDOWS_BUILD names the Windows build folder (default
# build/windows). Screenshots go to build/browser-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

export PORTAVEX_BIN="${PORTAVEX_BIN:-$PWD/build/native/portavex}"
export PORTAVEX_RENDER_BIN="${PORTAVEX_RENDER_BIN:-$(dirname "$PORTAVEX_BIN")/portavex-render-page}"
for program in "$PORTAVEX_BIN" "$PORTAVEX_RENDER_BIN"; do
  if [ ! -x "$program" ]; then
    echo "browser-tests: $program is missing; build the native preset first" >&2
    exit 1
  fi
done
if [ ! -x /usr/bin/chromium ] || [ ! -d node_modules/playwright-core ]; then
  echo "browser-tests: Chromium or playwright-core is missing; run scripts/install-deps.sh" >&2
  exit 1
fi

tests=(tests/browser/*.test.mjs)
if [ -f "${PORTAVEX_WINDOWS_BUILD:-build/windows}/portavex.exe" ]; then
  tests+=(tests/browser/wine/*.test.mjs)
else
  echo "browser-tests: no Windows build; the tests under Wine are left out" >&2
fi

mkdir -p build/browser-artifacts
exec node --test --test-concurrency=1 "${tests[@]}"
