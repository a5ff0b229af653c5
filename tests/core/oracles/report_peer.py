#!/usr/bin/env python3
"""Report server for the problem-report tests.

Usage: report_peer.py RECORD_DIR. Listens on 127.0.0.1 at a port the system picks and prints
that port on the first line of standard output. Every request is written, before it is
answered, to RECORD_DIR/N.txt (N counts from 1) as lines:
    method M
    path P
    header Name: value          (one per header, in the order sent)
    body B                      (the raw body, which a form keeps to printable ASCII)
    field KEY<TAB>VALUE         (the body as urllib.parse.parse_qsl reads it, strictly)
    error TEXT                  (instead of the fields when the body is not a valid form)
Backslash, tab and newline in a key or value are written as \\\\, \\t and \\n.
"""

import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

record_dir = sys.argv[1]
counter_lock = threading.Lock()
counter = 0


def escape(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_POST(self):
        global counter
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        lines = ["method " + self.command, "path " + self.path]
        lines += ["header %s: %s" % item for item in self.headers.items()]
        lines.append("body " + body.decode("latin-1"))
        try:
            pairs = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True,
                                           strict_parsing=True, errors="strict")
            lines += ["field %s\t%s" % (escape(k), escape(v)) for k, v in pairs]
        except (UnicodeDecodeError, ValueError) as error:
            lines.append("error " + escape(str(error)))
        with counter_lock:
            counter += 1
            number = counter
        name = os.path.join(record_dir, "%d.txt" % number)
        with open(name + ".part", "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")
        os.rename(name + ".part", name)

        reply = b"ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)
        self.close_connection = True

    do_GET = do_POST


class Server(ThreadingHTTPServer):
    # Every report runs on its own thread: a hundred may knock at once.
    request_queue_size = 128


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
