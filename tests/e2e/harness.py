"""Helpers for the end-to-end tests: Wine prefixes, running portavex.exe in
them, talking HTTP to it, reading its pages and Wine's registry files."""
import html
import html.parser
import http.client
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("PORTAVEX_WINDOWS_BUILD", os.path.join(ROOT, "build", "windows"))
EXE = os.path.join(BUILD, "portavex.exe")
# Starts a program with the limited token, as a standard user (src/platform/win32).
RUN_LIMITED = os.path.join(BUILD, "portavex-run-limited.exe")
WORK = os.path.join(BUILD, "e2e")
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
# Prefixes made for a user of their own: Wine names the profile folder after
# USER, so every program run in such a prefix gets that USER.
PREFIX_USERS = {}


def wine_env(prefix, extra=None):
    env = dict(os.environ)
    env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
                "BROWSER": "true"})
    if prefix in PREFIX_USERS:
        env["USER"] = PREFIX_USERS[prefix]
    env.update(extra or {})
    return env


def demo_prefix(name="source"):
    """A seeded demo prefix, made once per build and reused by the tests."""
    prefix = os.path.join(WORK, name)
    subprocess.run([os.path.join(ROOT, "scripts", "demo-prefix.sh"), prefix], check=True)
    return prefix


def fresh_prefix(name, user=None):
    """An empty, booted prefix; with user, one whose user has that name
    (C:\\users\\<user>)."""
    prefix = os.path.join(WORK, name)
    if user:
        PREFIX_USERS[prefix] = user
    else:
        PREFIX_USERS.pop(prefix, None)
    subprocess.run([os.path.join(ROOT, "scripts", "fresh-prefix.sh"), prefix, *([user] if user else [])],
                   check=True)
    return prefix


def wine(prefix, *args, check=True):
    """Runs a Wine command in the prefix and returns its output."""
    return subprocess.run(["wine", *args], env=wine_env(prefix), check=check, capture_output=True)


def windows_path(path):
    """A host path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Program:
    """portavex.exe running under Wine; its log is collected as it comes, as
    text and as the bytes that arrived. With limited=True it runs as a standard
    user would start it, without administrator rights."""

    def __init__(self, prefix, workdir, env=None, limited=False):
        os.makedirs(workdir, exist_ok=True)
        self.prefix = prefix
        self.lines = []
        self.raw_lines = []
        self._lock = threading.Lock()
        command = ["wine", RUN_LIMITED, windows_path(EXE)] if limited else ["wine", EXE]
        self.proc = subprocess.Popen(command, cwd=workdir, env=wine_env(prefix, env),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.port = self.wait_for_port()

    def _read(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.raw_lines.append(raw)
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def log(self):
        with self._lock:
            return list(self.lines)

    def raw_log(self):
        with self._lock:
            return list(self.raw_lines)

    def wait_for_line(self, pattern, timeout=60):
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in self.log():
                m = rx.search(line)
                if m:
                    return m
            if self.proc.poll() is not None:
                raise AssertionError("portavex.exe ended early:\n" + "\n".join(self.log()))
            time.sleep(0.1)
        raise AssertionError("no log line matching %r:\n%s" % (pattern, "\n".join(self.log())))

    def wait_for_port(self):
        m = self.wait_for_line(r"Opened ephemeral port (\d+)\. Launching browser at http://localhost:(\d+) \.\.\.")
        assert m.group(1) == m.group(2)
        return int(m.group(1))

    def request(self, method, path, body=None, headers=None, host=None, timeout=None, retry=None):
        # Under Wine a freshly accepted connection is now and then never read by
        # the program (seen once in many runs; the program keeps serving other
        # connections). Short requests are therefore sent again on a new
        # connection after a while; long ones (the fingerprint) wait.
        if timeout is None and (retry if retry is not None else method == "GET"):
            for _ in range(3):
                try:
                    return self._request_once(method, path, body, headers, host, 20)
                except (TimeoutError, OSError) as e:
                    print("%s %s: no answer (%r); sending it again" % (method, path, e), file=sys.stderr)
                    continue
        try:
            return self._request_once(method, path, body, headers, host, timeout or 600)
        except (http.client.HTTPException, OSError) as e:
            time.sleep(1)  # let the program's last lines arrive
            raise AssertionError("%s %s failed: %r\nprogram log:\n%s"
                                 % (method, path, e, "\n".join(self.log()))) from e

    def _request_once(self, method, path, body, headers, host, timeout):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = {"Host": host or "localhost:%d" % self.port}
        if body is not None and not isinstance(body, (bytes, bytearray)):
            body = urllib.parse.urlencode(body, doseq=True).encode()
            h["Content-Type"] = "application/x-www-form-urlencoded"
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, dict(resp.getheaders()), data

    def restore(self, form, timeout=600):
        """Posts the restore form; once the job it started has ended, returns the
        job page's (status, headers, body). A refusal comes back as it was."""
        import json
        status, headers, body = self.request("POST", "/perform-restore", body=form)
        if status != 303:
            return status, headers, body
        location = headers["Location"]
        job = urllib.parse.parse_qs(urllib.parse.urlparse(location).query)["job"][0]
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, _, state = self.request("GET", "/restore-status?job=" + job)
            if status == 200 and json.loads(state)["state"] not in ("queued", "running"):
                return self.request("GET", location)
            time.sleep(0.5)
        raise AssertionError("the restore did not end:\n" + "\n".join(self.log()))

    def wait_until_done(self, timeout=180):
        import json
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, _, body = self.request("GET", "/progress")
            if status == 200 and json.loads(body)["done"]:
                return json.loads(body)
            time.sleep(0.5)
        raise AssertionError("analysis did not finish:\n" + "\n".join(self.log()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["wineserver", "-k"], env=wine_env(self.prefix), check=False)


# ---- Reading pages

def program_with_fingerprint(prefix, name, fingerprint, env=None):
    """Starts the program in the prefix from a fresh working folder,
    WORK/<name>-cwd, that holds the fingerprint's bytes as fingerprint.dat."""
    workdir = os.path.join(WORK, name + "-cwd")
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    with open(os.path.join(workdir, "fingerprint.dat"), "wb") as f:
        f.write(fingerprint)
    return Program(prefix, workdir, env)


class Checkboxes(html.parser.HTMLParser):
    """The (name, value) pairs of the page's check boxes."""

    def __init__(self):
        super().__init__()
        self.items = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "input" and a.get("type") == "checkbox":
            self.items.append((a["name"], a["value"]))


def checkboxes(page):
    parser = Checkboxes()
    parser.feed(page.decode())
    return parser.items


def error_detail(page):
    """The technical detail of the program's error page."""
    m = re.search(r'<pre id="error-detail"[^>]*>([^<]*)</pre>', page.decode())
    return html.unescape(m.group(1)) if m else page.decode()


# ---- Wine's registry files and drive

def _wine_unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x":
                m = re.match(r"[0-9a-fA-F]{1,4}", text[i + 2:])
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
                continue
            out.append({"n": "\n", "r": "\r", "t": "\t", "0": "\0"}.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def split_value(line):
    """(name, data text) of a value line in .reg syntax, or None."""
    if line.startswith("@="):
        return "", line[2:]
    if not line.startswith('"'):
        return None
    i = 1
    while i < len(line):
        if line[i] == "\\":
            i += 2
            continue
        if line[i] == '"':
            break
        i += 1
    return line[1:i], line[i + 2:]


def logical_lines(text):
    lines, pending = [], ""
    for line in text.splitlines():
        if pending:
            line = pending + line.strip()
            pending = ""
        if line.endswith("\\") and not line.startswith("["):
            pending = line[:-1]
            continue
        lines.append(line)
    return lines


def read_wine_registry(prefix):
    """{(hive, key in lower case): {value name in lower case: data as Wine stores it}}."""
    out = {}
    for hive, name in (("HKEY_LOCAL_MACHINE", "system.reg"), ("HKEY_CURRENT_USER", "user.reg")):
        with open(os.path.join(prefix, name), encoding="utf-8", errors="surrogateescape") as f:
            values = None
            for line in logical_lines(f.read()):
                m = re.match(r"^\[(.*)\] \d+", line)
                if m:
                    values = out.setdefault((hive, _wine_unescape(m.group(1)).lower()), {})
                    continue
                split = split_value(line) if values is not None else None
                if split:
                    values[_wine_unescape(split[0]).lower()] = split[1]
    return out


def unix_path(prefix, win_path):
    """The file in the prefix that a C: path names (matched ignoring case), or None."""
    parts = [p for p in win_path[3:].split("\\") if p]
    here = os.path.join(prefix, "drive_c")
    for part in parts:
        if not os.path.isdir(here):
            return None
        names = {n.lower(): n for n in os.listdir(here)}
        if part.lower() not in names:
            return None
        here = os.path.join(here, names[part.lower()])
    return here
