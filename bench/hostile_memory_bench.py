#!/usr/bin/env python3
"""Peak memory of the program over hostile fingerprints: the native build over
a simulated machine lists (and, where the listing succeeds, restores) each one,
and its peak resident size is read from /proc. The target is 256 MiB for any
fingerprint.

Usage: bench/hostile_memory_bench.py [PORTAVEX] (default build/native/portavex)
Data lives in $PVX_BENCH_DIR (default /tmp/portavex-bench/hostile)."""
import http.client
import io
import json
import os
import re
import shutil
import subprocess
import sys
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "native",
                                                                              "portavex"))
WORK = os.path.join(os.environ.get("PVX_BENCH_DIR", "/tmp/portavex-bench"), "hostile")
REG = "Windows Registry Editor Version 5.00\n\n"


def zip_bytes(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return out.getvalue()


def small_items(total):
    """A manifest of as many one-letter items as fit in about `total` bytes."""
    items, size, i = {}, 0, 0
    while size < total:
        key = "%x" % i
        items[key] = "f"
        size += len(key) + 8
        i += 1
    return json.dumps({"files": items}, separators=(",", ":"))


def cases(target):
    app = json.dumps({"DisplayName": "A", "InstallLocation": target})
    yield "manifest of 16 MiB in tiny items", zip_bytes([("manifest.json", small_items(16 << 20))]), None
    yield "manifest bomb (17 MiB of blanks)", zip_bytes([("manifest.json", " " * (17 << 20))]), None
    reg_lines = "".join('"v%d"="%s"\n' % (i, "x" * 100) for i in range((16 << 20) // 120))
    yield ("registry export just under 16 MiB", zip_bytes([
        ("apps/A/metadata.json", app),
        ("apps/A/app_x64.reg", REG + "[HKEY_CURRENT_USER\\Software\\A]\n" + reg_lines),
        ("manifest.json", json.dumps({"apps": {"A": "apps/A"}}))]), [("app", "A")])
    yield ("registry export bomb (17 MiB)", zip_bytes([
        ("apps/A/metadata.json", app), ("apps/A/app_x64.reg", REG + ";" + " " * (17 << 20)),
        ("manifest.json", json.dumps({"apps": {"A": "apps/A"}}))]), [("app", "A")])
    yield ("file of 256 MiB of zeros", zip_bytes([
        ("filesRoot/z/z", b"\0" * (256 << 20)),
        ("manifest.json", json.dumps({"files": {os.path.join(target, "z"): "filesRoot/z"}}))]), [
        ("file", os.path.join(target, "z"))])


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def request(port, method, path, form=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    body = urllib.parse.urlencode(form).encode() if form else None
    headers = {"Host": "localhost:%d" % port, "Content-Type": "application/x-www-form-urlencoded"}
    conn.request(method, path, body=body, headers=headers)
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, data


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    machine = os.path.join(WORK, "machine")
    os.makedirs(machine)
    with open(os.path.join(machine, "machine.json"), "w") as f:
        json.dump({"userSid": "S-1-5-21-1-2-3-1001", "elevated": True}, f)
    with open(os.path.join(machine, "registry.reg"), "w") as f:
        f.write(REG)
    for name, archive, form in cases(os.path.join(WORK, "target")):
        cwd = os.path.join(WORK, "cwd")
        shutil.rmtree(cwd, ignore_errors=True)
        shutil.rmtree(os.path.join(WORK, "target"), ignore_errors=True)
        os.makedirs(cwd)
        with open(os.path.join(cwd, "fingerprint.zip"), "wb") as f:
            f.write(archive)
        env = dict(os.environ, PORTAVEX_SIM_MACHINE=machine, BROWSER="true")
        proc = subprocess.Popen([PROGRAM], cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            port = None
            for line in proc.stderr:
                m = re.search(r"Opened ephemeral port (\d+)", line)
                if m:
                    port = int(m.group(1))
                    break
            status, body = request(port, "GET", "/restore")
            outcome = "listing %d" % status
            if status == 200 and form:
                status, body = request(port, "POST", "/perform-restore", form)
                outcome += ", restore %d" % status
            print("%-40s %7.1f MiB peak  (%s, archive %d bytes)" % (name, peak_mib(proc.pid), outcome, len(archive)))
        finally:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
