"""Writes a task's client-defined storages as the product's client does.

The methods file ("/opt/korvanex/var/tasks/" + task id +
".client_defined_storages") is the text of the records, one JSON object a
line, encrypted with the Kuznyechik block cipher (GOST R 34.12-2015) in
counter mode: key = the task secret's bytes cut or zero-extended to 32 bytes,
counter block = the first 2 bytes of "qTz84!k#Wm2@pLr" followed by zeros,
big-endian. The cipher here is a plain, slow reference written from the
standard; it is only used to make test files.

    python3 methods_file.py SECRET OUTPUT < records.txt
"""
import sys

PI = bytes([
    252, 238, 221, 17, 207, 110, 49, 22, 251, 196, 250, 218, 35, 197, 4, 77,
    233, 119, 240, 219, 147, 46, 153, 186, 23, 54, 241, 187, 20, 205, 95, 193,
    249, 24, 101, 90, 226, 92, 239, 33, 129, 28, 60, 66, 139, 1, 142, 79,
    5, 132, 2, 174, 227, 106, 143, 160, 6, 11, 237, 152, 127, 212, 211, 31,
    235, 52, 44, 81, 234, 200, 72, 171, 242, 42, 104, 162, 253, 58, 206, 204,
    181, 112, 14, 86, 8, 12, 118, 18, 191, 114, 19, 71, 156, 183, 93, 135,
    21, 161, 150, 41, 16, 123, 154, 199, 243, 145, 120, 111, 157, 158, 178, 177,
    50, 117, 25, 61, 255, 53, 138, 126, 109, 84, 198, 128, 195, 189, 13, 87,
    223, 245, 36, 169, 62, 168, 67, 201, 215, 121, 214, 246, 124, 34, 185, 3,
    224, 15, 236, 222, 122, 148, 176, 188, 220, 232, 40, 80, 78, 51, 10, 74,
    167, 151, 96, 115, 30, 0, 98, 68, 26, 184, 56, 130, 100, 159, 38, 65,
    173, 69, 70, 146, 39, 94, 85, 47, 140, 163, 165, 125, 105, 213, 149, 59,
    7, 88, 179, 64, 134, 172, 29, 247, 48, 55, 107, 228, 136, 217, 231, 137,
    225, 27, 131, 73, 76, 63, 248, 254, 141, 83, 170, 144, 202, 216, 133, 97,
    32, 113, 103, 164, 45, 43, 9, 91, 203, 155, 37, 208, 190, 229, 108, 82,
    89, 166, 116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57, 75, 99, 182,
])
L_VEC = (148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1)
IV = b"qTz84!k#Wm2@pLr"[:2]


def _mul(a, b):
    """Product in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1."""
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = (a << 1) ^ (0x1C3 if a & 0x80 else 0)
        b >>= 1
    return r


def _l(block):
    block = list(block)
    for _ in range(16):
        x = 0
        for coeff, byte in zip(L_VEC, block):
            x ^= _mul(coeff, byte)
        block = [x] + block[:15]
    return block


def _lsx(key, block):
    return _l([PI[k ^ b] for k, b in zip(key, block)])


def round_keys(key):
    k1, k2 = list(key[:16]), list(key[16:32])
    keys = [k1, k2]
    for i in range(32):
        c = _l([0] * 15 + [i + 1])
        k1, k2 = [a ^ b for a, b in zip(_lsx(c, k1), k2)], k1
        if i % 8 == 7:
            keys += [k1, k2]
    return keys


def encrypt_block(keys, block):
    block = list(block)
    for k in keys[:9]:
        block = _lsx(k, block)
    return bytes(a ^ b for a, b in zip(block, keys[9]))


def ctr(key, iv, data):
    keys = round_keys(key)
    counter = int.from_bytes(iv + bytes(16 - len(iv)), "big")
    out = bytearray()
    for start in range(0, len(data), 16):
        stream = encrypt_block(keys, counter.to_bytes(16, "big"))
        counter = (counter + 1) % (1 << 128)
        out += bytes(a ^ b for a, b in zip(data[start:start + 16], stream))
    return bytes(out)


def methods_file_bytes(secret, text):
    """The methods file for `secret` (bytes or str) holding `text`."""
    if isinstance(secret, str):
        secret = secret.encode()
    if isinstance(text, str):
        text = text.encode()
    key = (secret + bytes(32))[:32]
    return ctr(key, IV, text)


if __name__ == "__main__":
    with open(sys.argv[2], "wb") as f:
        f.write(methods_file_bytes(sys.argv[1], sys.stdin.buffer.read()))
