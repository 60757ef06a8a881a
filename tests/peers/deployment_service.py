#!/usr/bin/env python3
"""Test double of the deployment service: a TLS server that sends its challenge, reads and checks
the parameter request, answers with a merchant parameter set and its answer to the client's
challenge, and records the client's status messages, with faults on demand.

Independent of the server's code: standard library only, RC4 and the key derivation of the POS
terminal peer (posterm.crypto), certificates from the processor host peer's test CA.

Usage: deployment_service.py --dir DIR --key-material FILE

DIR receives the certificates (ca.pem is the CA file a client must trust), the file "port" once
the server listens on 127.0.0.1, and "received.log" with one line per event:
    connection                                 a client connected
    request ok=1|0 problems=P devid=D machine_id=M
                                               the parameter request; P lists the checks that
                                               failed (comma-separated, "-" for none); D and M in
                                               hexadecimal
    status text=T                              a status message (in hexadecimal)
    no_request                                 the client left before sending a request
The request checks: the frame ("Content-Length: N", an empty line, N bytes), the fields in their
order (REQ, CC, CR, DEVID, MACHINE_ID, PVER, PHVER, SDT), each ended by FS, REQ
"ORVA_PARAMETERS5.10", CC 32 upper-case hexadecimal digits, CR the challenge encrypted with the
deployment key (empty for an odd challenge), PVER "3", PHVER "1", SDT the UTC time within a
minute of now.

The test steers the peer through DIR/control, read at every new connection (write it whole,
then rename it into place). Lines:
    cert=valid|expired|wronghost|untrusted   server certificate (default valid)
    mode=MODE                                what the service does (default answer)
    together=1                               message 1 in the same write as the last handshake
                                             message
    records=2                                message 2 in two TLS records sent in one write
    param.N=VALUE                            value of parameter N in the reply
    delay_ms=N                               wait before message 1
MODE is one of
    answer          the 19 parameters and the right answer to the client challenge
    wrong_answer    the answer to another challenge
    error510        a "510" error report "Service refused this device" besides the parameters
    params18        parameter 18 left out
    params20        a key "19" besides the 19 parameters
    wrong_type      parameter 1 with type code NS1
    min_differs     parameter 2 with minimum 2
    max_differs     parameter 2 with maximum 16
    category1       MERCHANT CATEGORY 1
    lower_header    message 2 with "content-length:" in lower case
    no_header       message 2 with another header line and no length
    no_header_line  message 2 with the empty line first, so it cannot be taken apart
    longer_body     message 2 with a body 5 bytes longer than announced, then silence
    silent          no message 1; the connection stays open until the client leaves
    close_before_1  a close notification instead of message 1, then nothing until the client
                    leaves
    odd_challenge   a challenge of 31 hexadecimal digits
"""

import argparse
import datetime
import os
import secrets
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from posterm import crypto  # noqa: E402
from processor_host import (Connection, ReceivedLog, listen, make_certificates,  # noqa: E402
                            server_contexts)

FS = "\x1c"
REQUEST_KEYS = ["REQ", "CC", "CR", "DEVID", "MACHINE_ID", "PVER", "PHVER", "SDT"]
CHALLENGE_SIZE = 16

# number -> (name, type code, minimum, maximum, value sent unless the control names another)
PARAMETERS = {
    0: ("NUMPARMS", "NS1", 1, 2, "18"),
    1: ("MERCHANT ID", "AN1", 1, 8, "DL123456"),
    2: ("TERMINAL ID", "AN1", 1, 15, "DLTERM000000077"),
    3: ("TERMINAL TYPE", "NS1", 1, 2, "1"),
    4: ("MERCHANT CATEGORY", "NS1", 1, 2, "0"),
    5: ("USE ORVA CLIENT/SERVER PASSWORD", "YN1", 0, 0, "N"),
    6: ("ORVA CLIENT/SERVER PASSWORD", "AN2", 0, 12, ""),
    7: ("DO NOT CONNECT TO HOST ON STARTUP", "YN1", 0, 0, "Y"),
    8: ("VERIFY SSL CERTIFICATE", "YN1", 0, 0, "Y"),
    9: ("GO TO SYSTEM TRAY WHEN MINIMIZED", "YN1", 0, 0, "N"),
    10: ("TRANSPORT METHOD", "NS1", 1, 2, "0"),
    11: ("MODEM COM PORT", "NS1", 1, 3, "2"),
    12: ("DIAL PREFIX", "AN2", 0, 24, "9"),
    13: ("AUTHORIZATION PHONE NUMBER", "NS1", 1, 11, "18005550111"),
    14: ("IP CONNECT TIMEOUT", "NS1", 1, 2, "7"),
    15: ("PARTNER NAME", "AN2", 1, 40, "Download Deli"),
    16: ("NUMBER OF LANES", "NS1", 1, 2, "2"),
    17: ("LANE SPECIAL", "AN1", 2, 6, "LS"),
    18: ("LANE IDS", "AN2", 1, 300, "01$02"),
}


def frame(body, header=None):
    """The service's frame: the header line (by default the length of the body), an empty line,
    the body."""
    if header is None:
        header = "Content-Length: %d" % len(body)
    return (header + "\r\n\r\n").encode("latin-1") + body


def to_hex(text):
    return text.encode("latin-1").hex()


class Control:
    """The test's instructions, read when a client connects."""

    def __init__(self, path):
        self.path = path

    def read(self):
        settings = {}
        try:
            with open(self.path) as f:
                for line in f.read().splitlines():
                    key, _, value = line.strip().partition("=")
                    if key:
                        settings[key] = value
        except FileNotFoundError:
            pass
        return settings


class FrameReader:
    """Reads the client's frames off a TLS connection."""

    def __init__(self, connection):
        self.connection = connection
        self.buffer = b""

    def more(self):
        self.buffer += self.connection.read(1)
        while self.connection.tls.pending():
            self.buffer += self.connection.read(self.connection.tls.pending())

    def next_frame(self):
        """(header lines, body); EOFError when the client left."""
        while b"\r\n\r\n" not in self.buffer:
            self.more()
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for line in lines:
            name, _, value = line.partition(":")
            if name.lower() == "content-length":
                length = int(value.strip())
        while len(self.buffer) < length:
            self.more()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return lines, body.decode("latin-1")


def check_request(lines, body, challenge, key):
    """The request's fields and the names of the checks that failed."""
    problems = []
    if lines != ["Content-Length: %d" % len(body.encode("latin-1"))]:
        problems.append("frame")
    if not body.endswith(FS):
        problems.append("last_fs")
    fields = body[:-1].split(FS) if body.endswith(FS) else body.split(FS)
    pairs = [field.partition("=") for field in fields]
    values = {name: value for name, _, value in pairs}
    if [name for name, _, _ in pairs] != REQUEST_KEYS:
        problems.append("order")
    if values.get("REQ") != "ORVA_PARAMETERS5.10":
        problems.append("req")
    cc = values.get("CC", "")
    if len(cc) != 2 * CHALLENGE_SIZE or cc != cc.upper() or any(
            c not in "0123456789ABCDEF" for c in cc):
        problems.append("cc")
    expected_cr = "" if len(challenge) % 2 else crypto.hex_encode(
        crypto.rc4(key, bytes.fromhex(challenge)))
    if values.get("CR") != expected_cr:
        problems.append("cr")
    if values.get("PVER") != "3":
        problems.append("pver")
    if values.get("PHVER") != "1":
        problems.append("phver")
    try:
        sent = datetime.datetime.strptime(values.get("SDT", ""), "%Y%m%d%H%M%S")
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        if abs((now - sent).total_seconds()) > 60:
            problems.append("sdt")
    except ValueError:
        problems.append("sdt")
    return values, problems


def parameter_fields(mode, overrides):
    """The KEY=VALUE fields of the 19 parameters as `mode` wants them."""
    fields = []
    for number, (name, type_code, minimum, maximum, value) in PARAMETERS.items():
        value = overrides.get(number, value)
        if mode == "params18" and number == 18:
            continue
        if mode == "wrong_type" and number == 1:
            type_code = "NS1"
        if mode == "min_differs" and number == 2:
            minimum = 2
        if mode == "max_differs" and number == 2:
            maximum = 16
        if mode == "category1" and number == 4:
            value = "1"
        fields.append("%d=%s|%s|%d|%d|%s" % (number, name, type_code, minimum, maximum, value))
    if mode == "params20":
        fields.append("19=EXTRA|AN2|0|10|X")
    return fields


class DeploymentService:
    def __init__(self, folder, key):
        self.folder = folder
        self.key = key
        self.control = Control(os.path.join(folder, "control"))
        self.record = ReceivedLog(folder)

    def serve(self, listener):
        while True:
            sock, _ = listener.accept()
            settings = self.control.read()
            self.record("connection")
            threading.Thread(target=self.handle, args=(sock, settings), daemon=True).start()

    def handle(self, sock, settings):
        with sock:
            try:
                self.converse(sock, settings)
            except (EOFError, OSError, ssl.SSLError, ValueError):
                pass

    def converse(self, sock, settings):
        mode = settings.get("mode", "answer")
        # A context of its own for every connection: no session is resumed, so each handshake
        # ends with the server's last message.
        context = server_contexts(self.folder)[settings.get("cert", "valid")]
        connection = Connection(sock, context)
        connection.handshake(flush_last=settings.get("together") != "1")
        reader = FrameReader(connection)
        if mode == "close_before_1":
            connection.close_notify()
            connection.wait_for_close()
            return
        time.sleep(int(settings.get("delay_ms", "0")) / 1000.0)
        if mode != "silent":
            challenge = crypto.hex_encode(secrets.token_bytes(CHALLENGE_SIZE))
            if mode == "odd_challenge":
                challenge = challenge[:-1]
            connection.write_record(frame(challenge.encode("latin-1")))
        try:
            lines, body = reader.next_frame()
        except EOFError:
            self.record("no_request")
            return
        if mode == "silent" or not body.startswith("REQ="):
            self.record_statuses(reader, body)
            return
        values, problems = check_request(lines, body, challenge, self.key)
        self.record("request ok=%d problems=%s devid=%s machine_id=%s" % (
            not problems, ",".join(problems) or "-", to_hex(values.get("DEVID", "")),
            to_hex(values.get("MACHINE_ID", ""))))
        self.answer(connection, mode, settings, values.get("CC", ""))
        try:
            _, status = reader.next_frame()
        except EOFError:
            return
        self.record_statuses(reader, status)

    def record_statuses(self, reader, first):
        """Records `first` and every further message as status messages until the client
        leaves."""
        status = first
        try:
            while True:
                self.record("status text=" + to_hex(status))
                _, status = reader.next_frame()
        except EOFError:
            pass

    def answer(self, connection, mode, settings, client_challenge):
        overrides = {int(key[len("param."):]): value for key, value in settings.items()
                     if key.startswith("param.")}
        answered = client_challenge if mode != "wrong_answer" else crypto.hex_encode(
            secrets.token_bytes(CHALLENGE_SIZE))
        answer = crypto.hex_encode(crypto.rc4(self.key, bytes.fromhex(answered)))
        fields = ["500=1|CR|0|0|" + answer] + parameter_fields(mode, overrides)
        if mode == "error510":
            fields.append("510=1|ERR|0|0|Service refused this device")
        body = FS.join(fields).encode("latin-1")
        header = None
        if mode == "lower_header":
            header = "content-length: %d" % len(body)
        elif mode == "no_header":
            header = "Server: deployment"
        elif mode == "longer_body":
            header = "Content-Length: %d" % (len(body) - 5)
        message = b"\r\n" + body if mode == "no_header_line" else frame(body, header)
        if settings.get("records") == "2":
            half = len(message) // 2
            connection.sock.sendall(connection.record_bytes(message[:half]) +
                                    connection.record_bytes(message[half:]))
        else:
            connection.write_record(message)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--key-material", required=True)
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.dir, "ca.pem")):
        make_certificates(args.dir)
    key = crypto.read_key_material(args.key_material).deployment_key()
    DeploymentService(args.dir, key).serve(listen(args.dir, 64))


if __name__ == "__main__":
    sys.exit(main())
