#!/usr/bin/env python3
"""The restore of one application by portavex.exe under Wine, against the
platform's own copy of the same folder, in one run.

  restore_wine_bench.py [TOTAL_MIB] [SHAPE] [ROUNDS]
      (defaults: 1024, small, 3; SHAPE as bench/make_app_tree.py takes it)

A Wine prefix gets the folder as the installation of "Bench App" (an Uninstall
entry with its InstallLocation, as a setup writes it). portavex.exe packs it
through "/download" once per round, each packing followed by Info-ZIP's
`zip -r -6` of the same folder on Linux; then, round after round and side by side:
  - portavex.exe restores the application from fingerprint.dat (the time from
    posting the restore form to the job's end; the listing was read before);
  - Wine's `xcopy /E /I /Q` copies the same folder in the same prefix (the
    platform's floor: no inflating, no checking);
  - Python's zipfile extracts the plain fingerprint on Linux.
Prints each round, then the medians, the ratios and the peak memory of the
restoring portavex.exe. The backup side comes along: the medians of
the packings of fingerprint.dat through "/download" (after the analysis) and
of `zip -r -6`, with the packing portavex.exe's peak memory. Uses the Windows build (build/windows) and the
end-to-end harness; data lives in $PVX_BENCH_DIR (default /tmp/portavex-bench).
"""
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import harness  # noqa: E402

APP = "Bench App"
UNINSTALL = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BenchApp"


def peak_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def download(program, path):
    """Posts the application's selection to "/download" and writes the answer
    to the file as it arrives, as a browser does; returns the HTTP status."""
    conn = http.client.HTTPConnection("127.0.0.1", program.port, timeout=3600)
    conn.request("POST", "/download", body=urllib.parse.urlencode([("app", APP)]).encode(),
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    resp = conn.getresponse()
    with open(path, "wb") as f:
        while chunk := resp.read(1 << 20):
            f.write(chunk)
    conn.close()
    return resp.status


def timed(run):
    start = time.monotonic()
    run()
    return time.monotonic() - start


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    shape = sys.argv[2] if len(sys.argv) > 2 else "small"
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = os.environ.get("PVX_BENCH_DIR", "/tmp/portavex-bench")
    corpus = os.path.join(work, "corpus-%d-%s" % (total, shape), APP)
    print("load average at the start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]), flush=True)
    print("Making the folder (%d MiB, %s) ..." % (total, shape), flush=True)
    subprocess.run([sys.executable, os.path.join(HERE, "make_app_tree.py"), corpus, str(total), shape], check=True)

    harness.WORK = os.path.join(work, "wine")
    prefix = harness.fresh_prefix("restore")
    bench = os.path.join(prefix, "drive_c", "Bench")
    installed = os.path.join(bench, APP)
    source = os.path.join(bench, "source")
    shutil.copytree(corpus, source)
    harness.wine(prefix, "reg", "add", UNINSTALL, "/v", "DisplayName", "/d", APP, "/f")
    harness.wine(prefix, "reg", "add", UNINSTALL, "/v", "InstallLocation", "/d", "C:\\Bench\\" + APP, "/f")

    print("Packing the fingerprints ...", flush=True)
    cwd = os.path.join(work, "wine", "restore-cwd")
    shutil.rmtree(cwd, ignore_errors=True)
    os.makedirs(cwd)
    zip_file = os.path.join(work, "zip-r-6.zip")
    pack_s, pack_peaks, zip_s = [], [], []
    # The encrypted fingerprint is packed once per round (the restore rounds
    # use the last one), the plain one once for Python's extraction.
    for n, (name, env) in enumerate([("fingerprint.dat", {})] * rounds + [("plain.zip", {"PORTAVEX_ENCRYPTION": "off"})]):
        os.rename(source, installed)
        program = harness.Program(prefix, os.path.join(work, "wine", "pack-cwd"), env)
        try:
            program.wait_until_done(timeout=600)
            path = os.path.join(cwd if name == "fingerprint.dat" else work, name)
            start = time.monotonic()
            status = download(program, path)
            seconds = time.monotonic() - start
            peak = peak_kib(program.proc.pid)
            if status != 200:
                with open(path, "rb") as f:
                    sys.exit("the download answered %d: %s" % (status, f.read(300)))
        finally:
            program.stop()
        os.rename(installed, source)
        if name != "fingerprint.dat":
            continue
        pack_s.append(seconds)
        pack_peaks.append(peak)
        if os.path.exists(zip_file):
            os.remove(zip_file)
        zip_s.append(timed(lambda: subprocess.run(["zip", "-r", "-6", "-q", zip_file, "source"], cwd=bench,
                                                  check=True)))
        print("packing %d: portavex %.2f s, zip -r -6 %.2f s" % (n + 1, pack_s[-1], zip_s[-1]), flush=True)

    restore_s, xcopy_s, python_s, peaks = [], [], [], []
    for n in range(1, rounds + 1):
        shutil.rmtree(installed, ignore_errors=True)
        program = harness.Program(prefix, cwd)
        try:
            status, _, page = program.request("GET", "/restore", timeout=3600)
            if status != 200:
                sys.exit("the listing answered %d" % status)
            form = [(k, v) for k, v in harness.checkboxes(page) if k == "app"]
            result = {}
            seconds = timed(lambda: result.setdefault("page", program.restore(form, timeout=3600)))
            peaks.append(peak_kib(program.proc.pid))
            if result["page"][0] != 200 or b"Success!" not in result["page"][2]:
                sys.exit("the restore did not succeed:\n" + "\n".join(program.log()[-20:]))
        finally:
            program.stop()
        restore_s.append(seconds)

        copy = os.path.join(bench, "xcopy")
        shutil.rmtree(copy, ignore_errors=True)
        xcopy_s.append(timed(lambda: harness.wine(prefix, "xcopy", "/E", "/I", "/Q", "/Y", "C:\\Bench\\source",
                                                  "C:\\Bench\\xcopy")))
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(prefix), check=False)

        out = os.path.join(work, "python-extract")
        shutil.rmtree(out, ignore_errors=True)
        python_s.append(timed(lambda: zipfile.ZipFile(os.path.join(work, "plain.zip")).extractall(out)))
        print("round %d: portavex %.2f s, xcopy %.2f s, python %.2f s" % (n, restore_s[-1], xcopy_s[-1], python_s[-1]),
              flush=True)

    if subprocess.run(["diff", "-rq", source, installed], stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit("the restored folder differs from the source")
    r, x, p = (statistics.median(v) for v in (restore_s, xcopy_s, python_s))
    print()
    print("%-40s %10s" % ("", "median s"))
    print("%-40s %10.2f" % ("portavex.exe restore under Wine", r))
    print("%-40s %10.2f" % ("xcopy /E under Wine", x))
    print("%-40s %10.2f" % ("python zipfile extractall (Linux)", p))
    print()
    print("restore / xcopy:  %.3f (target <= 0.7)" % (r / x))
    print("restore / python: %.3f" % (r / p))
    print("peak memory of the restoring portavex.exe: %.1f MiB (target < 32)" % (max(peaks) / 1024))
    print()
    b, z = statistics.median(pack_s), statistics.median(zip_s)
    print("%-40s %10.2f" % ("portavex.exe backup (.dat) under Wine", b))
    print("%-40s %10.2f" % ("zip -r -6 (Linux)", z))
    print("backup / zip -r -6: %.3f (target <= 0.40)" % (b / z))
    print("peak memory of the packing portavex.exe: %.1f MiB (target < 32)" % (max(pack_peaks) / 1024))
    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
