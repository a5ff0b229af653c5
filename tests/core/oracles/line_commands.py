"""The command loop of the test peers: one answer line on stdout for each command line on stdin."""

import sys


def serve(handle, errors):
    """handle(words) gives the answer; an exception of errors becomes "error <text>"."""
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            answer = handle(words)
        except errors as error:
            answer = "error %s" % str(error).replace("\n", " ")
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()
