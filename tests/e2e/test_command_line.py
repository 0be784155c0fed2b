"""The unattended mode under Wine, driven only through the command line:
list, backup and restore with a selection file, their exit codes and reports."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

import harness
from harness import checkboxes, read_wine_registry

KEY_HEX = "00112233445566778899aabbccddeeff"
ENV = {"PORTAVEX_ENCRYPTION_KEY": KEY_HEX}

# A pattern, a publisher rule, an exclude and a file entry with a variable.
SELECTION = {
    "apps": ["contoso *", {"publisher": "Fabrikam*"}],
    "services": ["ContosoNotesSync"],
    "files": ["%SystemDrive%\\PortavexDemo\\Documents"],
    "exclude": {"apps": ["*Updater*"]},
}


def run(prefix, *args, cwd, env=None, timeout=600):
    os.makedirs(cwd, exist_ok=True)
    return subprocess.run(["wine", harness.EXE, *args], cwd=cwd, env=harness.wine_env(prefix, {**ENV, **(env or {})}),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def tree(root):
    """Every file below root with its content's hash, and every folder."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root)] = "dir"
        for f in files:
            path = os.path.join(folder, f)
            if os.path.islink(path):
                out[os.path.relpath(path, root)] = "link:" + os.readlink(path)
                continue
            with open(path, "rb") as fh:
                out[os.path.relpath(path, root)] = hashlib.sha256(fh.read()).hexdigest()
    return out


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)
    return path


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source = harness.demo_prefix()
        cls.work = os.path.join(harness.WORK, "cli")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.selection = write_json(os.path.join(cls.work, "fleet.json"), SELECTION)

    def backup(self, name, *extra):
        out = os.path.join(self.work, name + ".dat")
        report = os.path.join(self.work, name + "-backup.json")
        r = run(self.source, "backup", "--out", harness.windows_path(out), "--select",
                harness.windows_path(self.selection), "--report", harness.windows_path(report), *extra, cwd=self.work)
        return r, out, report

    def test_list_json_names_what_the_page_offers(self):
        r = run(self.source, "list", "--json", cwd=self.work)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        listed = json.loads(r.stdout)
        names = {(i["field"], i["name"]) for i in listed["items"]}
        prog = harness.Program(self.source, os.path.join(self.work, "page"), ENV)
        try:
            prog.wait_until_done()
            _, _, page = prog.request("GET", "/")
        finally:
            prog.stop()
        offered = {(n, v) for n, v in checkboxes(page) if n in ("app", "svc", "task", "env")}
        self.assertTrue(offered)
        self.assertEqual(names, offered)
        for item in listed["items"]:
            self.assertIn("windowsComponent", item)

    def test_bad_command_lines_do_nothing_and_exit_2(self):
        out = os.path.join(self.work, "never.dat")
        for args in (["backup", "--out", harness.windows_path(out), "--frobnicate"],
                     ["backup", "--out"],
                     ["backup", "--out", harness.windows_path(out), "--plain", "--passphrase-file", "p.txt"]):
            r = run(self.source, *args, cwd=self.work)
            self.assertEqual(r.returncode, 2, args)
            err = r.stderr.decode(errors="replace")
            self.assertIn("Usage:", err)
            self.assertNotIn("Listening", err)
        self.assertIn("--frobnicate", run(self.source, "--frobnicate", cwd=self.work).stderr.decode())
        bad = os.path.join(self.work, "bad.json")
        with open(bad, "w") as f:
            f.write('{"apps": ["x"],\n "drivers": []}')
        r = run(self.source, "backup", "--out", harness.windows_path(out), "--select", harness.windows_path(bad),
                cwd=self.work)
        self.assertEqual(r.returncode, 2)
        self.assertIn('unknown kind "drivers"', r.stderr.decode())
        self.assertNotIn("Starting Portavex", r.stderr.decode())
        self.assertFalse(os.path.exists(out))
        self.assertEqual([f for f in os.listdir(self.work) if f.startswith(".portavex-")], [])

    def test_backup_and_restore_with_a_selection_file(self):
        r, out, report_path = self.backup("fleet")
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 0, err)
        with open(report_path, encoding="utf-8") as f:
            report = json.load(f)
        self.assertEqual(report["exitCode"], 0)
        self.assertEqual(report["outcome"], "complete")
        taken = {(i["kind"], i["name"]) for i in report["items"]}
        self.assertIn(("Application", "Contoso Notes"), taken)
        self.assertIn(("Service", "Contoso Notes Sync"), taken)
        self.assertIn(("File or folder", "C:\\PortavexDemo\\Documents"), taken)
        self.assertTrue(any(k == "Application" and n.startswith("Fabrikam") for k, n in taken), taken)
        self.assertFalse(any("Updater" in n for _, n in taken), taken)
        self.assertTrue(all(i["outcome"] == "moved" for i in report["items"]), report["items"])
        # Every item carries its own file count and log lines.
        self.assertTrue(all(i["files"] >= 1 and isinstance(i["log"], list) for i in report["items"]), report["items"])
        self.assertEqual(report["fingerprint"]["size"], os.path.getsize(out))
        self.assertIn("Done: complete", err)
        self.assertEqual([f for f in os.listdir(self.work) if f.startswith(".portavex-")], [])

        target = harness.fresh_prefix("cli-target", user="bob")
        restore_report = os.path.join(self.work, "fleet-restore.json")
        r = run(target, "restore", "--in", harness.windows_path(out), "--report", harness.windows_path(restore_report),
                cwd=os.path.join(self.work, "target"))
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        with open(restore_report, encoding="utf-8") as f:
            restored = json.load(f)
        self.assertEqual(restored["outcome"], "complete")
        self.assertEqual(len(restored["items"]), len(report["items"]))
        self.assertTrue(all(i["outcome"] == "restored" for i in restored["items"]), restored["items"])
        docs = next(i for i in restored["items"] if i["name"] == "C:\\PortavexDemo\\Documents")
        self.assertGreaterEqual(docs["files"], 1, docs)
        self.assertTrue(any(line.endswith("Restoring C:\\PortavexDemo\\Documents") for line in docs["log"]), docs)
        # One line per item as it finished, before the summary.
        err = r.stderr.decode(errors="replace")
        self.assertLess(err.index("restored: File C:\\PortavexDemo\\Documents"), err.index("Done: complete"), err)
        with open(os.path.join(target, "drive_c", "PortavexDemo", "Documents", "report.txt")) as f:
            self.assertEqual(f.read(), "Quarterly report\n")

    def test_one_selection_file_on_two_machines(self):
        """One selection file for a fleet, used on two machines whose users and
        applications differ: each machine packs what it has of it, and each
        fingerprint restores into a fresh machine."""
        fleet = write_json(os.path.join(self.work, "two-machines.json"), {
            "apps": ["contoso *", {"publisher": "Fabrikam*"}],
            "files": ["%USERPROFILE%\\Projects"],
            "exclude": {"apps": ["*Updater*"]},
        })
        first = harness.demo_prefix("cli-first")
        second = harness.fresh_prefix("cli-second", user="carol")
        # The second machine's software, registered as its installers do.
        uninstall = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
        for key, name, publisher, folder in (
                ("ContosoSketch", "Contoso Sketch", "Contoso Ltd.", "C:\\Program Files\\Contoso Sketch"),
                ("ContosoSketchUpdater", "Contoso Sketch Updater", "Contoso Ltd.", "C:\\Program Files\\Contoso Sketch"),
                ("WoodgroveMaps", "Woodgrove Maps", "Fabrikam Maps", "C:\\Program Files\\Woodgrove Maps")):
            on_disk = os.path.join(second, "drive_c", *folder[3:].split("\\"))
            os.makedirs(on_disk, exist_ok=True)
            with open(os.path.join(on_disk, key + ".exe"), "w") as f:
                f.write("MZ " + name + "\n")
            for value, data in (("DisplayName", name), ("Publisher", publisher), ("InstallLocation", folder)):
                harness.wine(second, "reg", "add", uninstall + key, "/v", value, "/d", data, "/f")
        expected = {first: {"Contoso Notes"}, second: {"Contoso Sketch", "Woodgrove Maps"}}
        for prefix in (first, second):
            profile = harness.wine(prefix, "cmd", "/c", "echo %USERPROFILE%").stdout.decode().strip()
            projects = os.path.join(harness.unix_path(prefix, profile), "Projects")
            os.makedirs(projects, exist_ok=True)
            with open(os.path.join(projects, "plan.txt"), "w") as f:
                f.write("plan of " + os.path.basename(prefix) + "\n")
            name = os.path.basename(prefix)
            out = os.path.join(self.work, name + ".dat")
            backup_report = os.path.join(self.work, name + "-backup.json")
            r = run(prefix, "backup", "--out", harness.windows_path(out), "--select", harness.windows_path(fleet),
                    "--report", harness.windows_path(backup_report), cwd=self.work)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            with open(backup_report, encoding="utf-8") as f:
                report = json.load(f)
            apps = {i["name"] for i in report["items"] if i["kind"] == "Application"}
            publishers = {n for n in apps if n.startswith("Fabrikam") or n == "Woodgrove Maps"}
            self.assertTrue(expected[prefix] <= apps and publishers, apps)
            self.assertFalse(any("Updater" in n for n in apps), apps)
            self.assertIn(("File or folder", (profile + "\\Projects").lower()),
                          {(i["kind"], i["name"].lower()) for i in report["items"]})
            self.assertTrue(all(i["outcome"] == "moved" for i in report["items"]), report["items"])

            target = harness.fresh_prefix(name + "-target", user="dave")
            restore_report = os.path.join(self.work, name + "-restore.json")
            r = run(target, "restore", "--in", harness.windows_path(out), "--report",
                    harness.windows_path(restore_report), cwd=os.path.join(self.work, name + "-target"))
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            with open(restore_report, encoding="utf-8") as f:
                restored = json.load(f)
            self.assertEqual(len(restored["items"]), len(report["items"]), restored["items"])
            self.assertTrue(all(i["outcome"] == "restored" for i in restored["items"]), restored["items"])
            with open(os.path.join(target, "drive_c", "users", "dave", "Projects", "plan.txt")) as f:
                self.assertEqual(f.read(), "plan of " + name + "\n")

    def test_an_application_not_on_this_machine_is_reported_and_exits_3(self):
        missing = write_json(os.path.join(self.work, "missing.json"), {"apps": ["Contoso Notes", "Woodgrove Ledger"]})
        report_path = os.path.join(self.work, "missing-backup.json")
        r = run(self.source, "backup", "--out", harness.windows_path(os.path.join(self.work, "missing.dat")),
                "--select", harness.windows_path(missing), "--report", harness.windows_path(report_path),
                cwd=self.work)
        self.assertEqual(r.returncode, 3, r.stderr.decode(errors="replace"))
        with open(report_path, encoding="utf-8") as f:
            report = json.load(f)
        outcomes = {i["name"]: i["outcome"] for i in report["items"]}
        self.assertEqual(outcomes["Woodgrove Ledger"], "not on this machine")
        self.assertEqual(outcomes["Contoso Notes"], "moved")

    def test_wrong_passphrase_and_dry_run_change_nothing(self):
        secret = os.path.join(self.work, "secret.txt")
        with open(secret, "w") as f:
            f.write("correct horse battery staple\r\n")
        r, out, _ = self.backup("sealed", "--passphrase-file", harness.windows_path(secret))
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))

        target = harness.fresh_prefix("cli-untouched")
        drive_c = os.path.join(target, "drive_c")
        files_before = tree(drive_c)

        wrong = os.path.join(self.work, "wrong.txt")
        with open(wrong, "w") as f:
            f.write("not the passphrase\n")
        r = run(target, "restore", "--in", harness.windows_path(out), "--passphrase-file", harness.windows_path(wrong),
                cwd=os.path.join(self.work, "untouched"))
        self.assertEqual(r.returncode, 4, r.stderr.decode(errors="replace"))
        self.assertEqual(tree(drive_c), files_before)

        # Values Wine itself rewrites whenever a program starts are left out.
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(target), check=False)
        first = read_wine_registry(target)
        run(target, "--version", cwd=os.path.join(self.work, "untouched"))
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(target), check=False)
        second = read_wine_registry(target)
        volatile = {(key, name) for key in set(first) | set(second)
                    for name in set(first.get(key, {})) | set(second.get(key, {}))
                    if first.get(key, {}).get(name) != second.get(key, {}).get(name)}

        def state():
            registry = {(key, name): value for key, values in read_wine_registry(target).items()
                        for name, value in values.items() if (key, name) not in volatile}
            return registry, tree(drive_c)

        before = state()
        r = run(target, "restore", "--in", harness.windows_path(out), "--passphrase-file",
                harness.windows_path(secret), "--dry-run", cwd=os.path.join(self.work, "untouched"))
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        listing = r.stdout.decode(errors="replace")
        self.assertIn("Contoso Notes", listing)
        self.assertIn("writes:", listing)
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(target), check=False)
        after = state()
        self.assertEqual(after[1], before[1])
        changed = {k for k in set(after[0]) | set(before[0]) if after[0].get(k) != before[0].get(k)}
        self.assertEqual(changed, set())


    def test_a_restore_stopped_with_ctrl_c_leaves_no_cut_file(self):
        # A folder large enough that the restore is still writing it when stopped.
        big = os.path.join(self.source, "drive_c", "PortavexBig")
        shutil.rmtree(big, ignore_errors=True)
        os.makedirs(big)
        block = os.urandom(1 << 20)
        for i in range(60):
            with open(os.path.join(big, "part%03d.bin" % i), "wb") as f:
                f.write(block * 4)
        selection = write_json(os.path.join(self.work, "big.json"), {"files": ["C:\\PortavexBig"]})
        out = os.path.join(self.work, "big.zip")
        try:
            r = run(self.source, "backup", "--plain", "--out", harness.windows_path(out), "--select",
                    harness.windows_path(selection), cwd=self.work)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        finally:
            shutil.rmtree(big, ignore_errors=True)

        target = harness.fresh_prefix("cli-stopped")
        report_path = os.path.join(self.work, "stopped.json")
        proc = subprocess.Popen(["wine", harness.EXE, "restore", "--in", harness.windows_path(out), "--report",
                                 harness.windows_path(report_path)],
                                cwd=self.work, env=harness.wine_env(target, ENV), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        restored = os.path.join(target, "drive_c", "PortavexBig")
        err = b""
        # Stopped once some of the folder's files are in place.
        while proc.poll() is None:
            if os.path.isdir(restored) and len(os.listdir(restored)) >= 4:
                break
            time.sleep(0.05)
        self.assertIsNone(proc.poll(), "the restore ended before it could be stopped")
        proc.send_signal(signal.SIGINT)
        err = proc.communicate(timeout=120)[1]
        self.assertEqual(proc.returncode, 1, err.decode(errors="replace"))
        names = os.listdir(restored)
        self.assertLess(len([n for n in names if n.startswith("part")]), 60)
        for name in names:
            self.assertTrue(name.startswith("part"), "left behind: " + name)
            self.assertEqual(os.path.getsize(os.path.join(restored, name)), 4 << 20, name)
        with open(report_path, encoding="utf-8") as f:
            report = json.load(f)
        self.assertEqual(report["outcome"], "stopped by the user")
        self.assertEqual(report["exitCode"], 1)


if __name__ == "__main__":
    unittest.main()
