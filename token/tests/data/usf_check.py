#!/ usr / bin / env python3
"""Independent check of a User Security File written by the C++ code.

usage: usf_check.py PARAMS USF

PARAMS holds "name=hex" lines: the PIN and the salt the file was built with
and the plain values of its scrambled fields. The script recomputes, from
Python's own CRC-32 and SHA-1, the header and its check word, unscrambles
every field with the run-time rand stream of the file's seed, derives the
file key, and prints the key in hex on stdout so that the caller can decrypt
the three encrypted fields with the project's cipher. Any mismatch is
reported on stderr and gives exit status 1.
"""
import binascii
import hashlib
import sys

FILE_SIZE = 948


def stream(seed, n):
    """rand() % 255 of the Microsoft run-time generator after srand(seed)."""
    state = seed
    out = []
    for _ in range(n):
        state = (state * 214013 + 2531011) & 0xFFFFFFFF
        out.append(((state >> 16) & 0x7FFF) % 255)
    return bytes(out)


def unscramble(seed, data):
    return bytes(a ^ b for a, b in zip(data, stream(seed, len(data))))


def crc_variant(data):
    """Register without the final inversion: the complement of the usual CRC-32."""
    return (~binascii.crc32(data)) & 0xFFFFFFFF


def le_sha1(data):
    """The key derivation's SHA-1: standard SHA-1 of the message with every
    4-byte group reversed (the variant reads its words little-endian)."""
    assert len(data) % 4 == 0
    swapped = b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))
    return hashlib.sha1(swapped).digest()


def hmac(key, msg):
    key = key.ljust(64, b"\0")
    ipad = bytes(k ^ 0x36 for k in key)
    opad = bytes(k ^ 0x5C for k in key)
    return le_sha1(opad + le_sha1(ipad + msg))


def pbkdf2(password, salt, iterations, length):
    out = b""
    index = 1
    while len(out) < length:
        u = hmac(password, salt + index.to_bytes(4, "big"))
        t = bytearray(u)
        for _ in range(iterations - 1):
            u = hmac(password, u)
            for j in range(len(t)):
                t[j] ^= u[j]
        out += bytes(t)
        index += 1
    return out[:length]


def main():
    params = {}
    with open(sys.argv[1]) as f:
        for line in f:
            line = line.strip()
            if line:
                name, value = line.split("=", 1)
                params[name] = bytes.fromhex(value)
    with open(sys.argv[2], "rb") as f:
        usf = f.read()

    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append("%s: got %s, want %s" % (what, got.hex(), want.hex()))

    if len(usf) != FILE_SIZE:
        print("file has %d bytes" % len(usf), file=sys.stderr)
        return 1

    seed = usf[0] | (usf[1] << 8)
    if usf[0] > 254 or usf[1] > 254:
        failures.append("seed bytes out of range: %s" % usf[:2].hex())
    header = usf[:2] + unscramble(seed, usf[2:32])
    expect("magic", header[2:10], b"USFgFile")
    expect("version", header[10:14], b"11\0\0")
    expect("reserved header bytes", header[14:28], bytes(14))
    a = crc_variant(header[:28])
    b = crc_variant(usf[32:])
    expect("check word", header[28:32], (a & b).to_bytes(4, "little"))

    fields = [
        ("salt", 32, 64),
        ("zone", 144, 32),
        ("servers", 176, 320),
        ("name", 496, 16),
        ("policy", 513, 3),
        ("flag", 656, 1),
        ("settings", 688, 192),
    ]
    for name, offset, size in fields:
#Each field 's stream starts at the field' s own first byte.
        expect(name, unscramble(seed, usf[offset:offset + size]), params[name])

    pin16 = params["pin"][:16].ljust(16, b"\0")
    key = pbkdf2(pin16, params["salt"], 1000, 32)

    for failure in failures:
        print(failure, file=sys.stderr)
    print(key.hex())
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
