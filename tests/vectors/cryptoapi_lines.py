#!/usr/bin/env python3
"""Prints the CryptoAPI vectors of cryptoapi.json as plain lines for the C++ tests.

One record per line, fields separated by one blank, binary values in upper-case hexadecimal and
"-" for an empty value:
  public_key_blob BLOB
  private_key_pem PEM-BYTES
  session BLOB PLAIN CIPHER      a blob CryptoAPI imports and the cipher text it gives for PLAIN
  bad_blob LABEL BLOB            a blob that must be refused
  derived INPUT PLAIN CIPHER     RC4 key derived from the MD5 of INPUT, and its cipher text
"""
import json
import os
import sys

DEFAULT_DERIVE_FLAGS = "0x00800000"


def field(text):
    return text if text else "-"


def lines(vectors):
    keyx = vectors["keyx"]
    yield ["public_key_blob", keyx["public_key_blob"]]
    yield ["private_key_pem", keyx["private_key_pkcs8_pem"].encode("ascii").hex().upper()]
    for key in vectors["session_keys"]:
        for blob in (key["simple_blob"], key["simple_blob_again"]):
            for e in key["encryptions"] + key["repeat_final_true"]:
                yield ["session", blob, field(e["plaintext"]), field(e["ciphertext"])]
        check = key["decrypt_check"]
        yield ["session", key["simple_blob"], check["plaintext"], check["ciphertext"]]
    for imported in vectors["blob_imports"]:
        if imported["kind"] == "good":
            for e in imported["encryptions"]:
                yield ["session", imported["simple_blob"], field(e["plaintext"]),
                       field(e["ciphertext"])]
        else:
            yield ["bad_blob", imported["label"], imported["simple_blob"]]
    exported = vectors["pubkey_import_export"]
    for e in exported["encryptions"]:
        yield ["session", exported["simple_blob"], field(e["plaintext"]), field(e["ciphertext"])]
    for derived in vectors["derived_keys"]:
        if derived["derive_flags"] != DEFAULT_DERIVE_FLAGS:
            continue
        for e in derived["encryptions"]:
            yield ["derived", field(derived["input"]), e["plaintext"], e["ciphertext"]]


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cryptoapi.json")
    with open(path, encoding="utf-8") as f:
        vectors = json.load(f)
    for record in lines(vectors):
        print(" ".join(record))
    return 0


if __name__ == "__main__":
    sys.exit(main())
