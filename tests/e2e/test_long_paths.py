"""Paths past the classic Windows limit under Wine: a file 300 characters deep
and one 1,000 characters deep are listed by the folder browser, packed when
ticked as files, and restored byte-identical into a fresh prefix. A short path
written with forward slashes, which only works when the system still cleans
the text up itself, goes the same way."""
import io
import json
import os
import shutil
import time
import unittest
import urllib.parse
import zipfile

import fingerprint
import harness
from harness import checkboxes, unix_path

KEY_HEX = "00112233445566778899aabbccddeeff"
ENV = {"PORTAVEX_ENCRYPTION_KEY": KEY_HEX}
ROOT = "C:\\LongPaths"


def deep_file(name, length):
    """A Windows path of at least length characters below ROOT: folders of
    about 100 characters (a Linux file name holds at most 255 bytes), then name."""
    path, i = ROOT, 0
    while len(path) + 1 + len(name) < length:
        path += "\\%02d-%s" % (i, "d" * 97)
        i += 1
    return path + "\\" + name


FILES = {
    deep_file("three hundred.txt", 300): b"300 characters deep\n",
    deep_file("one thousand \u00e9.bin", 1000): bytes(range(256)) * 40,
}
SHORT = ROOT + "\\short.txt"
SHORT_SELECTED = "C:/LongPaths/short.txt"


def seed(prefix):
    for win_path, content in list(FILES.items()) + [(SHORT, b"short\n")]:
        host = os.path.join(prefix, "drive_c", *win_path[3:].split("\\"))
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as f:
            f.write(content)
        # Whole seconds, as a restore keeps them.
        os.utime(host, (1700000000, 1700000000))


class LongPaths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source = harness.fresh_prefix("longpath-source")
        seed(cls.source)
        source = harness.Program(cls.source, os.path.join(harness.WORK, "longpath-source-cwd"), ENV)
        try:
            source.wait_until_done()
            cls.listings = {}
            for win_path in FILES:
                folder = win_path.rsplit("\\", 1)[0]
                cls.listings[win_path] = source.request("GET", "/browse?path=" + urllib.parse.quote(folder))
            cls.parent_listing = source.request(
                "GET", "/browse?path=" + urllib.parse.quote(list(FILES)[1].rsplit("\\", 2)[0]))
            selection = [("file", p) for p in FILES] + [("file", SHORT_SELECTED)]
            status, _, body = source.request("POST", "/download", body=selection)
            assert status == 200, body[:500]
            cls.fingerprint = body
            cls.source_log = source.log()
        finally:
            source.stop()
        cls.archive = zipfile.ZipFile(io.BytesIO(fingerprint.open_fingerprint(cls.fingerprint, KEY_HEX)))

        cls.target = harness.fresh_prefix("longpath-target")
        workdir = os.path.join(harness.WORK, "longpath-target-cwd")
        shutil.rmtree(workdir, ignore_errors=True)
        os.makedirs(workdir)
        with open(os.path.join(workdir, "fingerprint.dat"), "wb") as f:
            f.write(cls.fingerprint)
        # A fingerprint younger than a few seconds may still be arriving.
        os.utime(os.path.join(workdir, "fingerprint.dat"), (time.time() - 60, time.time() - 60))
        program = harness.Program(cls.target, workdir, ENV)
        try:
            cls.listing = program.request("GET", "/restore")
            cls.offered = checkboxes(cls.listing[2]) if cls.listing[0] == 200 else []
            cls.result = program.restore(cls.offered)
            cls.target_log = program.log()
        finally:
            program.stop()

    def test_the_folder_browser_lists_the_deep_files(self):
        for win_path, (status, _, body) in self.listings.items():
            self.assertEqual(status, 200, body[:300])
            # The 300-character file's folder also holds the way down to the deeper one.
            listed = [(e["name"], e["isDir"]) for e in json.loads(body)]
            self.assertIn((win_path.rsplit("\\", 1)[1], False), listed, win_path)
        status, _, body = self.parent_listing
        self.assertEqual(status, 200, body[:300])
        deepest = list(FILES)[1].rsplit("\\", 2)[1]
        self.assertEqual([(e["name"], e["isDir"]) for e in json.loads(body)], [(deepest, True)])

    def test_the_deep_files_are_packed(self):
        manifest = json.loads(self.archive.read("manifest.json"))
        self.assertEqual(sorted(manifest["files"]), sorted(list(FILES) + [SHORT_SELECTED]))
        for win_path, content in FILES.items():
            folder = manifest["files"][win_path]
            name = win_path.rsplit("\\", 1)[1]
            self.assertEqual(self.archive.read(folder + "/" + name), content, win_path)
        self.assertEqual(self.archive.read(manifest["files"][SHORT_SELECTED] + "/short.txt"), b"short\n")
        self.assertFalse([l for l in self.source_log if "Could not pack" in l or "Skipping" in l], self.source_log)

    def test_they_are_restored_byte_identical(self):
        status, _, body = self.result
        self.assertEqual(status, 200, body[:300])
        self.assertIn(b"Success!", body, self.target_log)
        self.assertEqual(sorted(self.offered), sorted(("file", p) for p in list(FILES) + [SHORT_SELECTED]))
        for win_path, content in list(FILES.items()) + [(SHORT, b"short\n")]:
            host = unix_path(self.target, win_path)
            self.assertIsNotNone(host, win_path)
            with open(host, "rb") as f:
                self.assertEqual(f.read(), content, win_path)
            self.assertEqual(int(os.stat(host).st_mtime), 1700000000, win_path)


if __name__ == "__main__":
    unittest.main()
