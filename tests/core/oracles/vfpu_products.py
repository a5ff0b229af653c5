#!/usr/bin/python3
"""Single-precision models of the VFPU's fixed summation orders, on random inputs.

Every product and every sum is rounded to float32 on its own (struct packing); float32
operands multiply exactly in double, and double rounding of one float32 sum through double
is harmless, so each step is the correctly rounded float32 operation.

One case per line: "kind n | s words | t words | d words" (hex float32 bits). Vectors are n
words. Matrices are 16 words A[a][b] at 4a + b (a the outer index); only the n x n corner
(n + 1 for vhtfm) is used and the rest is 0.
  vdot   d0 = ((0 + s0 t0) + s1 t1) + ...
  vhdp   d0 = sum over i < n-1 of s_i t_i, then + t_(n-1)
  vmmul  D[i][j] = sum over k ascending of S[j][k] T[i][k]
  vtfm   d_i = sum over j < n of M[i][j] t_j
  vhtfm  d_i = sum over j < n of M[i][j] t_j, then + M[i][n], for i = 0..n (t has n + 1 words)
  vcrsp  the cross product, each element a difference of two products
  vqmul  the quaternion product in the order below
"""
import random
import struct
import sys


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def mul(a, b):
    return f32(a * b)


def add(a, b):
    return f32(a + b)


def sub(a, b):
    return f32(a - b)


rng = random.Random(77031)


def value():
    r = rng.random()
    if r < 0.08:
        return -0.0 if rng.random() < 0.5 else 0.0
    sign = -1.0 if rng.random() < 0.5 else 1.0
    return f32(sign * rng.uniform(0.5, 1.0) * 2.0 ** rng.randint(-12, 12))


def vector(n):
    return [value() for _ in range(n)]


def matrix(side):
    m = [0.0] * 16
    for a in range(side):
        for b in range(side):
            m[4 * a + b] = value()
    return m


def dot_sum(pairs):
    total = 0.0
    for a, b in pairs:
        total = add(total, mul(a, b))
    return total


def emit(kind, n, s, t, d):
    words = lambda xs: " ".join("%08x" % bits(x) for x in xs)
    print("%s %d | %s | %s | %s" % (kind, n, words(s), words(t), words(d)))


def main():
    cases = 30
    for n in (1, 2, 3, 4):
        for _ in range(cases):
            s, t = vector(n), vector(n)
            emit("vdot", n, s, t, [dot_sum(zip(s, t))])
    for n in (2, 3, 4):
        for _ in range(cases):
            s, t = vector(n), vector(n)
            emit("vhdp", n, s, t, [add(dot_sum(zip(s[:n - 1], t[:n - 1])), t[n - 1])])
    for side in (2, 3, 4):
        for _ in range(cases):
            S, T = matrix(side), matrix(side)
            D = [0.0] * 16
            for i in range(side):
                for j in range(side):
                    D[4 * i + j] = dot_sum((S[4 * j + k], T[4 * i + k]) for k in range(side))
            emit("vmmul", side, S, T, D)
    for n in (2, 3, 4):
        for _ in range(cases):
            M, t = matrix(n), vector(n)
            emit("vtfm", n, M, t, [dot_sum((M[4 * i + j], t[j]) for j in range(n)) for i in range(n)])
    for n in (2, 3):
        for _ in range(cases):
            M, t = matrix(n + 1), vector(n + 1)
            emit("vhtfm", n, M, t,
                 [add(dot_sum((M[4 * i + j], t[j]) for j in range(n)), M[4 * i + n]) for i in range(n + 1)])
    for _ in range(cases):
        s, t = vector(3), vector(3)
        d = [sub(mul(s[1], t[2]), mul(s[2], t[1])),
             sub(mul(s[2], t[0]), mul(s[0], t[2])),
             sub(mul(s[0], t[1]), mul(s[1], t[0]))]
        emit("vcrsp", 3, s, t, d)
    for _ in range(cases):
        s, t = vector(4), vector(4)
        s0, s1, s2, s3 = s
        t0, t1, t2, t3 = t
        d = [add(sub(add(mul(s0, t3), mul(s1, t2)), mul(s2, t1)), mul(s3, t0)),
             add(add(sub(mul(s1, t3), mul(s0, t2)), mul(s2, t0)), mul(s3, t1)),
             add(add(sub(mul(s0, t1), mul(s1, t0)), mul(s2, t3)), mul(s3, t2)),
             sub(mul(s3, t3), add(add(mul(s0, t0), mul(s1, t1)), mul(s2, t2)))]
        emit("vqmul", 4, s, t, d)


if __name__ == "__main__":
    main()
