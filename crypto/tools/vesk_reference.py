#!/usr/bin/env python3
"""Reference model of the Vesk and Vesk2 block ciphers, written straight from
their definitions (byte by byte, bit by bit), and the generator of the
golden vectors in crypto/tests/data/vesk_golden.txt.

    python3 crypto/tools/vesk_reference.py > crypto/tests/data/vesk_golden.txt

The tables are rebuilt here by gen_vesk_tables.py's construction, not read
from the C++ sources, so the vectors cross-check those constants as well.
Python 3 standard library only.
"""

import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_vesk_tables as gen  # noqa: E402


def build_tables():
    taken = []
    s, _, _ = gen.byte_table("vesk2 S", taken)
    taken.append(s)
    ts = []
    for i in range(10):
        t, _, _ = gen.byte_table(f"vesk T{i}", taken)
        taken.append(t)
        ts.append(t)
    p = gen.nibble_table("vesk2 P")
    return s, p, ts


S, P, T = build_tables()
S_INV = [0] * 256
for _x, _y in enumerate(S):
    S_INV[_y] = _x
P_INV = [0] * 16
for _x, _y in enumerate(P):
    P_INV[_y] = _x
T_INV = []
for _t in T:
    inv = [0] * 256
    for _x, _y in enumerate(_t):
        inv[_y] = _x
    T_INV.append(inv)

BC = b"HolvenTrasMirk38"

# ---------------------------------------------------------------- Vesk2


def rotl1(x):
    return ((x << 1) | (x >> 7)) & 0xFF


def rotr1(x):
    return ((x >> 1) | (x << 7)) & 0xFF


def lsb7(x):
    return x ^ (x >> 7)


def d_layer(s):
    out = [0] * 16
    for i in range(4):
        b0, b1, b2, b3 = s[4 * i:4 * i + 4]
        b3 ^= b0; b2 ^= b0; b1 ^= b2; b0 ^= b3; b3 ^= b1
        b0 = rotl1(b0); b1 = rotl1(b1); b2 = lsb7(b2); b3 = lsb7(b3)
        b0 ^= b3; b2 ^= b0; b1 ^= b2
        b0 = lsb7(b0); b1 = lsb7(b1); b2 = rotl1(b2); b3 = rotl1(b3)
        b0 ^= b2; b3 ^= b0; b2 ^= b1; b1 ^= b3
        out[(4 * i) % 16] = b1
        out[(4 * i + 5) % 16] = b2
        out[(4 * i + 10) % 16] = b0
        out[(4 * i + 15) % 16] = b3
    return out


def d_inverse(s):
    out = [0] * 16
    for i in range(4):
        b0 = s[(4 * i + 10) % 16]
        b1 = s[(4 * i) % 16]
        b2 = s[(4 * i + 5) % 16]
        b3 = s[(4 * i + 15) % 16]
        b1 ^= b3; b2 ^= b1; b3 ^= b0; b0 ^= b2
        b0 = lsb7(b0); b1 = lsb7(b1); b2 = rotr1(b2); b3 = rotr1(b3)
        b1 ^= b2; b2 ^= b0; b0 ^= b3
        b0 = rotr1(b0); b1 = rotr1(b1); b2 = lsb7(b2); b3 = lsb7(b3)
        b3 ^= b1; b0 ^= b3; b1 ^= b2; b2 ^= b0; b3 ^= b0
        out[4 * i:4 * i + 4] = [b0, b1, b2, b3]
    return out


def n_layer(s, table):
    w = [int.from_bytes(bytes(s[4 * k:4 * k + 4]), "little") for k in range(4)]
    o = [0, 0, 0, 0]
    for j in range(32):
        v = sum(((w[k] >> j) & 1) << k for k in range(4))
        p = table[v]
        for k in range(4):
            o[k] |= ((p >> k) & 1) << j
    out = []
    for k in range(4):
        out += list(o[k].to_bytes(4, "little"))
    return out


def xor(a, b):
    return [x ^ y for x, y in zip(a, b)]


def vesk2_round_keys(key):
    klo, khi = list(key[:16]), list(key[16:])
    rk = [None] * 15
    rk[0] = xor(klo, khi)
    template = {1: BC, 5: BC, 8: BC, 12: BC, 2: klo, 6: klo, 10: klo, 13: klo,
                3: khi, 7: khi, 11: khi, 14: khi}
    t = rk[0]
    for n in (1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 14):
        t = d_layer([S[b] for b in xor(t, list(template[n]))])
        rk[n] = t
    rk[4] = xor(xor(rk[0], rk[1]), xor(rk[2], rk[3]))
    rk[9] = xor(xor(rk[5], rk[6]), xor(rk[7], rk[8]))
    return rk


def vesk2_encrypt(key, block):
    rk = vesk2_round_keys(key)
    s = list(block)

    def rnd(r):
        return d_layer([S[b] for b in xor(s, rk[r])])

    for r in (0, 1, 2, 3):
        s = rnd(r)
    s = n_layer(xor(s, rk[4]), P)
    for r in (5, 6, 7, 8):
        s = rnd(r)
    s = n_layer(xor(s, rk[9]), P)
    for r in (10, 11, 12):
        s = rnd(r)
    s = [S[b] for b in xor(s, rk[13])]
    return bytes(xor(s, rk[14]))


def vesk2_decrypt(key, block):
    rk = vesk2_round_keys(key)
    s = [S_INV[b] for b in xor(list(block), rk[14])]
    s = xor(s, rk[13])
    for r in (12, 11, 10):
        s = xor([S_INV[b] for b in d_inverse(s)], rk[r])
    s = xor(n_layer(s, P_INV), rk[9])
    for r in (8, 7, 6, 5):
        s = xor([S_INV[b] for b in d_inverse(s)], rk[r])
    s = xor(n_layer(s, P_INV), rk[4])
    for r in (3, 2, 1, 0):
        s = xor([S_INV[b] for b in d_inverse(s)], rk[r])
    return bytes(s)


# ---------------------------------------------------------------- Vesk

M32 = 0xFFFFFFFF


def mulfold(a, b):
    p = (a & M32) * (b & M32)
    return ((p >> 32) ^ p) & M32


def rotl(x, r):
    r &= 31
    return ((x << r) | (x >> (32 - r))) & M32 if r else x


def rotr(x, r):
    r &= 31
    return ((x >> r) | (x << (32 - r))) & M32 if r else x


def byte_of(w, j):
    return (w >> (24 - 8 * j)) & 0xFF


def core_round(a, v, t):
    o = []
    for j in range(4):
        o.append((t[byte_of(a[0], j)] << 24) | (t[byte_of(a[1], j)] << 16)
                 | (t[byte_of(a[2], j)] << 8) | t[byte_of(a[3], j)])
    y = [(o[j] + v[j]) & M32 for j in range(4)]
    h = mulfold(y[0] ^ y[2], v[0])
    m = mulfold(((y[1] ^ y[3]) + h) & M32, v[3])
    hm = (h + m) & M32
    y = [y[0] ^ hm, y[1] ^ m, y[2] ^ hm, y[3] ^ m]
    return [y[0], y[2], y[1], y[3]]


def core_round_inverse(z, v, tinv):
    h = mulfold(z[0] ^ z[1], v[0])
    m = mulfold(((z[2] ^ z[3]) + h) & M32, v[3])
    hm = (h + m) & M32
    y = [z[0] ^ hm, z[2] ^ m, z[1] ^ hm, z[3] ^ m]
    o = [(y[j] - v[j]) & M32 for j in range(4)]
    a = []
    for i in range(4):
        a.append((tinv[byte_of(o[0], i)] << 24) | (tinv[byte_of(o[1], i)] << 16)
                 | (tinv[byte_of(o[2], i)] << 8) | tinv[byte_of(o[3], i)])
    return a


def mix_forward(x, w):
    f = mulfold(w[0], x[0])
    x1, x2, x3 = x[1] ^ f, x[2] ^ f, x[3] ^ f
    r = mulfold(w[3], x3) % 32
    return [(rotl(x1, r) + w[1]) & M32, (rotl(x2, r) + w[2]) & M32,
            (x3 + w[3]) & M32, (rotl(x[0], r) + w[0]) & M32]


def mix_backward(x, w):
    a = (x[2] - w[3]) & M32
    r = mulfold(w[3], a) % 32
    q = rotr((x[3] - w[0]) & M32, r)
    f = mulfold(w[0], q)
    return [q, rotr((x[0] - w[1]) & M32, r) ^ f, rotr((x[1] - w[2]) & M32, r) ^ f, a ^ f]


def words(b):
    return [int.from_bytes(b[4 * i:4 * i + 4], "big") for i in range(4)]


def unwords(w):
    return b"".join(x.to_bytes(4, "big") for x in w)


def vesk_round_keys(key):
    a = words(key)
    e = list(a)
    for i in range(10):
        a = core_round(a, e, T[i])
        e = [x ^ y for x, y in zip(e, a)]
    w = []
    for i in range(20):
        a = core_round(a, e, T[i % 10])
        e = [x ^ y for x, y in zip(e, a)]
        w += a
    return w


def vesk_encrypt(key, block):
    w = vesk_round_keys(key)
    x = [a ^ b for a, b in zip(words(block), w[0:4])]
    for k in (4, 8, 12, 16):
        x = mix_forward(x, w[k:k + 4])
    for r in range(10):
        x = core_round(x, w[20 + 4 * r:24 + 4 * r], T[r])
    for k in (60, 64, 68, 72):
        x = mix_backward(x, w[k:k + 4])
    return unwords([a ^ b for a, b in zip(x, w[76:80])])


def vesk_decrypt(key, block):
    w = vesk_round_keys(key)
    x = [a ^ b for a, b in zip(words(block), w[76:80])]
    for k in (72, 68, 64, 60):
        x = mix_forward(x, w[k:k + 4])
    for r in range(9, -1, -1):
        x = core_round_inverse(x, w[20 + 4 * r:24 + 4 * r], T_INV[r])
    for k in (16, 12, 8, 4):
        x = mix_backward(x, w[k:k + 4])
    return unwords([a ^ b for a, b in zip(x, w[0:4])])


# ---------------------------------------------------------------- vectors


def cbc_encrypt(enc, key, iv, data):
    out, chain = b"", iv
    for i in range(0, len(data), 16):
        chain = enc(key, bytes(a ^ b for a, b in zip(data[i:i + 16], chain)))
        out += chain
    return out


def det_bytes(label, n):
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{counter}".encode()).digest()
        counter += 1
    return out[:n]


def main():
    lines = [
        "# Golden vectors of the Vesk2 and Vesk block ciphers, from the reference",
        "# model crypto/tools/vesk_reference.py. Hex fields; '-' for no IV.",
        "# cipher mode key iv plaintext ciphertext",
    ]
    cases = []
    for cipher, klen, enc, dec in (("vesk2", 32, vesk2_encrypt, vesk2_decrypt),
                                   ("vesk", 16, vesk_encrypt, vesk_decrypt)):
        half = det_bytes(f"{cipher} half", klen // 2)
        keys = [bytes(klen), b"\xff" * klen, bytes(range(klen)), half + half]
        keys += [det_bytes(f"{cipher} key {i}", klen) for i in range(6)]
        for i, key in enumerate(keys):
            pts = [bytes(16), det_bytes(f"{cipher} block {i}", 16)]
            for pt in pts:
                ct = enc(key, pt)
                assert dec(key, ct) == pt
                cases.append((cipher, "ecb", key, None, pt, ct))
        for i in range(4):
            key = det_bytes(f"{cipher} cbc key {i}", klen)
            iv = bytes(16) if i == 0 else det_bytes(f"{cipher} cbc iv {i}", 16)
            data = det_bytes(f"{cipher} cbc data {i}", 16 * (i + 2))
            cases.append((cipher, "cbc", key, iv, data, cbc_encrypt(enc, key, iv, data)))
    for cipher, mode, key, iv, pt, ct in cases:
        lines.append(" ".join([cipher, mode, key.hex(), iv.hex() if iv is not None else "-",
                               pt.hex(), ct.hex()]))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
