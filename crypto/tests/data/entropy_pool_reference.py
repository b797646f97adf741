#!/usr/bin/env python3
"""Independent model of the entropy pool's sequential updater, used to derive
the known answers in crypto/tests/entropy_pool_test.cpp.

Pool: 512 bytes. Update(data): XOR SHA-1(data) into the pool at the position
(wrapping), stir the pool as 128 little-endian words (new w0 = rol(w127, 3) ^
rol(w6, 5) ^ rol(w1, 9) ^ w0, every other word moves up one place, w127 drops
out), then advance the position by 21 modulo 512.
"""
import hashlib
import struct


def rol(v, n):
    return ((v << n) | (v >> (32 - n))) & 0xFFFFFFFF


class Pool:
    def __init__(self, initial):
        self.pool = bytearray(initial)
        self.pos = 0

    def update(self, data):
        d = hashlib.sha1(data).digest()
        for i, b in enumerate(d):
            self.pool[(self.pos + i) % 512] ^= b
        w = list(struct.unpack("<128I", self.pool))
        t = rol(w[127], 3) ^ rol(w[6], 5) ^ rol(w[1], 9) ^ w[0]
        w = [t] + w[:127]
        self.pool = bytearray(struct.pack("<128I", *w))
        self.pos = (self.pos + 21) % 512


def main():
    # Case 1: a zero pool, one update with "abc".
    p = Pool(bytes(512))
    p.update(b"abc")
    print("zero+abc pool[0:24]", p.pool[:24].hex(), "pos", p.pos)
    print("zero+abc sha1(pool)", hashlib.sha1(p.pool).hexdigest())

    # Case 2: pool loaded with (7 * i) & 0xff, forty updates of "corvan" + i.
    p = Pool(bytes((7 * i) & 0xFF for i in range(512)))
    for i in range(40):
        p.update(b"corvan" + bytes([i]))
    print("seq40 pos", p.pos)
    print("seq40 sha1(pool) = extract", hashlib.sha1(p.pool).hexdigest())
    print("seq40 pool[500:512]", p.pool[500:].hex())


if __name__ == "__main__":
    main()
