#!/usr/bin/env bash
# Installs everything both builds and every test tier need. Safe to run again:
# it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config clang-format ccache
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  librsvg2-bin icoutils
  libboost-dev nlohmann-json3-dev libkainjow-mustache-dev zlib1g-dev libgcrypt20-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wine wine64 nsis wixl
  chromium
  zip unzip p7zip-full python3 python3-cryptography
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page assets and browser-test tooling. Node.js and npm come with the machine;
# Debian's packages are the fallback.
command -v npm >/dev/null || { apt-get update -qq; apt-get install -y -qq nodejs npm; }
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
