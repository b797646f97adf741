#!/usr/bin/env python3
"""Golden files of the policy tests, built independently of the C++ code:
the record with struct.pack at the documented offsets, the ini text from the
documented layout, and the sealed envelopes with the Vesk2 reference model
(crypto/tools/vesk_reference.py), hashlib's MD5 and zlib's CRC-32.

    python3 policy/tools/gen_policy_golden.py policy/tests/data

Python 3 standard library only.
"""

import hashlib
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "crypto", "tools"))
import vesk_reference as vesk  # noqa: E402

PASSWORD = b"Zq!7mW_x2%&%&L905 r#Tt%&%&9UV;"
MAGIC = b"Orb4Arc\0"

# The fully populated record: every field a value of its own.
FULL = {
    "ID": 3000000001,
    "UserServerType": 1,
    "PolicyType": 2,
    "ApplyTime": 3,
    "Name": b"ABCDEFGHIJ",
    "AllowPackets": 0x14,
    "Enablity": 0x15,
    "Compression": 0x16,
    "PolicyOrder": 0x1818,
    "EncryptionKey": b"0123456789abcdef" * 4,
    "integrityKey": b"integrity key text",
    "sourceTunnelType": 3,
    "sourceTunnelValue": b"3232235777-3232235876",
    "DestinationTunnelType": 2,
    "DestinationTunnelValue": b"3232235777",
    "DirectionType": 8,
    "ProtocolType": 17,
    "SourcePrt": b"12345678901",
    "DestinationPrt": b"443",
    "EncryptionAlgorithm": 58852,
    "integrityAlgorithm": 59880,
    "AllowNat": 0x24,
    "NatIP": 4042388211,
    "TunnelID": 996,
    "VirtualIPType": 0x0A0B,
    "VirtualIPValue": 0x0700000A,
    "detSourceTunnelType": 0x0C0D,
    "detSourceTunnelValue": 0x0101A8C0,
    "detDestinationTunnelType": 0x0E0F,
    "detDestinationTunnelValue": 0x0201A8C0,
}

ZERO = {k: (b"" if isinstance(v, bytes) else 0) for k, v in FULL.items()}

# (offset, struct format or text width) of every field.
LAYOUT = [
    ("ID", 0, "<I"), ("UserServerType", 4, "<H"), ("PolicyType", 6, "<H"),
    ("ApplyTime", 8, "<H"), ("Name", 10, 10), ("AllowPackets", 20, "<B"),
    ("Enablity", 21, "<B"), ("Compression", 22, "<B"), ("PolicyOrder", 24, "<H"),
    ("EncryptionKey", 26, 64), ("integrityKey", 90, 64), ("sourceTunnelType", 154, "<H"),
    ("sourceTunnelValue", 156, 21), ("DestinationTunnelType", 178, "<H"),
    ("DestinationTunnelValue", 180, 21), ("DirectionType", 202, "<H"),
    ("ProtocolType", 204, "<H"), ("SourcePrt", 206, 11), ("DestinationPrt", 217, 11),
    ("EncryptionAlgorithm", 228, "<I"), ("integrityAlgorithm", 232, "<I"),
    ("AllowNat", 236, "<B"), ("NatIP", 240, "<I"), ("TunnelID", 244, "<I"),
    ("VirtualIPType", 248, "<H"), ("VirtualIPValue", 252, "<I"),
    ("detSourceTunnelType", 256, "<H"), ("detSourceTunnelValue", 260, "<I"),
    ("detDestinationTunnelType", 264, "<H"), ("detDestinationTunnelValue", 268, "<I"),
]

INI_KEYS = [
    ("ID", "num"), ("Name", "text"), ("AllowNat", "flag"), ("AllowPackets", "flag"),
    ("ApplyTime", "num"), ("Compression", "flag"), ("DestinationPrt", "text"),
    ("DestinationTunnelType", "num"), ("DestinationTunnelValue", "text"),
    ("detDestinationTunnelType", "num"), ("detDestinationTunnelValue", "num"),
    ("detSourceTunnelType", "num"), ("detSourceTunnelValue", "num"), ("DirectionType", "num"),
    ("Enablity", "flag"), ("EncryptionAlgorithm", "num"), ("EncryptionKey", "text"),
    ("integrityAlgorithm", "num"), ("integrityKey", "text"), ("NatIP", "num"),
    ("PolicyOrder", "num"), ("PolicyType", "num"), ("ProtocolType", "num"),
    ("SourcePrt", "text"), ("sourceTunnelType", "num"), ("sourceTunnelValue", "text"),
    ("TunnelID", "num"), ("UserServerType", "num"), ("VirtualIPType", "num"),
    ("VirtualIPValue", "num"),
]


def record(fields):
    out = bytearray(272)
    for name, offset, form in LAYOUT:
        value = fields[name]
        if isinstance(form, int):
            assert len(value) <= form
            out[offset:offset + len(value)] = value
        else:
            packed = struct.pack(form, value)
            out[offset:offset + len(packed)] = packed
    return bytes(out)


def ini_section(fields):
    lines = [b"[%d]" % fields["ID"]]
    for key, form in INI_KEYS:
        value = fields[key]
        if form == "num":
            text = b"%d" % value
        elif form == "flag":
            text = b"True" if value else b"False"
        else:
            text = value
        lines.append(key.encode() + b" = " + text)
    return b"".join(line + b"\r\n" for line in lines)


def ini_text(records):
    return b"\xef\xbb\xbf" + b"\r\n\r\n".join(ini_section(r) for r in records)


def seal(payload, password=PASSWORD):
    plain = struct.pack("<III", len(payload), 0, 0) + payload
    pad = (16 - len(plain) % 16) % 16
    key = hashlib.md5(password).digest() * 2
    crc = zlib.crc32(plain) ^ 0xFFFFFFFF  # the register without the final inversion
    header = struct.pack("<IB", crc, pad) + bytes(11)
    body = vesk.cbc_encrypt(vesk.vesk2_encrypt, key, bytes(16), header + plain + bytes(pad))
    total = 32 + len(plain) + pad
    check = hashlib.md5(key).digest()[:2]
    return MAGIC + struct.pack("<H", 471) + check + struct.pack("<I", total) + body


def numbered(i):
    r = dict(FULL)
    r["ID"] = i + 1
    r["PolicyOrder"] = 5 - i
    r["Name"] = b"policy %d" % (i + 1)
    return r


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def hexlines(data):
    return "".join(data[i:i + 16].hex() + "\n" for i in range(0, len(data), 16)).encode()


def main():
    folder = sys.argv[1]
    write(folder, "record_full.hex", hexlines(record(FULL)))
    write(folder, "envelope_0.hex", hexlines(seal(b"")))
    write(folder, "envelope_1.hex", hexlines(seal(record(FULL))))
    write(folder, "envelope_5.hex", hexlines(seal(b"".join(record(numbered(i)) for i in range(5)))))
    write(folder, "ini_zero.ini", ini_text([ZERO]))
    write(folder, "ini_full.ini", ini_text([FULL]))
    write(folder, "ini_zero_full.ini", ini_text([ZERO, FULL]))
    write(folder, "modern_policy_zero_full.hex", hexlines(seal(ini_text([ZERO, FULL]))))


if __name__ == "__main__":
    main()
