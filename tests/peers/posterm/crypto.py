#!/usr/bin/env python3
"""Crypto of the POS terminal peer, written from the published CryptoAPI layouts.

Byte strings are `bytes`, hexadecimal texts are `str`. Nothing here shares code with the server.

- hex_encode / hex_decode: upper-case hexadecimal text.
- parse_public_key_text / parse_public_key_blob: the server's public key (DC1, the PUBLICKEYBLOB
  in hexadecimal, DC2) as a PublicKey(n, e).
- new_session_key, build_simple_blob: a random 128-bit RC4 session key wrapped under the server's
  key as a SIMPLEBLOB (RSA PKCS#1 v1.5 type 2, cipher text stored byte-reversed).
- rc4: encryption and decryption (the same operation), always from the start of the key stream.
- KeyMaterial, read_key_material, write_key_material, random_key_material: the key material file
  ([LoginKeyMaterial] and [DeploymentKeyMaterial], Key= and Mask=) and the RC4 keys derived from
  it (the characters the mask keeps, +2/+1 per position, MD5).

Run as a script it offers a few commands for tests written in other languages; see main().
"""
import hashlib
import os
import secrets
import string
import sys
from typing import Callable, NamedTuple, Tuple

DC1 = 0x11
DC2 = 0x12

PUBLICKEYBLOB_HEADER = bytes.fromhex("0602000000A40000")  # PUBLICKEYBLOB, v2, CALG_RSA_KEYX
SIMPLEBLOB_HEADER = bytes.fromhex("0102000001680000")  # SIMPLEBLOB, v2, CALG_RC4
CALG_RSA_KEYX = bytes.fromhex("00A40000")
RSA1 = b"RSA1"
SESSION_KEY_SIZE = 16
MAX_MATERIAL = 100

LOGIN_SECTION = "LoginKeyMaterial"
DEPLOYMENT_SECTION = "DeploymentKeyMaterial"


def hex_encode(data: bytes) -> str:
    """Two upper-case hexadecimal digits per byte."""
    return data.hex().upper()


def hex_decode(text: str) -> bytes:
    """Bytes of a hexadecimal text (either case); ValueError when it is not one."""
    if len(text) % 2 or not all(c in string.hexdigits for c in text):
        raise ValueError("not a hexadecimal text")
    return bytes.fromhex(text)


class PublicKey(NamedTuple):
    """An RSA public key: modulus n and exponent e."""

    n: int
    e: int

    @property
    def size(self) -> int:
        """Modulus length in bytes."""
        return (self.n.bit_length() + 7) // 8


def parse_public_key_blob(blob: bytes) -> PublicKey:
    """Reads a PUBLICKEYBLOB: BLOBHEADER, "RSA1", bit length, exponent, modulus little-endian."""
    if len(blob) < 20 or blob[:8] != PUBLICKEYBLOB_HEADER or blob[8:12] != RSA1:
        raise ValueError("not a PUBLICKEYBLOB of an RSA key-exchange key")
    bits = int.from_bytes(blob[12:16], "little")
    e = int.from_bytes(blob[16:20], "little")
    if bits == 0 or bits % 8 or len(blob) != 20 + bits // 8:
        raise ValueError("PUBLICKEYBLOB length does not match its bit length")
    n = int.from_bytes(blob[20:], "little")
    if n.bit_length() != bits:
        raise ValueError("modulus does not have the stated bit length")
    return PublicKey(n, e)


def parse_public_key_text(text: str) -> PublicKey:
    """Reads the greeting's key text: DC1, the PUBLICKEYBLOB in hexadecimal, DC2."""
    if len(text) < 2 or ord(text[0]) != DC1 or ord(text[-1]) != DC2:
        raise ValueError("public-key text is not framed by DC1 and DC2")
    return parse_public_key_blob(hex_decode(text[1:-1]))


def rsa_pkcs1_v15_encrypt(key: PublicKey, message: bytes,
                          random_bytes: Callable[[int], bytes] = os.urandom) -> bytes:
    """RSAES-PKCS1-v1_5: 00 02, at least 8 non-zero random bytes, 00, message; big-endian."""
    k = key.size
    if len(message) > k - 11:
        raise ValueError("message too long for the key")
    padding = b""
    while len(padding) < k - 3 - len(message):
        padding += bytes(b for b in random_bytes(k) if b != 0)
    block = b"\x00\x02" + padding[:k - 3 - len(message)] + b"\x00" + message
    return pow(int.from_bytes(block, "big"), key.e, key.n).to_bytes(k, "big")


def new_session_key() -> bytes:
    """A random 128-bit RC4 session key."""
    return secrets.token_bytes(SESSION_KEY_SIZE)


def build_simple_blob(key: PublicKey, session_key: bytes) -> bytes:
    """SIMPLEBLOB of `session_key` wrapped under `key`: BLOBHEADER, ALG_ID CALG_RSA_KEYX, then the
    PKCS#1 v1.5 cipher text byte-reversed (little-endian, as CryptoAPI stores it)."""
    return SIMPLEBLOB_HEADER + CALG_RSA_KEYX + rsa_pkcs1_v15_encrypt(key, session_key)[::-1]


def rc4(key: bytes, data: bytes) -> bytes:
    """RC4 of `data` from the start of the key stream (encrypts and decrypts)."""
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def select_by_mask(key_text: bytes, mask: bytes) -> bytes:
    """The characters of `key_text` whose mask byte is not 1."""
    return bytes(c for c, m in zip(key_text, mask) if m != 1)


def work_area(material: bytes) -> bytes:
    """Material byte i plus 2 at even i, plus 1 at odd i (mod 256); a 0 becomes 1."""
    out = bytearray()
    for i, c in enumerate(material):
        b = (c + (2 if i % 2 == 0 else 1)) & 0xFF
        out.append(b or 1)
    return bytes(out)


def derive_rc4_key(key_text: bytes, mask: bytes) -> bytes:
    """The 128-bit RC4 key of one key material setting: MD5 of the work area of its material."""
    material = select_by_mask(key_text, mask)
    if len(material) > MAX_MATERIAL:
        raise ValueError("key material longer than %d characters" % MAX_MATERIAL)
    return hashlib.md5(work_area(material)).digest()


class KeyMaterial(NamedTuple):
    """The two key material settings, each (key text, mask bytes)."""

    login: Tuple[bytes, bytes]
    deployment: Tuple[bytes, bytes]

    def login_key(self) -> bytes:
        """The client-login RC4 key."""
        return derive_rc4_key(*self.login)

    def deployment_key(self) -> bytes:
        """The deployment-service RC4 key."""
        return derive_rc4_key(*self.deployment)


def read_key_material(path: str) -> KeyMaterial:
    """Reads the key material file (bytes as they stand; Mask= in hexadecimal)."""
    values = {}
    section = None
    with open(path, "rb") as f:
        for raw in f.read().split(b"\n"):
            line = raw.strip(b" \t\r")
            if not line or line[:1] in (b";", b"#"):
                continue
            if line.startswith(b"[") and line.endswith(b"]"):
                section = line[1:-1].strip().decode("ascii")
                continue
            name, equals, value = line.partition(b"=")
            if not equals or section is None:
                raise ValueError("malformed key material line")
            values[(section, name.strip().decode("ascii"))] = value.strip(b" \t\r")

    def setting(name):
        key_text = values[(name, "Key")]
        mask = hex_decode(values[(name, "Mask")].decode("ascii"))
        if len(mask) != len(key_text):
            raise ValueError("mask of [%s] does not fit its key" % name)
        return key_text, mask

    return KeyMaterial(setting(LOGIN_SECTION), setting(DEPLOYMENT_SECTION))


def write_key_material(path: str, material: KeyMaterial) -> None:
    """Writes the key material file, readable by its owner only (0600)."""
    text = b""
    for name, (key_text, mask) in ((LOGIN_SECTION, material.login),
                                   (DEPLOYMENT_SECTION, material.deployment)):
        text += b"[%s]\nKey=%s\nMask=%s\n" % (name.encode(), key_text, hex_encode(mask).encode())
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(text)
    os.chmod(path, 0o600)


def random_key_material() -> KeyMaterial:
    """Fresh test material of the shapes in use: a login key text of 60 upper-case hexadecimal
    digits and a deployment key text of 70 upper-case letters and digits, each with a mask that
    drops about one character in four."""
    def setting(alphabet, length):
        key_text = "".join(secrets.choice(alphabet) for _ in range(length)).encode("ascii")
        mask = bytes(secrets.choice(b"\x00\x01\x02\x30") for _ in range(length))
        return key_text, mask

    return KeyMaterial(setting("0123456789ABCDEF", 60),
                       setting(string.ascii_uppercase + string.digits, 70))


USAGE = """usage: crypto.py COMMAND ARGS (values in hexadecimal)
  public-key BLOB            prints "n=N" and "e=E" (N in hexadecimal, E in decimal)
  session BLOB PLAIN         wraps a new session key under the PUBLICKEYBLOB and encrypts PLAIN;
                             prints "blob=", "cipher=" and "key="
  rc4 KEY DATA               prints "data=", the RC4 of DATA under KEY
  derive FILE                prints "login=" and "deployment=", the RC4 keys of a key material file
"""


def main(argv) -> int:
    """Commands for tests in other languages; one "name=value" per line on stdout."""
    command, args = (argv[0], argv[1:]) if argv else ("", [])
    if command == "public-key" and len(args) == 1:
        key = parse_public_key_blob(hex_decode(args[0]))
        print("n=%X" % key.n)
        print("e=%d" % key.e)
    elif command == "session" and len(args) == 2:
        key = parse_public_key_blob(hex_decode(args[0]))
        session_key = new_session_key()
        print("blob=" + hex_encode(build_simple_blob(key, session_key)))
        print("cipher=" + hex_encode(rc4(session_key, hex_decode(args[1]))))
        print("key=" + hex_encode(session_key))
    elif command == "rc4" and len(args) == 2:
        print("data=" + hex_encode(rc4(hex_decode(args[0]), hex_decode(args[1]))))
    elif command == "derive" and len(args) == 1:
        material = read_key_material(args[0])
        print("login=" + hex_encode(material.login_key()))
        print("deployment=" + hex_encode(material.deployment_key()))
    else:
        sys.stderr.write(USAGE)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
