#!/usr/bin/env python3
"""The cost of the applications' extra registry search on a machine of real size.

  registry_walk_wine.py [KEYS] [APPS]

In a fresh Wine prefix grown by bench/grow_registry.py to KEYS keys below
HKEY_LOCAL_MACHINE\\SOFTWARE (default 300000) with APPS ordinary applications
(default 20), measured side by side in one run, with one Wine server up for
all of it:

  - `reg export HKLM\\SOFTWARE`: the platform's own walk of the tree;
  - a fingerprint of 1 application and of all APPS applications, posted to
    "/download" of build/windows/portavex.exe (PORTAVEX_WINDOWS_BUILD names
    another build folder), with the peak memory (VmHWM) of portavex.exe
    during each;
  - the search of one application's extra registry alone ("/fetch-extra"), the
    search each packed application cost before the walk was shared; with
    PER_ITEM=1 also that search for every application one after the other
    (what the fingerprint of APPS applications cost before; slow).

BEFORE_EXE names a portavex.exe of another version: its fingerprints are
measured in the same prefix after this build's. Prints one line per figure,
and the ratios the targets are stated in.
"""
import json
import os
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
import harness  # noqa: E402

ROOT = harness.ROOT


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run_wine(prefix, *args):
    # Not captured: the programs Wine starts beside the first one (services,
    # devices) inherit the output and keep it open as long as the server runs.
    subprocess.run(["wine", *args], env=harness.wine_env(prefix), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def timed(action):
    t0 = time.monotonic()
    result = action()
    return time.monotonic() - t0, result


def fingerprints(exe, prefix, work, apps, label):
    """Fingerprints of 1 and of all applications with portavex.exe `exe`."""
    harness.EXE = exe
    program = harness.Program(prefix, work, env={"PORTAVEX_ENCRYPTION": "off"})
    figures = {}
    try:
        seconds, _ = timed(program.wait_until_done)
        print("%-44s %8.1f s" % (label + ": analysis", seconds), flush=True)
        for chosen in (apps[:1], apps):
            reset_peak(program.proc.pid)
            seconds, (status, _, body) = timed(
                lambda: program.request("POST", "/download", body={"app": chosen}, timeout=7200))
            if status != 200:
                raise SystemExit("the fingerprint failed: %d %s" % (status, body[:300]))
            peak = peak_mib(program.proc.pid)
            figures[len(chosen)] = seconds
            print("%-44s %8.1f s   peak %6.1f MiB   %d bytes" % (
                "%s: fingerprint of %d application%s" % (label, len(chosen), "" if len(chosen) == 1 else "s"),
                seconds, peak, len(body)), flush=True)
        seconds, (status, _, body) = timed(lambda: program.request(
            "GET", "/fetch-extra?app=" + urllib.parse.quote(apps[0]), timeout=7200))
        figures["one search"] = seconds
        print("%-44s %8.1f s   %d values" % (label + ": one application's search alone", seconds,
                                                len(json.loads(body))), flush=True)
        if os.environ.get("PER_ITEM") == "1":
            def each():
                for app in apps:
                    program.request("GET", "/fetch-extra?app=" + urllib.parse.quote(app), timeout=7200)
            seconds, _ = timed(each)
            figures["per item"] = seconds
            print("%-44s %8.1f s" % ("%s: %d searches one after the other" % (label, len(apps)), seconds), flush=True)
    finally:
        if program.proc.poll() is None:
            program.proc.kill()
            program.proc.wait()
    return figures


def main():
    keys = int(sys.argv[1]) if len(sys.argv) > 1 else 300000
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    work = os.environ.get("PVX_BENCH_DIR", "/tmp/portavex-bench") + "/registry-walk"
    prefix = os.path.join(work, "prefix")
    exe = harness.EXE
    if not os.path.exists(exe):
        raise SystemExit("no %s: build it with cmake --build --preset windows --target portavex" % exe)
    subprocess.run(["rm", "-rf", work], check=True)
    os.makedirs(work)
    env = harness.wine_env(prefix)
    subprocess.run(["wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], env=env, check=False)
    subprocess.run(["wineserver", "-w"], env=env, check=True)
    print(subprocess.run([sys.executable, os.path.join(ROOT, "bench", "grow_registry.py"), prefix, str(keys),
                          str(count)], check=True, capture_output=True, text=True).stdout.strip(), flush=True)
    # One server for the whole run, as on a running system; its start reads the grown hive.
    subprocess.run(["wineserver", "-p"], env=env, check=True)
    try:
        seconds, _ = timed(lambda: run_wine(prefix, "reg", "query", "HKLM\\SOFTWARE\\Bench Soft 01"))
        print("%-44s %8.1f s" % ("Wine server start with the grown hive", seconds), flush=True)
        exported = os.path.join(work, "software.reg")
        seconds, _ = timed(lambda: run_wine(prefix, "reg", "export", "HKLM\\SOFTWARE", harness.windows_path(exported), "/y"))
        print("%-44s %8.1f s   %d bytes" % ("reg export HKLM\\SOFTWARE", seconds, os.path.getsize(exported)),
              flush=True)
        export = seconds
        os.remove(exported)
        apps = ["Bench App %02d" % n for n in range(1, count + 1)]
        runs = [("this build", exe)]
        if os.environ.get("BEFORE_EXE"):
            runs.append(("before", os.environ["BEFORE_EXE"]))
        for label, program in runs:
            figures = fingerprints(program, prefix, os.path.join(work, label.replace(" ", "-")), apps, label)
            print("%s: %d applications / reg export = %.2f; %d applications / 1 application = %.2f" % (
                label, count, figures[count] / export, count, figures[count] / figures[1]), flush=True)
            if "per item" in figures:
                print("%s: %d searches one after the other / reg export = %.2f" % (
                    label, count, figures["per item"] / export), flush=True)
    finally:
        subprocess.run(["wineserver", "-k"], env=env, check=False)


if __name__ == "__main__":
    main()
