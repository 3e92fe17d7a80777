// Writes kat.txt: ML-KEM-768 known answers from @noble/post-quantum, an
// implementation independent of ours. Run once after `npm ci`:
//   node gen.mjs > kat.txt
// Each record: seeds d, z and message m; the keys, ciphertext and shared
// secret they give; a ciphertext with one bit flipped and the implicit
// rejection secret it decapsulates to; and an encapsulation key that breaks
// the modulus check and a decapsulation key that breaks the hash check, both
// confirmed refused by the reference.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { shake256 } from '@noble/hashes/sha3.js';
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils.js';

const Q = 3329;

function seedsFor(i) {
  if (i === 0) {
    return {
      d: Uint8Array.from({ length: 32 }, (_, j) => j),
      z: Uint8Array.from({ length: 32 }, (_, j) => 0x20 + j),
      m: Uint8Array.from({ length: 32 }, (_, j) => 0x80 + j),
    };
  }
  if (i === 1) return { d: new Uint8Array(32), z: new Uint8Array(32), m: new Uint8Array(32) };
  if (i === 2) {
    const ff = () => new Uint8Array(32).fill(0xff);
    return { d: ff(), z: ff(), m: ff() };
  }
  const b = shake256(utf8ToBytes(`ml-kem-768 known answer ${i}`), { dkLen: 96 });
  return { d: b.slice(0, 32), z: b.slice(32, 64), m: b.slice(64, 96) };
}

// Sets 12-bit coefficient idx of the encoded key to v (which may be >= q).
function setCoeff(ek, idx, v) {
  const out = Uint8Array.from(ek);
  const off = Math.floor(idx / 2) * 3;
  if (idx % 2 === 0) {
    out[off] = v & 0xff;
    out[off + 1] = (out[off + 1] & 0xf0) | (v >> 8);
  } else {
    out[off + 1] = (out[off + 1] & 0x0f) | ((v & 0x0f) << 4);
    out[off + 2] = v >> 4;
  }
  return out;
}

function mustThrow(fn, what) {
  try {
    fn();
  } catch {
    return;
  }
  throw new Error(`reference accepted ${what}`);
}

const equal = (a, b) => a.length === b.length && a.every((x, j) => x === b[j]);
const lines = ['# ML-KEM-768 known answers from @noble/post-quantum 0.7.1 (gen.mjs).'];
const count = 10;
for (let i = 0; i < count; i++) {
  const { d, z, m } = seedsFor(i);
  const seed = new Uint8Array(64);
  seed.set(d, 0);
  seed.set(z, 32);
  const { publicKey: ek, secretKey: dk } = ml_kem768.keygen(seed);
  const { cipherText: ct, sharedSecret: ss } = ml_kem768.encapsulate(ek, m);
  if (!equal(ml_kem768.decapsulate(ct, dk), ss)) throw new Error('round trip failed');

  const flip = (i * 131 + 7) % ct.length;
  const ctBad = Uint8Array.from(ct);
  ctBad[flip] ^= 1 << (i % 8);
  const ssBad = ml_kem768.decapsulate(ctBad, dk);
  const zc = new Uint8Array(32 + ct.length);
  zc.set(z, 0);
  zc.set(ctBad, 32);
  if (!equal(ssBad, shake256(zc, { dkLen: 32 }))) throw new Error('not implicit rejection');

  const coeff = (i * 97 + 5) % 768;
  const value = Q + ((i * 389) % (4096 - Q));
  const ekBad = setCoeff(ek, coeff, value);
  mustThrow(() => ml_kem768.encapsulate(ekBad, m), 'a key out of range');

  // A byte of the embedded encapsulation key, so the stored hash no longer matches.
  const dkBad = Uint8Array.from(dk);
  dkBad[1152 + ((i * 53) % 1184)] ^= 0x40;
  mustThrow(() => ml_kem768.decapsulate(ct, dkBad), 'a key with a wrong hash');

  lines.push(
    '',
    `count = ${i}`,
    `d = ${bytesToHex(d)}`,
    `z = ${bytesToHex(z)}`,
    `m = ${bytesToHex(m)}`,
    `ek = ${bytesToHex(ek)}`,
    `dk = ${bytesToHex(dk)}`,
    `ct = ${bytesToHex(ct)}`,
    `ss = ${bytesToHex(ss)}`,
    `ct_bad = ${bytesToHex(ctBad)}`,
    `ss_bad = ${bytesToHex(ssBad)}`,
    `ek_bad = ${bytesToHex(ekBad)}`,
    `dk_bad = ${bytesToHex(dkBad)}`,
  );
}
console.log(lines.join('\n'));
