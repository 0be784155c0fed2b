"""Restoring list variables under Wine: the target's own Path, seeded with
reg.exe as an installer does, keeps its entries and their order; the
fingerprint's entries it lacks are added after them, and the results page
and reg.exe show the merged value. A plain variable is replaced."""
import io
import json
import os
import shutil
import unittest
import zipfile

import harness

MACHINE_ENV = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"
USER_ENV = "HKEY_CURRENT_USER\\Environment"


def hex2(text):
    """The export's form of an expandable string: hex(2) with UTF-16LE bytes and the final zero."""
    data = (text + "\0").encode("utf-16-le")
    return "hex(2):" + ",".join("%02x" % b for b in data)


def env_reg(key, name, text):
    return ("Windows Registry Editor Version 5.00\n\n[%s]\n\"%s\"=%s\n\n" % (key, name, hex2(text)))


# What the old machine had: the fingerprint's values.
OLD_USER_PATH = "C:\\OldTools;%USERPROFILE%\\bin;c:\\shared\\"
OLD_MACHINE_PATH = "%SystemRoot%\\system32;C:\\Program Files\\OldApp"
OLD_EDITOR = "notepad.exe"
# What the new machine has of its own.
NEW_USER_PATH = "C:\\Shared;C:\\NewTools"
NEW_EDITOR = "code.exe"


def build_fingerprint(path):
    items = {
        "HKCU:Path": ("envvars/HKCU_Path", env_reg(USER_ENV, "Path", OLD_USER_PATH)),
        "Path": ("envvars/Path", env_reg(MACHINE_ENV, "Path", OLD_MACHINE_PATH)),
        "HKCU:EDITOR": ("envvars/HKCU_EDITOR", "Windows Registry Editor Version 5.00\n\n[%s]\n\"EDITOR\"=\"%s\"\n\n"
                        % (USER_ENV, OLD_EDITOR)),
    }
    manifest = {"apps": {}, "services": {}, "tasks": {}, "envVars": {k: f for k, (f, _) in items.items()},
                "files": {}}
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for key, (folder, reg) in items.items():
            z.writestr(folder + "/envvar.reg", reg)
            z.writestr(folder + "/metadata.json", json.dumps({"envVarName": key, "value": ""}))
        z.writestr("manifest.json", json.dumps(manifest))
    with open(path, "wb") as f:
        f.write(buf.getvalue())


def reg_query(prefix, key, name):
    """(type, data) of a value as reg.exe shows it."""
    out = harness.wine(prefix, "reg", "query", key, "/v", name).stdout.decode("utf-8", "replace")
    for line in out.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[0].lower() == name.lower():
            return parts[1], parts[2] if len(parts) > 2 else ""
    raise AssertionError("reg query found no %s in %s:\n%s" % (name, key, out))


class ListVariables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = harness.fresh_prefix("list-variables")
        # The new machine's own entries, written as an installer or the
        # system's dialog writes them.
        harness.wine(cls.prefix, "reg", "add", USER_ENV, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", NEW_USER_PATH, "/f")
        harness.wine(cls.prefix, "reg", "add", USER_ENV, "/v", "EDITOR", "/t", "REG_SZ", "/d", NEW_EDITOR, "/f")
        cls.machine_path_before = reg_query(cls.prefix, MACHINE_ENV, "Path")
        cls.workdir = os.path.join(harness.WORK, "list-variables-cwd")
        shutil.rmtree(cls.workdir, ignore_errors=True)
        os.makedirs(cls.workdir)
        build_fingerprint(os.path.join(cls.workdir, "fingerprint.zip"))
        cls.program = harness.Program(cls.prefix, cls.workdir)
        try:
            status, _, body = cls.program.request("GET", "/restore")
            assert status == 200, body[:300]
            cls.result = cls.program.restore([("env", "HKCU:EDITOR"), ("env", "HKCU:Path"), ("env", "Path")])
        finally:
            cls.program.stop()

    def test_the_targets_entries_stay_first_and_the_missing_ones_are_added(self):
        kind, value = reg_query(self.prefix, USER_ENV, "Path")
        self.assertEqual(kind, "REG_EXPAND_SZ")
        # C:\Shared and c:\shared\ are one folder.
        self.assertEqual(value, "C:\\Shared;C:\\NewTools;C:\\OldTools;%USERPROFILE%\\bin")

    def test_the_machine_path_keeps_the_systems_entries(self):
        kind, value = reg_query(self.prefix, MACHINE_ENV, "Path")
        before = self.machine_path_before[1]
        self.assertTrue(value.startswith(before), (before, value))
        self.assertTrue(value.endswith(";C:\\Program Files\\OldApp"), value)
        # The system folder was there already, whatever its case.
        self.assertEqual(value.lower().count("\\system32;"), before.lower().count("\\system32;"))

    def test_a_plain_variable_is_replaced(self):
        self.assertEqual(reg_query(self.prefix, USER_ENV, "EDITOR"), ("REG_SZ", OLD_EDITOR))

    def test_the_results_page_shows_the_merged_value(self):
        status, _, body = self.result
        self.assertEqual(status, 200, body[:300])
        text = body.decode()
        self.assertIn("Success!", text)
        self.assertIn("merged with this machine&apos;s value: C:\\Shared;C:\\NewTools;C:\\OldTools;%USERPROFILE%\\bin",
                      text)


if __name__ == "__main__":
    unittest.main()
