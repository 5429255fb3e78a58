#!/usr/bin/python3
"""The FTP peer of the file-transfer tests and benchmark (pyftpdlib).

    ftp_server.py ADDRESS PORT ROOT READY [USER PASSWORD]

Serves ROOT with one login (default "ftp" / "wnx") that may write, and
creates READY once it listens.
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    address, port, root, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    user = sys.argv[5] if len(sys.argv) > 5 else "ftp"
    password = sys.argv[6] if len(sys.argv) > 6 else "wnx"
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = "test ftp"
    server = FTPServer((address, port), handler)
    open(ready, "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
