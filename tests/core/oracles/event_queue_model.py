#!/usr/bin/python3
"""Reference model of the event scheduler: a heapq of (due tick, sequence number) entries.

Reads one operation a line from the file named on the command line and prints what happens:
  q CYCLES TYPE DATA   queue on the emulation thread, due at now + CYCLES
  s CYCLES TYPE DATA   queue from another thread, due at now + CYCLES; it joins the queue at the
                       next advance, so after the events queued before it for the same tick
  c TYPE DATA          cancel on the emulation thread  -> "cancel N", the cycles left to the
                       last one removed in queue order, 0 when none matched
  x TYPE DATA          cancel from another thread      -> "cancel N", the same in arrival order
  a TYPE               cancel every event of the type, in both queues
  r CYCLES             advance the clock: every event due by now + CYCLES runs, in (due,
                       sequence) order, at tick max(due, now) -> "run TYPE DATA TICK LATE"
"""
import heapq
import sys


def main(path):
    now = 0
    seq = 0
    heap = []
    side = []  # (due, type, data) in arrival order
    out = []
    with open(path) as ops:
        for line in ops:
            op, *args = line.split()
            args = [int(a) for a in args]
            if op == "q":
                cycles, kind, data = args
                heapq.heappush(heap, (now + cycles, seq, kind, data))
                seq += 1
            elif op == "s":
                cycles, kind, data = args
                side.append((now + cycles, kind, data))
            elif op == "c":
                kind, data = args
                hits = [e for e in heap if e[2] == kind and e[3] == data]
                out.append("cancel %d" % (max(hits)[0] - now if hits else 0))
                heap = [e for e in heap if not (e[2] == kind and e[3] == data)]
                heapq.heapify(heap)
            elif op == "x":
                kind, data = args
                hits = [e for e in side if e[1] == kind and e[2] == data]
                out.append("cancel %d" % (hits[-1][0] - now if hits else 0))
                side = [e for e in side if not (e[1] == kind and e[2] == data)]
            elif op == "a":
                (kind,) = args
                side = [e for e in side if e[1] != kind]
                heap = [e for e in heap if e[2] != kind]
                heapq.heapify(heap)
            elif op == "r":
                (cycles,) = args
                for due, kind, data in side:
                    heapq.heappush(heap, (due, seq, kind, data))
                    seq += 1
                side = []
                end = now + cycles
                while heap and heap[0][0] <= end:
                    due, _, kind, data = heapq.heappop(heap)
                    now = max(now, due)
                    out.append("run %d %d %d %d" % (kind, data, now, now - due))
                now = end
            else:
                sys.exit("unknown operation " + line)
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main(sys.argv[1])
