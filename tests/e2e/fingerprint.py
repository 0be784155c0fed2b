"""Reads and writes fingerprint.dat files from their byte layout alone, with
Python's own cryptography: version 2 (binary, sealed in 64 KiB chunks, key
from the configured key or from a passphrase through scrypt) and version 1
(URL-safe base64 text of one AES-GCM message). The tests use it to open what
the program wrote, and the unit tests to check the program against it."""
import base64
import hashlib
import os

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"\x89PVX\r\n\x1a\n"
CHUNK = 1 << 16
TAG = 16
RECORD = CHUNK + TAG


class Incomplete(ValueError):
    """The file ends early."""


class Changed(ValueError):
    """A tag does not verify: changed, damaged, or the wrong key or passphrase."""


def _nonce(prefix, counter, kind):
    return prefix + counter.to_bytes(4, "big") + bytes([kind])


def _derive(passphrase, salt, log2n, r, p):
    return hashlib.scrypt(passphrase.encode("utf-8"), salt=salt, n=1 << log2n, r=r, p=p, dklen=16,
                          maxmem=256 * r * (1 << log2n) + (1 << 20))


def header(data):
    """(header without its tag, whether it needs a passphrase) of a version-2 file."""
    if len(data) < 18:
        raise Incomplete("shorter than a header")
    if data[:8] != MAGIC or data[8] != 2 or data[10] != 16 or data[9] & ~1:
        raise Changed("not a version-2 header")
    size = 18 + (20 if data[9] & 1 else 0)
    if len(data) < size + TAG:
        raise Incomplete("shorter than a header")
    return bytes(data[:size]), bool(data[9] & 1)


def open_fingerprint(data, key_hex, passphrase=None):
    """The plain archive inside a fingerprint.dat of either version."""
    data = bytes(data)
    if not data.startswith(MAGIC):
        text = data.replace(b"\r", b"").replace(b"\n", b"")
        raw = base64.urlsafe_b64decode(text + b"=" * (-len(text) % 4))
        return AESGCM(bytes.fromhex(key_hex)).decrypt(raw[:12], raw[12:], None)
    head, with_passphrase = header(data)
    key = bytes.fromhex(key_hex)
    if with_passphrase:
        kdf, log2n, r, p = head[18:22]
        assert kdf == 1, "unknown key derivation"
        key = _derive(passphrase, head[22:38], log2n, r, p)
    gcm = AESGCM(key)
    prefix = head[11:18]
    try:
        gcm.decrypt(_nonce(prefix, 0, 2), data[len(head):len(head) + TAG], head)
    except InvalidTag:
        raise Changed("the header does not verify: wrong key or passphrase")
    body = data[len(head) + TAG:]
    out = bytearray()
    count = len(body) // RECORD
    if len(body) % RECORD or count == 0:
        raise Incomplete("ends inside a record")
    for i in range(count):
        record = body[i * RECORD:(i + 1) * RECORD]
        last = i == count - 1
        try:
            plain = gcm.decrypt(_nonce(prefix, i, 1 if last else 0), record, None)
        except InvalidTag:
            if last:
                try:
                    gcm.decrypt(_nonce(prefix, i, 0), record, None)
                    raise Incomplete("the final record is missing")
                except InvalidTag:
                    pass
            raise Changed("record %d does not verify" % i)
        if last:
            plain = plain.rstrip(b"\0")
            assert plain.endswith(b"\x80"), "the final record lacks its end mark"
            plain = plain[:-1]
        out += plain
    return bytes(out)


def seal_fingerprint(plain, key_hex, passphrase=None, log2n=10, p=1):
    """A version-2 fingerprint.dat of the plain archive."""
    prefix = os.urandom(7)
    head = MAGIC + bytes([2, 1 if passphrase else 0, 16]) + prefix
    key = bytes.fromhex(key_hex)
    if passphrase:
        salt = os.urandom(16)
        head += bytes([1, log2n, 8, p]) + salt
        key = _derive(passphrase, salt, log2n, 8, p)
    gcm = AESGCM(key)
    out = bytearray(head + gcm.encrypt(_nonce(prefix, 0, 2), b"", head))
    chunks = [plain[at:at + CHUNK] for at in range(0, len(plain) - len(plain) % CHUNK, CHUNK)]
    tail = plain[len(chunks) * CHUNK:]
    final = tail + b"\x80" + b"\0" * (CHUNK - len(tail) - 1)
    for i, chunk in enumerate(chunks + [final]):
        out += gcm.encrypt(_nonce(prefix, i, 1 if i == len(chunks) else 0), chunk, None)
    return bytes(out)
