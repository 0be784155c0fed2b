#!/usr/bin/env python3
"""Figures of the page's backup flow (a job, its download, its polled state).

  first-byte [PREFIX]
      portavex.exe under Wine in the demo prefix (default
      build/windows/browser/source, made by scripts/demo-prefix.sh): for one
      application ("Contoso Notes"), the time from the click (the selection
      posted to "/backup") to the download's headers, to its first byte and to
      its last byte; the same for a script's POST to "/download". Best and
      median of ROUNDS (default 3).

  poll-overhead [MIB]
      The native program over a simulated machine with one application whose
      folder is a mixed tree of MIB MiB (default 1024, made by
      bench/make_app_tree.py in $PVX_BENCH_DIR): the wall time of its job
      without polling, with the page's poll every second, and with a poll every
      50 ms; each the best of ROUNDS (default 2).
"""
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS = int(os.environ.get("ROUNDS", "0"))


class Program:
    def __init__(self, command, cwd, env):
        os.makedirs(cwd, exist_ok=True)
        self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log = []
        self.port = None
        ready = threading.Event()

        def read():
            for raw in self.proc.stderr:
                line = raw.decode("utf-8", "replace")
                self.log.append(line)
                m = re.search(r"Opened ephemeral port (\d+)\.", line)
                if m:
                    self.port = int(m.group(1))
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(180) or self.port is None:
            raise SystemExit("the program did not start:\n" + "".join(self.log))
        while not json.loads(self.get("/progress"))["done"]:
            time.sleep(0.2)

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=3600)

    def headers(self):
        return {"Host": "localhost:%d" % self.port}

    def get(self, path):
        conn = self.connect()
        conn.request("GET", path, headers=self.headers())
        return conn.getresponse().read()

    def post(self, path, body):
        conn = self.connect()
        conn.request("POST", path, body=body,
                     headers={**self.headers(), "Content-Type": "application/x-www-form-urlencoded"})
        return conn.getresponse()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def timed_download(program, start, response):
    """Seconds from start to the headers, the first body byte and the last."""
    headers = time.monotonic() - start
    if response.status != 200:
        raise SystemExit("the download answered %d: %r" % (response.status, response.read()))
    first = response.read(1)
    first_at = time.monotonic() - start
    size = len(first)
    while True:
        piece = response.read(1 << 20)
        if not piece:
            break
        size += len(piece)
    return headers, first_at, time.monotonic() - start, size


def job_download(program, selection, poll_every=None):
    start = time.monotonic()
    job = json.loads(program.post("/backup", selection).read())["job"]
    polls = []
    stop = threading.Event()

    def poll():
        while not stop.wait(poll_every):
            state = json.loads(program.get("/backup/state?job=" + job))
            polls.append(state)
            if state["state"] not in ("queued", "running"):
                return

    poller = threading.Thread(target=poll) if poll_every else None
    if poller:
        poller.start()
    conn = program.connect()
    conn.request("GET", "/backup/fingerprint?job=" + job, headers=program.headers())
    result = timed_download(program, start, conn.getresponse())
    stop.set()
    if poller:
        poller.join()
    # The job says done once its report is saved, a moment after the last byte.
    for _ in range(100):
        state = json.loads(program.get("/backup/state?job=" + job))
        if state["state"] != "running":
            break
        time.sleep(0.1)
    if state["state"] != "done" or state["sentBytes"] != result[3]:
        raise SystemExit("the job did not end done with every byte: %r" % state)
    return result + (len(polls),)


def first_byte(prefix):
    exe = os.path.join(ROOT, "build", "windows", "portavex.exe")
    subprocess.run([os.path.join(ROOT, "scripts", "demo-prefix.sh"), prefix], check=True)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", BROWSER="true")
    program = Program(["wine", exe], os.path.join(ROOT, "build", "windows", "bench-cwd"), env)
    rows = {"job (page)": [], "/download (script)": []}
    try:
        for _ in range(ROUNDS or 3):
            rows["job (page)"].append(job_download(program, b"app=Contoso+Notes"))
            start = time.monotonic()
            rows["/download (script)"].append(
                timed_download(program, start, program.post("/download", b"app=Contoso+Notes")))
    finally:
        program.stop()
        subprocess.run(["wineserver", "-k"], env=env, check=False)
    print("one application under Wine, seconds from the click (best / median of %d)" % (ROUNDS or 3))
    print("%-22s %16s %16s %16s %10s" % ("", "headers", "first byte", "last byte", "bytes"))
    for name, runs in rows.items():
        cols = []
        for i in range(3):
            values = [r[i] for r in runs]
            cols.append("%6.2f / %6.2f" % (min(values), statistics.median(values)))
        print("%-22s %16s %16s %16s %10d" % (name, *cols, runs[-1][3]))


def poll_overhead(mib):
    work = os.environ.get("PVX_BENCH_DIR", "/tmp/portavex-bench")
    corpus = os.path.join(work, "corpus-%d" % mib, "Bench App")
    subprocess.run([sys.executable, os.path.join(ROOT, "bench", "make_app_tree.py"), corpus, str(mib)], check=True)
    subprocess.run("find %s -type f -exec cat {} + > /dev/null" % json.dumps(corpus), shell=True, check=True)
    machine = os.path.join(work, "machine-job")
    os.makedirs(machine, exist_ok=True)
    with open(os.path.join(machine, "registry.reg"), "w") as f:
        f.write("Windows Registry Editor Version 5.00\n\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BenchApp]\n"
                "\"DisplayName\"=\"Bench App\"\n\"InstallLocation\"=\"%s\"\n" % corpus.replace("\\", "\\\\"))
    with open(os.path.join(machine, "machine.json"), "w") as f:
        json.dump({"environment": {"PORTAVEX_ENCRYPTION": "on"}}, f)
    env = dict(os.environ, PORTAVEX_SIM_MACHINE=machine, BROWSER="true")
    program = Program([os.path.join(ROOT, "build", "native", "portavex")], os.path.join(work, "cwd-job"), env)
    modes = [("no polling", None), ("poll every 1 s (the page)", 1.0), ("poll every 50 ms", 0.05)]
    best = {}
    try:
        for _ in range(ROUNDS or 2):
            for name, every in modes:
                headers, first, last, size, polls = job_download(program, b"app=Bench+App", every)
                if name not in best or last < best[name][0]:
                    best[name] = (last, size, polls)
    finally:
        program.stop()
    base = best["no polling"][0]
    print("job of one application with a %d MiB folder, native program (best of %d)" % (mib, ROUNDS or 2))
    print("%-28s %10s %8s %14s %10s" % ("", "seconds", "polls", "bytes", "overhead"))
    for name, _ in modes:
        seconds, size, polls = best[name]
        print("%-28s %10.2f %8d %14d %9.2f%%" % (name, seconds, polls, size, 100 * (seconds - base) / base))
    print("load average at the end: %s" % open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "first-byte":
        first_byte(os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                                   os.path.join(ROOT, "build", "windows", "browser", "source")))
    elif len(sys.argv) >= 2 and sys.argv[1] == "poll-overhead":
        poll_overhead(int(sys.argv[2]) if len(sys.argv) > 2 else 1024)
    else:
        sys.exit(__doc__)
