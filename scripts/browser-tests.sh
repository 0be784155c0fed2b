#!/usr/bin/env bash
# Runs the browser tests (tests/browser) in headless Chromium against the native
# program. Builds nothing: build the native preset first. PORTAVEX_BIN names the
# program (default build/native/portavex); the page renderer the tests use is
# looked for beside it (PORTAVEX_RENDER_BIN overrides). Screenshots go to
# build/browser-artifacts/.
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

mkdir -p build/browser-artifacts
exec node --test --test-concurrency=1 tests/browser/*.test.mjs
