"""Real applications installed by real setups move and run. The test builds a
small Windows program (it prints its registry settings and a data file beside
it, and fails without them) and four setups around it: a machine-wide NSIS
setup that writes no InstallLocation, keeps its settings under the
publisher's key and registers a document type and an App Paths entry, an NSIS
setup for the current user below %LOCALAPPDATA%\\Programs, and two Windows
Installer packages built with wixl, one for the machine, one for the user. All
are installed under Wine, migrated through "/download" and "/perform-restore"
to a fresh prefix whose user has another name, and the migrated programs are
started there; the Windows Installer products are then removed there with
msiexec."""
import html.parser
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
from harness import checkboxes, unix_path

KEY_HEX = "00112233445566778899aabbccddeeff"
ENV = {"PORTAVEX_ENCRYPTION_KEY": KEY_HEX}
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "installers")
OUT = os.path.join(harness.WORK, "installers")
USER = os.environ.get("USER") or "root"
# The new machine's user has another name, so another profile folder.
TARGET_USER = "marta" if USER.lower() != "marta" else "jonas"
TARGET_PROFILE = "C:\\users\\" + TARGET_USER
START_MENU = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"
USER_START_MENU = "C:\\users\\%s\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs" % USER

# What each setup installs: its Uninstall entry's display name, the program it
# leaves and what the program prints, and its Start Menu shortcut.
APPS = {
    "Acme Widget Pro": {
        "program": "C:\\Program Files\\Acme Widgets\\Widget Pro\\widget.exe",
        "prints": "greeting=Hello from Acme\nlevel=7\ndata=gears and sprockets\n",
        "shortcut": START_MENU + "\\Acme Widget Pro\\Acme Widget Pro.lnk",
    },
    "Sketch Pad": {
        "program": "C:\\users\\%s\\AppData\\Local\\Programs\\Sketch Pad\\sketchpad.exe" % USER,
        "target program": TARGET_PROFILE + "\\AppData\\Local\\Programs\\Sketch Pad\\sketchpad.exe",
        "prints": "greeting=Hello from Fabrikam\nlevel=3\ndata=pencils and paper\n",
        # The restore puts an application's Start Menu folder in all users' menu.
        "shortcut": START_MENU + "\\Sketch Pad\\Sketch Pad.lnk",
    },
    "Tailspin Notes": {
        "program": "C:\\users\\%s\\AppData\\Local\\Tailspin\\Notes\\notes.exe" % USER,
        "target program": TARGET_PROFILE + "\\AppData\\Local\\Tailspin\\Notes\\notes.exe",
        "prints": "greeting=Hello from Tailspin\nlevel=4\ndata=ink and quills\n",
        "shortcut": START_MENU + "\\Tailspin Notes\\Tailspin Notes.lnk",
    },
    "Contoso Ledger": {
        "program": "C:\\Program Files\\Contoso\\Ledger\\ledger.exe",
        "prints": "greeting=Hello from Contoso\nlevel=5\ndata=debits and credits\n",
        "shortcut": START_MENU + "\\Contoso Ledger\\Contoso Ledger.lnk",
    },
}
LEDGER_PRODUCT = "{6F1D2C0A-8E4B-4C57-9B7E-1A2B3C4D5E6F}"
LEDGER_PACKED = "A0C2D1F6B4E875C4B9E7A1B2C3D4E5F6"  # as Windows Installer names its keys
# A Windows Installer product installed for the user alone.
NOTES_PRODUCT = "{8A2E4C6B-1D3F-4B5A-9C7E-0F1A2B3C4D5E}"
NOTES_PACKED = "B6C4E2A8F3D1A5B4C9E7F0A1B2C3D4E5"
# Acme Widget Pro's document type; the target opens .pvxnote with a handler
# of its own before the restore.
DOC_TYPE = "AcmeWidget.Document"
WIDGET = APPS["Acme Widget Pro"]["program"]
SKETCH_PAD_UNINSTALL = ("HKEY_CURRENT_USER",
                        "software\\microsoft\\windows\\currentversion\\uninstall\\fabrikamsketchpad")


class Labels(html.parser.HTMLParser):
    """{check box value: (name, the row's facts as text)} of the page's
    application rows: the name beside the check box, then "Publisher: ...",
    "Version: ...", "Installed: for this user only" as the row shows them."""

    def __init__(self):
        super().__init__()
        self.labels, self._current, self._in_name = {}, None, False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if tag == "input" and a.get("type") == "checkbox":
            self._current = a["value"] if a.get("name") == "app" else None
            if self._current is not None:
                self.labels[self._current] = ["", []]
        elif tag == "div" and "pvx-row" in classes:
            self._current = None
        self._in_name = tag == "span" and "pvx-name" in classes

    def handle_endtag(self, tag):
        self._in_name = False

    def handle_data(self, data):
        if self._current is None or not data.strip():
            return
        if self._in_name:
            self.labels[self._current][0] += data.strip()
        else:
            self.labels[self._current][1].append(data.strip())


def build_setups():
    """The program in its three forms and the three setups, built from the sources."""
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    variants = {"widget-machine.exe": ("HKEY_LOCAL_MACHINE", 'L"SOFTWARE\\\\Acme Widgets\\\\Widget Pro"'),
                "widget-user.exe": ("HKEY_CURRENT_USER", 'L"Software\\\\Fabrikam\\\\Sketch Pad"'),
                "widget-ledger.exe": ("HKEY_LOCAL_MACHINE", 'L"SOFTWARE\\\\Contoso\\\\Ledger"'),
                "widget-notes.exe": ("HKEY_CURRENT_USER", 'L"Software\\\\Tailspin\\\\Notes"')}
    for exe, (hive, key) in variants.items():
        subprocess.run(["x86_64-w64-mingw32-gcc", "-municode", "-O2", "-s", "-Wall", "-Wextra", "-Werror",
                        "-o", os.path.join(OUT, exe), os.path.join(SOURCES, "widget.c"),
                        "-DSETTINGS_HIVE=" + hive, "-DSETTINGS_KEY=" + key], check=True)
    setups = {}
    for name in ("machine", "peruser"):
        setups[name] = os.path.join(OUT, name + "-setup.exe")
        subprocess.run(["makensis", "-V2", "-DBIN=" + OUT, "-DOUT=" + setups[name],
                        os.path.join(SOURCES, name + ".nsi")], check=True, stdout=subprocess.DEVNULL)
    # wixl takes the package's files relative to its source.
    shutil.copy(os.path.join(SOURCES, "ledger.wxs"), OUT)
    with open(os.path.join(OUT, "ledger.dat"), "w", newline="") as f:
        f.write("debits and credits\r\n")
    shutil.copy(os.path.join(SOURCES, "notes.wxs"), OUT)
    with open(os.path.join(OUT, "notes.dat"), "w", newline="") as f:
        f.write("ink and quills\r\n")
    for name in ("ledger", "notes"):
        setups[name] = os.path.join(OUT, name + ".msi")
        subprocess.run(["wixl", "-a", "x64", "-o", setups[name], name + ".wxs"], cwd=OUT, check=True,
                       stderr=subprocess.DEVNULL)
    return setups


def cmd_output(prefix, *args):
    run = harness.wine(prefix, "cmd", "/c", *args, check=False)
    return run.returncode, run.stdout.decode("utf-8", "replace").strip()


def run_program(prefix, program):
    run = harness.wine(prefix, program, check=False)
    return run.returncode, run.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


class Installers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        setups = build_setups()
        cls.source = harness.fresh_prefix("installers-source")
        for name, setup in setups.items():
            if setup.endswith(".msi"):
                harness.wine(cls.source, "msiexec", "/i", harness.windows_path(setup), "/qn")
            else:
                harness.wine(cls.source, setup, "/S")
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(cls.source), check=True)
        cls.source_runs = {name: run_program(cls.source, app["program"]) for name, app in APPS.items()}

        program = harness.Program(cls.source, os.path.join(harness.WORK, "installers-source-cwd"), ENV)
        try:
            program.wait_until_done()
            status, _, page = program.request("GET", "/")
            assert status == 200, page
            parser = Labels()
            parser.feed(page.decode())
            cls.labels = parser.labels
            cls.selection = [(n, v) for n, v in checkboxes(page)
                             if n == "app" and re.search(r"acme|sketch|ledger|tailspin", v, re.I)]
            status, _, body = program.request("POST", "/download", body=cls.selection)
            assert status == 200, body[:500]
            cls.source_log = program.log()
        finally:
            program.stop()
        cls.archive = zipfile.ZipFile(io.BytesIO(fingerprint.open_fingerprint(body, KEY_HEX)))

        cls.target = harness.fresh_prefix("installers-target", user=TARGET_USER)
        harness.wine(cls.target, "reg", "add", "HKLM\\Software\\Classes\\.pvxnote", "/ve", "/d", "txtfile", "/f")
        program = harness.program_with_fingerprint(cls.target, "installers-target", body, ENV)
        try:
            cls.listing = program.request("GET", "/restore")
            cls.offered = checkboxes(cls.listing[2]) if cls.listing[0] == 200 else []
            cls.result = program.restore(cls.offered)
            cls.target_log = program.log()
        finally:
            program.stop()
        cls.target_runs = {name: run_program(cls.target, app.get("target program", app["program"]))
                           for name, app in APPS.items()}
        # What the shell of the new machine knows of the migrated document type.
        cls.assoc = {(what, arg): cmd_output(cls.target, what, arg) for what, arg in
                     (("assoc", ".pvxdoc"), ("assoc", ".pvxnote"), ("ftype", DOC_TYPE))}
        with open(os.path.join(cls.target, "drive_c", "letter.pvxdoc"), "w") as f:
            f.write("a document\r\n")
        cls.started = {what: harness.wine(cls.target, "cmd", "/c", "start", "/wait", what, check=False).returncode
                       for what in ("C:\\letter.pvxdoc", "acmewidget.exe")}
        cls.target_shortcuts = {}
        for name, app in APPS.items():
            link = unix_path(cls.target, app["shortcut"])
            with open(link, "rb") if link else io.BytesIO() as f:
                cls.target_shortcuts[name] = (link, f.read())
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(cls.target), check=True)
        cls.target_registry = harness.read_wine_registry(cls.target)

        # The Windows Installer product stays one: msiexec removes it.
        ledger = APPS["Contoso Ledger"]["program"]
        cls.removal = harness.wine(cls.target, "msiexec", "/x", LEDGER_PRODUCT, "/qn", check=False)
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(cls.target), check=True)
        cls.ledger_after_removal = unix_path(cls.target, ledger)
        # The product installed for the user alone is this user's now.
        cls.notes_removal = harness.wine(cls.target, "msiexec", "/x", NOTES_PRODUCT, "/qn", check=False)
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(cls.target), check=True)
        cls.notes_after_removal = unix_path(cls.target, APPS["Tailspin Notes"]["target program"])
        cls.registry_after_removal = harness.read_wine_registry(cls.target)

    def test_the_setups_installed_working_programs(self):
        for name, app in APPS.items():
            self.assertEqual(self.source_runs[name], (0, app["prints"]), name)

    def test_both_applications_are_listed_the_user_one_marked(self):
        by_name = {name: (value, " ".join(facts)) for value, (name, facts) in self.labels.items()}
        self.assertIn("Acme Widget Pro", by_name, sorted(by_name))
        self.assertIn("Publisher: Acme Widgets", by_name["Acme Widget Pro"][1])
        self.assertNotIn("for this user", by_name["Acme Widget Pro"][1])
        self.assertIn("Sketch Pad", by_name, sorted(by_name))
        value, text = by_name["Sketch Pad"]
        self.assertIn("Publisher: Fabrikam", text)
        self.assertIn("Installed: for this user only", text)
        self.assertNotEqual(value, "Sketch Pad")  # cannot clash with a machine-wide "Sketch Pad"
        self.assertIn("Publisher: Contoso Ltd.", by_name["Contoso Ledger"][1])
        self.assertIn("Publisher: Tailspin Toys", by_name["Tailspin Notes"][1])
        self.assertEqual(len(self.selection), 4)

    def test_the_restore_succeeds(self):
        self.assertEqual(sorted(self.offered), sorted(self.selection))
        status, _, body = self.result
        self.assertEqual(status, 200, body[:300])
        self.assertIn(b"Success!", body, body)

    def test_the_migrated_programs_run_with_their_settings(self):
        for name, app in APPS.items():
            self.assertEqual(self.target_runs[name], (0, app["prints"]), name)

    def test_the_document_type_and_app_paths_entry_come_along(self):
        line = 'File types of "Acme Widget Pro": %s for .pvxdoc, .pvxnote' % DOC_TYPE
        self.assertTrue([l for l in self.source_log if l.endswith(line)], "\n".join(self.source_log))
        self.assertTrue([l for l in self.source_log if l.endswith('App Paths of "Acme Widget Pro": acmewidget.exe')],
                        "\n".join(self.source_log))
        self.assertEqual(self.assoc[("assoc", ".pvxdoc")], (0, ".pvxdoc=" + DOC_TYPE))
        self.assertEqual(self.assoc[("ftype", DOC_TYPE)], (0, '%s="%s" "%%1"' % (DOC_TYPE, WIDGET)))
        # The document opens with the migrated program, and Run finds it by its own name.
        self.assertEqual(self.started, {"C:\\letter.pvxdoc": 0, "acmewidget.exe": 0})

    def test_an_extension_the_target_opens_elsewhere_keeps_its_handler(self):
        self.assertEqual(self.assoc[("assoc", ".pvxnote")], (0, ".pvxnote=txtfile"))
        said = b"kept this machine&apos;s handler for .pvxnote"
        self.assertIn(said, self.listing[2])
        self.assertIn(said, self.result[2])

    def test_the_start_menu_entries_exist(self):
        for name, app in APPS.items():
            self.assertIsNotNone(self.target_shortcuts[name][0], name)

    def test_paths_of_the_old_profile_name_the_new_users(self):
        self.assertEqual(json.loads(self.archive.read("manifest.json"))["userProfile"]["folder"].lower(),
                         "c:\\users\\" + USER.lower())
        # The per-user application's Uninstall entry, read from Wine's registry files.
        entry = self.target_registry[SKETCH_PAD_UNINSTALL]
        folder = TARGET_PROFILE + "\\AppData\\Local\\Programs\\Sketch Pad"
        self.assertEqual(entry["installlocation"], '"%s"' % folder.replace("\\", "\\\\"))
        self.assertIn(folder.replace("\\", "\\\\"), entry["displayicon"])
        moved = [l for l in self.target_log if "Moved the profile folder to this user's in" in l]
        self.assertTrue([l for l in moved if re.search(r" in [0-9]+ values of apps/Sketch Pad/app_x64\.reg$", l)],
                        "\n".join(self.target_log))
        # Its shortcut points at the program in the new user's profile.
        link = self.target_shortcuts["Sketch Pad"][1]
        self.assertTrue([e for e in ("utf-16-le", "latin-1") if ("\\" + TARGET_USER + "\\").encode(e) in link], link)
        for encoding in ("utf-16-le", "latin-1"):
            self.assertNotIn(("\\users\\" + USER + "\\").lower().encode(encoding), link.lower())

    def test_the_windows_installer_product_is_removed_with_msiexec_on_the_target(self):
        self.assertTrue([l for l in self.target_log if "Restored the Windows Installer package" in l],
                        "\n".join(self.target_log))
        self.assertEqual(self.removal.returncode, 0, self.removal.stdout + self.removal.stderr)
        self.assertIsNone(self.ledger_after_removal)
        uninstall = ("HKEY_LOCAL_MACHINE", "software\\microsoft\\windows\\currentversion\\uninstall\\"
                     + LEDGER_PRODUCT.lower())
        self.assertIn(uninstall, self.target_registry)
        self.assertNotIn(uninstall, self.registry_after_removal)

    def test_the_per_user_installer_product_is_the_new_users_and_msiexec_removes_it(self):
        user_product = ("HKEY_CURRENT_USER", "software\\microsoft\\installer\\products\\" + NOTES_PACKED.lower())
        user_data = ("HKEY_LOCAL_MACHINE", "software\\microsoft\\windows\\currentversion\\installer\\userdata\\"
                     "s-1-5-21-0-0-0-1000\\products\\" + NOTES_PACKED.lower() + "\\installproperties")
        self.assertIn(user_product, self.target_registry)
        self.assertIn(user_data, self.target_registry)
        self.assertEqual(self.removal.returncode, 0)
        self.assertEqual(self.notes_removal.returncode, 0, self.notes_removal.stdout + self.notes_removal.stderr)
        self.assertIsNone(self.notes_after_removal)
        self.assertNotIn(user_product, self.registry_after_removal)

    def test_the_log_names_the_rule_that_found_each_folder(self):
        expected = {
            "Acme Widget Pro": "C:\\Program Files\\Acme Widgets\\Widget Pro (the uninstaller's folder)",
            "Sketch Pad": "C:\\users\\%s\\AppData\\Local\\Programs\\Sketch Pad (InstallLocation)" % USER,
            "Tailspin Notes": "C:\\users\\%s\\AppData\\Local\\Tailspin\\Notes (Windows Installer)" % USER,
            # With a product of the user's installed beside it, Wine's Windows
            # Installer does not list this product's components (seen, not yet
            # explained), and its shortcut names the same folder.
            "Contoso Ledger": ("C:\\Program Files\\Contoso\\Ledger (Windows Installer)",
                               "C:\\Program Files\\Contoso\\Ledger (a Start Menu shortcut)"),
        }
        for name, found in expected.items():
            lines = ['Files of "%s" from %s' % (name, f) for f in ((found,) if isinstance(found, str) else found)]
            self.assertTrue([l for l in self.source_log if any(l.endswith(line) for line in lines)],
                            "%s\n%s" % (lines, "\n".join(self.source_log)))

    def test_no_settings_of_other_applications_are_captured(self):
        # The publisher's key is captured for its product, nothing else of the machine's.
        names = [n for n in self.archive.namelist() if n.endswith(".reg")]
        text = "".join(self.archive.read(n).decode("utf-8") for n in names)
        self.assertIn("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme Widgets\\Widget Pro]", text)
        self.assertIn("[HKEY_CURRENT_USER\\Software\\Fabrikam\\Sketch Pad]", text)
        self.assertIn("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\Ledger]", text)
        # The product's Windows Installer registration: its keys named after
        # the packed product code, and of shared keys only its own values.
        sections = {}
        for section in re.split(r"^(?=\[)", text, flags=re.M):
            m = re.match(r"\[([^\]]*)\]", section)
            if m:
                names = re.findall(r'^"([^"]*)"=', section, re.M)
                sections.setdefault(m.group(1), set()).update(names)
        self.assertTrue([k for k in sections if LEDGER_PACKED in k.upper()], sorted(sections))
        unexpected = [k for k, names in sections.items()
                      if not re.search(r"acme|sketch|fabrikam|contoso|tailspin|\\\.pvx(doc|note)$", k, re.I)
                      and not k.endswith("\\Uninstall\\" + LEDGER_PRODUCT)
                      and not k.endswith("\\Uninstall\\" + NOTES_PRODUCT)
                      and LEDGER_PACKED not in k.upper() and NOTES_PACKED not in k.upper()
                      and names not in ({LEDGER_PACKED}, {NOTES_PACKED})]
        self.assertEqual(unexpected, [])


if __name__ == "__main__":
    unittest.main()
