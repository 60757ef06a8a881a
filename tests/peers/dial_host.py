#!/usr/bin/env python3
"""Test double of a Hayes modem with the card processor's dial-up side behind it. The server's
end of the line is a pseudo-terminal; the modem lines, which a pseudo-terminal lacks, travel over
a line channel (a Unix stream socket of text lines: the modem sends "dsr=1 cts=1 dcd=0 ri=0"
whenever they change and once to each new connection; the server's device sends "dtr=0" and
"dtr=1").

Independent of the server's code: standard library only (the reply layout comes from the
processor host peer beside it).

Usage: dial_host.py --dir DIR

DIR receives "ttyS0" (a link to the server's end of the line, so COM port 1 with the device
pattern DIR/ttyS%d), "lines.sock" (the line channel), "port" with that COM port number once both
exist, and "received.log" with one line per event:
    command text=HEX          a command line (without its CR)
    escape                    "+++" while a call was up
    dtr on|off                the server raised or dropped DTR
    hangup dtr|command        the call ended by a DTR drop or by ATH0
    frame lrc_ok=0|1 message=HEX   a frame STX message ETX LRC from the server
    ack | nak                 the server's answer to a reply
The test steers the peer through DIR/control, read at every event (write it whole, then rename
it into place). Lines:
    dsr=0|1 cts=0|1          the modem's DSR and CTS (default 1); sent when a device connects
    init=ok|error|silent     answer to any other AT command (default ok)
    dial=connect|busy|no_carrier|no_dialtone|silent|connect_no_carrier   answer to ATDT
    dtr=hangup|ignore        whether a DTR drop hangs up (default hangup)
    numeric=0|1              answer a hang-up with "0\\r" instead of "OK" (default 0)
    enq=0|1                  send ENQ when ready for a message (default 1)
    reply=ACTION key:value ...   one line per frame received, in order; the last repeats
ACTION is one of
    answer        ACK, then the reply frame (keys of processor_host.py: src urc auth ref ...)
    none          ACK, then nothing
    nak           NAK and ENQ in one write (the server sends the frame again)
    nak_no_enq    NAK alone
    bad_lrc       the reply with a wrong LRC; after the server's NAK, the same reply again
    drop          half of the reply, then carrier lost
    no_etx        STX and the reply text, never an ETX
    flood         64 KiB without an STX
    noise         bytes without STX or NAK before the reply
    trailing      the reply followed by bytes after its LRC
"""

import argparse
import os
import select
import selectors
import socket
import sys
import termios
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from processor_host import Control, ReceivedLog, parse_step, reply_payload  # noqa: E402

STX, ETX, ENQ, ACK, NAK = b"\x02", b"\x03", b"\x05", b"\x06", b"\x15"


def lrc(data):
    value = 0
    for byte in data:
        value ^= byte
    return bytes([value])


def reply_frame(options, good=True):
    text = bytes(reply_payload(options))
    check = lrc(text + ETX)
    if not good:
        check = bytes([check[0] ^ 0xFF])
    return STX + text + ETX + check


class Modem:
    def __init__(self, folder):
        self.folder = folder
        self.control = Control(os.path.join(folder, "control"))
        self.record = ReceivedLog(folder)
        self.master, self.slave = os.openpty()
        # The peer keeps the server's end open too, so the line stays up between the server's
        # opens; raw, so nothing is echoed before the server sets its own mode.
        tty.setraw(self.slave, termios.TCSANOW)
        os.set_blocking(self.master, False)
        os.symlink(os.ttyname(self.slave), os.path.join(folder, "ttyS0"))
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(folder, "lines.sock"))
        self.listener.listen(4)
        self.channel = None
        self.channel_pending = b""
        self.dcd = False
        self.online = False
        self.line = b""        # command mode: the command being typed
        self.frame = None      # online: the frame being received, from its STX on
        self.pending_reply = None  # the reply to send again after the server's NAK
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.master, selectors.EVENT_READ, self.on_line)
        self.selector.register(self.listener, selectors.EVENT_READ, self.on_connect)

    def send(self, data):
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                select.select([], [self.master], [], 1)

    def send_lines(self):
        if self.channel is None:
            return
        text = "dsr=%s cts=%s dcd=%d ri=0\n" % (self.control.setting("dsr", "1"),
                                                self.control.setting("cts", "1"), self.dcd)
        try:
            self.channel.sendall(text.encode())
        except OSError:
            pass

    def set_carrier(self, on):
        self.dcd = on
        self.online = on
        self.frame = None
        self.send_lines()

    def answer(self, words, digits):
        numeric = self.control.setting("numeric", "0") == "1"
        self.send(digits if numeric else b"\r\n" + words + b"\r\n")

    def hang_up(self, how):
        self.record("hangup " + how)
        self.set_carrier(False)
        self.answer(b"OK", b"0\r")

    def ready_for_message(self):
        if self.control.setting("enq", "1") == "1":
            self.send(ENQ)

    # The line channel.

    def on_connect(self, _):
        self.control.refresh()
        connection, _ = self.listener.accept()
        if self.channel is not None:
            self.selector.unregister(self.channel)
            self.channel.close()
        self.channel = connection
        self.channel_pending = b""
        self.selector.register(connection, selectors.EVENT_READ, self.on_channel)
        self.send_lines()

    def on_channel(self, _):
        data = self.channel.recv(256)
        if not data:
            self.selector.unregister(self.channel)
            self.channel.close()
            self.channel = None
            return
        self.channel_pending += data
        while b"\n" in self.channel_pending:
            message, _, self.channel_pending = self.channel_pending.partition(b"\n")
            self.control.refresh()
            on = message == b"dtr=1"
            self.record("dtr " + ("on" if on else "off"))
            if not on and self.control.setting("dtr", "hangup") == "hangup":
                self.hang_up("dtr")

    # The line.

    def on_line(self, _):
        try:
            data = os.read(self.master, 65536)
        except (BlockingIOError, OSError):
            return
        self.control.refresh()
        for byte in data:
            if self.online:
                self.online_byte(bytes([byte]))
            else:
                self.command_byte(bytes([byte]))

    def command_byte(self, byte):
        if byte == b"\r":
            command, self.line = self.line, b""
            if command:
                self.command(command)
        elif byte != b"\n":
            self.line += byte

    def command(self, command):
        self.record("command text=" + command.hex())
        upper = command.upper()
        if upper.startswith(b"ATD"):
            self.dial()
        elif upper.startswith(b"ATH"):
            if self.dcd:
                self.hang_up("command")
            else:
                self.answer(b"OK", b"0\r")
        elif upper.startswith(b"AT"):
            step = self.control.setting("init", "ok")
            if step == "ok":
                self.answer(b"OK", b"0\r")
            elif step == "error":
                self.answer(b"ERROR", b"4\r")

    def dial(self):
        step = self.control.setting("dial", "connect")
        texts = {"busy": b"BUSY", "no_carrier": b"NO CARRIER", "no_dialtone": b"NO DIALTONE"}
        if step in texts:
            self.send(b"\r\n" + texts[step] + b"\r\n")
        elif step == "connect_no_carrier":
            self.send(b"\r\nCONNECT 19200\r\n")
        elif step == "connect":
            # Carrier first, then the result, as a modem raises DCD when the carrier is up.
            self.set_carrier(True)
            self.send(b"\r\nCONNECT 19200\r\n")
            # The processor's side is ready a moment after the modems have connected.
            time.sleep(0.05)
            self.ready_for_message()

    def online_byte(self, byte):
        if self.frame is not None:
            self.frame += byte
            if len(self.frame) >= 2 and self.frame[-2:-1] == ETX:
                frame, self.frame = self.frame, None
                self.on_frame(frame)
            return
        if byte == STX:
            self.frame = byte
        elif byte == ACK:
            self.record("ack")
            self.pending_reply = None
            self.ready_for_message()
        elif byte == NAK:
            self.record("nak")
            if self.pending_reply is not None:
                self.send(self.pending_reply)
        elif byte == b"+":
            self.line += byte
            if self.line.endswith(b"+++"):
                self.record("escape")
                self.line = b""
                self.online = False
                self.answer(b"OK", b"0\r")

    def on_frame(self, frame):
        message = frame[1:-2]
        good = lrc(frame[1:-1]) == frame[-1:]
        self.record("frame lrc_ok=%d message=%s" % (good, message.hex()))
        if not good:
            self.send(NAK + ENQ)
            return
        action, options = parse_step(self.control.take_reply())
        if action == "nak":
            self.send(NAK + ENQ)
            return
        if action == "nak_no_enq":
            self.send(NAK)
            return
        self.send(ACK)
        if action == "none":
            return
        reply = reply_frame(options)
        if action == "bad_lrc":
            self.pending_reply = reply
            self.send(reply_frame(options, good=False))
        elif action == "drop":
            self.send(reply[:len(reply) // 2])
            self.set_carrier(False)
        elif action == "no_etx":
            self.send(reply[:-2])
        elif action == "flood":
            self.send(b"\x01" * 65536)
        elif action == "noise":
            self.send(b"\x00\xff\x03\x7fnoise" + reply)
        elif action == "trailing":
            self.send(reply + b"after the LRC")
        else:
            self.send(reply)

    def serve(self):
        port_path = os.path.join(self.folder, "port")
        with open(port_path + ".tmp", "w") as f:
            f.write("1\n")
        os.rename(port_path + ".tmp", port_path)
        while True:
            for key, _ in self.selector.select():
                key.data(key.fileobj)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    Modem(args.dir).serve()


if __name__ == "__main__":
    sys.exit(main())
