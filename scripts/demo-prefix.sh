#!/usr/bin/env bash
# Makes a Wine prefix that stands in for a user's Windows machine: a few
# applications (Uninstall entries and install folders with files), a service, a
# scheduled task, machine and user environment variables, and plain files.
# Usage: demo-prefix.sh PREFIX   (an existing prefix made from the same definition is left as it is)
set -euo pipefail
prefix=$(realpath -m "${1:?usage: demo-prefix.sh PREFIX}")
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" BROWSER=true

# The prefix is made again when the demo's definition changed since.
stamp=$(cat "$0" "$here"/fresh-prefix.sh "$here"/demo/* | sha256sum | cut -d' ' -f1)
if [ -f "$prefix/.portavex-demo" ] && [ "$(cat "$prefix/.portavex-demo")" = "$stamp" ]; then
  exit 0
fi
"$here/fresh-prefix.sh" "$prefix"

c="$prefix/drive_c"
# Installation folders with files.
mkdir -p "$c/Program Files/Contoso Notes/templates" "$c/Program Files (x86)/Fabrikam Paint/brushes" \
         "$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Contoso Notes" \
         "$c/PortavexDemo/Documents/Quarterly 'Q1' & more" "$c/PortavexDemo/Downloads"
printf 'MZ demo program\n' > "$c/Program Files/Contoso Notes/notes.exe"
printf 'MZ demo service\n' > "$c/Program Files/Contoso Notes/notesvc.exe"
printf 'MZ demo uninstaller\n' > "$c/Program Files/Contoso Notes/uninstall.exe"
printf 'Licensed to the demo user.\n' > "$c/Program Files/Contoso Notes/license.txt"
printf '# Meeting notes\n\n- agenda\n' > "$c/Program Files/Contoso Notes/templates/meeting.md"
printf 'MZ paint\n' > "$c/Program Files (x86)/Fabrikam Paint/unins000.exe"
head -c 65536 /dev/urandom > "$c/Program Files (x86)/Fabrikam Paint/brushes/round.bin"
printf '[InternetShortcut]\nURL=file:///C:/Program%%20Files/Contoso%%20Notes/notes.exe\n' \
  > "$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Contoso Notes/Contoso Notes.url"
printf 'Quarterly report\n' > "$c/PortavexDemo/Documents/report.txt"
printf 'Figures\n' > "$c/PortavexDemo/Documents/Quarterly 'Q1' & more/figures.csv"
touch -d '2024-05-06 07:08:10' "$c/PortavexDemo/Documents/report.txt"

# Registry: the registry tool reads UTF-16LE with a byte-order mark exactly.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
{ printf '\xff\xfe'; sed 's/$/\r/' "$here/demo/demo.reg" | iconv -f UTF-8 -t UTF-16LE; } > "$tmp/demo.reg"
wine reg import "$(winepath -w "$tmp/demo.reg")" >/dev/null

# A service.
wine sc create ContosoNotesSync binPath= "\"C:\\Program Files\\Contoso Notes\\notesvc.exe\" -k demo" \
  start= demand DisplayName= "Contoso Notes Sync" >/dev/null

# A scheduled task; the scheduler may still be starting right after the prefix boots.
cp "$here/demo/task.xml" "$tmp/task.xml"
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  if wine schtasks /Create /TN "\\Contoso\\NotesBackup" /XML "$(winepath -w "$tmp/task.xml")" /F >/dev/null 2>&1; then
    break
  fi
  [ "$attempt" = 10 ] && { echo "demo-prefix: could not register the demo task" >&2; exit 1; }
  sleep 1
done

wineserver -w
echo "$stamp" > "$prefix/.portavex-demo"
