#!/usr/bin/python3
"""An HTTP receiver for the file-transfer tests.

    http_receiver.py CONFIG LOG

CONFIG is JSON: {"address": "127.0.0.2", "port": 8080,
"responses": [{"status": "HTTP/1.1 200 OK", "interim": false,
"stall": 0}, ...], "files": dir, "bodies": dir, "discard": false}.

Each PUT (or POST) takes the next entry of "responses" (the last one is
kept): "interim" sends "HTTP/1.1 100 Continue" before the answer, "stall"
reads the request and then stays silent that many seconds. The body is
read whole (Content-Length) and saved as bodies/<n> unless "discard" is
set. A GET answers the file of that name below "files" with 200, or 404.
Targets may be in absolute form ("http://host/path", "ftp://..."), as a
client sends them to a proxy.

LOG gets the line "CONNECT" per connection and per request the lines
"REQ method target version length body-path-or-dash", "H name: value" for
each header and "END".
LOG + ".ready" appears once the socket listens.
"""
import json
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

CONFIG = json.load(open(sys.argv[1]))
LOG = sys.argv[2]
LOCK = threading.Lock()
COUNTER = [0]


def note(text):
    with LOCK:
        with open(LOG, "a") as f:
            f.write(text)


def note_request(method, target, version, headers, length, body):
    text = "REQ %s %s %s %d %s\n" % (method, target, version, length, body or "-")
    for name, value in headers:
        text += "H %s: %s\n" % (name, value)
    note(text + "END\n")


def next_response():
    with LOCK:
        responses = CONFIG.get("responses") or [{"status": "HTTP/1.1 200 OK"}]
        n = COUNTER[0]
        COUNTER[0] += 1
    return n, responses[min(n, len(responses) - 1)]


class Handler(socketserver.StreamRequestHandler):
    def read_head(self):
        line = self.rfile.readline(65537)
        if not line:
            return None
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            return None
        headers = []
        while True:
            h = self.rfile.readline(65537).decode("latin-1").rstrip("\r\n")
            if not h:
                break
            name, _, value = h.partition(":")
            headers.append([name.strip(), value.strip()])
        return parts, headers

    def handle(self):
        note("CONNECT\n")
        while True:
            head = self.read_head()
            if head is None:
                return
            (method, target, version), headers = head
            lower = {k.lower(): v for k, v in headers}
            if method == "GET":
                self.answer_get(method, target, version, headers)
                if lower.get("connection", "").lower() == "close":
                    return
                continue
            n, resp = next_response()
            if resp.get("interim") or lower.get("expect", "").lower() == "100-continue":
                self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.wfile.flush()
            length = int(lower.get("content-length", "0"))
            body_path = None
            left = length
            out = None
            if not CONFIG.get("discard") and CONFIG.get("bodies"):
                body_path = os.path.join(CONFIG["bodies"], str(n))
                out = open(body_path, "wb")
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                if out:
                    out.write(chunk)
                left -= len(chunk)
            if out:
                out.close()
            note_request(method, target, version, headers, length - left, body_path)
            if resp.get("stall"):
                time.sleep(resp["stall"])
                return
            status = resp.get("status", "HTTP/1.1 200 OK")
            self.wfile.write((status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").encode())
            self.wfile.flush()
            return

    def answer_get(self, method, target, version, headers):
        path = urllib.parse.urlsplit(target).path
        name = os.path.normpath("/" + urllib.parse.unquote(path)).lstrip("/")
        root = CONFIG.get("files")
        full = os.path.join(root, name) if root and name else None
        note_request(method, target, version, headers, 0, None)
        if full and os.path.isfile(full):
            data = open(full, "rb").read()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data))
            self.wfile.write(data)
        else:
            self.wfile.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    server = Server((CONFIG["address"], CONFIG["port"]), Handler)
    open(LOG + ".ready", "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
