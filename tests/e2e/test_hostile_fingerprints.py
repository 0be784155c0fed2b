"""Hand-made fingerprints, as anyone holding the program can seal them, restored
under Wine: device names, entries beside the listed path, keys that are not
absolute, foreign keys and deletions in the registry exports, the StartUp
folder, entries sharing their data, and entries too large to read whole. Each
is refused with a line on the results page (or, for the archive itself, on the
listing), and nothing outside the listed places changes."""
import glob
import html
import io
import json
import os
import re
import shutil
import struct
import time
import unittest
import zipfile

import fingerprint
import harness
from harness import error_detail, read_wine_registry, unix_path

KEY_HEX = "00112233445566778899aabbccddeeff"
ENV = {"PORTAVEX_ENCRYPTION_KEY": KEY_HEX}
REG = "Windows Registry Editor Version 5.00\r\n\r\n"
PROGRAMS = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"
MACHINE_ENV = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"
RUN = "Software\\Microsoft\\Windows\\CurrentVersion\\Run"
IFEO = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\sethc.exe"


def zip_bytes(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return out.getvalue()


def metadata(display_name, location):
    return json.dumps({"DisplayName": display_name, "InstallLocation": location})


HOSTILE_MANIFEST = {
    "apps": {"Contoso Notes": "apps/Contoso Notes", "StartUp": "apps/StartUp"},
    "services": {},
    "tasks": {"Relative": "tasks/Relative"},
    "envVars": {"PORTAVEX_HOSTILE": "envvars/PORTAVEX_HOSTILE"},
    "files": {"C:\\target\\docs": "filesRoot/docs", "..\\x\\docs": "filesRoot/docs", "": "filesRoot/docs",
              "C:": "filesRoot/docs"},
}

HOSTILE_ENTRIES = [
    ("apps/Contoso Notes/metadata.json", metadata("StartUp", "C:\\ContosoNotes")),
    ("apps/Contoso Notes/app_x64.reg",
     REG + "[HKEY_CURRENT_USER\\Software\\Contoso\\Notes]\r\n\"Theme\"=\"Dark\"\r\n\r\n"
     "[HKEY_CURRENT_USER\\" + RUN + "]\r\n\"PortavexEvil\"=\"C:\\\\evil.exe\"\r\n\r\n"
     "[" + IFEO + "]\r\n\"Debugger\"=\"cmd.exe\"\r\n\r\n"),
    ("apps/Contoso Notes/files/notes.txt", "notes"),
    ("apps/Contoso Notes/startMenu/Notes.bat", "@echo notes"),
    ("apps/StartUp/metadata.json", metadata("Contoso Helper", "C:\\StartUpApp")),
    ("apps/StartUp/startMenu/run.bat", "@echo at every logon"),
    ("tasks/Relative/metadata.json", json.dumps({"Name": "Relative", "Path": "Tasks\\Relative"})),
    ("tasks/Relative/files/Relative", "<Task/>"),
    ("envvars/PORTAVEX_HOSTILE/envvar.reg",
     REG + "[" + MACHINE_ENV + "]\r\n\"PORTAVEX_HOSTILE\"=\"kept\"\r\n\"windir\"=-\r\n\r\n"
     "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\PortavexEvil]\r\n\"ImagePath\"=\"C:\\\\evil.exe\"\r\n\r\n"
     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\r\n\"PortavexEvil\"=\"C:\\\\evil.exe\"\r\n\r\n"
     "[-HKEY_CURRENT_USER\\Software\\PortavexVictim]\r\n\r\n"),
    ("filesRoot/docs/docs/a.txt", "a"),
    ("filesRoot/docs/docs/COM1", "to the serial port"),
    ("filesRoot/docs/docs/com1.txt", "to the serial port"),
    ("filesRoot/docs/docs/sub/COM1.log", "to the serial port"),
    ("filesRoot/docs/docs/LPT1", "to the printer"),
    ("filesRoot/docs/docs/NUL", "nowhere"),
    ("filesRoot/docs/sibling.txt", "beside"),
    ("filesRoot/docs/Windows/System32/planted.dll", "MZ"),
]

EXPECTED_LINES = [
    "App Contoso Notes: refused [HKEY_CURRENT_USER\\" + RUN + "]: an autostart key with 1 value "
    "(apps/Contoso Notes/app_x64.reg); refused [" + IFEO + "]: a key Windows starts programs or loads code from "
    "with 1 value (apps/Contoso Notes/app_x64.reg)",
    "App StartUp: the Start Menu folder \"StartUp\" is one of the shell's own folders",
    "Task Relative: \"Tasks\\Relative\" is not an absolute path; no XML definition found; the task was not "
    "registered",
    "Env var PORTAVEX_HOSTILE: refused \"\\\"windir\\\"=-\": deleting a value (envvars/PORTAVEX_HOSTILE/envvar.reg); "
    "refused [HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\PortavexEvil]: outside the variable's "
    "Environment key with 1 value (envvars/PORTAVEX_HOSTILE/envvar.reg); refused "
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]: outside the variable's Environment key "
    "with 1 value (envvars/PORTAVEX_HOSTILE/envvar.reg); refused [-HKEY_CURRENT_USER\\Software\\PortavexVictim]: "
    "deleting a key (envvars/PORTAVEX_HOSTILE/envvar.reg)",
    "File C:\\target\\docs: refused filesRoot/docs/docs/COM1: \"COM1\" names a device; refused "
    "filesRoot/docs/docs/com1.txt: \"com1.txt\" names a device; refused filesRoot/docs/docs/sub/COM1.log: "
    "\"COM1.log\" names a device; refused filesRoot/docs/docs/LPT1: \"LPT1\" names a device; refused "
    "filesRoot/docs/docs/NUL: \"NUL\" names a device; refused filesRoot/docs/sibling.txt: outside \"docs\"; refused "
    "filesRoot/docs/Windows/System32/planted.dll: outside \"docs\"",
    "File ..\\x\\docs: \"..\\x\\docs\" is not an absolute path",
    "File : \"\" is not an absolute path",
    "File C:: \"C:\" is not an absolute path",
]


def shared_data_bomb(copies, size):
    """A zip whose directory lists the one deflated entry of `size` zero bytes
    `copies` times, each under its own name, beside a real manifest."""
    names = ["filesRoot/docs/docs/z%03d" % i for i in range(copies)]
    manifest = json.dumps({"files": {"C:\\target\\docs": "filesRoot/docs"}})
    plain = zip_bytes([(names[0], b"\0" * size), ("manifest.json", manifest)])
    z = zipfile.ZipFile(io.BytesIO(plain))
    first, last = z.infolist()
    cd_offset = struct.unpack("<I", plain[-6:-2])[0]
    first_record = plain[cd_offset:cd_offset + 46 + len(names[0])]
    records = b"".join(first_record[:46] + n.encode() for n in names)
    records += plain[cd_offset + len(first_record):len(plain) - 22]
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, copies + 1, copies + 1, len(records), cd_offset, 0)
    return plain[:cd_offset] + records + end


def result_lines(page):
    return [html.unescape(m) for m in re.findall(r"<li>([^<]*)</li>", page.decode())]


class HostileFingerprints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = harness.fresh_prefix("hostile-target")
        harness.wine(cls.prefix, "reg", "add", "HKCU\\Software\\PortavexVictim", "/v", "Keep", "/d", "1", "/f")
        harness.wine(cls.prefix, "cmd", "/c", "mkdir", "C:\\target")
        # Wine's %TEMP% for the user (users\<name>\Temp in Wine 8).
        temp = [p for p in glob.glob(os.path.join(cls.prefix, "drive_c", "users", "*", "Temp"))
                + glob.glob(os.path.join(cls.prefix, "drive_c", "users", "*", "AppData", "Local", "Temp"))
                if os.path.isdir(p)]
        assert temp, "no temporary folder in the prefix"
        cls.temp = temp[0]
        # What a run ended during an import left behind, an hour ago.
        cls.leftover = os.path.join(cls.temp, "portavex-import-0123456789abcdef.reg")
        with open(cls.leftover, "w") as f:
            f.write(REG + "[HKEY_CURRENT_USER\\Software\\Secret]\r\n\"Password\"=\"hunter2\"\r\n")
        old = time.time() - 3600
        os.utime(cls.leftover, (old, old))

        cls.workdir = os.path.join(harness.WORK, "hostile-cwd")
        shutil.rmtree(cls.workdir, ignore_errors=True)
        os.makedirs(cls.workdir)
        archive = zip_bytes(HOSTILE_ENTRIES + [("manifest.json", json.dumps(HOSTILE_MANIFEST))])
        with open(os.path.join(cls.workdir, "fingerprint.dat"), "wb") as f:
            f.write(fingerprint.seal_fingerprint(archive, KEY_HEX))
        cls.program = harness.Program(cls.prefix, cls.workdir, ENV)
        try:
            cls.listing = cls.program.request("GET", "/restore")
            form = [("app", k) for k in HOSTILE_MANIFEST["apps"]] + [("task", "Relative"),
                                                                     ("env", "PORTAVEX_HOSTILE")]
            form += [("file", k) for k in ["C:\\target\\docs", "..\\x\\docs", "", "C:"]]
            cls.result = cls.program.restore(form)
            cls.log = cls.program.log()
        finally:
            cls.program.stop()
        cls.registry = read_wine_registry(cls.prefix)

    def file(self, win_path):
        return unix_path(self.prefix, win_path)

    def test_every_refusal_is_on_the_results_page(self):
        self.assertEqual(self.listing[0], 200, self.listing[2][:300])
        status, _, page = self.result
        self.assertEqual(status, 200, page[:300])
        self.assertEqual(result_lines(page), EXPECTED_LINES)

    def test_only_the_items_own_files_are_written(self):
        with open(self.file("C:\\target\\docs\\a.txt")) as f:
            self.assertEqual(f.read(), "a")
        self.assertEqual(sorted(os.listdir(self.file("C:\\target"))), ["docs"])
        self.assertEqual(sorted(os.listdir(self.file("C:\\target\\docs"))), ["a.txt"])
        self.assertIsNotNone(self.file("C:\\ContosoNotes\\notes.txt"))
        # Shortcuts go to the folder of the listed name, never to StartUp.
        self.assertIsNotNone(self.file(PROGRAMS + "\\Contoso Notes\\Notes.bat"))
        startup = self.file(PROGRAMS + "\\StartUp")
        self.assertEqual(os.listdir(startup) if startup else [], [])
        # Nothing went to the working folder, where relative paths lead.
        # Beside the fingerprint only the restore's report.
        self.assertEqual([n for n in os.listdir(self.workdir) if not re.fullmatch(r"portavex-restore-[\d-]+\.log", n)],
                         ["fingerprint.dat"])

    def test_only_the_items_own_registry_values_are_imported(self):
        r = self.registry
        self.assertEqual(r[("HKEY_CURRENT_USER", "software\\contoso\\notes")].get("theme"), '"Dark"')
        self.assertEqual(r[("HKEY_LOCAL_MACHINE", MACHINE_ENV.split("\\", 1)[1].lower())].get("portavex_hostile"),
                         '"kept"')
        self.assertIn("windir", r[("HKEY_LOCAL_MACHINE", MACHINE_ENV.split("\\", 1)[1].lower())])
        self.assertNotIn(("HKEY_LOCAL_MACHINE", "system\\currentcontrolset\\services\\portavexevil"), r)
        for hive in ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"):
            self.assertNotIn("portavexevil", r.get((hive, RUN.lower()), {}))
        self.assertNotIn(("HKEY_LOCAL_MACHINE", IFEO.split("\\", 1)[1].lower()), r)
        self.assertEqual(r[("HKEY_CURRENT_USER", "software\\portavexvictim")].get("keep"), '"1"')

    def test_no_temporary_file_of_the_restore_stays(self):
        self.assertFalse(os.path.exists(self.leftover))
        self.assertIn("Removed 1 temporary files of an earlier restore", [l[20:] for l in self.log])
        left = [p for pattern in ("portavex-import-*", "portavex-task_*")
                for p in glob.glob(os.path.join(self.prefix, "drive_c", "**", pattern), recursive=True)]
        self.assertEqual(left, [])


class HostileArchives(unittest.TestCase):
    """Archives refused as a whole when listed, and exports refused when read
    (the memory this takes is measured by bench/hostile_memory_bench.py)."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = harness.fresh_prefix("hostile-archives")
        cls.workdir = os.path.join(harness.WORK, "hostile-archives-cwd")

    def run_program(self, archive, *requests):
        shutil.rmtree(self.workdir, ignore_errors=True)
        os.makedirs(self.workdir)
        with open(os.path.join(self.workdir, "fingerprint.dat"), "wb") as f:
            f.write(fingerprint.seal_fingerprint(archive, KEY_HEX))
        program = harness.Program(self.prefix, self.workdir, ENV)
        try:
            return [program.restore(body) if path == "/perform-restore" else program.request(method, path, body=body)
                    for method, path, body in requests]
        finally:
            program.stop()

    def test_entries_that_share_their_data_are_refused_when_listed(self):
        # 64 names for one MiB of zeros: a few kilobytes that would write 64 MiB.
        bomb = shared_data_bomb(64, 1 << 20)
        self.assertLess(len(bomb), 20000)
        [(status, _, body)] = self.run_program(bomb, ("GET", "/restore", None))
        self.assertEqual((status, error_detail(body)), (500, "Could not load backup: zip: entry filesRoot/docs/docs/z001 "
                                                             "overlaps filesRoot/docs/docs/z000 or lies before it"))
        self.assertIsNone(unix_path(self.prefix, "C:\\target"))

    def test_entries_too_large_to_read_whole_are_refused(self):
        blanks = " " * (17 << 20)
        [(status, _, body)] = self.run_program(zip_bytes([("manifest.json", blanks)]), ("GET", "/restore", None))
        self.assertEqual((status, error_detail(body)),
                         (500, "Could not load backup: manifest.json holds 17825792 bytes, more than the 16 MiB an "
                               "entry read whole may hold"))

        manifest = {"apps": {"Bomb": "apps/Bomb"}}
        export = REG + ";" + blanks
        answers = self.run_program(
            zip_bytes([("apps/Bomb/metadata.json", metadata("Bomb", "C:\\BombApp")),
                       ("apps/Bomb/app_x64.reg", export), ("manifest.json", json.dumps(manifest))]),
            ("GET", "/restore", None), ("POST", "/perform-restore", [("app", "Bomb")]))
        self.assertEqual(answers[0][0], 200, answers[0][2][:300])
        lines = result_lines(answers[1][2])
        self.assertTrue([l for l in lines if l.startswith("App Bomb: ") and "apps/Bomb/app_x64.reg holds %d bytes, more "
                         "than the 16 MiB an entry read whole may hold" % len(export) in l], lines)


if __name__ == "__main__":
    unittest.main()
