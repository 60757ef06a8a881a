"""Checks how the POS terminal peer's connection ends, as the server's end of it sees that."""
import socket
import unittest

from posterm import client


class PosTermClientTest(unittest.TestCase):
    def test_close_ends_orderly_and_reset_resets(self):
        with socket.create_server(("127.0.0.1", 0)) as listener:
            for end in ("close", "reset"):
                with self.subTest(end):
                    terminal = client.Terminal(listener.getsockname()[1], b"")
                    terminal.connect()
                    accepted, _ = listener.accept()
                    with accepted:
                        terminal.send(b"half a login")
                        self.assertEqual(accepted.recv(64), b"half a login")
                        getattr(terminal, end)()
                        accepted.settimeout(10)
                        if end == "reset":
                            self.assertRaises(ConnectionResetError, accepted.recv, 64)
                        else:
                            self.assertEqual(accepted.recv(64), b"")


if __name__ == "__main__":
    unittest.main()
