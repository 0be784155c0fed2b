#!/usr/bin/python3
"""Writes a deterministic folder shaped like an application's installation:
about 40% of the bytes incompressible (media, packed resources), the rest
text-like and structured binary data, in files from a few hundred bytes to
tens of MiB spread over nested folders.

Usage: make_app_tree.py FOLDER [TOTAL_MIB] [SHAPE]   (default 1024, mixed)
SHAPE "mixed": mostly small files, some medium, a few large; "small": 8,000
files under 64 KiB, the rest of the bytes in files of 4 to 16 MiB (where the
cost per file dominates); "large": files of 16 to 64 MiB only.
The same arguments always give the same files; a finished folder is kept."""
import os
import random
import sys

SEED = 20240506
WORDS = ("the of and to in is for on with that by this be are from at as it or an was which not have "
         "config module render buffer thread window layout format value index table string error "
         "return static const void int size count offset handle stream update version license").split()


def text_pool(rng, size):
    lines = []
    total = 0
    while total < size:
        n = rng.randint(4, 16)
        line = "%s%s;" % ("    " * rng.randint(0, 3), " ".join(rng.choice(WORDS) for _ in range(n)))
        if rng.random() < 0.2:
            line += " // %d 0x%08x" % (rng.randint(0, 10 ** 6), rng.getrandbits(32))
        lines.append(line)
        total += len(line) + 1
    return ("\n".join(lines) + "\n").encode()[:size]


def binary_pool(rng, size):
    # Records with small fields and runs of zeros, like code and tables.
    out = bytearray()
    while len(out) < size:
        kind = rng.random()
        if kind < 0.3:
            out += bytes(rng.randint(4, 64))
        elif kind < 0.7:
            out += rng.getrandbits(8 * 16).to_bytes(16, "little")[: rng.randint(2, 16)]
        else:
            out += rng.choice(WORDS).encode() + b"\0"
    return bytes(out[:size])


def sizes(rng, total):
    """File sizes adding up to total: many small files, some medium, a few large."""
    out = []
    left = total
    while left > 0:
        r = rng.random()
        if r < 0.85:
            s = rng.randint(200, 64 * 1024)
        elif r < 0.99:
            s = rng.randint(64 * 1024, 2 * 1024 * 1024)
        else:
            s = rng.randint(8 * 1024 * 1024, 48 * 1024 * 1024)
        s = min(s, left)
        out.append(s)
        left -= s
    return out


def sizes_small(rng, total):
    out = [rng.randint(200, 64 * 1024) for _ in range(8000)]
    left = total - sum(out)
    while left > 0:
        s = min(rng.randint(4 * 1024 * 1024, 16 * 1024 * 1024), left)
        out.append(s)
        left -= s
    return out


def sizes_large(rng, total):
    out = []
    left = total
    while left > 0:
        s = min(rng.randint(16 * 1024 * 1024, 64 * 1024 * 1024), left)
        out.append(s)
        left -= s
    return out


SHAPES = {"mixed": sizes, "small": sizes_small, "large": sizes_large}


def main():
    folder = sys.argv[1]
    total = int(sys.argv[2]) * 1024 * 1024 if len(sys.argv) > 2 else 1024 * 1024 * 1024
    shape = sys.argv[3] if len(sys.argv) > 3 else "mixed"
    # The mark lies beside the folder so that it is no part of what is packed.
    stamp = "%s.complete-%d-%d-%s" % (os.path.normpath(folder), SEED, total, shape)
    if os.path.exists(stamp):
        return
    rng = random.Random(SEED)
    pools = {"text": text_pool(rng, 8 * 1024 * 1024), "binary": binary_pool(rng, 8 * 1024 * 1024)}
    folders = [""]
    for i in range(40):
        parent = rng.choice(folders)
        folders.append(os.path.join(parent, "dir%02d" % i))
    random_bytes = 0
    written = 0
    for n, size in enumerate(SHAPES[shape](rng, total)):
        # Incompressible files until they make up 40% of what was written.
        if random_bytes < 0.4 * (written + size):
            data = rng.randbytes(size)
            ext = rng.choice([".png", ".jpg", ".cab", ".ogg"])
            random_bytes += size
        else:
            kind = rng.choice(["text", "text", "binary"])
            pool = pools[kind]
            parts = []
            got = 0
            while got < size:
                start = rng.randrange(0, len(pool) - 4096)
                piece = pool[start:start + min(size - got, rng.randint(4096, 256 * 1024))]
                parts.append(piece)
                got += len(piece)
            data = b"".join(parts)[:size]
            ext = ".txt" if kind == "text" else ".dll"
        path = os.path.join(folder, rng.choice(folders), "file%05d%s" % (n, ext))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        written += size
    open(stamp, "w").close()


if __name__ == "__main__":
    main()
