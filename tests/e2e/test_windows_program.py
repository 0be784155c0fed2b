"""portavex.exe as a Windows program: the resources compiled into it (read
with our own PE reader), the stripped release file and its debug file, the
administrator check under Wine for an administrator and for a standard user,
and log text that arrives as UTF-8 on a redirected standard error."""
import io
import json
import os
import re
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ET
import zipfile
import zlib

import harness
from pe_file import PeFile, RT_GROUP_ICON, RT_ICON, RT_MANIFEST, RT_VERSION, version_info

BANNER = "Restoring needs administrator rights; start Portavex with Run as administrator"
DEBUG_FILE = harness.EXE + ".debug"


def project_version():
    """The version CMake's project() gives, from the Windows build's cache."""
    with open(os.path.join(harness.BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", f.read(), re.M).group(1)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = PeFile(read(harness.EXE))
        cls.resources = cls.exe.resources()

    def one(self, kind):
        found = {key: data for key, data in self.resources.items() if key[0] == kind}
        self.assertEqual(len(found), 1, "resources of type %d: %r" % (kind, list(found)))
        return next(iter(found.items()))

    def test_manifest_asks_for_administrator_long_paths_and_utf8(self):
        key, data = self.one(RT_MANIFEST)
        self.assertEqual(key[1], 1)  # the process's own manifest
        root = ET.fromstring(data)
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
              "compat": "urn:schemas-microsoft-com:compatibility.v1",
              "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
              "ws2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings"}
        level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
        self.assertEqual(level.get("level"), "requireAdministrator")
        self.assertEqual(level.get("uiAccess"), "false")
        settings = root.find("v3:application/v3:windowsSettings", ns)
        self.assertEqual(settings.find("ws2016:longPathAware", ns).text, "true")
        self.assertEqual(settings.find("ws2019:activeCodePage", ns).text, "UTF-8")
        # Windows 10 and 11 share one identifier.
        self.assertEqual([os.get("Id") for os in root.findall("compat:compatibility/compat:application/"
                                                                 "compat:supportedOS", ns)],
                         ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])
        # No side-by-side dependency (common controls): the program draws no windows.
        self.assertIsNone(root.find("v1:dependency", ns))
        self.assertEqual(root.find("v1:assemblyIdentity", ns).get("name"), "Portavex")

    def test_version_information_carries_the_project_version(self):
        version = project_version()
        _, data = self.one(RT_VERSION)
        key, fixed, children = version_info(data)
        self.assertEqual(key, "VS_VERSION_INFO")
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        numbers = [int(n) for n in version.split(".")] + [0] * (4 - len(version.split(".")))
        as_quad = lambda ms, ls: [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
        self.assertEqual(as_quad(file_ms, file_ls), numbers)
        self.assertEqual(as_quad(product_ms, product_ls), numbers)
        tables = [c for c in children if c[0] == "StringFileInfo"][0][2]
        self.assertEqual([t[0] for t in tables], ["040904B0"])
        strings = {k: v for k, v, _ in tables[0][2]}
        self.assertEqual(strings, {
            "CompanyName": "The Portavex developers",
            "FileDescription": "Portavex migration assistant",
            "FileVersion": version,
            "InternalName": "portavex",
            "LegalCopyright": "Copyright (C) 2026 The Portavex developers",
            "OriginalFilename": "portavex.exe",
            "ProductName": "Portavex",
            "ProductVersion": version,
        })
        translation = [c for c in children if c[0] == "VarFileInfo"][0][2][0]
        self.assertEqual(translation[:2], ("Translation", struct.pack("<HH", 0x0409, 1200)))

    def test_icon_is_drawn_from_the_programs_logo(self):
        _, group = self.one(RT_GROUP_ICON)
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind), (0, 1))
        icons = {key[1]: data for key, data in self.resources.items() if key[0] == RT_ICON}
        sizes = {}
        for i in range(count):
            width, height, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            self.assertEqual(len(icons[icon_id]), size)
            sizes[width or 256] = icons[icon_id]
        self.assertEqual(sorted(sizes), [16, 24, 32, 48, 64, 256])
        # The large one stays PNG; the small ones are 32-bit bitmaps.
        self.assertTrue(sizes[256].startswith(b"\x89PNG\r\n\x1a\n"))
        header_size, width, height, _, bits = struct.unpack_from("<IiiHH", sizes[32])
        self.assertEqual((header_size, width, height, bits), (40, 32, 64, 32))
        # icon.svg's background colour (#005494) at the top middle; rows are
        # stored bottom-up, each pixel as blue, green, red, alpha.
        row, column = 31 - 3, 16
        b, g, r, a = sizes[32][40 + 4 * (32 * row + column):][:4]
        self.assertEqual((r, g, b, a), (0x00, 0x54, 0x94, 0xFF))

    def test_release_file_is_stripped_small_and_points_at_its_debug_file(self):
        # The network transfer brought its socket code along.
        self.assertLess(os.path.getsize(harness.EXE), 8 * 1024 * 1024)
        self.assertEqual(self.exe.symbol_count, 0)
        self.assertEqual([s for s in self.exe.sections if s.startswith(".debug")], [])
        link = self.exe.section_data(".gnu_debuglink")
        name = link[:link.index(b"\0")]
        self.assertEqual(name, b"portavex.exe.debug")
        crc_offset = (len(name) + 1 + 3) & ~3
        debug = read(DEBUG_FILE)
        self.assertEqual(struct.unpack_from("<I", link, crc_offset)[0], zlib.crc32(debug))
        # The line tables of the program's own sources are there, for crash analysis.
        debug_file = PeFile(debug)
        self.assertIn(".debug_info", debug_file.sections)
        self.assertIn(".debug_line", debug_file.sections)
        self.assertTrue(b"src/app/main.cc" in debug_file.section_data(".debug_line_str"))


def plain_fingerprint(target):
    """A fingerprint.zip holding one file item restored to target."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("filesRoot/restored.txt/restored.txt", "restored")
        z.writestr("manifest.json", json.dumps({"files": {target: "filesRoot/restored.txt"}}))
    return out.getvalue()


class Elevation(unittest.TestCase):
    """What the token says under Wine: a program started as usual runs with a
    full administrator's token; one started with the linked limited token
    does not, and sees the banner and a refused restore."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = harness.demo_prefix()

    def start(self, name, limited):
        workdir = os.path.join(harness.WORK, name)
        os.makedirs(workdir, exist_ok=True)
        target = os.path.join(workdir, "restored.txt")
        if os.path.exists(target):
            os.remove(target)
        with open(os.path.join(workdir, "fingerprint.zip"), "wb") as f:
            f.write(plain_fingerprint(harness.windows_path(target)))
        prog = harness.Program(self.prefix, workdir, limited=limited)
        self.addCleanup(prog.stop)
        return prog, target

    def restore(self, prog, target):
        status, _, page = prog.request("GET", "/restore")
        self.assertEqual(status, 200, page)
        status, headers, body = prog.restore({"file": harness.windows_path(target)})
        return page.decode(), status, headers, body.decode()

    def test_an_administrator_restores_without_the_banner(self):
        prog, target = self.start("elevation-admin", limited=False)
        page, status, _, body = self.restore(prog, target)
        self.assertNotIn(BANNER, page)
        self.assertEqual(status, 200, body)
        self.assertIn("Success!", body)
        with open(target) as f:
            self.assertEqual(f.read(), "restored")
        self.assertEqual([l for l in prog.log() if "administrator" in l], [])

    def test_a_standard_user_sees_the_banner_and_a_refused_restore(self):
        prog, target = self.start("elevation-standard-user", limited=True)
        prog.wait_for_line(r"Portavex runs without administrator rights\. " + re.escape(BANNER) + "$")
        page, status, headers, body = self.restore(prog, target)
        self.assertEqual(page.count(BANNER), 1)
        _, _, complete = prog.request("GET", "/fingerprint_complete.html")
        self.assertEqual(complete.decode().count(BANNER), 1)
        self.assertEqual(status, 403)
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(body, BANNER + "\n")
        self.assertFalse(os.path.exists(target))


class ConsoleText(unittest.TestCase):
    """Log lines reach a redirected standard error as UTF-8 bytes, whether the
    text came from a request or from the process environment."""

    def test_a_requested_path_is_logged_as_utf8(self):
        prefix = harness.demo_prefix()
        prog = harness.Program(prefix, os.path.join(harness.WORK, "console-text"))
        self.addCleanup(prog.stop)
        prog.wait_until_done()
        missing = "C:\\PortavexDemo\\Zoë — 日本\\missing.txt"
        status, _, _ = prog.request("POST", "/download", body={"file": missing}, timeout=300)
        self.assertEqual(status, 200)
        expected = ("Skipping " + missing + ": ").encode("utf-8")
        prog.wait_for_line(re.escape("Skipping " + missing))
        self.assertEqual(len([raw for raw in prog.raw_log() if expected in raw]), 1, prog.raw_log())

    def test_a_setting_from_the_environment_is_logged_as_utf8(self):
        prefix = harness.demo_prefix()
        # The program reads its settings through the C runtime, which hands out
        # the ANSI code page's bytes: UTF-8 by the program's manifest.
        run = subprocess.run(["wine", harness.EXE], cwd=harness.WORK, capture_output=True, timeout=120,
                             env=harness.wine_env(prefix, {"PORTAVEX_ENCRYPTION": "ön", "LC_ALL": "C.UTF-8"}))
        self.assertEqual(run.returncode, 1)
        self.assertRegex(run.stderr, harness.LOG_PREFIX.pattern.encode() +
                         re.escape('Invalid settings: PORTAVEX_ENCRYPTION must be "on" or "off", not "ön"'
                                   .encode("utf-8")) + b"\r?\n$")


if __name__ == "__main__":
    unittest.main()
