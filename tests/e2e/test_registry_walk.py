"""The applications' extra registry values of a fingerprint, found by one walk of
the software trees for all ticked applications, against the search of each
application alone ("/fetch-extra"), under Wine on a registry grown to tens of
thousands of keys (bench/grow_registry.py) with applications whose names
overlap ("Bench App 01" is inside "Bench App 010"'s name)."""
import io
import json
import re
import os
import subprocess
import sys
import unittest
import urllib.parse
import zipfile

import harness

KEYS = 20000
APPS = 12


class RegistryWalk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = harness.fresh_prefix("registry-walk")
        env = harness.wine_env(cls.prefix)
        subprocess.run(["wineserver", "-k"], env=env, check=False)
        subprocess.run(["wineserver", "-w"], env=env, check=True)
        subprocess.run([sys.executable, os.path.join(harness.ROOT, "bench", "grow_registry.py"), cls.prefix,
                        str(KEYS), str(APPS)], check=True, stdout=subprocess.DEVNULL)
        # Names that hold other applications' names, and a user's key that only
        # the longer name reaches.
        with open(os.path.join(cls.prefix, "system.reg"), "a", encoding="utf-8") as f:
            f.write('\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Bench App 010] 1797566187\n'
                    '"DisplayName"="Bench App 010"\n"Publisher"="Bench Soft 01"\n\n'
                    '[Software\\\\Bench Soft 01\\\\Bench App 010 Tools] 1797566187\n"Mode"="tools"\n\n')

    def test_each_application_gets_what_its_own_search_finds(self):
        prog = harness.Program(self.prefix, os.path.join(harness.WORK, "registry-walk-cwd"),
                               {"PORTAVEX_ENCRYPTION": "off"})
        try:
            prog.wait_until_done(timeout=600)
            apps = ["Bench App %02d" % n for n in range(1, APPS + 1)] + ["Bench App 010"]
            status, _, body = prog.request("POST", "/download", body={"app": apps}, timeout=1800)
            self.assertEqual(status, 200, body[:300])
            z = zipfile.ZipFile(io.BytesIO(body))
            manifest = json.loads(z.read("manifest.json"))
            self.assertEqual(sorted(manifest["apps"]), sorted(apps))
            for app in apps:
                with self.subTest(app=app):
                    metadata = json.loads(z.read(manifest["apps"][app] + "/metadata.json"))
                    status, _, alone = prog.request("GET", "/fetch-extra?app=" + urllib.parse.quote(app),
                                                    timeout=900)
                    self.assertEqual(status, 200)
                    # Keys below Classes come with an application through
                    # its file types and classes, not through its name.
                    alone = {k: v for k, v in json.loads(alone).items()
                             if not re.search(r"\\software\\(wow6432node\\)?classes\\(?!installer\\)", k, re.I)}
                    self.assertTrue(alone, "the search alone finds the application's keys")
                    self.assertEqual(metadata["extraRegistry"], alone)
            # The longer name's own key is its alone; the shorter name's keys are in both.
            extra_10 = json.loads(z.read(manifest["apps"]["Bench App 010"] + "/metadata.json"))["extraRegistry"]
            extra_01 = json.loads(z.read(manifest["apps"]["Bench App 01"] + "/metadata.json"))["extraRegistry"]
            tools = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench Soft 01\\Bench App 010 Tools|Mode"
            self.assertIn(tools, extra_10)
            self.assertIn(tools, extra_01)
            self.assertNotIn("HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench Soft 02\\Bench App 02|InstallDir", extra_01)
            # The values name files the fingerprint carries.
            folder = manifest["apps"]["Bench App 03"]
            self.assertIn(folder + "/files/app.ini", z.namelist())
        finally:
            prog.stop()


if __name__ == "__main__":
    unittest.main()
