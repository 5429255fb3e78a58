#!/usr/bin/python3
"""A scripted upload server for the client tests.

    upload_server.py SCRIPT TRANSCRIPT

SCRIPT is JSON: {"address": "127.0.0.2", "port": 5001, "limit": seconds,
"steps": [...]}. The server listens, writes TRANSCRIPT + ".ready", accepts
one device and runs the steps in order, all within the time limit:

    ["send", element]     frame element with the 40-byte declaration
    ["raw", hex]          send these bytes as they are
    ["pause", seconds]
    ["expect", req]       read frames until one with that req arrives
    ["idle", seconds]     read frames for that long (a close ends it early)
    ["expect_close"]      read frames until the device closes
    ["wait_file", path]   wait until the file exists (the test opens a gate)
    ["note", text]        write "#" + text to TRANSCRIPT (what was sent
                          before it has been sent)

Every frame received is checked (length, declaration, one msg element) and
its element appended to TRANSCRIPT as one line (line feeds written as
"&#xA;"); a broken frame is a "#BADFRAME" line. A failed step writes
"#FAIL <reason>" and exits 1; a finished script closes and exits 0.
"""
import binascii
import json
import os
import socket
import sys
import time
import xml.etree.ElementTree as ET

DECL = b'<?xml version="1.0" encoding="utf-8" ?>\n'


def length_bytes(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


class Device:
    def __init__(self, sock, transcript):
        self.sock = sock
        self.buf = b""
        self.out = transcript

    def note(self, line):
        self.out.write(line + "\n")
        self.out.flush()

    def fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("time limit")
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""  # closed with our bytes unread: a close all the same
        if not data:
            raise EOFError("device closed")
        self.buf += data

    def frame(self, deadline):
        """Next frame's body: decoded by the length prefix alone."""
        while True:
            n = 0
            size = 0
            for i, b in enumerate(self.buf[:5]):
                n |= (b & 0x7F) << (7 * i)
                if not b & 0x80:
                    size = i + 1
                    break
            if size:
                break
            if len(self.buf) >= 5:
                raise ValueError("bad length prefix")
            self.fill(deadline)
        while len(self.buf) < size + n:
            self.fill(deadline)
        body = self.buf[size:size + n]
        self.buf = self.buf[size + n:]
        return body

    def message(self, deadline):
        """Next message's req, recorded in the transcript."""
        body = self.frame(deadline)
        element = body[len(DECL):]
        if not body.startswith(DECL) or not element.endswith(b"</msg>"):
            self.note("#BADFRAME " + binascii.hexlify(body[:80]).decode())
            return None
        text = element.decode("utf-8")
        self.note(text.replace("\n", "&#xA;"))
        try:
            return ET.fromstring(text).get("req")
        except ET.ParseError:
            self.note("#BADFRAME unparsable element")
            return None

    def send(self, data):
        self.sock.sendall(data)


def run(script, dev, deadline):
    for step in script["steps"]:
        kind = step[0]
        if kind == "send":
            body = DECL + step[1].encode("utf-8")
            dev.send(length_bytes(len(body)) + body)
        elif kind == "raw":
            dev.send(binascii.unhexlify(step[1]))
        elif kind == "pause":
            time.sleep(step[1])
        elif kind == "expect":
            while dev.message(deadline) != step[1]:
                pass
        elif kind == "idle":
            until = min(deadline, time.monotonic() + step[1])
            try:
                while True:
                    dev.message(until)
            except TimeoutError:
                pass
            except EOFError:
                dev.note("#EOF")
        elif kind == "expect_close":
            try:
                while True:
                    dev.message(deadline)
            except EOFError:
                dev.note("#EOF")
        elif kind == "wait_file":
            while not os.path.exists(step[1]):
                if time.monotonic() > deadline:
                    raise TimeoutError("time limit waiting for " + step[1])
                time.sleep(0.01)
        elif kind == "note":
            dev.note("#" + step[1])
        else:
            raise ValueError("unknown step " + kind)


def main():
    with open(sys.argv[1]) as f:
        script = json.load(f)
    transcript = open(sys.argv[2], "w")
    deadline = time.monotonic() + script.get("limit", 20)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((script.get("address", "127.0.0.2"), script.get("port", 5001)))
    srv.listen(1)
    open(sys.argv[2] + ".ready", "w").close()
    srv.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        sock, _ = srv.accept()
    except OSError as e:
        transcript.write("#FAIL no device: %s\n" % e)
        return 1
    dev = Device(sock, transcript)
    try:
        run(script, dev, deadline)
    except (OSError, EOFError, ValueError) as e:
        dev.note("#FAIL step: %s: %s" % (type(e).__name__, e))
        return 1
    finally:
        sock.close()
        srv.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
