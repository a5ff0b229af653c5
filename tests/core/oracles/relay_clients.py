#!/usr/bin/env python3
"""Relay-protocol clients over real TCP sockets, driven line by line on standard input.

Each command gets one answer line on standard output:
    open NAME SOURCE PORT     connect from SOURCE (a loopback address) to 127.0.0.1:PORT -> ok | error TEXT
    send NAME HEX             send the bytes at once (one segment where the stack allows) -> ok | error TEXT
    recv NAME COUNT MS        read until COUNT bytes (0: until the peer closes) or MS milliseconds
                              pass -> data HEX|- open|closed
    close NAME                -> ok
A reset connection counts as closed.
"""

import select
import socket
import time

import line_commands

clients = {}


def receive(sock, count, ms):
    data = b""
    deadline = time.monotonic() + ms / 1000.0
    while count == 0 or len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, "open"
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return data, "open"
        try:
            chunk = sock.recv(4096 if count == 0 else count - len(data))
        except ConnectionError:
            return data, "closed"
        if not chunk:
            return data, "closed"
        data += chunk
    return data, "open"


def main():
    def handle(words):
        command, answer = words[0], "ok"
        if command == "open":
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.bind((words[2], 0))
            sock.connect(("127.0.0.1", int(words[3])))
            clients[words[1]] = sock
        elif command == "send":
            clients[words[1]].sendall(bytes.fromhex(words[2]))
        elif command == "recv":
            data, state = receive(clients[words[1]], int(words[2]), int(words[3]))
            answer = "data %s %s" % (data.hex() or "-", state)
        elif command == "close":
            clients.pop(words[1]).close()
        else:
            answer = "error unknown command"
        return answer

    line_commands.serve(handle, (OSError, KeyError, ValueError))


if __name__ == "__main__":
    main()
