#!/usr/bin/env python3
"""A console's matching side over a real UDP socket, driven line by line on standard input.

Usage: matching_peer.py OWN_ADDRESS PORT TARGET_ADDRESS
The peer binds OWN_ADDRESS:PORT and sends to TARGET_ADDRESS:PORT. Packets are built and read here
from the wire format alone: opcode byte, then little-endian signed 32-bit lengths.

Each command gets one answer line on standard output:
    ping | bye                        send the one-byte packet -> ok
    hello|join|cancel HEX             send with that option (- for none) -> ok
    accept HEX MAC,MAC|-              ACCEPT with the option and sibling MAC addresses -> ok
    bulk HEX                          BULK with that data -> ok
    birth|death MAC                   the packet naming that MAC address -> ok
    raw HEX                           send the bytes as they are -> ok
    repeat MS COUNT COMMAND...        send what COMMAND sends every MS milliseconds, COUNT times,
                                      from a thread of its own -> ok
    flood N                           N rounds of HELLO, JOIN, PING, BULK, CANCEL, ACCEPT with a
                                      sibling, BIRTH and BYE, as fast as they go -> ok
    recv MS [SKIP...]                 wait up to MS milliseconds for a datagram whose opcode name
                                      is not in SKIP -> the packet decoded, or "none"
Decoded: "PING", "BYE", "HELLO|JOIN|CANCEL opt=HEX|-", "ACCEPT opt=HEX|- siblings=MAC,MAC|-",
"BULK data=HEX", "BIRTH|DEATH mac=MAC", otherwise "raw HEX".
"""

import select
import socket
import struct
import sys
import threading
import time

import line_commands

NAMES = ["PING", "HELLO", "JOIN", "ACCEPT", "CANCEL", "BULK", "BULK_ABORT", "BIRTH", "DEATH", "BYE"]
CODES = {name.lower(): code for code, name in enumerate(NAMES)}


def hexarg(text):
    return b"" if text == "-" else bytes.fromhex(text)


def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def mac_text(data):
    return ":".join("%02x" % b for b in data)


def option_packet(code, option):
    return bytes([code]) + struct.pack("<i", len(option)) + option


def decode(packet):
    if not packet:
        return "raw -"
    code = packet[0]
    name = NAMES[code] if code < len(NAMES) else None
    try:
        if name in ("PING", "BYE") and len(packet) == 1:
            return name
        if name in ("HELLO", "JOIN", "CANCEL", "BULK"):
            (length,) = struct.unpack_from("<i", packet, 1)
            if length >= 0 and len(packet) == 5 + length:
                field = "data" if name == "BULK" else "opt"
                return "%s %s=%s" % (name, field, packet[5:].hex() or "-")
        if name == "ACCEPT":
            length, count = struct.unpack_from("<ii", packet, 1)
            if length >= 0 and count >= 0 and len(packet) == 9 + length + 6 * count:
                start = 9 + length
                siblings = [mac_text(packet[start + 6 * i:start + 6 * i + 6]) for i in range(count)]
                return "ACCEPT opt=%s siblings=%s" % (packet[9:start].hex() or "-", ",".join(siblings) or "-")
        if name in ("BIRTH", "DEATH") and len(packet) == 7:
            return "%s mac=%s" % (name, mac_text(packet[1:]))
    except struct.error:
        pass
    return "raw " + packet.hex()


BUILT = ("ping", "bye", "hello", "join", "cancel", "bulk", "accept", "birth", "death", "raw")


def build(words):
    command = words[0]
    if command in ("ping", "bye"):
        return bytes([CODES[command]])
    if command in ("hello", "join", "cancel", "bulk"):
        return option_packet(CODES[command], hexarg(words[1]))
    if command == "accept":
        option = hexarg(words[1])
        siblings = [] if words[2] == "-" else [mac(m) for m in words[2].split(",")]
        return bytes([3]) + struct.pack("<ii", len(option), len(siblings)) + option + b"".join(siblings)
    if command in ("birth", "death"):
        return bytes([CODES[command]]) + mac(words[1])
    if command == "raw":
        return hexarg(words[1])
    raise ValueError("cannot build " + command)


def receive(sock, ms, skip):
    deadline = time.monotonic() + ms / 1000.0
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return "none"
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return "none"
        packet = sock.recv(65536)
        code = packet[0] if packet else -1
        if 0 <= code < len(NAMES) and NAMES[code] in skip:
            continue
        return decode(packet)


def main():
    own, port, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((own, port))
    to = (target, port)
    sys.stdout.write("ready\n")
    sys.stdout.flush()

    def handle(words):
        command, answer = words[0], "ok"
        if command == "repeat":
            packet = build(words[3:])
            ms, count = int(words[1]), int(words[2])

            def repeat():
                for _ in range(count):
                    sock.sendto(packet, to)
                    time.sleep(ms / 1000.0)
            threading.Thread(target=repeat, daemon=True).start()
        elif command in BUILT:
            sock.sendto(build(words), to)
        elif command == "flood":
            sibling = mac("02:00:00:00:00:99")
            rounds = [option_packet(1, b"\x01"), option_packet(2, b""), bytes([0]), option_packet(5, b"\x42"),
                      option_packet(4, b""), bytes([3]) + struct.pack("<ii", 0, 1) + sibling,
                      bytes([7]) + sibling, bytes([9])]
            for _ in range(int(words[1])):
                for packet in rounds:
                    sock.sendto(packet, to)
        elif command == "recv":
            answer = receive(sock, int(words[1]), set(words[2:]))
        else:
            answer = "error unknown command"
        return answer

    line_commands.serve(handle, (OSError, KeyError, ValueError, IndexError))


if __name__ == "__main__":
    main()
