"""The whole migration under Wine: a fingerprint made through "/download" on
the seeded source prefix is restored in a fresh target prefix, and the two
machines are compared item by item: registry values with their types and
data, files with their content and modification time, the service's
configuration, the task and the environment variables."""
import glob
import io
import json
import os
import re
import shutil
import subprocess
import time
import unittest
import urllib.parse
import zipfile

import fingerprint
import harness
from harness import checkboxes, logical_lines, read_wine_registry, split_value, unix_path

KEY_HEX = "00112233445566778899aabbccddeeff"
ENV = {"PORTAVEX_ENCRYPTION_KEY": KEY_HEX}
START_MENU = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"
# What the demo prefix holds: everything the selection page offers whose name
# names Contoso or Fabrikam, and the documents folder.
DEMO = re.compile(r"contoso|fabrikam", re.I)
DEMO_FILES = ["C:\\PortavexDemo\\Documents"]


def captured_values(archive):
    """[(hive, key, value name)] of every value in the archive's registry exports."""
    out = []
    for name in archive.namelist():
        if not name.endswith(".reg"):
            continue
        key = None
        for line in logical_lines(archive.read(name).decode("utf-8")):
            m = re.match(r"^\[([^\]]*)\]$", line)
            if m:
                hive, _, key = m.group(1).partition("\\")
                continue
            split = split_value(line)
            if split and key is not None:
                value = split[0].replace('\\"', '"').replace("\\\\", "\\")
                out.append((hive, key, value))
    return out


# ---- files

def parse_binary_path(cmd):
    cmd = cmd.strip()
    if not cmd:
        return ""
    if cmd.startswith('"'):
        end = cmd.find('"', 1)
        return cmd[1:] if end < 0 else cmd[1:end]
    at = cmd.lower().find(".exe")
    if at < 0:
        blank = cmd.find(" ", 1)
        return cmd if blank < 0 else cmd[:blank]
    blank = cmd.find(" ", at + 4)
    return cmd[:at + 4] if blank < 0 else cmd[:blank]


def win_parent(path):
    return path.rstrip("\\").rsplit("\\", 1)[0]


def restored_files(archive):
    """[(C: path where the restore puts it, zip entry)] for every entry copied from a file."""
    manifest = json.loads(archive.read("manifest.json"))
    out = []

    def below(prefix, dest):
        for info in archive.infolist():
            if info.filename.startswith(prefix + "/") and info.date_time != (1980, 0, 0, 0, 0, 0):
                rest = info.filename[len(prefix) + 1:].replace("/", "\\")
                out.append((dest.rstrip("\\") + "\\" + rest, info))

    for folder in manifest["apps"].values():
        meta = json.loads(archive.read(folder + "/metadata.json"))
        dest = meta.get("filesFolder") or meta.get("installLocation") or win_parent(
            parse_binary_path(meta.get("uninstallString") or meta.get("displayIcon") or ""))
        below(folder + "/files", dest)
        clean = re.sub(r'["*/:<>?\\|]', "_", meta["displayName"])
        below(folder + "/startMenu", START_MENU + "\\" + clean)
    for folder in manifest["services"].values():
        meta = json.loads(archive.read(folder + "/metadata.json"))
        below(folder + "/files", win_parent(parse_binary_path(meta["binaryPathName"])))
    for folder in manifest["tasks"].values():
        meta = json.loads(archive.read(folder + "/metadata.json"))
        below(folder + "/files", win_parent(meta["path"]))
    for path, folder in manifest["files"].items():
        below(folder, win_parent(path))
    return out


SERVICE_KEY = ("HKEY_LOCAL_MACHINE", "system\\currentcontrolset\\services\\contosonotessync")


def service_config(registry):
    """Command line, display name and start type as the Service Control Manager
    keeps them (Wine's "sc" has no "qc"; its manager stores them here)."""
    values = registry.get(SERVICE_KEY, {})
    return {"ImagePath": values.get("imagepath"), "DisplayName": values.get("displayname"),
            "Start": values.get("start")}


class Migration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The source: a fingerprint of every demo item, made through "/download".
        cls.source = harness.demo_prefix()
        source = harness.Program(cls.source, os.path.join(harness.WORK, "migration-source-cwd"), ENV)
        try:
            source.wait_until_done()
            status, _, page = source.request("GET", "/")
            assert status == 200, page
            cls.selection = [(n, v) for n, v in checkboxes(page) if n != "file" and DEMO.search(v)]
            cls.selection += [("file", f) for f in DEMO_FILES]
            status, headers, body = source.request("POST", "/download", body=cls.selection)
            assert status == 200, body[:500]
            cls.fingerprint = body
        finally:
            source.stop()
        cls.archive = zipfile.ZipFile(io.BytesIO(fingerprint.open_fingerprint(cls.fingerprint, KEY_HEX)))

        # The target: a fresh machine, first offered a damaged fingerprint, then the real one.
        cls.target = harness.fresh_prefix("migration-target")
        cls.workdir = os.path.join(harness.WORK, "migration-target-cwd")
        shutil.rmtree(cls.workdir, ignore_errors=True)
        os.makedirs(cls.workdir)
        damaged = bytearray(cls.fingerprint)
        damaged[len(damaged) // 2] ^= 0x01
        with open(os.path.join(cls.workdir, "fingerprint.dat"), "wb") as f:
            f.write(damaged)
        cls.program = harness.Program(cls.target, cls.workdir, ENV)
        cls.temp = glob.glob(os.path.join(cls.target, "drive_c", "users", "*", "Temp"))[0]
        cls.temp_before = set(os.listdir(cls.temp))
        cls.damaged = {
            "redirect": cls.program.request("GET", "/"),
            "listing": cls.program.request("GET", "/restore"),
            "restore": cls.program.restore([("file", DEMO_FILES[0])]),
        }
        cls.temp_after_damaged = set(os.listdir(cls.temp))
        with open(os.path.join(cls.workdir, "fingerprint.dat"), "wb") as f:
            f.write(cls.fingerprint)
        cls.listing = cls.program.request("GET", "/restore")
        cls.offered = checkboxes(cls.listing[2]) if cls.listing[0] == 200 else []
        cls.wait_for_task_scheduler()
        cls.result = cls.program.restore(cls.offered)
        cls.target_log = cls.program.log()
        cls.program.stop()  # the registry is written out when the prefix's server ends
        cls.temp_after_all = set(os.listdir(cls.temp))
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(cls.source), check=False)
        cls.source_registry = read_wine_registry(cls.source)
        cls.target_registry = read_wine_registry(cls.target)

    @classmethod
    def wait_for_task_scheduler(cls):
        """Wine's task scheduler refuses registrations for a few seconds after
        the prefix starts; a task registered and deleted again shows it is up."""
        xml = os.path.join(cls.temp, "pvx-warmup.xml")
        with open(xml, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0"?><Task version="1.2" '
                    'xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">'
                    '<Actions><Exec><Command>cmd.exe</Command></Exec></Actions></Task>')
        try:
            for _ in range(30):
                run = harness.wine(cls.target, "schtasks", "/Create", "/TN", "\\PortavexWarmup", "/XML",
                                   "C:\\users\\%s\\Temp\\pvx-warmup.xml" % os.path.basename(os.path.dirname(cls.temp)),
                                   "/F", check=False)
                if run.returncode == 0:
                    harness.wine(cls.target, "schtasks", "/Delete", "/TN", "\\PortavexWarmup", "/F", check=False)
                    return
                time.sleep(1)
        finally:
            os.remove(xml)

    def test_a_damaged_fingerprint_is_refused_and_changes_nothing(self):
        status, headers, _ = self.damaged["redirect"]
        self.assertEqual(status, 302)
        self.assertEqual(headers["Location"], "/restore")
        status, headers, body = self.damaged["listing"]
        self.assertEqual(status, 500)
        self.assertIn(b"The fingerprint is incomplete or was made with another key; copy it again", body)
        self.assertIn(b'<pre id="error-detail" class="border rounded p-2 bg-light text-wrap">Decryption error: ', body)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        status, _, body = self.damaged["restore"]
        self.assertEqual((status, body), (500, b"No backup data loaded\n"))
        self.assertEqual(self.temp_after_damaged, self.temp_before)

    def test_no_copy_of_the_fingerprint_stays_in_the_temporary_folder(self):
        left = sorted(n for n in self.temp_after_all - self.temp_before
                      if n.startswith("portavex-") or n.endswith(".reg"))
        self.assertEqual(left, [])

    def test_the_listing_offers_every_item_of_the_fingerprint(self):
        self.assertEqual(self.listing[0], 200, self.listing[2][:300])
        self.assertEqual(sorted(self.offered), sorted(set(self.selection)))

    def test_the_results_page_shows_success(self):
        status, _, body = self.result
        self.assertEqual(status, 200, body[:300])
        self.assertIn(b"Success!", body)
        self.assertNotIn(b"Restore encountered errors!", body)
        self.assertNotIn(b"<li>", body)

    def test_registry_values_are_identical(self):
        source, target = self.source_registry, self.target_registry
        captured = captured_values(self.archive)
        self.assertGreater(len(captured), 20)
        # A service the restore creates gets error control "ignore" from the
        # Service Control Manager, whatever the source had.
        by_design = {SERVICE_KEY + ("errorcontrol",)}
        differing, expected = [], []
        for hive, key, name in captured:
            where = (hive, key.lower(), name.lower())
            src = source.get(where[:2], {}).get(where[2])
            dst = target.get(where[:2], {}).get(where[2])
            self.assertIsNotNone(src, "captured value missing on the source: %r" % (where,))
            if src != dst:
                line = "%s\\%s|%s: source %s, target %s" % (hive, key, name, src, dst)
                (expected if where in by_design else differing).append(line)
        same = len(captured) - len(differing) - len(expected)
        print("\nregistry values identical: %d of %d captured" % (same, len(captured)))
        for line in expected:
            print("  differs as the restore intends: " + line)
        self.assertEqual(differing, [])

    def test_files_are_identical_with_their_times(self):
        files = restored_files(self.archive)
        self.assertGreater(len(files), 5)
        task_file = json.loads(self.archive.read(
            json.loads(self.archive.read("manifest.json"))["tasks"]["Contoso/NotesBackup"] + "/metadata.json"))["path"]
        differing = []
        for win_path, info in files:
            src = unix_path(self.source, win_path)
            dst = unix_path(self.target, win_path)
            if dst is None:
                differing.append("%s: missing" % win_path)
                continue
            with open(src, "rb") as a, open(dst, "rb") as b:
                if a.read() != b.read():
                    differing.append("%s: content differs" % win_path)
            # Registering the task writes its definition file anew.
            if win_path.lower() != task_file.lower() and int(os.stat(src).st_mtime) != int(os.stat(dst).st_mtime):
                differing.append("%s: time %d, restored %d" % (win_path, os.stat(src).st_mtime, os.stat(dst).st_mtime))
        print("\nfiles identical: %d of %d captured" % (len(files) - len(differing), len(files)))
        self.assertEqual(differing, [])

    def test_the_service_is_configured_as_on_the_source(self):
        source = service_config(self.source_registry)
        self.assertIn("notesvc.exe", source["ImagePath"])
        self.assertEqual(service_config(self.target_registry), source)

    def test_the_task_is_registered(self):
        # Wine's scheduler keeps its tasks as the files of the task folder (its
        # "schtasks /Query" answers 0 for any name): the task is registered when
        # its definition lies there as on the source.
        definitions = []
        for prefix in (self.source, self.target):
            path = unix_path(prefix, "C:\\windows\\system32\\tasks\\Contoso\\NotesBackup")
            self.assertIsNotNone(path, prefix)
            with open(path, "rb") as f:
                definitions.append(f.read())
        self.assertIn(b"Backs up Contoso Notes every day.", definitions[1])
        self.assertEqual(definitions[1], definitions[0])
        # The restore registered it with "schtasks /Create" (from a UTF-16 copy:
        # Wine's schtasks reads no other form).
        registered = [l for l in self.target_log
                      if "Re-registered task \\Contoso\\NotesBackup using XML from " in l]
        self.assertEqual(len(registered), 1, "\n".join(self.target_log))
        self.assertFalse([l for l in self.target_log if "Failed to create scheduled task" in l])

if __name__ == "__main__":
    unittest.main()
