#!/usr/bin/env python3
"""Relay-protocol clients over real TCP sockets, driven line by line on standard input.

Each command gets one answer line on standard output:
    open NAME SOURCE PORT [RCVBUF MSS]
                              connect from SOURCE (a loopback address) to 127.0.0.1:PORT -> ok | error TEXT;
                              with a small receive buffer and segment size the socket takes
                              little at a time (the server's side may still grow its own buffer)
    send NAME HEX             send the bytes at once (one segment where the stack allows) -> ok | error TEXT
    recv NAME COUNT MS [CHUNK PAUSE]
                              read until COUNT bytes (0: until the peer closes) or MS milliseconds
                              pass -> data HEX|- open|closed; with CHUNK, at most CHUNK bytes a
                              read and PAUSE milliseconds between reads
    expect NAME HEX TIMES MS [CHUNK BURST PAUSE]
                              read the bytes HEX repeated TIMES times as recv does, pausing after
                              every BURST bytes instead of every read -> got LENGTH SAME open|closed,
                              with the bytes received and how many of them, from the first, match
    close NAME                -> ok
A reset connection counts as closed.
"""

import select
import socket
import time

import line_commands

clients = {}


def receive(sock, count, ms, most=4096, pause=0, burst=1):
    data = bytearray()
    unpaused = 0
    deadline = time.monotonic() + ms / 1000.0
    while count == 0 or len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, "open"
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return data, "open"
        try:
            chunk = sock.recv(most if count == 0 else min(most, count - len(data)))
        except ConnectionError:
            return data, "closed"
        if not chunk:
            return data, "closed"
        data += chunk
        unpaused += len(chunk)
        if pause and unpaused >= burst:
            time.sleep(pause / 1000.0)
            unpaused = 0
    return data, "open"


def matching_length(data, expected):
    """How many bytes from the start of data equal those of expected."""
    step = 4096
    for at in range(0, len(data), step):
        if data[at:at + step] != expected[at:at + step]:
            return next(i for i in range(at, len(data)) if i >= len(expected) or data[i] != expected[i])
    return len(data)


def main():
    def handle(words):
        command, answer = words[0], "ok"
        if command == "open":
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if len(words) > 4:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(words[4]))
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, int(words[5]))
            sock.bind((words[2], 0))
            sock.connect(("127.0.0.1", int(words[3])))
            clients[words[1]] = sock
        elif command == "send":
            clients[words[1]].sendall(bytes.fromhex(words[2]))
        elif command == "recv":
            data, state = receive(clients[words[1]], int(words[2]), int(words[3]), *map(int, words[4:6]))
            answer = "data %s %s" % (data.hex() or "-", state)
        elif command == "expect":
            expected = bytes.fromhex(words[2]) * int(words[3])
            chunk, burst, pause = map(int, words[5:8]) if len(words) > 5 else (4096, 1, 0)
            data, state = receive(clients[words[1]], len(expected), int(words[4]), chunk, pause, burst)
            answer = "got %d %d %s" % (len(data), matching_length(data, expected), state)
        elif command == "close":
            clients.pop(words[1]).close()
        else:
            answer = "error unknown command"
        return answer

    line_commands.serve(handle, (OSError, KeyError, ValueError))


if __name__ == "__main__":
    main()
