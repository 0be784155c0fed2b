"""A fingerprint of the demo machine's items, made through "/download" under
Wine, opened the way a restore would open it: its chunks with the configured
key or a passphrase, then the zip."""
import io
import json
import os
import re
import shutil
import subprocess
import unittest
import zipfile

import fingerprint
import harness

KEY_HEX = "00112233445566778899aabbccddeeff"

SELECTION = {
    "app": ["Contoso Notes"],
    "svc": ["ContosoNotesSync"],
    "task": ["Contoso/NotesBackup"],
    "env": ["CONTOSO_HOME", "HKCU:CONTOSO_USER", "HKCU:CONTOSO_PATHS"],
    "file": ["C:\\PortavexDemo\\Documents\\report.txt", "C:\\PortavexDemo\\Documents",
             "C:\\PortavexDemo\\nothing-here.txt"],
}
HEADER = "Windows Registry Editor Version 5.00\n\n"


class Backup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = harness.demo_prefix()
        cls.drive_c = os.path.join(cls.prefix, "drive_c")

    def download(self, env, extra=None):
        prog = harness.Program(self.prefix, os.path.join(harness.WORK, "backup-cwd"), env)
        try:
            prog.wait_until_done()
            selection = [(k, v) for k, values in SELECTION.items() for v in values] + list(extra or [])
            status, headers, body = prog.request("POST", "/download", body=selection)
            return status, headers, body, prog.log()
        finally:
            prog.stop()

    def check_archive(self, data, log):
        z = zipfile.ZipFile(io.BytesIO(data))
        self.assertIsNone(z.testzip())
        names = z.namelist()
        self.assertEqual(names[-1], "manifest.json")
        # A service's program inside its own folder is reached twice; it is packed once.
        self.assertEqual(sorted(n for n in set(names) if names.count(n) > 1), [])
        self.assertTrue(all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()))
        self.assertFalse([n for n in names if n.startswith("/") or "\\" in n or n.endswith("/")])

        manifest = json.loads(z.read("manifest.json"))
        # Where and when it was made, and whose profile it came from, for the restore.
        self.assertRegex(manifest.pop("created"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertTrue(manifest.pop("machineName"))
        self.assertRegex(manifest.pop("userProfile")["folder"], r"(?i)^C:\\users\\[^\\]+$")
        self.assertEqual(manifest, {
            "apps": {"Contoso Notes": "apps/Contoso Notes"},
            "services": {"ContosoNotesSync": "services/ContosoNotesSync"},
            "tasks": {"Contoso/NotesBackup": "tasks/Contoso_NotesBackup"},
            "envVars": {"CONTOSO_HOME": "envvars/CONTOSO_HOME", "HKCU:CONTOSO_USER": "envvars/HKCU_CONTOSO_USER",
                        "HKCU:CONTOSO_PATHS": "envvars/HKCU_CONTOSO_PATHS"},
            "files": {"C:\\PortavexDemo\\Documents\\report.txt": "filesRoot/report.txt",
                      "C:\\PortavexDemo\\Documents": "filesRoot/Documents"},
        })

        # The application: its folder, the file its vendor key names, its Start
        # Menu folder, both registry views, its metadata.
        app = "apps/Contoso Notes/"
        notes = os.path.join(self.drive_c, "Program Files", "Contoso Notes")
        for rel in ["notes.exe", "notesvc.exe", "uninstall.exe", "license.txt", "templates/meeting.md"]:
            with open(os.path.join(notes, rel), "rb") as f:
                self.assertEqual(z.read(app + "files/" + rel), f.read(), rel)
        self.assertIn(app + "startMenu/Contoso Notes.url", names)
        x64 = z.read(app + "app_x64.reg").decode()
        x86 = z.read(app + "app_x86.reg").decode()
        self.assertTrue(x64.startswith(HEADER) and x86.startswith(HEADER))
        self.assertIn('"InstallLocation"="C:\\\\Program Files\\\\Contoso Notes"', x64)
        self.assertIn("Wow6432Node", x86)
        self.assertNotIn("Wow6432Node", x64)
        # Found by the registry search while packing, every type kept.
        self.assertIn("[HKEY_CURRENT_USER\\Software\\Contoso\\Contoso Notes\\Settings]", x64)
        self.assertIn('"Owner"="J\u00fcrgen"', x64)
        self.assertRegex(x64, r'"DataDir"=hex\(2\):25,00,55,00')
        self.assertRegex(x64, r'"Recent"=hex\(7\):61,00')
        # Names holding "|" are kept, in key and value names alike.
        self.assertIn('"Filter|Recent"="*.txt|*.md"', x64)
        self.assertIn('[HKEY_CURRENT_USER\\Software\\Contoso\\Contoso Notes\\Open|With]\n"Editor|Default"="notes.exe"\n',
                      x64)
        self.assertFalse([l for l in log if "Skipping registry value" in l], log)
        meta = json.loads(z.read(app + "metadata.json"))
        self.assertEqual(meta["displayName"], "Contoso Notes")
        self.assertIn("HKEY_CURRENT_USER\\Software\\Contoso\\Contoso Notes\\Settings|Theme", meta["extraRegistry"])

        svc = "services/ContosoNotesSync/"
        self.assertEqual(z.read(svc + "files/notesvc.exe"), b"MZ demo service\n")
        self.assertEqual(json.loads(z.read(svc + "metadata.json"))["displayName"], "Contoso Notes Sync")
        self.assertIn("ImagePath", z.read(svc + "service.reg").decode())

        # Wine's task tool prints no definition: no task.xml, a log line, the
        # task's own definition file still there.
        task = "tasks/Contoso_NotesBackup/"
        self.assertNotIn(task + "task.xml", names)
        self.assertIn(task + "files/NotesBackup", names)
        self.assertIn(task + "metadata.json", names)
        self.assertTrue([l for l in log if "Failed to export XML for task Contoso/NotesBackup: " in l], log)

        env = z.read("envvars/CONTOSO_HOME/envvar.reg").decode()
        self.assertIn("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]", env)
        self.assertRegex(env, r'"CONTOSO_HOME"=hex\(2\):25,00,50,00')
        self.assertRegex(z.read("envvars/HKCU_CONTOSO_PATHS/envvar.reg").decode(),
                         r'\[HKEY_CURRENT_USER\\Environment\]\n"CONTOSO_PATHS"=hex\(7\):43,00,3a,00')
        self.assertIn('"CONTOSO_USER"="demo-user"', z.read("envvars/HKCU_CONTOSO_USER/envvar.reg").decode())
        self.assertEqual(json.loads(z.read("envvars/HKCU_CONTOSO_USER/metadata.json")),
                         {"envVarName": "HKCU:CONTOSO_USER", "value": "demo-user"})

        report = z.getinfo("filesRoot/report.txt/report.txt")
        self.assertEqual(z.read(report), b"Quarterly report\n")
        host_report = os.path.join(self.drive_c, "PortavexDemo", "Documents", "report.txt")
        self.assertEqual(extended_time(report), int(os.stat(host_report).st_mtime))
        self.assertEqual(z.read("filesRoot/Documents/Documents/Quarterly 'Q1' & more/figures.csv"), b"Figures\n")
        self.assertIn("filesRoot/Documents/Documents/report.txt", names)
        self.assertTrue([l for l in log if re.search(r"Skipping C:\\PortavexDemo\\nothing-here\.txt: ", l)], log)

    def test_sealed_fingerprint(self):
        status, headers, body, log = self.download({"PORTAVEX_ENCRYPTION_KEY": KEY_HEX})
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="fingerprint.dat"')
        self.assertEqual(headers["Content-Type"], "application/octet-stream")
        self.assertEqual(headers["Set-Cookie"], "fileDownload=true; path=/")
        self.assertEqual(headers.get("Transfer-Encoding"), "chunked")
        self.assertEqual(fingerprint.header(body)[1], False)
        self.check_archive(fingerprint.open_fingerprint(body, KEY_HEX), log)

    def test_fingerprint_sealed_with_a_passphrase(self):
        passphrase = "correct horse été battery"
        status, headers, body, log = self.download({"PORTAVEX_ENCRYPTION_KEY": KEY_HEX},
                                                   [("passphrase", passphrase)])
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="fingerprint.dat"')
        head, with_passphrase = fingerprint.header(body)
        self.assertTrue(with_passphrase)
        self.assertEqual(head[18:22], bytes([1, 17, 8, 1]))  # scrypt, n = 2^17, r = 8, p = 1
        self.check_archive(fingerprint.open_fingerprint(body, KEY_HEX, passphrase), log)
        with self.assertRaises(fingerprint.Changed):
            fingerprint.open_fingerprint(body, KEY_HEX, "wrong")
        # The passphrase is nowhere in the log.
        self.assertFalse([l for l in log if "horse" in l], log)

    def test_plain_fingerprint(self):
        status, headers, body, log = self.download({"PORTAVEX_ENCRYPTION": "off"})
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="fingerprint.zip"')
        self.check_archive(body, log)

    def test_a_file_another_program_holds_is_reported_with_the_rest_packed(self):
        # A Windows program of the test's own keeps one file open without
        # sharing, as a running application keeps its database.
        folder = os.path.join(self.drive_c, "PortavexHeld")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("kept\n")
        holder = os.path.join(harness.WORK, "hold-file.exe")
        source = os.path.join(harness.WORK, "hold-file.c")
        with open(source, "w") as f:
            f.write(HOLD_FILE_C)
        subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-municode", "-O1", source, "-o", holder], check=True)
        hold = subprocess.Popen(["wine", holder, "C:\\PortavexHeld\\held.db"], env=harness.wine_env(self.prefix),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        cwd = os.path.join(harness.WORK, "held-cwd")
        shutil.rmtree(cwd, ignore_errors=True)
        try:
            self.assertEqual(hold.stdout.readline().strip(), b"holding")
            prog = harness.Program(self.prefix, cwd, {"PORTAVEX_ENCRYPTION": "off"})
            try:
                prog.wait_until_done()
                status, _, body = prog.request("POST", "/download", body=[("file", "C:\\PortavexHeld")])
                # The report is saved once the last byte is out.
                prog.wait_for_line(r"The backup report is in ")
            finally:
                prog.stop()
        finally:
            hold.stdin.close()
            hold.wait(timeout=60)
            shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(status, 200, body[:300])
        names = zipfile.ZipFile(io.BytesIO(body)).namelist()
        self.assertIn("filesRoot/PortavexHeld/PortavexHeld/notes.txt", names)
        self.assertFalse([n for n in names if n.endswith("held.db")], names)
        # The run's report names the item's problem and, in its log, the file.
        reports = [n for n in os.listdir(cwd) if n.startswith("portavex-backup-")]
        self.assertEqual(len(reports), 1, reports)
        with open(os.path.join(cwd, reports[0]), encoding="utf-8") as f:
            report = f.read()
        self.assertIn(r'incomplete: File or folder "C:\PortavexHeld", 5 bytes', report)
        self.assertIn("; 1 file or folder could not be packed (see the log)\n", report)
        self.assertRegex(report, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Could not pack C:\\PortavexHeld\\held\.db: ")


# Creates the file named on its command line, open with no sharing at all,
# says "holding" and keeps it so until its input ends.
HOLD_FILE_C = r"""
#include <windows.h>
#include <stdio.h>
int wmain(int argc, wchar_t** argv) {
  HANDLE h = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD written;
  WriteFile(h, "private", 7, &written, NULL);
  printf("holding\n");
  fflush(stdout);
  while (getchar() != EOF) {
  }
  CloseHandle(h);
  return 0;
}
"""


def extended_time(info):
    """The modification time of an entry's extended-timestamp field."""
    extra = info.extra
    while len(extra) >= 4:
        tag, size = int.from_bytes(extra[:2], "little"), int.from_bytes(extra[2:4], "little")
        if tag == 0x5455 and extra[4] & 1:
            return int.from_bytes(extra[5:9], "little")
        extra = extra[4 + size:]
    return None


if __name__ == "__main__":
    unittest.main()
