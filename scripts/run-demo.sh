#!/usr/bin/env bash
# Sets everything up and runs Portavex: installs what is needed, builds the
# Windows program, seeds a demo machine (a Wine prefix with applications,
# services, a task, variables and files) and starts the program there. Open the
# address it prints ("Launching browser at http://localhost:N").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target portavex
prefix=$PWD/build/demo-prefix
scripts/demo-prefix.sh "$prefix"
workdir=$prefix/drive_c/PortavexDemo/Downloads
mkdir -p "$workdir"
cd "$workdir"
echo "Demo machine: $prefix (the fingerprint's folder is $workdir)"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$OLDPWD/build/windows/portavex.exe"
