"""An application's settings folder below %APPDATA% moves with it. The test
builds a small program that prints its settings file from the user's
%APPDATA%\\Northwind\\Mailer and an NSIS setup that installs it and writes that
file (naming the user's profile folder) beside a cache folder; it is installed
under Wine, migrated through "/download" and "/perform-restore" to a fresh
prefix whose user has another name, and the program is started there."""
import io
import os
import re
import shutil
import subprocess
import unittest
import zipfile

import fingerprint
import harness
from harness import checkboxes

KEY_HEX = "00112233445566778899aabbccddeeff"
ENV = {"PORTAVEX_ENCRYPTION_KEY": KEY_HEX}
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "installers")
OUT = os.path.join(harness.WORK, "appdata-setup")
USER = os.environ.get("USER") or "root"
TARGET_USER = "marta" if USER.lower() != "marta" else "jonas"
PROGRAM = "C:\\Program Files\\Northwind\\Mailer\\mailer.exe"


def prints(user):
    return "[mail]\nstore=C:\\users\\%s\\Documents\\Mail\nserver=mail.example.test\n" % user


def build_setup():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-municode", "-O2", "-s", "-Wall", "-Wextra", "-Werror",
                    "-o", os.path.join(OUT, "mailer.exe"), os.path.join(SOURCES, "mailer.c")], check=True)
    setup = os.path.join(OUT, "mailer-setup.exe")
    subprocess.run(["makensis", "-V2", "-DBIN=" + OUT, "-DOUT=" + setup, os.path.join(SOURCES, "mailer.nsi")],
                   check=True, stdout=subprocess.DEVNULL)
    return setup


def run_program(prefix):
    run = harness.wine(prefix, PROGRAM, check=False)
    return run.returncode, run.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


class AppData(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        setup = build_setup()
        cls.source = harness.fresh_prefix("appdata-source")
        harness.wine(cls.source, setup, "/S")
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(cls.source), check=True)
        cls.source_run = run_program(cls.source)

        program = harness.Program(cls.source, os.path.join(harness.WORK, "appdata-source-cwd"), ENV)
        try:
            program.wait_until_done()
            status, _, cls.page = program.request("GET", "/")
            assert status == 200, cls.page
            cls.selection = [(n, v) for n, v in checkboxes(cls.page) if n == "app" and v == "Northwind Mailer"]
            status, _, cls.sizes = program.request("GET", "/sizes")
            for _ in range(60):
                if b'"complete":true' in cls.sizes:
                    break
                status, _, cls.sizes = program.request("GET", "/sizes")
            status, _, body = program.request("POST", "/download", body=cls.selection)
            assert status == 200, body[:500]
            cls.source_log = program.log()
        finally:
            program.stop()
        cls.archive = zipfile.ZipFile(io.BytesIO(fingerprint.open_fingerprint(body, KEY_HEX)))

        cls.target = harness.fresh_prefix("appdata-target", user=TARGET_USER)
        program = harness.program_with_fingerprint(cls.target, "appdata-target", body, ENV)
        try:
            cls.listing = program.request("GET", "/restore")
            cls.offered = checkboxes(cls.listing[2]) if cls.listing[0] == 200 else []
            cls.result = program.restore(cls.offered)
            cls.target_log = program.log()
        finally:
            program.stop()
        cls.target_run = run_program(cls.target)

    def test_the_program_prints_its_settings_on_the_old_machine(self):
        self.assertEqual(self.source_run, (0, prints(USER)))

    def test_the_page_shows_the_settings_folder_and_its_size(self):
        page = self.page.decode()
        self.assertEqual(len(self.selection), 1)
        self.assertIn('data-fact="appdata">Settings and data: <span class="text-body">1 folder</span>', page)
        self.assertIn("\\AppData\\Roaming\\Northwind", page)
        sizes = self.sizes.decode()
        m = re.search(r'"Northwind Mailer":\{"folders":1,"bytes":([0-9]+),"cacheBytes":([0-9]+)\}', sizes)
        self.assertIsNotNone(m, sizes)
        self.assertEqual(int(m.group(2)), len("rebuilt on every start"))
        self.assertGreater(int(m.group(1)), 0)

    def test_the_settings_are_packed_without_the_cache(self):
        names = [n for n in self.archive.namelist() if "/data/" in n]
        self.assertEqual(names, ["apps/Northwind Mailer/data/AppData/Northwind/Mailer/settings.ini"])

    def test_the_listing_shows_where_the_settings_go(self):
        self.assertEqual(self.listing[0], 200)
        self.assertIn(("Settings and data C:\\users\\%s\\AppData\\Roaming\\Northwind" % TARGET_USER).lower(),
                      self.listing[2].decode().lower())

    def test_the_migrated_program_prints_its_settings_with_the_new_profile(self):
        status, _, body = self.result
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(self.target_run, (0, prints(TARGET_USER)), "\n".join(self.target_log))
        self.assertTrue([l for l in self.target_log
                         if re.search(r"Settings file .*settings\.ini: 1 path moved to this user's profile", l)],
                        "\n".join(self.target_log))
        self.assertIn(b"settings.ini: 1 path moved to this user", body)


if __name__ == "__main__":
    unittest.main()
