#!/usr/bin/env python3
"""Request and answer frames of the POS terminal peer, written from the terminal's side of the
client protocol. Byte strings are `bytes`. Nothing here shares code with the server.

- request_text: key=value fields joined by FS.
- build_request_frame: the encrypted request envelope a terminal sends: the trace text, FS, the
  mode '2', a header, STX, DC1, the session key blob in hexadecimal, DC2, the RC4 cipher text of
  the request in hexadecimal, ETX.
- parse_answer_frame: FS, '2' or '0', "00", STX, payload, ETX; an encrypted payload is decrypted
  with the session key of the request.
- read_answer_document: the CmdResponse values and the name of the element after it.

Run as a script it offers two commands for tests written in other languages; see main().
"""
import sys
import xml.etree.ElementTree as ElementTree
from typing import Dict, Iterable, Optional, Tuple

try:
    from . import crypto
except ImportError:
    import crypto

FS = b"\x1c"
STX = b"\x02"
ETX = b"\x03"
DC1 = b"\x11"
DC2 = b"\x12"

ENCRYPTED = b"2"
CLEAR = b"0"
HEADER = b"00"


def request_text(fields: Iterable[Tuple[str, str]]) -> bytes:
    """The plain request: "key=value" for every field, each followed by FS."""
    return b"".join(("%s=%s" % (key, value)).encode("latin-1") + FS for key, value in fields)


def build_request_frame(server_key: crypto.PublicKey, text: bytes, trace: bytes = b"",
                        session_key: Optional[bytes] = None) -> Tuple[bytes, bytes]:
    """The encrypted request frame with its ETX, and the session key that the answer will use."""
    if session_key is None:
        session_key = crypto.new_session_key()
    blob = crypto.build_simple_blob(server_key, session_key)
    payload = crypto.hex_encode(crypto.rc4(session_key, text)).encode("ascii")
    frame = (trace + FS + ENCRYPTED + HEADER + STX + DC1 + crypto.hex_encode(blob).encode("ascii") +
             DC2 + payload + ETX)
    return frame, session_key


def parse_answer_frame(frame: bytes, session_key: Optional[bytes] = None) -> Tuple[bool, bytes]:
    """(encrypted, plain payload) of one answer frame; ValueError when it is not one."""
    if len(frame) < 6 or frame[:1] != FS or frame[2:5] != b"00" + STX or frame[-1:] != ETX:
        raise ValueError("not an answer frame")
    mode = frame[1:2]
    payload = frame[5:-1]
    if mode == CLEAR:
        return False, payload
    if mode != ENCRYPTED:
        raise ValueError("unknown answer mode %r" % mode)
    if session_key is None:
        raise ValueError("an encrypted answer needs the session key")
    return True, crypto.rc4(session_key, crypto.hex_decode(payload.decode("ascii")))


def read_answer_document(document: bytes) -> Dict[str, str]:
    """The values of the CmdResponse element by tag, and under "body" the tag of the element that
    follows it ("" when there is none)."""
    root = ElementTree.fromstring(document)
    if root.tag != "RStream" or len(root) == 0 or root[0].tag != "CmdResponse":
        raise ValueError("not an RStream document with a CmdResponse")
    values = {child.tag: child.text or "" for child in root[0]}
    values["body"] = root[1].tag if len(root) > 1 else ""
    return values


USAGE = """usage: frames.py COMMAND ARGS (values in hexadecimal)
  request PUBLICKEYBLOB TRACE TEXT   builds an encrypted request frame of the request TEXT;
                                     prints "frame=" (ETX included) and "key="
  answer KEY FRAME                   reads an answer frame (KEY may be empty for a clear one);
                                     prints "mode=", "document=" and the CmdResponse values
"""


def main(argv) -> int:
    """Commands for tests in other languages; one "name=value" per line on stdout."""
    command, args = (argv[0], argv[1:]) if argv else ("", [])
    if command == "request" and len(args) == 3:
        server_key = crypto.parse_public_key_blob(crypto.hex_decode(args[0]))
        frame, session_key = build_request_frame(server_key, crypto.hex_decode(args[2]),
                                                 crypto.hex_decode(args[1]))
        print("frame=" + crypto.hex_encode(frame))
        print("key=" + crypto.hex_encode(session_key))
    elif command == "answer" and len(args) == 2:
        session_key = crypto.hex_decode(args[0]) if args[0] else None
        encrypted, document = parse_answer_frame(crypto.hex_decode(args[1]), session_key)
        print("mode=" + ("2" if encrypted else "0"))
        print("document=" + crypto.hex_encode(document))
        for tag, value in read_answer_document(document).items():
            print("%s=%s" % (tag, value))
    else:
        sys.stderr.write(USAGE)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
