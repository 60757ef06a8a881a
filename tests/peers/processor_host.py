#!/usr/bin/env python3
"""Test double of the card processor's IP gateway: a TLS server that reads the 32-byte link
header and the host message of each request, records what it received, and answers in the
processor's reply layout, with faults on demand.

Independent of the server's code: standard library only, certificates made at start by a test CA
through the openssl command line tool.

Usage: processor_host.py --dir DIR

DIR receives the certificates (ca.pem is the CA file a client must trust), the file "port" once
the server listens on 127.0.0.1, and "received.log" with one line per connection:
    request reused=0|1 length_ok=0|1 header=HEX message=HEX time=SECONDS step=STEP
    no_request reused=0|1 notified=0|1   (notified: the client sent its close notification)
where SECONDS is the time of the request (seconds since the epoch) and STEP the reply step it
took, its blanks replaced by commas ("answer,src:00,urc:A").
The test steers the peer through DIR/control, read at every new connection and request and
every 0.2 s meanwhile (write it whole, then rename it into place). Lines:
    listen=yes|no                            no: the peer is down, connections are refused,
                                             until the line says yes again (default yes)
    cert=valid|expired|wronghost|untrusted   server certificate (default valid)
    tls=1.0|1.1                              speak only that old TLS version (default: the
                                             versions of the peer's own OpenSSL policy)
    handshake=normal|close                   close the TCP connection during the handshake
    reply=ACTION key:value ...               one line per request, in order; the last repeats
ACTION is one of
    answer        reply in the processor's layout (keys below)
    none          no reply; the connection stays open until the client leaves
    close_notify  a TLS close notification instead of a reply
    close_between the first half of the reply in one record, then the connection is closed
    close_inside  half of the reply's record, then the connection is closed
Keys of a reply: src urc auth ref avs cvv (texts), batch (ten numbers separated by commas:
batch number, credit purchase count and cents, debit purchase count and cents, credit return
count and cents, debit return count and cents), records (split the reply over N TLS records),
together (send those records in one write, so that they arrive in one read),
extra (N more bytes than the header announces), missing (announce N bytes more than sent),
zero (put a zero byte at payload offset N), payload (hex: the payload as it is),
delay_ms (wait before answering).
"""

import argparse
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

HEADER_SIZE = 32
LISTEN_BACKLOG = 512
# How often the control file is read while no connection comes.
CONTROL_POLL_SECONDS = 0.2
# Elliptic-curve keys: made in an instant, so every test can have its own CA.
NEW_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
PAYLOAD_SIZE = 140

CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
email_in_dn = no
[any_name]
commonName = supplied
"""

SERVER_EXTENSIONS = """basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {names}
"""

# name -> (common name, subject alternative names, start, end, issuing CA)
CERTIFICATES = {
    "valid": ("localhost", "DNS:localhost, IP:127.0.0.1", None, None, "ca"),
    "expired": ("localhost", "DNS:localhost, IP:127.0.0.1", "20200101000000Z",
                "20200201000000Z", "ca"),
    "wronghost": ("wrong.example", "DNS:wrong.example", None, None, "ca"),
    "untrusted": ("localhost", "DNS:localhost, IP:127.0.0.1", None, None, "rogue"),
}


def run_openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_ca(folder, name, subject):
    os.makedirs(os.path.join(folder, name + "_db", "issued"), exist_ok=True)
    db = os.path.join(folder, name + "_db")
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(db, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG.format(dir=db))
    run_openssl("req", "-x509", *NEW_KEY, "-keyout", name + ".key", "-out", name + ".pem",
                "-days", "30", "-subj", "/CN=" + subject,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)


def make_server_certificate(folder, name):
    common_name, names, start, end, issuer = CERTIFICATES[name]
    run_openssl("req", *NEW_KEY, "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                "/CN=" + common_name, cwd=folder)
    with open(os.path.join(folder, name + ".ext"), "w") as f:
        f.write(SERVER_EXTENSIONS.format(names=names))
    dates = ["-startdate", start, "-enddate", end] if start else ["-days", "30"]
    db = os.path.join(folder, issuer + "_db")
    run_openssl("ca", "-batch", "-notext", "-config", os.path.join(db, "ca.cnf"), "-cert",
                issuer + ".pem", "-keyfile", issuer + ".key", "-in", name + ".csr", "-out",
                name + ".crt", "-extfile", name + ".ext", *dates, cwd=folder)
    # The server sends its certificate followed by the certificate of its issuer.
    with open(os.path.join(folder, name + "_chain.pem"), "w") as chain:
        for part in (name + ".crt", issuer + ".pem"):
            with open(os.path.join(folder, part)) as f:
                chain.write(f.read())


def make_certificates(folder):
    make_ca(folder, "ca", "QVX Test Processor CA")
    make_ca(folder, "rogue", "QVX Untrusted CA")
    for name in CERTIFICATES:
        make_server_certificate(folder, name)


OLD_VERSIONS = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1}


def server_context(folder, name, version=""):
    """The context of certificate `name`, limited to one old TLS version when one is given."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, name + "_chain.pem"),
                            os.path.join(folder, name + ".key"))
    if version in OLD_VERSIONS:
        # Old versions need the lowest security level, as a permissive system policy sets it.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = OLD_VERSIONS[version]
        context.maximum_version = OLD_VERSIONS[version]
    return context


def server_contexts(folder):
    return {name: server_context(folder, name) for name in CERTIFICATES}


class Control:
    """The test's current instructions; the reply steps restart when the file changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.text = None
        self.settings = {}
        self.replies = []
        self.next_reply = 0

    def refresh(self):
        try:
            with open(self.path) as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        with self.lock:
            if text == self.text:
                return
            self.text = text
            self.settings = {}
            self.replies = []
            self.next_reply = 0
            for line in text.splitlines():
                key, _, value = line.strip().partition("=")
                if key == "reply":
                    self.replies.append(value)
                elif key:
                    self.settings[key] = value

    def setting(self, key, default):
        with self.lock:
            return self.settings.get(key, default)

    def take_reply(self):
        with self.lock:
            if not self.replies:
                return "answer"
            step = self.replies[min(self.next_reply, len(self.replies) - 1)]
            self.next_reply += 1
            return step


def parse_step(step):
    words = step.split()
    action = words[0] if words else "answer"
    options = {}
    for word in words[1:]:
        key, _, value = word.partition(":")
        options[key] = value
    return action, options


def reply_payload(options):
    if "payload" in options:
        return bytearray(bytes.fromhex(options["payload"]))
    payload = bytearray(b" " * PAYLOAD_SIZE)

    def put(offset, text):
        data = text.encode("latin-1")
        payload[offset:offset + len(data)] = data

    put(0, "R")
    put(1, options.get("src", "00")[:2])
    put(5, options.get("ref", "000000")[:6])
    put(11, options.get("urc", "A")[:1])
    if "batch" in options:
        numbers = [int(n) for n in options["batch"].split(",")]
        put(12, "%02d" % numbers[0])
        for offset, width, value in zip((63, 68, 77, 82, 113, 117, 124, 128),
                                        (5, 9, 5, 9, 4, 7, 4, 7), numbers[1:]):
            put(offset, "%0*d" % (width, value))
    else:
        put(12, options.get("auth", "")[:6])
    put(20, options.get("avs", " ")[:1])
    put(21, options.get("cvv", " ")[:1])
    if "zero" in options:
        payload[int(options["zero"])] = 0
    return payload


def framed_reply(options):
    payload = reply_payload(options)
    total = HEADER_SIZE + len(payload)
    announced = total - int(options.get("extra", 0)) + int(options.get("missing", 0))
    header = bytearray(HEADER_SIZE)
    header[0:2] = announced.to_bytes(2, "big")
    header[4:6] = b"RH"
    header[7] = 2
    return bytes(header + payload)


class ClosedByNotification(EOFError):
    """The client ended the session with its TLS close notification."""


class Connection:
    """One TLS session over a socket, driven through memory BIOs so that faults can cut it
    anywhere."""

    def __init__(self, sock, context):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.incoming.write(data)

    def handshake(self, flush_last=True):
        """The server's handshake; without `flush_last` its last message stays for the next
        write."""
        while True:
            try:
                self.tls.do_handshake()
                if flush_last:
                    self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()

    def read(self, count):
        data = b""
        while len(data) < count:
            try:
                chunk = self.tls.read(count - len(data))
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()
                continue
            except ssl.SSLZeroReturnError:
                raise ClosedByNotification
            if not chunk:
                raise ClosedByNotification
            data += chunk
        return data

    def write_record(self, data):
        self.tls.write(data)
        self.flush()

    def record_bytes(self, data):
        self.tls.write(data)
        return self.outgoing.read()

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self.flush()

    def wait_for_close(self):
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass


class ReceivedLog:
    """DIR/received.log, a line an event, written from any thread. Each line goes out in one
    write, so a reader never finds a line cut short by a buffer that filled up."""

    def __init__(self, folder):
        self.lock = threading.Lock()
        self.path = os.path.join(folder, "received.log")

    def __call__(self, line):
        data = (line + "\n").encode()
        with self.lock:
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            try:
                os.write(fd, data)
            finally:
                os.close(fd)


def listen(folder, backlog):
    """A listening socket on 127.0.0.1, its port announced in DIR/port."""
    listener = socket.create_server(("127.0.0.1", 0), backlog=backlog)
    port_path = os.path.join(folder, "port")
    with open(port_path + ".tmp", "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(port_path + ".tmp", port_path)
    return listener


class ProcessorHost:
    def __init__(self, folder):
        self.folder = folder
        self.control = Control(os.path.join(folder, "control"))
        self.contexts = server_contexts(folder)
        self.record = ReceivedLog(folder)

    def serve(self, listener):
        address = listener.getsockname()
        while True:
            listener.settimeout(CONTROL_POLL_SECONDS)
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                sock = None
            self.control.refresh()
            if self.control.setting("listen", "yes") == "no":
                if sock is not None:
                    sock.close()
                listener.close()
                listener = self.listen_again(address)
                continue
            if sock is not None:
                sock.settimeout(None)
                threading.Thread(target=self.handle, args=(sock,), daemon=True).start()

    def listen_again(self, address):
        """Once the control says listen=yes again: a listener on the same address."""
        while True:
            time.sleep(CONTROL_POLL_SECONDS)
            self.control.refresh()
            if self.control.setting("listen", "yes") != "no":
                return socket.create_server(address, backlog=LISTEN_BACKLOG)

    def handle(self, sock):
        with sock:
            try:
                self.converse(sock)
            except (EOFError, OSError, ssl.SSLError):
                pass

    def converse(self, sock):
        if self.control.setting("handshake", "normal") == "close":
            sock.recv(65536)
            return
        cert = self.control.setting("cert", "valid")
        version = self.control.setting("tls", "")
        context = (server_context(self.folder, cert, version) if version in OLD_VERSIONS
                   else self.contexts[cert])
        connection = Connection(sock, context)
        connection.handshake()
        reused = int(connection.tls.session_reused)
        try:
            head = connection.read(2)
        except EOFError as closed:
            self.record("no_request reused=%d notified=%d" %
                        (reused, isinstance(closed, ClosedByNotification)))
            return
        total = int.from_bytes(head, "big")
        rest = connection.read(max(total, HEADER_SIZE) - 2)
        request = head + rest
        length_ok = int(total == len(request))
        self.control.refresh()
        step = self.control.take_reply()
        self.record("request reused=%d length_ok=%d header=%s message=%s time=%.3f step=%s" %
                    (reused, length_ok, request[:HEADER_SIZE].hex(),
                     request[HEADER_SIZE:].hex(), time.time(), ",".join(step.split())))
        self.answer(connection, step)

    def answer(self, connection, step):
        action, options = parse_step(step)
        time.sleep(int(options.get("delay_ms", 0)) / 1000.0)
        if action == "none":
            connection.wait_for_close()
            return
        if action == "close_notify":
            connection.close_notify()
            connection.wait_for_close()
            return
        reply = framed_reply(options)
        if action == "close_between":
            connection.write_record(reply[:len(reply) // 2])
            return
        if action == "close_inside":
            record = connection.record_bytes(reply)
            connection.sock.sendall(record[:len(record) // 2])
            return
        pieces = max(1, int(options.get("records", 1)))
        size = -(-len(reply) // pieces)
        parts = [reply[start:start + size] for start in range(0, len(reply), size)]
        if "together" in options:
            connection.sock.sendall(b"".join(connection.record_bytes(part) for part in parts))
        else:
            for part in parts:
                connection.write_record(part)
                if pieces > 1:
                    time.sleep(0.005)
        connection.wait_for_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.dir, "ca.pem")):
        make_certificates(args.dir)
    host = ProcessorHost(args.dir)
    host.serve(listen(args.dir, LISTEN_BACKLOG))


if __name__ == "__main__":
    sys.exit(main())
