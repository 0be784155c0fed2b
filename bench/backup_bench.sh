#!/usr/bin/env bash
# The fingerprint of an application whose installation folder is a 1 GiB mixed
# tree, made through "/download" of the native program, against `zip -r -6` of
# the same folder in the same run: wall time, the program's peak memory
# (VmHWM) and the archive's size before sealing.
#
# Usage: bench/backup_bench.sh [PORTAVEX] [TOTAL_MIB] [SHAPE]
#   PORTAVEX   the native program (default build/native/portavex)
#   TOTAL_MIB  the size of the folder (default 1024)
#   SHAPE      mixed (default), small (8,000 small files) or large: see make_app_tree.py
# Data lives in $PVX_BENCH_DIR (default /tmp/portavex-bench) and is kept.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/portavex}")
total=${2:-1024}
shape=${3:-mixed}
work=${PVX_BENCH_DIR:-/tmp/portavex-bench}
corpus="$work/corpus-$total-$shape/Bench App"
mkdir -p "$work"

echo "Making the folder ($total MiB) ..."
/usr/bin/python3 "$here/make_app_tree.py" "$corpus" "$total" "$shape"

fixture=$work/machine
mkdir -p "$fixture"
escaped=${corpus//\\/\\\\}
cat > "$fixture/registry.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BenchApp]
"DisplayName"="Bench App"
"InstallLocation"="$escaped"
EOF

# Reads the folder once so that every run below finds it in the page cache.
find "$corpus" -type f -exec cat {} + > /dev/null

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

# CPU seconds (user and system) of the finished children of the calling
# shell, from the second line of `times` ("1m2.500s 0m0.250s").
# The builtin runs in this shell only when not in a pipeline or substitution.
children_cpu() {
  times > "$work/times.txt"
  tail -n1 "$work/times.txt" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } print t }'
}

rm -f "$work/zip.zip"
echo "zip -r -6 ..."
start=$(now)
zip_cpu=$( (cd "$(dirname "$corpus")" && zip -r -6 -q "$work/zip.zip" "$(basename "$corpus")" && children_cpu) )
zip_time=$(calc "$(now) - $start")
zip_size=$(stat -c %s "$work/zip.zip")

# run NAME ENCRYPTION: one program, one download; prints time, peak memory,
# size. The native program reads its settings from the simulated machine's
# environment.
run() {
  local name=$1
  local log=$work/$name.log out=$work/$name.out
  # A log left by an earlier run would show that run's port.
  rm -f "$out" "$log"
  printf '{"environment": {"PORTAVEX_ENCRYPTION": "%s"}}\n' "$2" > "$fixture/machine.json"
  (cd "$work" && exec env PORTAVEX_SIM_MACHINE="$fixture" BROWSER=true "$program") 2> "$log" &
  local pid=$!
  local port=""
  for _ in $(seq 1 200); do
    port=$(sed -n 's/.*Opened ephemeral port \([0-9]*\)\..*/\1/p' "$log" 2> /dev/null | head -n1)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "the program did not start:" >&2; cat "$log" >&2; kill "$pid"; exit 1; }
  # The analysis first, then the download, timed from the request to the
  # last byte on disk.
  local seconds
  seconds=$(/usr/bin/python3 - "$port" "$out" <<'PY'
import http.client, json, shutil, sys, time
port, out = int(sys.argv[1]), sys.argv[2]
headers = {"Host": "localhost:%d" % port}
def request(method, path, body=None, extra=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    conn.request(method, path, body=body, headers={**headers, **(extra or {})})
    return conn.getresponse()
while not json.loads(request("GET", "/progress").read())["done"]:
    time.sleep(0.1)
start = time.monotonic()
response = request("POST", "/download", b"app=Bench+App", {"Content-Type": "application/x-www-form-urlencoded"})
if response.status != 200:
    sys.exit("download answered %d" % response.status)
with open(out, "wb") as f:
    shutil.copyfileobj(response, f, 1 << 20)
print(time.monotonic() - start)
PY
) || { kill "$pid"; exit 1; }
  local hwm cpu
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  # utime and stime, in clock ticks, of the whole process.
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$pid/stat")
  kill "$pid"
  wait "$pid" 2> /dev/null || true
  printf '%s %s %s %s\n' "$seconds" "$hwm" "$(stat -c %s "$out")" "$cpu"
}

echo "portavex, sealed ..."
read -r sealed_time sealed_hwm sealed_size sealed_cpu < <(run sealed on)
echo "portavex, plain ..."
read -r plain_time plain_hwm plain_size plain_cpu < <(run plain off)
[ -n "$sealed_cpu" ] && [ -n "$plain_cpu" ] || { echo "a download failed" >&2; exit 1; }
/usr/bin/python3 -c "import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)" "$work/plain.out" \
  || { echo "the plain fingerprint does not test clean" >&2; exit 1; }

printf '\n%-28s %10s %10s %10s %14s\n' "" "seconds" "CPU s" "peak MiB" "bytes"
printf '%-28s %10.2f %10.2f %10s %14d\n' "zip -r -6" "$zip_time" "$zip_cpu" "-" "$zip_size"
printf '%-28s %10.2f %10.2f %10.1f %14d\n' "portavex (sealed, .dat)" "$sealed_time" "$sealed_cpu" \
  "$(calc "$sealed_hwm / 1024")" "$sealed_size"
printf '%-28s %10.2f %10.2f %10.1f %14d\n' "portavex (plain, .zip)" "$plain_time" "$plain_cpu" \
  "$(calc "$plain_hwm / 1024")" "$plain_size"
printf '\nwall time, sealed / zip: %.3f (target <= 0.7; <= 0.40 on the small-file tree)\n' "$(calc "$sealed_time / $zip_time")"
printf 'wall time, plain / zip:  %.3f\n' "$(calc "$plain_time / $zip_time")"
printf 'peak memory: %.1f MiB sealed, %.1f MiB plain (target < 100)\n' \
  "$(calc "$sealed_hwm / 1024")" "$(calc "$plain_hwm / 1024")"
printf 'archive size, plain / zip: %.4f (target <= 1.02)\n' "$(calc "$plain_size / $zip_size")"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
