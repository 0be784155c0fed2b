#!/usr/bin/env bash
# Makes PREFIX an empty, booted Wine prefix, replacing what was there.
# Usage: fresh-prefix.sh PREFIX [USER]
# Booting a prefix costs 10 to 30 seconds; the first boot for a user name is
# kept as a template (build/wine-templates/<user>) and later prefixes are
# copies of it, which take a few seconds. USER names the profile folder
# (C:\users\<USER>); without it the caller's USER is used. A template is made
# again when the installed Wine changes.
set -euo pipefail
prefix=$(realpath -m "${1:?usage: fresh-prefix.sh PREFIX [USER]}")
user=${2:-${USER:-}}
root=$(cd "$(dirname "$0")/.." && pwd)
templates=${PORTAVEX_WINE_TEMPLATES:-$root/build/wine-templates}
template="$templates/${user:-default}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" BROWSER=true
[ -n "$user" ] && export USER=$user

mkdir -p "$templates"
# The stamp names the Wine that booted the template and the template's layout.
version="$(wine --version); user folders of their own"
(
  flock 9
  if [ ! -f "$template/.portavex-template" ] || [ "$(cat "$template/.portavex-template")" != "$version" ]; then
    rm -rf "$template" "$template.new"
    WINEPREFIX="$template.new" wineboot -i >/dev/null 2>&1
    WINEPREFIX="$template.new" wineserver -w
    # Wine links the user's Desktop, Documents, Music and the like to the host's
    # home; a test machine gets empty folders of its own, as a new Windows
    # profile has, so that nothing a test does reads or writes the host's home.
    for folder in "$template.new"/drive_c/users/*/*; do
      if [ -L "$folder" ]; then
        rm "$folder"
        mkdir "$folder"
      fi
    done
    echo "$version" > "$template.new/.portavex-template"
    mv "$template.new" "$template"
  fi
) 9>"$template.lock"

if [ -d "$prefix" ]; then
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
fi
mkdir -p "$(dirname "$prefix")"
cp -a "$template" "$prefix"
rm -f "$prefix/.portavex-template"
