"""A POS terminal's connection to the server's client port, written from the terminal's side of
the protocol: the greeting with the server's public key and challenge, the login with the answer,
the terminal's own challenge and the optional client/server password, requests of every kind or
any bytes at all, and the answers, decrypted with the session key of their request.

Standard library only; nothing here shares code with the server. A Terminal is used by one thread.
"""
import re
import secrets
import socket
import struct
import time
from typing import Dict, Iterable, List, NamedTuple, Optional, Tuple

try:
    from . import crypto, frames
except ImportError:
    import crypto
    import frames

RS = b"\x1e"
US = b"\x1f"
GREETING_PREFIX = b"CONNECTED to QVX_IP! -- Password ?"
CHALLENGE_SIZE = 16

MERCHANT_ID = "700000001"
TEST_ACCOUNT = "4111111111111111"

# The fields of each kind of request; a request may add to them or replace them.
REQUEST_KINDS: Dict[str, List[Tuple[str, str]]] = {
    "sale": [("TStream", "Transaction"), ("TranType", "Credit"), ("TranCode", "Sale"),
             ("MerchantID", MERCHANT_ID), ("InvoiceNo", "1"), ("RefNo", "1"),
             ("AcctNo", TEST_ACCOUNT), ("ExpDate", "1230"), ("Purchase", "1.00")],
    "return": [("TStream", "Transaction"), ("TranType", "Credit"), ("TranCode", "Return"),
               ("MerchantID", MERCHANT_ID), ("InvoiceNo", "1"), ("RefNo", "1"),
               ("AcctNo", TEST_ACCOUNT), ("ExpDate", "1230"), ("Purchase", "1.00")],
    "authonly": [("TStream", "Transaction"), ("TranType", "Credit"), ("TranCode", "AuthOnly"),
                 ("MerchantID", MERCHANT_ID), ("InvoiceNo", "1"), ("RefNo", "1"),
                 ("AcctNo", TEST_ACCOUNT), ("ExpDate", "1230"), ("Purchase", "1.00")],
    "voidsale": [("TStream", "Transaction"), ("TranType", "Credit"), ("TranCode", "VoidSale"),
                 ("MerchantID", MERCHANT_ID), ("InvoiceNo", "1"), ("RefNo", "1"),
                 ("AcctNo", TEST_ACCOUNT), ("ExpDate", "1230"), ("Purchase", "1.00"),
                 ("AuthCode", "123456")],
    "voidreturn": [("TStream", "Transaction"), ("TranType", "Credit"),
                   ("TranCode", "VoidReturn"), ("MerchantID", MERCHANT_ID), ("InvoiceNo", "1"),
                   ("RefNo", "1"), ("AcctNo", TEST_ACCOUNT), ("ExpDate", "1230"),
                   ("Purchase", "1.00")],
    # Pre-authorization and its capture: only for a restaurant (MERCHANT CATEGORY 1).
    "preauth": [("TStream", "Transaction"), ("TranType", "Credit"), ("TranCode", "PreAuth"),
                ("MerchantID", MERCHANT_ID), ("InvoiceNo", "1"), ("RefNo", "1"),
                ("AcctNo", TEST_ACCOUNT), ("ExpDate", "1230"), ("Purchase", "1.00"),
                ("Authorize", "1.00")],
    "capture": [("TStream", "Transaction"), ("TranType", "Credit"),
                ("TranCode", "PreAuthCapture"), ("MerchantID", MERCHANT_ID), ("InvoiceNo", "1"),
                ("RefNo", "1"), ("AcctNo", TEST_ACCOUNT), ("ExpDate", "1230"),
                ("Purchase", "1.00"), ("AuthCode", "123456")],
    "debitsale": [("TStream", "Transaction"), ("TranType", "Debit"), ("TranCode", "Sale"),
                  ("MerchantID", MERCHANT_ID), ("InvoiceNo", "1"), ("RefNo", "1"),
                  ("Track2", TEST_ACCOUNT + "=30121010000000000"), ("Purchase", "1.00"),
                  ("PINBlock", "0123456789ABCDEF"), ("DervdKey", "FFFF9876543210E0")],
    "debitreturn": [("TStream", "Transaction"), ("TranType", "Debit"), ("TranCode", "Return"),
                    ("MerchantID", MERCHANT_ID), ("InvoiceNo", "1"), ("RefNo", "1"),
                    ("Track2", TEST_ACCOUNT + "=30121010000000000"), ("Purchase", "1.00"),
                    ("PINBlock", "0123456789ABCDEF"), ("DervdKey", "FFFF9876543210E0")],
    "batchsummary": [("TStream", "Admin"), ("TranType", "Administrative"),
                     ("TranCode", "BatchSummary"), ("MerchantID", MERCHANT_ID)],
    "batchclose": [("TStream", "Admin"), ("TranType", "Administrative"),
                   ("TranCode", "BatchClose"), ("MerchantID", MERCHANT_ID), ("BatchNo", "1"),
                   ("BatchItemCount", "0")],
    "serverversion": [("TStream", "Admin"), ("TranCode", "ServerVersion"),
                      ("MerchantID", MERCHANT_ID)],
}


def request_fields(kind: str, overrides: Iterable[Tuple[str, str]] = (),
                   omit: Iterable[str] = ()) -> List[Tuple[str, str]]:
    """The fields of a `kind` request with `overrides` replacing or adding fields and the fields
    named in `omit` left out. A Track2 in the overrides stands for the card, so the keyed account
    number and expiry go."""
    overrides = list(overrides)
    names = {name for name, _ in overrides}
    fields = [(name, value) for name, value in REQUEST_KINDS[kind] if name not in names and
              not ("Track2" in names and name in ("AcctNo", "ExpDate"))]
    left_out = set(omit)
    return [(name, value) for name, value in fields + overrides if name not in left_out]


def abort_frame(trace: bytes) -> bytes:
    """The abort request: the trace text, FS, 'A', a header character, STX, ETX."""
    return trace + frames.FS + b"A0" + frames.STX + frames.ETX


class Answer(NamedTuple):
    """One frame from the server: its mode ('0' clear, '2' encrypted), whether it could be
    decrypted, the document, and the values of its elements by tag (first occurrence)."""

    mode: str
    decrypted: bool
    document: bytes
    values: Dict[str, str]

    def get(self, tag: str) -> str:
        return self.values.get(tag, "")


def document_values(document: bytes) -> Dict[str, str]:
    """Element values by tag. Read by pattern, not as XML: the server inserts values unescaped."""
    values = {}
    for match in re.finditer(rb"<(\w+)>([^<]*)</\1>", document, re.S):
        values.setdefault(match.group(1).decode("latin-1"), match.group(2).decode("latin-1"))
    return values


class Greeting(NamedTuple):
    answer: Answer
    prefix: bytes
    public_key: Optional[crypto.PublicKey]
    challenge: bytes


class Closed(Exception):
    """The server closed the connection (or reset it)."""


class Terminal:
    """One terminal connection."""

    def __init__(self, port: int, login_key: bytes, host: str = "127.0.0.1",
                 timeout: float = 60.0):
        self.port = port
        self.host = host
        self.login_key = login_key
        self.timeout = timeout
        self.sock: Optional[socket.socket] = None
        self.pending = b""
        self.server_key: Optional[crypto.PublicKey] = None
        self.session_keys: List[bytes] = []  # newest last
        self.own_challenge = b""
        self.trace_counter = 0

    # Connection.

    def connect(self) -> None:
        self.sock = socket.create_connection((self.host, self.port), timeout=self.timeout)

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def reset(self) -> None:
        """Closes with a reset instead of the orderly end."""
        if self.sock is not None:
            # Lingering on with a time of 0 makes close send RST at once.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close()

    def send(self, data: bytes, parts: int = 1, pause: float = 0.05) -> None:
        """Sends `data`, in `parts` writes with a pause between them."""
        size = max(1, -(-len(data) // max(1, parts)))
        for start in range(0, len(data), size):
            if start:
                time.sleep(pause)
            self.sock.sendall(data[start:start + size])

    def read_frame(self, wait: Optional[float] = None) -> bytes:
        """The next frame, from FS to ETX. Closed when the server has closed the connection,
        socket.timeout when nothing complete arrives in time."""
        deadline = time.monotonic() + (self.timeout if wait is None else wait)
        while frames.ETX not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("no frame")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise Closed()
            self.pending += chunk
        end = self.pending.index(frames.ETX) + 1
        frame, self.pending = self.pending[:end], self.pending[end:]
        return frame

    def read_answer(self, wait: Optional[float] = None) -> Answer:
        """The next frame as an Answer; an encrypted one is decrypted with the session key of
        the request that it answers."""
        frame = self.read_frame(wait)
        try:
            encrypted, document = frames.parse_answer_frame(frame)
        except ValueError:
            encrypted, document = True, b""
        if not encrypted:
            return Answer("0", False, document, document_values(document))
        for key in reversed(self.session_keys):
            _, plain = frames.parse_answer_frame(frame, key)
            if plain.startswith(b"<?xml"):
                return Answer("2", True, plain, document_values(plain))
        return Answer(frame[1:2].decode("latin-1"), False, b"", {})

    # Greeting and login.

    def read_greeting(self) -> Greeting:
        """The greeting: its text holds the prefix, DC1, the public key blob in hexadecimal, DC2,
        RS, the challenge in hexadecimal and US."""
        answer = self.read_answer()
        text = answer.get("TextResponse").encode("latin-1")
        prefix = text.split(frames.DC1, 1)[0]
        public_key = None
        match = re.search(rb"\x11[0-9A-F]*\x12", text)
        if match:
            try:
                public_key = crypto.parse_public_key_text(match.group(0).decode("ascii"))
            except ValueError:
                public_key = None
        challenge = b""
        match = re.search(rb"\x1e([0-9A-F]*)\x1f", text)
        if match:
            challenge = crypto.hex_decode(match.group(1).decode("ascii"))
        self.server_key = public_key
        return Greeting(answer, prefix, public_key, challenge)

    def challenge_answer(self, challenge: bytes) -> str:
        """The right answer to the server's challenge: RC4 under the login key, upper-case hex."""
        return crypto.hex_encode(crypto.rc4(self.login_key, challenge))

    def login_message(self, challenge: bytes, answer: str = "right", own: str = "own",
                      password: str = "") -> bytes:
        """RS, the answer, US, DC1, the terminal's own challenge in hexadecimal, DC2, the
        password, ETX. `answer`: right, wrong, lower, long, short or none (no RS..US);
        `own`: own (16 random bytes), long (256 bytes) or none (no DC1..DC2)."""
        right = self.challenge_answer(challenge)
        answers = {
            "right": right,
            "wrong": right[:-2] + ("00" if right[-2:] != "00" else "11"),
            "lower": right.lower(),
            "long": right + "00",
            "short": right[:-1],
        }
        message = b""
        if answer != "none":
            message += RS + answers[answer].encode("ascii") + US
        if own != "none":
            self.own_challenge = secrets.token_bytes(256 if own == "long" else CHALLENGE_SIZE)
            own_hex = crypto.hex_encode(self.own_challenge).encode("ascii")
            message += frames.DC1 + own_hex + frames.DC2
        return message + password.encode("latin-1") + frames.ETX

    def check_server_answer(self, answer: Answer) -> str:
        """How the "Login Verified." text answers the terminal's own challenge: "ok", "bad",
        "empty" (RS and US with nothing between) or "none" (no RS..US)."""
        match = re.search(rb"\x1e([^\x1f]*)\x1f", answer.get("TextResponse").encode("latin-1"))
        if not match:
            return "none"
        if not match.group(1):
            return "empty"
        expected = crypto.hex_encode(crypto.rc4(self.login_key, self.own_challenge))
        return "ok" if match.group(1).decode("latin-1") == expected else "bad"

    def login(self, password: str = "") -> Answer:
        """Connects, reads the greeting, logs in and returns the server's answer."""
        self.connect()
        greeting = self.read_greeting()
        self.send(self.login_message(greeting.challenge, password=password))
        return self.read_answer()

    # Requests.

    def next_trace(self) -> bytes:
        self.trace_counter += 1
        return b"T%d" % self.trace_counter

    def request_frame(self, fields: Iterable[Tuple[str, str]], trace: bytes) -> bytes:
        """An encrypted request frame; its session key is kept to read the answer."""
        frame, session_key = frames.build_request_frame(
            self.server_key, frames.request_text(fields), trace)
        self.session_keys.append(session_key)
        return frame
