"""The user's own folders move by their names: Documents and Desktop of the
old machine's user, with files whose times matter, are ticked above the folder
browser, packed through "/download" and restored in a fresh prefix whose user
has another name and keeps Documents in another folder. The files land in
that user's folders, byte for byte and with their times."""
import html
import io
import json
import os
import subprocess
import unittest
import urllib.parse
import zipfile

import fingerprint
import harness
from harness import checkboxes

KEY_HEX = "00112233445566778899aabbccddeeff"
ENV = {"PORTAVEX_ENCRYPTION_KEY": KEY_HEX}
USER = os.environ.get("USER") or "root"
TARGET_USER = "marta" if USER.lower() != "marta" else "jonas"
TARGET_DOCUMENTS = "C:\\Docs of %s" % TARGET_USER
SHELL_FOLDERS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"

# Path below the user folder -> (bytes, modification time).
DOCUMENTS = {
    "report.txt": ("Quarterly report \u00e9t\u00e9\r\n".encode("utf-8"), 1600000000),
    "Projects/plan.bin": (bytes(range(256)) * 40, 1600000100),
}
DESKTOP = {"note.txt": (b"call the plumber\n", 1600000200)}


def real_folder(prefix, win_path):
    """The folder in the prefix that the path names, as a folder of its own:
    Wine may link a user's folders to the host's home, which a test must not
    write to."""
    path = os.path.join(prefix, "drive_c", *win_path[3:].split("\\"))
    if os.path.islink(path):
        os.unlink(path)
    os.makedirs(path, exist_ok=True)
    return path


def write_tree(folder, files):
    for rel, (data, mtime) in files.items():
        path = os.path.join(folder, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (mtime, mtime))


class UserFolders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source = harness.fresh_prefix("userfolders-source")
        cls.source_documents = "C:\\users\\%s\\Documents" % USER
        write_tree(real_folder(cls.source, cls.source_documents), DOCUMENTS)
        write_tree(real_folder(cls.source, "C:\\users\\%s\\Desktop" % USER), DESKTOP)

        program = harness.Program(cls.source, os.path.join(harness.WORK, "userfolders-source-cwd"), ENV)
        try:
            program.wait_until_done()
            status, _, cls.page = program.request("GET", "/")
            assert status == 200, cls.page
            cls.offered = [(n, v) for n, v in checkboxes(cls.page) if n == "known"]
            status, _, body = program.request("GET", "/size?path=" + urllib.parse.quote(cls.source_documents))
            cls.size = json.loads(body) if status == 200 else None
            status, _, body = program.request("POST", "/download",
                                              body=[("known", "Documents"), ("known", "Desktop")])
            assert status == 200, body[:500]
        finally:
            program.stop()
        cls.archive = zipfile.ZipFile(io.BytesIO(fingerprint.open_fingerprint(body, KEY_HEX)))

        cls.target = harness.fresh_prefix("userfolders-target", user=TARGET_USER)
        harness.wine(cls.target, "reg", "add", SHELL_FOLDERS, "/v", "Personal", "/t", "REG_EXPAND_SZ",
                     "/d", TARGET_DOCUMENTS, "/f")
        subprocess.run(["wineserver", "-w"], env=harness.wine_env(cls.target), check=True)
        cls.target_documents = real_folder(cls.target, TARGET_DOCUMENTS)
        cls.target_desktop = real_folder(cls.target, "C:\\users\\%s\\Desktop" % TARGET_USER)
        write_tree(cls.target_documents, {"mine.txt": (b"already here", 1500000000)})
        program = harness.program_with_fingerprint(cls.target, "userfolders-target", body, ENV)
        try:
            cls.listing = program.request("GET", "/restore")
            form = [(n, v) for n, v in checkboxes(cls.listing[2]) if n == "known"] if cls.listing[0] == 200 else []
            cls.restored_form = form
            cls.result = program.restore(form)
            cls.target_log = program.log()
        finally:
            program.stop()

    def test_the_page_offers_the_users_folders(self):
        self.assertIn(("known", "Documents"), self.offered)
        self.assertIn(("known", "Desktop"), self.offered)
        self.assertIn(self.source_documents, self.page.decode())
        self.assertEqual(self.size, {"bytes": sum(len(d) for d, _ in DOCUMENTS.values()), "files": 2})

    def test_they_are_packed_by_their_names(self):
        names = sorted(n for n in self.archive.namelist() if n.startswith("userFolders/"))
        self.assertEqual(names, ["userFolders/Desktop/files/note.txt", "userFolders/Desktop/metadata.json",
                                 "userFolders/Documents/files/Projects/plan.bin",
                                 "userFolders/Documents/files/report.txt", "userFolders/Documents/metadata.json"])
        manifest = json.loads(self.archive.read("manifest.json"))
        self.assertEqual(manifest["userFolders"], {"Desktop": "userFolders/Desktop",
                                                   "Documents": "userFolders/Documents"})
        self.assertEqual(manifest["files"], {})
        record = json.loads(self.archive.read("userFolders/Documents/metadata.json"))
        self.assertEqual(record, {"name": "Documents", "path": self.source_documents})

    def test_the_listing_names_the_target_users_folders(self):
        status, _, page = self.listing
        self.assertEqual(status, 200, page[:300])
        self.assertEqual(sorted(self.restored_form), [("known", "Desktop"), ("known", "Documents")])
        text = html.unescape(page.decode()).lower()
        self.assertIn(("Writes to this user's Documents folder, %s (2 files" % TARGET_DOCUMENTS).lower(), text)
        self.assertIn(("Writes to this user's Desktop folder, C:\\users\\%s\\Desktop" % TARGET_USER).lower(), text)

    def test_the_files_land_in_the_target_users_folders_with_their_times(self):
        status, _, body = self.result
        self.assertEqual(status, 200, body[:300])
        for folder, files in ((self.target_documents, DOCUMENTS), (self.target_desktop, DESKTOP)):
            for rel, (data, mtime) in files.items():
                path = os.path.join(folder, *rel.split("/"))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data, path)
                self.assertEqual(int(os.stat(path).st_mtime), mtime, path)
        with open(os.path.join(self.target_documents, "mine.txt"), "rb") as f:
            self.assertEqual(f.read(), b"already here")
        self.assertFalse(os.path.exists(os.path.join(self.target, "drive_c", "users", TARGET_USER, "Documents",
                                                     "report.txt")))


if __name__ == "__main__":
    unittest.main()
