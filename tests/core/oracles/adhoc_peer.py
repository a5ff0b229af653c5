#!/usr/bin/env python3
"""Another console for the ad-hoc socket tests: real UDP and TCP sockets on its own loopback
address, driven one command a line on stdin, one answer a line on stdout.

  udp [port]                     bind the datagram socket (no address reuse); prints its port
  sendto IP PORT HEX             one datagram; prints ok
  sendsize IP PORT N             one datagram of N bytes 0,1,2...; prints ok or error ERRNO
  recvfrom MS                    prints "IP PORT HEX" or timeout
  listen                         a TCP listener; prints its port
  accept MS                      prints "IP PORT" or timeout
  connect IP PORT [FROM]         a TCP connection, from the address FROM when given; prints ok
                                 or error ERRNO
  send HEX                       on the connection; prints ok
  recv N MS                      up to N bytes or until MS pass; prints HEX (empty when none), or
                                 closed when the other side closed before any came
  close                          ends the connection; prints ok
"""
import errno
import select
import socket
import sys


def main():
    address = sys.argv[1]
    udp = None
    listener = None
    conn = None

    def answer(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        op = words[0]
        try:
            if op == "udp":
                udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                udp.bind((address, int(words[1]) if len(words) > 1 else 0))
                answer(str(udp.getsockname()[1]))
            elif op == "sendto":
                udp.sendto(bytes.fromhex(words[3]) if len(words) > 3 else b"", (words[1], int(words[2])))
                answer("ok")
            elif op == "sendsize":
                data = bytes(i & 0xFF for i in range(int(words[3])))
                try:
                    udp.sendto(data, (words[1], int(words[2])))
                    answer("ok")
                except OSError as e:
                    answer("error %d" % e.errno)
            elif op == "recvfrom":
                ready, _, _ = select.select([udp], [], [], int(words[1]) / 1000.0)
                if not ready:
                    answer("timeout")
                else:
                    data, (ip, port) = udp.recvfrom(70000)
                    answer("%s %d %s" % (ip, port, data.hex()))
            elif op == "listen":
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.bind((address, 0))
                listener.listen(4)
                answer(str(listener.getsockname()[1]))
            elif op == "accept":
                ready, _, _ = select.select([listener], [], [], int(words[1]) / 1000.0)
                if not ready:
                    answer("timeout")
                else:
                    conn, (ip, port) = listener.accept()
                    answer("%s %d" % (ip, port))
            elif op == "connect":
                conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                conn.bind((words[3] if len(words) > 3 else address, 0))
                try:
                    conn.connect((words[1], int(words[2])))
                    answer("ok")
                except OSError as e:
                    answer("error %d" % e.errno)
            elif op == "send":
                conn.sendall(bytes.fromhex(words[1]))
                answer("ok")
            elif op == "recv":
                want = int(words[1])
                got = b""
                closed = False
                conn.settimeout(int(words[2]) / 1000.0)
                while len(got) < want:
                    try:
                        part = conn.recv(want - len(got))
                    except socket.timeout:
                        break
                    if not part:
                        closed = True
                        break
                    got += part
                answer("closed" if closed and not got else got.hex())
            elif op == "close":
                if conn:
                    conn.close()
                    conn = None
                answer("ok")
            else:
                answer("unknown " + op)
        except OSError as e:
            answer("error %d" % (e.errno or errno.EIO))


if __name__ == "__main__":
    main()
