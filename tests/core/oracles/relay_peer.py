#!/usr/bin/env python3
"""A relay server stand-in over real TCP sockets, driven line by line on standard input.

It plays the server's side for one client, so that a test can send exact, split, doubled,
unknown and oversized packets. Each command gets one answer line on standard output:
    listen ADDR                 listen on ADDR, port chosen by the system -> port N | error TEXT
    accept MS                   wait for the client -> ok ADDR | error TEXT
    send HEX                    send the bytes at once -> ok | error TEXT
    sendparts HEX SIZE MS       send in pieces of SIZE bytes, MS milliseconds apart -> ok | error TEXT
    packet MS                   the client's next packet other than a keep-alive, within MS
                                milliseconds -> packet HEX | none | closed
    keepalives                  keep-alives seen so far -> count N
    closed MS                   whether the client closes within MS milliseconds -> closed | open
    close                       close the connection -> ok
A reset connection counts as closed.
"""

import select
import socket
import time

import line_commands

# Bytes of each client packet by opcode.
SIZES = {0: 1, 1: 144, 2: 9, 3: 1, 4: 1, 7: 65}

state = {"listener": None, "conn": None, "buffer": b"", "keepalives": 0, "closed": False}


def fill(deadline):
    """Reads what arrives until the deadline; False when nothing more can come."""
    conn = state["conn"]
    left = deadline - time.monotonic()
    if state["closed"] or left <= 0:
        return not state["closed"]
    ready, _, _ = select.select([conn], [], [], left)
    if not ready:
        return True
    try:
        chunk = conn.recv(4096)
    except ConnectionError:
        chunk = b""
    if not chunk:
        state["closed"] = True
        return False
    state["buffer"] += chunk
    return True


def next_packet(ms):
    deadline = time.monotonic() + ms / 1000.0
    while True:
        buffer = state["buffer"]
        if buffer:
            size = SIZES.get(buffer[0], len(buffer))
            if len(buffer) >= size:
                state["buffer"] = buffer[size:]
                if buffer[0] == 0:
                    state["keepalives"] += 1
                    continue
                return "packet " + buffer[:size].hex()
        if time.monotonic() >= deadline:
            return "none"
        if not fill(deadline):
            return "closed"


def main():
    def handle(words):
        command, answer = words[0], "ok"
        if command == "listen":
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind((words[1], 0))
            listener.listen(1)
            state["listener"] = listener
            answer = "port %d" % listener.getsockname()[1]
        elif command == "accept":
            state["listener"].settimeout(int(words[1]) / 1000.0)
            conn, address = state["listener"].accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            state.update(conn=conn, buffer=b"", keepalives=0, closed=False)
            answer = "ok " + address[0]
        elif command == "send":
            state["conn"].sendall(bytes.fromhex(words[1]))
        elif command == "sendparts":
            data, size, pause = bytes.fromhex(words[1]), int(words[2]), int(words[3])
            for at in range(0, len(data), size):
                state["conn"].sendall(data[at:at + size])
                time.sleep(pause / 1000.0)
        elif command == "packet":
            answer = next_packet(int(words[1]))
        elif command == "keepalives":
            next_packet(0)
            answer = "count %d" % state["keepalives"]
        elif command == "closed":
            deadline = time.monotonic() + int(words[1]) / 1000.0
            while fill(deadline) and time.monotonic() < deadline:
                pass
            answer = "closed" if state["closed"] else "open"
        elif command == "close":
            state["conn"].close()
            state["conn"] = None
        else:
            answer = "error unknown command"
        return answer

    line_commands.serve(handle, (OSError, KeyError, ValueError, AttributeError))


if __name__ == "__main__":
    main()
