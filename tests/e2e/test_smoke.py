"""The program starts under Wine, serves its pages on the loopback port and
finishes its analysis."""
import json
import os
import shutil
import unittest
import urllib.parse

import harness


class Smoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = harness.demo_prefix()
        cls.prog = harness.Program(cls.prefix, os.path.join(harness.WORK, "smoke-cwd"))

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()

    def test_analysis_reaches_done(self):
        self.assertEqual(self.prog.wait_until_done(),
                         {"totalSteps": 3, "currentStep": 3, "currentStage": "All done!", "done": True})
        self.prog.wait_for_line(r"Listening on 127\.0\.0\.1:%d \.\.\.$" % self.prog.port)
        self.prog.wait_for_line(r"Portavex for Windows is ready")

    def test_unknown_paths_are_answered_by_the_index(self):
        self.prog.wait_until_done()
        status, headers, body = self.prog.request("GET", "/no/such/page")
        self.assertEqual(status, 200)
        self.assertIn(b"Portavex for Windows", body)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))

    def test_foreign_host_and_origin_are_refused(self):
        status, headers, _ = self.prog.request("GET", "/progress", host="evil.example:%d" % self.prog.port)
        self.assertEqual(status, 403)
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        status, _, _ = self.prog.request("POST", "/download", body={"app": "x"},
                                         headers={"Origin": "http://evil.example"}, retry=True)
        self.assertEqual(status, 403)
        status, _, _ = self.prog.request("GET", "/progress", host="127.0.0.1:%d" % self.prog.port)
        self.assertEqual(status, 200)

    def test_every_log_line_carries_date_and_time(self):
        self.prog.wait_until_done()
        lines = [l for l in self.prog.log() if l.strip()]
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, harness.LOG_PREFIX)

    def test_the_folder_browser_lists_a_link_as_itself(self):
        # Wine 8 cannot make junctions (mklink /J fails there); the links it
        # shows to programs are the host's symbolic links, as in every
        # prefix's profile folders.
        tree = os.path.join(harness.WORK, "browse-links")
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(os.path.join(tree, "real"))
        os.symlink("real", os.path.join(tree, "link"))
        query = urllib.parse.urlencode({"path": harness.windows_path(tree)})
        status, _, body = self.prog.request("GET", "/browse?" + query)
        self.assertEqual(status, 200, body)
        entries = json.loads(body)
        # Folders first; every entry says its modification time.
        self.assertEqual([(e["name"], e["isDir"]) for e in entries], [("real", True), ("link", False)])
        self.assertTrue(all(isinstance(e["modified"], int) for e in entries), entries)
        self.assertIsNone(entries[0]["size"])

    def test_a_broken_escape_in_the_folder_path_is_a_bad_request(self):
        status, _, body = self.prog.request("GET", "/browse?path=%zz")
        self.assertEqual(status, 400)
        self.assertIn(b"could not be read from the request", body)

    def test_progress_is_json_with_a_line_feed(self):
        status, headers, body = self.prog.request("GET", "/progress")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertTrue(body.endswith(b"\n"))
        json.loads(body)


if __name__ == "__main__":
    unittest.main()
