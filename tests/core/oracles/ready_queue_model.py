#!/usr/bin/env python3
"""Model of the guest ready queues: one deque per priority, a smaller number is better.

Reads one operation per line from stdin and prints the id of every pop, then the final
contents of every non-empty priority:
  pb P ID   push back        pf P ID   push front     er P ID   erase first occurrence
  mv P      move front to back (two or more ids)      pop       pop the best priority's front
  pb1 P     pop the front of the best priority strictly better than P (0 when none)
"""
import collections
import sys


def main():
    queues = collections.defaultdict(collections.deque)
    out = []
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        op = parts[0]
        if op == "pb":
            queues[int(parts[1])].append(int(parts[2]))
        elif op == "pf":
            queues[int(parts[1])].appendleft(int(parts[2]))
        elif op == "er":
            q = queues[int(parts[1])]
            if int(parts[2]) in q:
                q.remove(int(parts[2]))
        elif op == "mv":
            q = queues[int(parts[1])]
            if len(q) >= 2:
                q.rotate(-1)
        elif op in ("pop", "pb1"):
            limit = 128 if op == "pop" else int(parts[1])
            got = 0
            for p in sorted(queues):
                if p < limit and queues[p]:
                    got = queues[p].popleft()
                    break
            out.append(str(got))
        else:
            raise SystemExit("bad op: " + line)
    for p in sorted(queues):
        if queues[p]:
            out.append("q%d: %s" % (p, " ".join(str(i) for i in queues[p])))
    print("\n".join(out))


if __name__ == "__main__":
    main()
