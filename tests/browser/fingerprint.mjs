// Opens a fingerprint.dat from its byte layout alone, with Node's own crypto:
// version 2 (binary, sealed in 64 KiB chunks, the key configured or derived
// from a passphrase with scrypt) and version 1 (URL-safe base64 text of one
// AES-GCM message).

import { createDecipheriv, scryptSync } from 'node:crypto';

const magic = Buffer.from([0x89, 0x50, 0x56, 0x58, 0x0d, 0x0a, 0x1a, 0x0a]);
const chunk = 1 << 16;
const tagSize = 16;
const record = chunk + tagSize;

function nonce(prefix, counter, kind) {
  const n = Buffer.alloc(12);
  prefix.copy(n, 0);
  n.writeUInt32BE(counter, 7);
  n[11] = kind;
  return n;
}

function decrypt(key, iv, data, aad) {
  const decipher = createDecipheriv('aes-128-gcm', key, iv);
  decipher.setAuthTag(data.subarray(data.length - tagSize));
  if (aad) decipher.setAAD(aad);
  return Buffer.concat([decipher.update(data.subarray(0, data.length - tagSize)), decipher.final()]);
}

// Whether the bytes are a version-2 fingerprint, and if so whether it needs a passphrase.
export function fingerprintKind(bytes) {
  if (!bytes.subarray(0, 8).equals(magic)) return { version: 1, passphrase: false };
  return { version: bytes[8], passphrase: (bytes[9] & 1) === 1 };
}

// The plain archive inside a fingerprint; throws when it does not verify.
export function openFingerprint(bytes, keyHex, passphrase) {
  if (!bytes.subarray(0, 8).equals(magic)) {
    const raw = Buffer.from(bytes.toString('latin1').replace(/[\r\n]/g, ''), 'base64url');
    return decrypt(Buffer.from(keyHex, 'hex'), raw.subarray(0, 12), raw.subarray(12));
  }
  if (bytes[8] !== 2 || bytes[10] !== 16) throw new Error('not a version-2 fingerprint');
  const withPassphrase = (bytes[9] & 1) === 1;
  const headerSize = withPassphrase ? 38 : 18;
  const header = bytes.subarray(0, headerSize);
  let key = Buffer.from(keyHex, 'hex');
  if (withPassphrase) {
    const [kdf, log2n, r, p] = header.subarray(18, 22);
    if (kdf !== 1) throw new Error('unknown key derivation');
    key = scryptSync(passphrase, header.subarray(22, 38), 16, { N: 2 ** log2n, r, p, maxmem: 256 * r * 2 ** log2n });
  }
  const prefix = header.subarray(11, 18);
  decrypt(key, nonce(prefix, 0, 2), bytes.subarray(headerSize, headerSize + tagSize), header);
  const body = bytes.subarray(headerSize + tagSize);
  if (body.length === 0 || body.length % record !== 0) throw new Error('the fingerprint is incomplete');
  const count = body.length / record;
  const parts = [];
  for (let i = 0; i < count; i++) {
    const last = i === count - 1;
    let plain = decrypt(key, nonce(prefix, i, last ? 1 : 0), body.subarray(i * record, (i + 1) * record));
    if (last) {
      let end = plain.length;
      while (end > 0 && plain[end - 1] === 0) end--;
      if (end === 0 || plain[end - 1] !== 0x80) throw new Error('the final record lacks its end mark');
      plain = plain.subarray(0, end - 1);
    }
    parts.push(plain);
  }
  return Buffer.concat(parts);
}
