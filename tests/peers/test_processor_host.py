"""The processor host peer as a process: what it records of a request, and going down and up
again on the same port as its control file says."""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER_SIZE = 32


def wait_for(condition, seconds=30.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class ProcessorHostTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.peer = subprocess.Popen([sys.executable, os.path.join(HERE, "processor_host.py"),
                                      "--dir", self.dir])
        port_path = os.path.join(self.dir, "port")
        self.assertTrue(wait_for(lambda: os.path.exists(port_path)), "the peer did not start")
        with open(port_path) as f:
            self.port = int(f.read())

    def tearDown(self):
        self.peer.terminate()
        self.peer.wait()
        self.folder.cleanup()

    def control(self, text):
        path = os.path.join(self.dir, "control")
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.rename(path + ".tmp", path)

    def request(self, message):
        """Sends one request behind its link header; returns the framed reply."""
        context = ssl.create_default_context(cafile=os.path.join(self.dir, "ca.pem"))
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                total = HEADER_SIZE + len(message)
                tls.sendall(total.to_bytes(2, "big") + bytes(HEADER_SIZE - 2) + message)
                reply = b""
                while len(reply) < 2 or len(reply) < int.from_bytes(reply[:2], "big"):
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                return reply

    def refused(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return False
        except ConnectionRefusedError:
            return True

    def test_a_request_is_recorded_with_its_time_and_the_step_it_took(self):
        self.control("reply=answer src:B7 urc:F\n")
        before = time.time()
        reply = self.request(b"MESSAGE")
        self.assertEqual(reply[HEADER_SIZE:HEADER_SIZE + 3], b"RB7")
        with open(os.path.join(self.dir, "received.log")) as f:
            words = dict(word.split("=", 1) for word in f.read().split()[1:])
        self.assertEqual(bytes.fromhex(words["message"]), b"MESSAGE")
        self.assertEqual(words["step"], "answer,src:B7,urc:F")
        self.assertGreaterEqual(float(words["time"]), before - 1)

    def test_down_refuses_connections_until_it_is_up_again_on_the_same_port(self):
        self.control("listen=no\n")
        self.assertTrue(wait_for(self.refused, 5), "the peer still takes connections")
        self.control("listen=yes\nreply=answer src:00 urc:A\n")
        self.assertTrue(wait_for(lambda: not self.refused(), 5), "the peer did not come back")
        self.assertEqual(self.request(b"AGAIN")[HEADER_SIZE:HEADER_SIZE + 3], b"R00")


if __name__ == "__main__":
    unittest.main()
