#!/usr/bin/env python3
"""Scripted HTTP peer for the client tests.

Usage: http_peer.py RECORD_DIR. Listens on 127.0.0.1 at a port the system picks and prints
that port on the first line of standard output. The reply is chosen by the request path
("/slow/NAME" sends the reply NAME one byte at a time). A request whose query holds n=TOKEN
is recorded in RECORD_DIR as TOKEN.raw (every byte read from the client), TOKEN.body and
TOKEN.parsed, which holds what Python's own HTTP parser made of the request.
"""

import gzip
import os
import select
import socket
import struct
import sys
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Binary and longer than one receive block, so that bodies arrive in several reads.
PAYLOAD = bytes((i * 7 + 3) & 0xFF for i in range(5000))
TEXT = b"The quick brown fox jumps over the lazy dog.\n" * 40


def head(status, *headers):
    return ("\r\n".join(("HTTP/1.1 " + status,) + headers) + "\r\n\r\n").encode("latin-1")


def length_reply(body, *headers, status="200 OK"):
    return head(status, *headers, "Content-Length: %d" % len(body)) + body


def chunk(data, size_text=None):
    return (size_text or "%x" % len(data)).encode() + b"\r\n" + data + b"\r\n"


def chunked_body(data):
    """Chunks of several sizes, with upper-case hex, an extension and a trailer."""
    parts = [chunk(data[:1]), chunk(data[1:27], "1a;name=value"), chunk(data[27:1027])]
    rest = data[1027:]
    if len(rest) > 2048:
        parts.append(chunk(rest[:2048], "800"))
        rest = rest[2048:]
    if rest:
        parts.append(chunk(rest))
    return b"".join(parts) + b"0\r\nX-Trailer: yes\r\n\r\n"


def filler_head(total):
    """A 200 head of exactly total bytes (final empty line included), padded by one header."""
    fixed = head("200 OK", "Content-Length: 2", "X-Filler: ")
    return head("200 OK", "Content-Length: 2", "X-Filler: " + "f" * (total - len(fixed)))


_bomb = None


def gzip_bomb():
    """65 MiB of zeros in about 300 KiB; made once."""
    global _bomb
    if _bomb is None:
        packer = zlib.compressobj(1, zlib.DEFLATED, 31)
        zeros = bytes(1 << 20)
        _bomb = b"".join(packer.compress(zeros) for _ in range(65)) + packer.flush()
    return _bomb


def reply_for(name, body):
    chunked = chunked_body(PAYLOAD)
    replies = {
        "length": lambda: length_reply(PAYLOAD, "Content-Type: application/octet-stream"),
        "length-lower": lambda: head("200 OK", "content-length: %d" % len(PAYLOAD)) + PAYLOAD,
        "length-nospace": lambda: head("200 OK", "Content-Length:%d" % len(PAYLOAD)) + PAYLOAD,
        "no-length": lambda: head("200 OK", "Connection: close") + PAYLOAD,
        "chunked": lambda: head("200 OK", "Transfer-Encoding: chunked") + chunked,
        "chunked-then-length": lambda: head(
            "200 OK", "Transfer-Encoding: chunked", "Content-Length: %d" % len(chunked)) + chunked,
        "length-then-chunked": lambda: head(
            "200 OK", "Content-Length: %d" % len(chunked), "Transfer-Encoding: chunked") + chunked,
        "small-chunked": lambda: head("200 OK", "Transfer-Encoding: chunked")
        + chunked_body(TEXT[:300]),
        "gzip": lambda: length_reply(gzip.compress(TEXT), "Content-Encoding: gzip"),
        "x-gzip": lambda: length_reply(gzip.compress(TEXT), "Content-Encoding: x-gzip"),
        "gzip-chunked": lambda: head("200 OK", "Transfer-Encoding: chunked",
                                     "Content-Encoding: gzip") + chunked_body(gzip.compress(TEXT)),
        "deflate": lambda: length_reply(zlib.compress(TEXT), "Content-Encoding: deflate"),
        "not-found": lambda: length_reply(b"no such page\n", "Content-Type: text/plain",
                                          status="404 Not Found"),
        "redirect": lambda: length_reply(b"", "Location: /length", status="302 Found"),
        # Bytes past the length, which belong to no response.
        "length-extra": lambda: head("200 OK", "Content-Length: 10") + PAYLOAD[:15],
        "length-zero-extra": lambda: head("200 OK", "Content-Length: 0") + b"stray",
        # Statuses without a body, whatever the length header says.
        "not-modified": lambda: head("304 Not Modified", "Content-Length: 1000"),
        "not-modified-gzip": lambda: head("304 Not Modified", "Content-Encoding: gzip",
                                          "Content-Length: 1000"),
        "no-content": lambda: head("204 No Content", "Content-Length: 1000"),
        "early-hints": lambda: head("103 Early Hints", "Content-Length: 1000"),
        "early-close": lambda: head("200 OK", "Content-Length: 100") + PAYLOAD[:10],
        "chunk-unfinished": lambda: head("200 OK", "Transfer-Encoding: chunked")
        + chunk(PAYLOAD[:100]),
        "chunk-too-big": lambda: head("200 OK", "Transfer-Encoding: chunked")
        + b"100\r\n" + PAYLOAD[:10],
        "chunk-4gib": lambda: head("200 OK", "Transfer-Encoding: chunked")
        + b"ffffffff\r\n" + PAYLOAD[:10] + b"\r\n0\r\n\r\n",
        "chunk-bad-size": lambda: head("200 OK", "Transfer-Encoding: chunked")
        + b"zz\r\nabc\r\n0\r\n\r\n",
        "chunk-no-crlf": lambda: head("200 OK", "Transfer-Encoding: chunked")
        + b"4\r\nWikiXX0\r\n\r\n",
        "bad-gzip": lambda: length_reply(b"this is not gzip data", "Content-Encoding: gzip"),
        "cut-gzip": lambda: length_reply(gzip.compress(TEXT)[:40], "Content-Encoding: gzip"),
        "gzip-bomb": lambda: length_reply(gzip_bomb(), "Content-Encoding: gzip"),
        "head-4096": lambda: filler_head(4096) + b"ok",
        "head-4097": lambda: filler_head(4097) + b"ok",
        "no-headers": lambda: head("200 OK") + b"body",
        "head-cut": lambda: b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
        "status-garbage": lambda: length_reply(b"ok", status="abc"),
        "huge-length": lambda: head("200 OK", "Content-Length: 99999999999") + b"ok",
        "negative-length": lambda: head("200 OK", "Content-Length: -5") + b"ok",
        "echo": lambda: length_reply(body, "Content-Type: application/octet-stream"),
        "echo-form": lambda: echo_form(body),
    }
    make = replies.get(name)
    return make() if make else length_reply(b"unknown reply\n", status="500 Unknown")


def echo_form(body):
    try:
        pairs = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True,
                                       strict_parsing=True, errors="strict")
    except (UnicodeDecodeError, ValueError) as error:
        return length_reply(("%s\n" % error).encode(), status="400 Bad Form")
    text = "".join("%s=%s\n" % pair for pair in pairs).encode("utf-8")
    return length_reply(text, "Content-Type: text/plain; charset=utf-8")


class TeeReader:
    """Keeps every byte the request parser reads."""

    def __init__(self, raw):
        self.raw = raw
        self.seen = bytearray()

    def readline(self, limit=-1):
        line = self.raw.readline(limit)
        self.seen += line
        return line

    def read(self, count):
        data = bytearray()
        while len(data) < count:
            block = self.raw.read(count - len(data))
            if not block:
                break
            data += block
        self.seen += data
        return bytes(data)

    def close(self):
        self.raw.close()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Unbuffered, so that bytes sent past the request stay in the socket where we can see them.
    rbufsize = 0

    def setup(self):
        super().setup()
        self.rfile = TeeReader(self.rfile)

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.answer()

    do_POST = do_PUT = do_GET

    def answer(self):
        self.close_connection = True
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        extra = b""
        if select.select([self.connection], [], [], 0.02)[0]:
            extra = self.connection.recv(65536, socket.MSG_DONTWAIT)
        url = urllib.parse.urlsplit(self.path)
        self.record(url, body, extra)

        name = url.path.lstrip("/")
        slow = name.startswith("slow/")
        if slow:
            name = name[len("slow/"):]
        if name == "reset-now":
            return self.reset()
        if name == "reset":
            self.connection.sendall(length_reply(PAYLOAD * 2)[:6000])
            time.sleep(0.2)
            return self.reset()
        data = reply_for(name, body)
        if slow:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for i in range(len(data)):
                self.connection.sendall(data[i:i + 1])
                time.sleep(0.0002)
        else:
            self.connection.sendall(data)

    def reset(self):
        # Linger with a zero time-out: close() sends RST instead of FIN.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()

    def record(self, url, body, extra):
        token = urllib.parse.parse_qs(url.query).get("n", [None])[0]
        if not token:
            return
        base = os.path.join(self.server.record_dir, token)
        lines = ["method " + self.command, "target " + self.path, "version " + self.request_version]
        lines += ["header %s: %s" % item for item in self.headers.items()]
        lines += ["extra %d" % len(extra)]
        with open(base + ".raw", "wb") as out:
            out.write(bytes(self.rfile.seen) + extra)
        with open(base + ".body", "wb") as out:
            out.write(body)
        # Written last: its presence says the record is complete.
        with open(base + ".parsed.tmp", "w", encoding="latin-1") as out:
            out.write("\n".join(lines) + "\n")
        os.replace(base + ".parsed.tmp", base + ".parsed")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.record_dir = sys.argv[1]
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
