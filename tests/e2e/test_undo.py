"""Undo under Wine, through the command line: a target machine with its own
files, settings, service, task and variables gets a restore that overwrites
every item, then "undo --last" gives back exactly what it had. A file the user
changed after the restore is kept and named in the undo's report. A restore
cut off as by a power cut, at several points, is offered on the restore page
to finish or undo: the undo gives back the machine as it was, the finish the
machine an uninterrupted restore gives."""
import hashlib
import html.parser
import re
import json
import os
import shutil
import subprocess
import time
import unittest

import harness

KEY_HEX = "00112233445566778899aabbccddeeff"
ENV = {"PORTAVEX_ENCRYPTION_KEY": KEY_HEX}

SELECTION = {
    "apps": ["Contoso Notes"],
    "services": ["ContosoNotesSync"],
    "tasks": ["\\Contoso\\NotesBackup"],
    "variables": ["HKCU:CONTOSO_USER", "Path"],
    "files": ["C:\\PortavexDemo\\Documents"],
}

# The keys the restore writes, exported before and after.
KEYS = [
    "HKCU\\Software\\Contoso",
    "HKLM\\Software\\Contoso",
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ContosoNotes",
    "HKCU\\Environment",
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ContosoNotesSync",
]

# The folders the restore writes below drive_c.
FOLDERS = ["Program Files/Contoso Notes", "PortavexDemo", "ProgramData/Microsoft/Windows/Start Menu",
           "windows/system32/tasks"]

OWN_TASK = """<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>The target's own backup task.</Description>
  </RegistrationInfo>
  <Triggers>
    <CalendarTrigger>
      <StartBoundary>2025-06-01T22:30:00</StartBoundary>
      <ScheduleByDay>
        <DaysInterval>7</DaysInterval>
      </ScheduleByDay>
    </CalendarTrigger>
  </Triggers>
  <Settings>
    <Enabled>false</Enabled>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>C:\\Tools\\own-backup.exe</Command>
    </Exec>
  </Actions>
</Task>
"""


def run(prefix, *args, cwd, timeout=600, env_extra=None):
    # The output goes to files, not pipes: a program Wine starts on the way
    # (a service) inherits the handles and would keep a pipe open after the
    # program has ended.
    os.makedirs(cwd, exist_ok=True)
    with open(os.path.join(cwd, "stdout.txt"), "w+b") as out, open(os.path.join(cwd, "stderr.txt"), "w+b") as err:
        proc = subprocess.run(["wine", harness.EXE, *args], cwd=cwd,
                              env=harness.wine_env(prefix, {**ENV, **(env_extra or {})}),
                              stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())


def write(path, data, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime:
        os.utime(path, (mtime, mtime))


def snapshot(prefix, work):
    """Files (bytes and modification times) below the restored folders (the
    task folder among them) and the touched keys as "reg export" writes them
    (the variables' and the service's keys among them)."""
    state = {}
    c = os.path.join(prefix, "drive_c")
    for top in FOLDERS:
        root = os.path.join(c, top)
        for folder, dirs, files in os.walk(root):
            for d in dirs:
                state["dir " + os.path.relpath(os.path.join(folder, d), c)] = ""
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                state["file " + os.path.relpath(path, c)] = "%s %d" % (digest, int(os.stat(path).st_mtime))
    for i, key in enumerate(KEYS):
        out = os.path.join(work, "export-%d.reg" % i)
        if os.path.exists(out):
            os.remove(out)
        r = harness.wine(prefix, "reg", "export", key, harness.windows_path(out), "/y", check=False)
        if r.returncode != 0 or not os.path.exists(out):
            state["key " + key] = "missing"
            continue
        with open(out, "rb") as f:
            state["key " + key] = f.read().decode("utf-16", errors="replace")
    # Wine's sc.exe has no "qc": the service's key holds what the manager knows of it.
    return state


class FinishForm(html.parser.HTMLParser):
    """The hidden fields of the restore page's "Finish this restore" form."""

    def __init__(self):
        super().__init__()
        self.inside = False
        self.fields = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.inside = a.get("id") == "finish-restore"
        elif tag == "input" and self.inside and a.get("type") == "hidden":
            self.fields.append((a["name"], a["value"]))

    def handle_endtag(self, tag):
        if tag == "form":
            self.inside = False


def different(a, b):
    return sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))


class Undo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.join(harness.WORK, "undo")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        source = harness.demo_prefix()
        selection = os.path.join(cls.work, "select.json")
        with open(selection, "w", encoding="utf-8") as f:
            json.dump(SELECTION, f)
        cls.fingerprint = os.path.join(cls.work, "fingerprint.dat")
        r = run(source, "backup", "--out", harness.windows_path(cls.fingerprint), "--select",
                harness.windows_path(selection), cwd=cls.work)
        assert r.returncode in (0, 3), r.stderr.decode(errors="replace")
        cls.target = harness.fresh_prefix("undo-target")
        cls.seed(cls.target, cls.work)
        # The seeded machine, copied back before each stopped restore.
        cls.pristine = cls.target + "-pristine"
        shutil.rmtree(cls.pristine, ignore_errors=True)
        subprocess.run(["cp", "-a", cls.target, cls.pristine], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pristine, ignore_errors=True)

    def reset_target(self):
        subprocess.run(["wineserver", "-k"], env=harness.wine_env(self.target), check=False)
        shutil.rmtree(self.target)
        subprocess.run(["cp", "-a", self.pristine, self.target], check=True)

    def journals(self):
        root = os.path.join(self.target, "drive_c", "ProgramData", "Portavex", "Restores")
        return sorted(os.listdir(root)) if os.path.isdir(root) else []

    @staticmethod
    def seed(prefix, work):
        c = os.path.join(prefix, "drive_c")
        program = os.path.join(c, "Program Files", "Contoso Notes")
        # Replaced by the restore: older and newer than the fingerprint's copies.
        write(os.path.join(program, "notes.exe"), b"MZ the target's own notes\n", 1500000000)
        write(os.path.join(program, "license.txt"), b"Licensed to the target.\n", 1900000000)
        write(os.path.join(program, "own-plugin.dll"), b"MZ not in the fingerprint\n", 1600000000)
        write(os.path.join(c, "PortavexDemo", "Documents", "report.txt"), b"The target's report\n", 1650000000)
        for key, name, data in (("HKCU\\Software\\Contoso\\Contoso Notes\\Settings", "Theme", "Light"),
                                ("HKCU\\Software\\Contoso\\Contoso Notes\\Settings", "OnlyHere", "mine"),
                                ("HKCU\\Environment", "CONTOSO_USER", "target-user")):
            harness.wine(prefix, "reg", "add", key, "/v", name, "/d", data, "/f")
        harness.wine(prefix, "reg", "add", "HKCU\\Software\\Contoso\\Contoso Notes\\Settings", "/v", "WindowCount",
                     "/t", "REG_DWORD", "/d", "9", "/f")
        harness.wine(prefix, "sc", "create", "ContosoNotesSync", "binPath=", "C:\\Tools\\own-sync.exe", "start=",
                     "disabled", "DisplayName=", "The target's own sync")
        task = os.path.join(work, "own-task.xml")
        with open(task, "wb") as f:
            f.write(b"\xff\xfe" + OWN_TASK.replace("\n", "\r\n").encode("utf-16-le"))
        for attempt in range(10):
            r = harness.wine(prefix, "schtasks", "/Create", "/TN", "\\Contoso\\NotesBackup", "/XML",
                             harness.windows_path(task), "/F", check=False)
            if r.returncode == 0:
                break
            time.sleep(1)
        else:
            raise AssertionError("could not register the target's own task")
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(prefix), check=True)

    def test_undo_gives_back_the_machine_as_it_was(self):
        self.reset_target()
        before = snapshot(self.target, self.work)
        self.assertIn("The target's own sync", before["key " + KEYS[-1]])
        self.assertIn("file windows/system32/tasks/Contoso/NotesBackup", before)

        restore_report = os.path.join(self.work, "restore.json")
        r = run(self.target, "restore", "--in", harness.windows_path(self.fingerprint), "--report",
                harness.windows_path(restore_report), cwd=os.path.join(self.work, "restore"))
        err = r.stderr.decode(errors="replace")
        self.assertIn(r.returncode, (0, 3), err)
        with open(restore_report, encoding="utf-8") as f:
            restored = json.load(f)
        kinds = {i["kind"] for i in restored["items"] if i["outcome"] in ("restored", "kept")}
        self.assertTrue({"App", "Service", "Task", "Env var", "File"} <= kinds, restored["items"])
        journal = restored["journal"]
        self.assertTrue(journal["id"], restored)
        self.assertGreater(journal["bytes"], 0)
        self.assertIn("The restore journal " + journal["id"] + " holds ", err)
        after_restore = snapshot(self.target, self.work)
        changed = different(before, after_restore)
        for expected in ("file Program Files/Contoso Notes/notes.exe", "file PortavexDemo/Documents/report.txt",
                         "key HKCU\\Software\\Contoso", "key " + KEYS[-1], "key HKCU\\Environment",
                         "file windows/system32/tasks/Contoso/NotesBackup"):
            self.assertIn(expected, changed)
        # The journal is the administrators' own, below ProgramData.
        journal_dir = os.path.join(self.target, "drive_c", "ProgramData", "Portavex", "Restores", journal["id"])
        self.assertTrue(os.path.exists(os.path.join(journal_dir, "journal.jsonl")))

        # The user goes on working after the restore.
        edited = os.path.join(self.target, "drive_c", "PortavexDemo", "Documents", "report.txt")
        write(edited, b"Edited after the restore\n")

        listed = run(self.target, "undo", "--list", cwd=self.work)
        self.assertEqual(listed.returncode, 0, listed.stderr.decode(errors="replace"))
        self.assertIn(journal["id"], listed.stdout.decode())

        undo_report = os.path.join(self.work, "undo.json")
        r = run(self.target, "undo", "--last", "--report", harness.windows_path(undo_report),
                cwd=os.path.join(self.work, "undo-run"), timeout=180)
        err = r.stderr.decode(errors="replace")
        # One file was kept: the undo is partial, and says so.
        self.assertEqual(r.returncode, 3, err)
        with open(undo_report, encoding="utf-8") as f:
            undone = json.load(f)
        self.assertEqual(undone["command"], "undo")
        self.assertEqual(undone["journal"]["id"], journal["id"])
        outcomes = {(i["kind"], i["name"]): i for i in undone["items"]}
        docs = outcomes[("File", "C:\\PortavexDemo\\Documents")]
        self.assertEqual(docs["outcome"], "kept", docs)
        self.assertIn("C:\\PortavexDemo\\Documents\\report.txt: changed since the restore, kept", docs["reason"])
        others = [i for i in undone["items"] if i is not docs]
        self.assertTrue(all(i["outcome"] == "restored" for i in others), others)
        report_file = undone["textReport"]
        self.assertTrue(report_file.upper().startswith("Z:"), report_file)
        with open(report_file[2:].replace("\\", "/"), encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.assertIn("Portavex undo report", text)
        self.assertIn("report.txt: changed since the restore, kept", text)

        after_undo = snapshot(self.target, self.work)
        self.assertEqual(different(before, after_undo), ["file PortavexDemo/Documents/report.txt"])
        with open(edited, "rb") as f:
            self.assertEqual(f.read(), b"Edited after the restore\n")
        for key in before:
            if key != "file PortavexDemo/Documents/report.txt":
                self.assertEqual(before[key], after_undo[key], key)

        listed = run(self.target, "undo", "--list", cwd=self.work)
        self.assertIn(journal["id"], listed.stdout.decode())
        self.assertIn("undone", listed.stdout.decode())
        again = run(self.target, "undo", journal["id"], cwd=self.work)
        self.assertEqual(again.returncode, 4)
        self.assertIn("was undone already", again.stderr.decode(errors="replace"))


    def test_a_stopped_restore_is_finished_or_undone(self):
        self.reset_target()
        before = snapshot(self.target, self.work)
        r = run(self.target, "restore", "--in", harness.windows_path(self.fingerprint),
                cwd=os.path.join(self.work, "full"))
        self.assertIn(r.returncode, (0, 3), r.stderr.decode(errors="replace"))
        full = snapshot(self.target, self.work)
        [journal] = self.journals()
        with open(os.path.join(self.target, "drive_c", "ProgramData", "Portavex", "Restores", journal,
                               "journal.jsonl"), encoding="utf-8") as f:
            entries = len(f.read().splitlines())
        self.assertGreater(entries, 10)
        # Five points from the first change to the last; the process ends
        # right after the journal records a change, before it is made.
        points = sorted({2, entries // 4, entries // 2, (3 * entries) // 4, entries - 2})
        for n, point in enumerate(points):
            finish = n % 2 == 1
            with self.subTest(point=point, finish=finish):
                self.reset_target()
                r = run(self.target, "restore", "--in", harness.windows_path(self.fingerprint),
                        cwd=os.path.join(self.work, "stopped"), env_extra={"PORTAVEX_END_AFTER_JOURNAL_ENTRIES": str(point)})
                self.assertEqual(r.returncode, 70, r.stderr.decode(errors="replace"))
                subprocess.run(["wineserver", "-w"], env=harness.wine_env(self.target), check=False)
                [stopped] = self.journals()
                with open(self.fingerprint, "rb") as f:
                    program = harness.program_with_fingerprint(self.target, "stopped-%d" % point, f.read(), ENV)
                try:
                    status, _, page = program.request("GET", "/restore")
                    page = page.decode("utf-8")
                    self.assertEqual(status, 200, page)
                    self.assertIn("A restore was stopped before its end", page)
                    self.assertIn('name="id" value="%s"' % stopped, page)
                    if finish:
                        form = FinishForm()
                        form.feed(page)
                        self.assertIn(("finishes", stopped), form.fields)
                        status, _, done = program.restore(form.fields)
                        self.assertEqual(status, 200, done)
                        self.assertNotIn("A restore was stopped before its end",
                                         program.request("GET", "/restore")[2].decode("utf-8"))
                    else:
                        status, headers, _ = program.request("POST", "/restores/undo", body={"id": stopped})
                        self.assertEqual(status, 303)
                        job = re.search(r"job=(\d+)", headers["Location"]).group(1)
                        deadline = time.time() + 300
                        while time.time() < deadline:
                            state = json.loads(program.request("GET", "/restore-status?job=" + job)[2])
                            if state["state"] not in ("queued", "running"):
                                break
                            time.sleep(0.5)
                        status, _, done = program.request("GET", headers["Location"])
                        self.assertIn("The restore was undone", done.decode("utf-8"))
                finally:
                    program.stop()
                after = snapshot(self.target, self.work)
                if finish:
                    # The task's file in the task folder is written by the
                    # scheduler at each registration and is not byte-equal
                    # between two runs; the task must be there.
                    task = "file windows/system32/tasks/Contoso/NotesBackup"
                    self.assertIn(task, after)
                    self.assertEqual([d for d in different(full, after) if d != task], [])
                else:
                    self.assertEqual(different(before, after), [])


if __name__ == "__main__":
    unittest.main()
