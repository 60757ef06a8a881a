"""Checks the POS terminal peer's crypto against the CryptoAPI vectors in tests/vectors."""
import hashlib
import json
import os
import stat
import tempfile
import unittest

from posterm import crypto

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vectors",
                       "cryptoapi.json")


def load_vectors():
    with open(VECTORS, encoding="utf-8") as f:
        return json.load(f)


class PrivateKey:
    """The vectors' key pair from its PRIVATEKEYBLOB, to open what the peer wraps."""

    def __init__(self, blob):
        bits = int.from_bytes(blob[12:16], "little")
        k = bits // 8
        self.size = k
        self.n = int.from_bytes(blob[20:20 + k], "little")
        # d follows the modulus, prime1, prime2, exponent1, exponent2 and the coefficient.
        d_at = 20 + k + 5 * (k // 2)
        self.d = int.from_bytes(blob[d_at:d_at + k], "little")

    def unwrap(self, simple_blob):
        """The session key of a SIMPLEBLOB, checking the PKCS#1 v1.5 type 2 block."""
        cipher = int.from_bytes(simple_blob[12:][::-1], "big")
        block = pow(cipher, self.d, self.n).to_bytes(self.size, "big")
        if block[:2] != b"\x00\x02":
            raise ValueError("not a type 2 block")
        separator = block.index(0, 2)
        if separator < 10 or 0 in block[2:separator]:
            raise ValueError("padding too short")
        return block[separator + 1:]


class PosTermCryptoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vectors = load_vectors()
        cls.private_key = PrivateKey(bytes.fromhex(cls.vectors["keyx"]["private_key_blob"]))

    def public_key(self):
        return crypto.parse_public_key_blob(bytes.fromhex(self.vectors["keyx"]["public_key_blob"]))

    def test_public_key_blob_gives_the_vector_key(self):
        key = self.public_key()
        self.assertEqual(key.n, self.private_key.n)
        self.assertEqual(key.e, 65537)
        self.assertEqual(key.n.bit_length(), 1024)
        text = chr(crypto.DC1) + self.vectors["keyx"]["public_key_blob"] + chr(crypto.DC2)
        self.assertEqual(crypto.parse_public_key_text(text), key)

    def test_malformed_public_key_blobs_are_refused(self):
        blob = bytes.fromhex(self.vectors["keyx"]["public_key_blob"])
        for bad in (blob[:-1], b"\x07" + blob[1:], blob[:8] + b"RSA2" + blob[12:], b""):
            with self.assertRaises(ValueError):
                crypto.parse_public_key_blob(bad)
        with self.assertRaises(ValueError):
            crypto.parse_public_key_text(self.vectors["keyx"]["public_key_blob"])

    def test_vector_blobs_unwrap_to_their_keys(self):
        # The test's own unwrapping reads CryptoAPI's blobs right, so it can judge the peer's.
        for session in self.vectors["session_keys"]:
            for blob in (session["simple_blob"], session["simple_blob_again"]):
                self.assertEqual(crypto.hex_encode(self.private_key.unwrap(bytes.fromhex(blob))),
                                 session["key"])

    def test_built_simple_blob_has_the_layout_of_the_vectors(self):
        key = self.public_key()
        reference = bytes.fromhex(self.vectors["session_keys"][0]["simple_blob"])
        for _ in range(5):
            session_key = crypto.new_session_key()
            blob = crypto.build_simple_blob(key, session_key)
            self.assertEqual(len(blob), len(reference))
            self.assertEqual(blob[:12], reference[:12])
            self.assertEqual(self.private_key.unwrap(blob), session_key)

    def test_rc4_gives_the_vector_cipher_texts(self):
        for session in self.vectors["session_keys"]:
            key = bytes.fromhex(session["key"])
            for e in session["encryptions"] + session["repeat_final_true"]:
                self.assertEqual(crypto.hex_encode(crypto.rc4(key, bytes.fromhex(e["plaintext"]))),
                                 e["ciphertext"], e["label"])
        for imported in self.vectors["blob_imports"]:
            if imported["kind"] == "good":
                key = bytes.fromhex(imported["key"])
                for e in imported["encryptions"]:
                    self.assertEqual(
                        crypto.hex_encode(crypto.rc4(key, bytes.fromhex(e["plaintext"]))),
                        e["ciphertext"])

    def test_derived_keys_match_the_vectors(self):
        for derived in self.vectors["derived_keys"]:
            # The vector's input is the work area; find a material that gives it. A work area
            # never holds 0, so such an input stands for no material.
            area = bytes.fromhex(derived["input"])
            if 0 in area:
                continue
            material = bytes((b - (2 if i % 2 == 0 else 1)) & 0xFF if b != 1 else
                             (0xFE if i % 2 == 0 else 0xFF) for i, b in enumerate(area))
            self.assertEqual(crypto.work_area(material), area)
            padded = b"".join(bytes([c, 0x39]) for c in material)
            mask = bytes([0, 1] * len(material))
            key = crypto.derive_rc4_key(padded, mask)
            self.assertEqual(crypto.hex_encode(key), derived["key"])
            self.assertEqual(hashlib.md5(area).hexdigest().upper(), derived["md5"])
            for e in derived["encryptions"]:
                self.assertEqual(crypto.hex_encode(crypto.rc4(key, bytes.fromhex(e["plaintext"]))),
                                 e["ciphertext"])

    def test_mask_rules(self):
        self.assertEqual(crypto.select_by_mask(b"ABCDEF", b"\x00\x01\x02\x01\xff\x00"), b"ACEF")
        self.assertEqual(crypto.select_by_mask(b"ABC", b"\x01\x01\x01"), b"")
        self.assertEqual(crypto.work_area(b"\xfe\xff\x00\x00"), b"\x01\x01\x02\x01")
        self.assertEqual(crypto.derive_rc4_key(b"ABC", b"\x01\x01\x01"),
                         bytes.fromhex(self.vectors["derived_keys"][0]["key"]))

    def test_key_material_file_round_trip(self):
        material = crypto.random_key_material()
        self.assertEqual(len(material.login[0]), 60)
        self.assertEqual(len(material.deployment[0]), 70)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "keymaterial.ini")
            crypto.write_key_material(path, material)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            self.assertEqual(crypto.read_key_material(path), material)
            self.assertEqual(crypto.read_key_material(path).login_key(), material.login_key())

    def test_hex(self):
        self.assertEqual(crypto.hex_encode(b"\x00\x1a\xff"), "001AFF")
        self.assertEqual(crypto.hex_decode("001aFF"), b"\x00\x1a\xff")
        for bad in ("ABC", "GG"):
            with self.assertRaises(ValueError):
                crypto.hex_decode(bad)


if __name__ == "__main__":
    unittest.main()
