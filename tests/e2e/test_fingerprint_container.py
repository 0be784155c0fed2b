"""The fingerprint container under Wine: a fingerprint sealed with a passphrase
through "/download" opens on "/restore" only with that passphrase, posted;
fingerprints cut short or changed are refused, each with its own words; the
fingerprints of earlier versions (base64 text) still open."""
import os
import shutil
import unittest

import fingerprint
import harness
from harness import error_detail

KEY_HEX = "00112233445566778899aabbccddeeff"
ENV = {"PORTAVEX_ENCRYPTION_KEY": KEY_HEX}
REPORT = "C:\\PortavexDemo\\Documents\\report.txt"
PASSPHRASE = "Kennwort f\u00fcr den Umzug"


class FingerprintContainer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = harness.demo_prefix()
        cls.workdir = os.path.join(harness.WORK, "container-cwd")
        shutil.rmtree(cls.workdir, ignore_errors=True)
        # Files alone need no finished analysis.
        source = harness.Program(cls.prefix, os.path.join(harness.WORK, "container-source-cwd"), ENV)
        try:
            status, _, cls.locked = source.request(
                "POST", "/download", body=[("file", REPORT), ("passphrase", PASSPHRASE)])
            assert status == 200, cls.locked[:300]
            status, _, cls.keyed = source.request("POST", "/download", body=[("file", REPORT)])
            assert status == 200, cls.keyed[:300]
            cls.source_log = source.log()
        finally:
            source.stop()

    def listing(self, content, passphrase=None):
        """The answer of "/restore" for a fingerprint.dat of that content."""
        os.makedirs(self.workdir, exist_ok=True)
        with open(os.path.join(self.workdir, "fingerprint.dat"), "wb") as f:
            f.write(content)
        program = harness.Program(self.prefix, self.workdir, ENV)
        try:
            if passphrase is None:
                return program.request("GET", "/restore")
            return program.request("POST", "/restore", body=[("passphrase", passphrase)], retry=True)
        finally:
            program.stop()

    def test_the_download_is_sealed_with_the_passphrase(self):
        head, with_passphrase = fingerprint.header(self.locked)
        self.assertTrue(with_passphrase)
        archive = fingerprint.open_fingerprint(self.locked, KEY_HEX, PASSPHRASE)
        self.assertTrue(archive.startswith(b"PK"))
        self.assertFalse([l for l in self.source_log if "Umzug" in l], self.source_log)

    def test_a_passphrase_fingerprint_opens_only_with_its_passphrase(self):
        status, _, body = self.listing(self.locked)
        self.assertEqual((status, error_detail(body)),
                         (500, "Decryption error: the fingerprint is protected by a passphrase, and none was given"))
        status, _, body = self.listing(self.locked, "Kennwort fur den Umzug")
        self.assertEqual((status, error_detail(body)),
                         (500, "Decryption error: the passphrase is wrong, or the fingerprint's header was changed"))
        status, _, body = self.listing(self.locked, PASSPHRASE)
        self.assertEqual(status, 200, body[:300])
        self.assertIn(REPORT.encode(), body)
        self.assertNotIn(b"Umzug", body)

    def test_cut_and_changed_fingerprints_are_told_apart(self):
        changed = bytearray(self.keyed)
        changed[len(changed) - 40] ^= 0x01
        cases = [
            ("cut", self.keyed[:len(self.keyed) - 1000], "Decryption error: the fingerprint is incomplete: "),
            ("cut in the header", self.keyed[:20], "Decryption error: the fingerprint is incomplete: "),
            ("changed", bytes(changed), "Decryption error: the fingerprint was changed or damaged after it was made"),
        ]
        for name, content, expected in cases:
            with self.subTest(name):
                status, _, body = self.listing(content)
                self.assertEqual(status, 500, body[:300])
                self.assertTrue(error_detail(body).startswith(expected), body)

    def test_a_fingerprint_of_the_earlier_text_form_still_opens(self):
        import base64
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        archive = fingerprint.open_fingerprint(self.keyed, KEY_HEX)
        nonce = os.urandom(12)
        text = base64.urlsafe_b64encode(nonce + AESGCM(bytes.fromhex(KEY_HEX)).encrypt(nonce, archive, None))
        status, _, body = self.listing(text.rstrip(b"=") + b"\r\n")
        self.assertEqual(status, 200, body[:300])
        self.assertIn(REPORT.encode(), body)
