"""Test peer playing a point-of-sale terminal against the server's client port.

Independent of the server's code, Python standard library only. `crypto` holds what a terminal
does with keys: the server's public key, session key blobs, RC4 and the shared login key.
"""
