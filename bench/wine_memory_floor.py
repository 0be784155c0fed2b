#!/usr/bin/env python3
"""What part of portavex.exe's peak memory under Wine is Wine's own.

  wine_memory_floor.py

Prints the peak resident memory (VmHWM) of, in one fresh Wine prefix:
  - a Windows program that does nothing (Wine's floor for any process);
  - the same program with the libraries portavex.exe imports loaded;
  - portavex.exe serving, idle, once its analysis has ended;
  - portavex.exe after restoring an application of one small file (the
    fingerprint packed by the same program just before).
The difference between the last two and the second is the program's own.
Needs the Windows build (build/windows), MinGW's gcc for the small program and
the end-to-end harness; data lives in $PVX_BENCH_DIR (default /tmp/portavex-bench).
"""
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import harness  # noqa: E402

APP = "Tiny App"
UNINSTALL = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TinyApp"
IDLE_PROGRAM = r"""
#include <windows.h>
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) LoadLibraryA(argv[i]);
  Sleep(4000);
  return 0;
}
"""


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def imported_libraries(exe):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True, check=True).stdout
    return [line.split(":", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line]


def idle_peak(prefix, program, libraries):
    proc = subprocess.Popen(["wine", program, *libraries], env=harness.wine_env(prefix))
    time.sleep(3)
    peak = peak_mib(proc.pid)
    proc.wait()
    return peak


def main():
    work = os.environ.get("PVX_BENCH_DIR", "/tmp/portavex-bench")
    harness.WORK = os.path.join(work, "wine")
    prefix = harness.fresh_prefix("memory-floor")
    source = os.path.join(work, "idle.c")
    program = os.path.join(work, "idle.exe")
    with open(source, "w") as f:
        f.write(IDLE_PROGRAM)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", source, "-o", program], check=True)
    libraries = imported_libraries(harness.EXE)

    rows = [("a program that does nothing", idle_peak(prefix, program, [])),
            ("the same with the %d libraries portavex.exe imports" % len(libraries),
             idle_peak(prefix, program, libraries))]

    installed = os.path.join(prefix, "drive_c", "Tiny", APP)
    os.makedirs(installed)
    with open(os.path.join(installed, "readme.txt"), "w") as f:
        f.write("one small file\n")
    harness.wine(prefix, "reg", "add", UNINSTALL, "/v", "DisplayName", "/d", APP, "/f")
    harness.wine(prefix, "reg", "add", UNINSTALL, "/v", "InstallLocation", "/d", "C:\\Tiny\\" + APP, "/f")
    cwd = os.path.join(work, "wine", "memory-floor-cwd")
    shutil.rmtree(cwd, ignore_errors=True)
    os.makedirs(cwd)

    program = harness.Program(prefix, cwd)
    try:
        program.wait_until_done(timeout=600)
        time.sleep(2)
        rows.append(("portavex.exe idle after its analysis", peak_mib(program.proc.pid)))
        status, _, body = program.request("POST", "/download", body=[("app", APP)], timeout=600)
        if status != 200:
            sys.exit("the download answered %d" % status)
    finally:
        program.stop()
    with open(os.path.join(cwd, "fingerprint.dat"), "wb") as f:
        f.write(body)

    shutil.rmtree(installed)
    program = harness.Program(prefix, cwd)
    try:
        status, _, page = program.request("GET", "/restore", timeout=600)
        form = [(k, v) for k, v in harness.checkboxes(page) if k == "app"]
        result = program.restore(form, timeout=600)
        if result[0] != 200 or b"Success!" not in result[2]:
            sys.exit("the restore did not succeed:\n" + "\n".join(program.log()[-20:]))
        rows.append(("portavex.exe after restoring one small file", peak_mib(program.proc.pid)))
    finally:
        program.stop()

    print("%-60s %12s" % ("", "VmHWM MiB"))
    for name, peak in rows:
        print("%-60s %12.1f" % (name, peak))
    print("libraries: " + " ".join(libraries))
    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
