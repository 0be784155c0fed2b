"""The restore as a user meets it under Wine: a fingerprint with one damaged
entry, and a file that another program holds open, restored over intact files.
Both are listed as failed with their reason, both files stay byte for byte as
they were, the rest comes back, the report lies beside the fingerprint, and
reading the results again restores nothing."""
import io
import json
import os
import re
import shutil
import struct
import subprocess
import time
import unittest
import urllib.parse
import zipfile
import zlib

import harness

FOLDER = "C:\\PortavexFlow"
OLD = {"good.txt": b"the old good file\r\n", "damaged.txt": b"the intact file that must survive\r\n",
       "held.txt": b"a file another program holds open\r\n"}
NEW = {name: ("new content of %s\r\n" % name).encode() * 2000 for name in OLD}


def build_fingerprint(path, damaged_name):
    """A plain fingerprint of the NEW files in which the CRC-32 of the damaged
    one no longer fits its data."""
    manifest = {"files": {FOLDER + "\\" + name: "filesRoot/" + name for name in NEW}}
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", json.dumps(manifest))
        for name, data in NEW.items():
            z.writestr("filesRoot/%s/%s" % (name, name), data)
    data = bytearray(buf.getvalue())
    crc = struct.pack("<I", zlib.crc32(NEW[damaged_name]))
    hits = [m.start() for m in re.finditer(re.escape(crc), bytes(data))]
    assert len(hits) == 2, hits  # the local header and the central directory
    for at in hits:
        data[at] ^= 0x01
    with open(path, "wb") as f:
        f.write(bytes(data))


class RestoreFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = harness.fresh_prefix("restore-flow")
        cls.folder = os.path.join(cls.prefix, "drive_c", "PortavexFlow")
        os.makedirs(cls.folder, exist_ok=True)
        for name, data in OLD.items():
            with open(os.path.join(cls.folder, name), "wb") as f:
                f.write(data)
        cls.workdir = os.path.join(harness.WORK, "restore-flow-cwd")
        shutil.rmtree(cls.workdir, ignore_errors=True)
        os.makedirs(cls.workdir)
        build_fingerprint(os.path.join(cls.workdir, "fingerprint.zip"), "damaged.txt")
        # Another program holds held.txt open while the restore runs: cmd's
        # redirection keeps it open (without letting it be replaced) while
        # "set /p" waits for a line that comes only at the end of the test.
        cls.holder = subprocess.Popen(
            ["wine", "cmd.exe", "/c", "set /p x= 2>>%s\\held.txt" % FOLDER],
            env=harness.wine_env(cls.prefix), stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.program = harness.Program(cls.prefix, cls.workdir)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.holder.communicate(b"\r\n", timeout=30)
        except subprocess.TimeoutExpired:
            cls.holder.kill()
        cls.program.stop()

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def wait_for_job(self, location):
        job = urllib.parse.parse_qs(urllib.parse.urlparse(location).query)["job"][0]
        deadline = time.time() + 300
        seen = []
        while time.time() < deadline:
            status, _, body = self.program.request("GET", "/restore-status?job=" + job)
            self.assertEqual(status, 200, body)
            state = json.loads(body)
            seen.append(state["state"])
            if state["state"] not in ("queued", "running"):
                return state, seen
            time.sleep(0.3)
        self.fail("the restore did not end:\n" + "\n".join(self.program.log()))

    def test_failed_files_are_listed_and_kept_and_a_reload_restores_nothing(self):
        status, _, body = self.program.request("GET", "/restore")
        self.assertEqual(status, 200, body)
        for name in NEW:
            self.assertIn((FOLDER + "\\" + name).encode(), body)
        # The holder has the file open by now.
        deadline = time.time() + 30
        while time.time() < deadline and self.holder.poll() is None:
            if b"held.txt" in harness.wine(self.prefix, "cmd.exe", "/c", "dir", FOLDER, check=False).stdout:
                break
            time.sleep(0.5)
        time.sleep(2)
        self.assertIsNone(self.holder.poll(), "the program holding held.txt ended early")

        form = [("file", FOLDER + "\\" + name) for name in NEW]
        status, headers, body = self.program.request("POST", "/perform-restore", body=form, retry=False)
        self.assertEqual(status, 303, body)
        location = headers["Location"]
        self.assertTrue(location.startswith("/restore-job?job="), location)
        state, seen = self.wait_for_job(location)
        self.assertEqual(state["state"], "done")
        self.assertEqual(state["itemCount"], 3)
        self.assertEqual(state["bytesTotal"], sum(len(d) for d in NEW.values()))

        status, _, page = self.program.request("GET", location)
        self.assertEqual(status, 200)
        text = page.decode()
        failures = re.findall(r"<li>([^<]*)</li>", text)
        self.assertEqual(len(failures), 2, text)
        damaged = FOLDER + "\\damaged.txt"
        held = FOLDER + "\\held.txt"
        self.assertEqual(failures[0], "File %s: the copy in the fingerprint is damaged (checksum error); "
                                      "the file already there was left as it was" % damaged)
        self.assertTrue(failures[1].startswith("File %s: could not be replaced (" % held), failures[1])
        for line in failures:
            self.assertTrue(line.endswith("; the file already there was left as it was"), line)
        self.assertNotIn("Success!", text)
        self.assertNotIn("bi-check-circle pvx-check-icon", text)
        self.assertNotIn("filesRoot", text)

        # Both survive byte for byte; the intact one came back.
        self.assertEqual(self.read("damaged.txt"), OLD["damaged.txt"])
        self.assertEqual(self.read("held.txt"), OLD["held.txt"])
        self.assertEqual(self.read("good.txt"), NEW["good.txt"])
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(OLD))

        # The report beside the fingerprint, named on the page.
        reports = [n for n in os.listdir(self.workdir) if n.startswith("portavex-restore-")]
        self.assertEqual(len(reports), 1, os.listdir(self.workdir))
        self.assertRegex(reports[0], r"^portavex-restore-\d{8}-\d{6}\.log$")
        self.assertIn(reports[0], text)
        with open(os.path.join(self.workdir, reports[0]), "rb") as f:
            report = f.read().decode()
        self.assertIn("Items: 3 (1 restored, 0 skipped, 2 failed)", report)
        self.assertIn("restored: File %s\\good.txt (" % FOLDER, report)
        self.assertIn("failed: File " + damaged, report)
        self.assertIn("failed: File " + held, report)
        self.assertRegex(report, r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to extract filesRoot/held.txt/held.txt")

        # Reading the page and the state again restores nothing.
        os.remove(os.path.join(self.folder, "good.txt"))
        for _ in range(2):
            status, _, again = self.program.request("GET", location)
            self.assertEqual(status, 200)
            self.assertEqual(re.findall(r"<li>([^<]*)</li>", again.decode()), failures)
        time.sleep(1)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "good.txt")))
        self.assertEqual(len([n for n in os.listdir(self.workdir) if n.startswith("portavex-restore-")]), 1)


if __name__ == "__main__":
    unittest.main()
