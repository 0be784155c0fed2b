"""The fingerprint sent from one Windows machine to another without a file:
two prefixes, a receiver in one and a sender in the other, paired over
127.0.0.1 by the code the receiver shows. Wrong codes are refused before
anything is written and the third voids the code; a sender cut off halfway
leaves no listing; the transfer's listener answers no page; the received
fingerprint lists and restores as the same selection packed into a file."""
import json
import os
import shutil
import socket
import struct
import time
import unittest

import fingerprint
import harness

FOLDER = "C:\\NetData"
FILES = {"big.bin": os.urandom(300 * 1024), "note.txt": b"moved over the network\r\n"}
# Loopback only, a port the system picks, and a short wait for silent peers.
NET_ENV = {"PORTAVEX_TRANSFER_LISTEN": "127.0.0.1", "PORTAVEX_TRANSFER_PORT": "0",
           "PORTAVEX_TRANSFER_STALL_SECONDS": "5"}


class NetworkTransfer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source = harness.fresh_prefix("net-source")
        folder = os.path.join(cls.source, "drive_c", "NetData")
        os.makedirs(folder, exist_ok=True)
        for name, data in FILES.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        cls.target = harness.fresh_prefix("net-target")
        cls.sender_dir = os.path.join(harness.WORK, "net-sender-cwd")
        cls.receiver_dir = os.path.join(harness.WORK, "net-receiver-cwd")
        for d in (cls.sender_dir, cls.receiver_dir):
            shutil.rmtree(d, ignore_errors=True)
        cls.sender = harness.Program(cls.source, cls.sender_dir, NET_ENV)
        cls.receiver = harness.Program(cls.target, cls.receiver_dir, NET_ENV)

    @classmethod
    def tearDownClass(cls):
        cls.sender.stop()
        cls.receiver.stop()

    def state(self):
        status, _, body = self.receiver.request("GET", "/receive/state")
        self.assertEqual(status, 200)
        return json.loads(body)

    def start_receiving(self):
        status, headers, _ = self.receiver.request("POST", "/receive", body={})
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/receive")
        s = self.state()
        self.assertEqual(s["state"], "waiting", s)
        return s

    def send(self, port, code):
        status, _, body = self.sender.request("POST", "/backup", body={"file": FOLDER})
        self.assertEqual(status, 200, body)
        job = json.loads(body)["job"]
        return self.sender.request("POST", "/backup/send", timeout=300,
                                   body={"job": job, "address": "127.0.0.1:%d" % port, "code": code})

    def test_1_wrong_codes_then_the_right_one_restores_as_from_a_file(self):
        # Before anything arrived the restore page offers to receive.
        status, _, page = self.receiver.request("GET", "/restore")
        self.assertEqual(status, 500)
        self.assertIn(b'action="/receive"', page)
        s = self.start_receiving()
        first_code, port = s["code"], s["port"]
        status, _, page = self.receiver.request("GET", "/receive")
        self.assertIn(first_code.encode(), page)

        for attempt in (1, 2, 3):
            status, _, body = self.send(port, "000000 baba baba baba baba baba")
            self.assertEqual(status, 502, body)
            self.assertIn(b"refused the pairing code", body)
        self.assertIn(b"void", body)
        s = self.state()
        self.assertEqual(s["state"], "waiting")
        self.assertEqual(s["codesVoided"], 1)
        self.assertNotEqual(s["code"], first_code)
        # Nothing was let in: no listing yet, and the code appears in no log.
        status, _, _ = self.receiver.request("GET", "/restore")
        self.assertEqual(status, 500)

        status, _, body = self.send(port, s["code"].upper().replace(" ", "-"))
        self.assertEqual(status, 200, body + b"\n" + "\n".join(self.receiver.log()).encode())
        self.assertEqual(self.state()["state"], "received")
        for log in (self.sender.log(), self.receiver.log()):
            for code in (first_code, s["code"]):
                self.assertFalse([line for line in log if code in line or code.split(" ")[1] in line.split()])

        status, _, received_page = self.receiver.request("GET", "/restore")
        self.assertEqual(status, 200, received_page)
        received_boxes = harness.checkboxes(received_page)
        self.assertIn(("file", FOLDER), received_boxes)

        # The same selection packed into a file lists the same items.
        status, _, data = self.sender.request("POST", "/download", body={"file": FOLDER, "passphrase": "same"})
        self.assertEqual(status, 200)
        from_file = harness.program_with_fingerprint(self.target, "net-from-file", data)
        try:
            status, _, file_page = from_file.request("POST", "/restore", body={"passphrase": "same"})
            self.assertEqual(status, 200, file_page)
            self.assertEqual(harness.checkboxes(file_page), received_boxes)
        finally:
            from_file.proc.kill()
            from_file.proc.wait()

        status, _, result = self.receiver.restore({"file": FOLDER})
        self.assertEqual(status, 200, result)
        for name, data in FILES.items():
            with open(os.path.join(self.target, "drive_c", "NetData", name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_2_a_sender_cut_off_halfway_leaves_no_listing(self):
        self.receiver.request("POST", "/receive", body={})
        s = self.state()
        self.assertEqual(s["state"], "waiting", s)
        before = self.scratch_files()
        # A sender written here: the greeting, the header and two of several
        # records sealed with the code, then the connection is cut.
        plain = os.urandom(5 * 65536)
        sealed = fingerprint.seal_fingerprint(plain, "00" * 16, passphrase=s["code"], log2n=10)
        header = 18 + 20 + 16
        with socket.create_connection(("127.0.0.1", s["port"]), timeout=30) as c:
            c.sendall(b"PVXSEND\x01" + struct.pack(">Q", len(sealed) - header) + sealed[:header])
            self.assertEqual(c.recv(3)[:1], b"A")
            c.sendall(sealed[header:header + 2 * (65536 + 16)])
        deadline = time.time() + 30
        while self.state()["state"] in ("waiting", "receiving") and time.time() < deadline:
            time.sleep(0.2)
        s = self.state()
        self.assertEqual(s["state"], "failed", s)
        self.assertIn("cut", s["error"])
        # No plain text of the half fingerprint stays on the disk, and the
        # listing is still the one received whole before.
        self.assertLessEqual(self.scratch_files(), before)
        status, _, page = self.receiver.request("GET", "/restore")
        self.assertEqual(status, 200)
        self.assertIn(("file", FOLDER), harness.checkboxes(page))

    def scratch_files(self):
        found = set()
        for root, _, names in os.walk(os.path.join(self.target, "drive_c")):
            found.update(os.path.join(root, n) for n in names if n.startswith("portavex-") and n.endswith(".zip"))
        return found

    def test_3_the_transfer_listener_answers_no_page(self):
        s = self.start_receiving() if self.state()["state"] != "waiting" else self.state()
        for request in (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                        b"GET /restore HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % self.receiver.port,
                        b"POST /perform-restore HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"):
            with socket.create_connection(("127.0.0.1", s["port"]), timeout=30) as c:
                c.sendall(request)
                # Closed without a byte of answer; Windows resets a connection
                # closed with unread bytes in it.
                try:
                    answer = c.recv(100)
                except ConnectionResetError:
                    answer = b""
                self.assertEqual(answer, b"")
        s = self.state()
        self.assertEqual(s["state"], "waiting")
        self.assertEqual(s["refusedOnCode"], 0)


if __name__ == "__main__":
    unittest.main()
