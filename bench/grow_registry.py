#!/usr/bin/env python3
"""Grows a Wine prefix's registry to the size of a real machine's, fast.

  grow_registry.py PREFIX KEYS [APPS]

Installs APPS (default 20) ordinary applications ("Bench App 01", ... by
"Bench Soft 01", ...: an Uninstall entry, 600 KB of files in its program
folder, settings below its publisher's key in the machine's and the user's
software trees, a file type) and adds synthetic keys below
HKEY_LOCAL_MACHINE\\SOFTWARE until it holds about KEYS keys: COM classes with
their servers, interfaces, type libraries and Windows Installer component
keys, as a machine with an office suite has them.

The keys are appended to the prefix's system.reg and user.reg, which Wine
reads when its server starts: the server must not be running (`wineserver -k;
wineserver -w` first). Importing that many keys with `reg import` takes far
longer. Prints the number of keys added.
"""
import os
import random
import sys

STAMP = "1797566187"


def key_block(path, values):
    """One key of a Wine registry file: path below the hive, values as
    (name or None for the default, text) pairs, all strings."""
    lines = ["[%s] %s" % (path.replace("\\", "\\\\"), STAMP)]
    for name, text in values:
        text = text.replace("\\", "\\\\").replace('"', '\\"')
        lines.append(("@" if name is None else '"%s"' % name) + '="%s"' % text)
    return "\n".join(lines) + "\n\n"


def guid(rng):
    h = "%032X" % rng.getrandbits(128)
    return "{%s-%s-%s-%s-%s}" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def existing_keys(system_reg):
    with open(system_reg, encoding="utf-8", errors="replace") as f:
        return sum(1 for line in f if line.startswith("[Software\\\\"))


def app_blocks(prefix, apps):
    """The applications: (machine keys, user keys), with their files written."""
    machine, user = [], []
    for n in range(1, apps + 1):
        name, publisher = "Bench App %02d" % n, "Bench Soft %02d" % n
        folder = "C:\\Program Files\\" + name
        unix = os.path.join(prefix, "drive_c", "Program Files", name)
        os.makedirs(os.path.join(unix, "data"), exist_ok=True)
        rng = random.Random(n)
        # 600 KB: half text, half data that does not shrink.
        for i in range(3):
            with open(os.path.join(unix, "part%d.txt" % i), "w") as f:
                f.write(("line %d of %s\n" % (i, name)) * 5000)
            with open(os.path.join(unix, "data", "blob%d.bin" % i), "wb") as f:
                f.write(rng.randbytes(100 * 1024))
        with open(os.path.join(unix, "app.ini"), "w") as f:
            f.write("[settings]\nname=%s\n" % name)
        machine.append(key_block("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name, [
            ("DisplayName", name), ("Publisher", publisher), ("DisplayVersion", "1.%d" % n),
            ("InstallLocation", folder), ("UninstallString", folder + "\\uninstall.exe")]))
        machine.append(key_block("Software\\%s\\%s" % (publisher, name), [("InstallDir", folder), ("Edition", "full")]))
        machine.append(key_block("Software\\%s\\%s\\Plugins\\Core" % (publisher, name), [("Path", folder + "\\app.ini")]))
        # Found by the product-key rule only: the key leaves the publisher's word out.
        machine.append(key_block("Software\\%s\\App %02d" % (publisher, n), [("Channel", "stable")]))
        machine.append(key_block("Software\\Classes\\Applications\\%s.exe\\shell\\open\\command" % name,
                                 [(None, '"%s\\app.exe" "%%1"' % folder)]))
        user.append(key_block("Software\\%s\\%s\\Recent" % (publisher, name),
                              [("File1", "C:\\users\\Public\\%s.doc" % name), ("Count", "1")]))
    return machine, user


def synthetic_blocks(count, rng):
    """About count keys of the kinds a real SOFTWARE tree is made of."""
    out = []
    made = 0
    while made < count:
        kind = rng.random()
        if kind < 0.5:  # a COM class and its server: 3 keys
            clsid = guid(rng)
            base = "Software\\Classes\\CLSID\\" + clsid
            out.append(key_block(base, [(None, "Component Object %d" % made)]))
            out.append(key_block(base + "\\InprocServer32",
                                 [(None, "C:\\Windows\\System32\\comp%d.dll" % (made % 997)),
                                  ("ThreadingModel", "Both")]))
            out.append(key_block(base + "\\ProgID", [(None, "Comp.Object.%d" % made)]))
            made += 3
        elif kind < 0.75:  # an interface and its proxy: 3 keys
            base = "Software\\Classes\\Interface\\" + guid(rng)
            out.append(key_block(base, [(None, "IComponent%d" % made)]))
            out.append(key_block(base + "\\ProxyStubClsid32", [(None, "{00020424-0000-0000-C000-000000000046}")]))
            out.append(key_block(base + "\\TypeLib", [(None, guid(rng)), ("Version", "1.0")]))
            made += 3
        elif kind < 0.87:  # a type library: 5 keys
            base = "Software\\Classes\\TypeLib\\" + guid(rng)
            out.append(key_block(base + "\\1.0", [(None, "Type Library %d" % made)]))
            out.append(key_block(base + "\\1.0\\0\\win64", [(None, "C:\\Windows\\System32\\tl%d.tlb" % made)]))
            out.append(key_block(base + "\\1.0\\FLAGS", [(None, "0")]))
            out.append(key_block(base + "\\1.0\\HELPDIR", [(None, "C:\\Windows\\Help")]))
            made += 5
        else:  # a Windows Installer component: 1 key
            component = "%032X" % rng.getrandbits(128)
            out.append(key_block(
                "Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Components\\" + component,
                [("%032X" % rng.getrandbits(128), "C:\\Program Files\\Shared\\lib%d.dll" % made)]))
            made += 1
    return out, made


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    prefix, keys = sys.argv[1], int(sys.argv[2])
    apps = int(sys.argv[3]) if len(sys.argv) == 4 else 20
    system_reg = os.path.join(prefix, "system.reg")
    machine, user = app_blocks(prefix, apps)
    blocks, made = synthetic_blocks(max(0, keys - existing_keys(system_reg) - len(machine)), random.Random(28))
    with open(system_reg, "a", encoding="utf-8") as f:
        f.write("\n")
        f.writelines(machine)
        f.writelines(blocks)
    with open(os.path.join(prefix, "user.reg"), "a", encoding="utf-8") as f:
        f.write("\n")
        f.writelines(user)
    print("added %d keys and %d applications" % (made + len(machine), apps))


if __name__ == "__main__":
    main()
