#!/usr/bin/env python3
"""Random integer expressions for the debugger expression parser, with gcc as the judge.

Writes OUT/cases.txt and OUT/cases.cpp. cases.txt starts with "ref NAME VALUE" and
"sym NAME VALUE" lines (hex values) for the test's context, then one expression per line in
the debugger's syntax. cases.cpp prints, one per line, the value of the same expressions
written as C++ uint32_t expressions, fully parenthesised, so the compiler decides every result.

The debugger text relies on operator precedence: parentheses appear only where C needs them,
except where the debugger's rules differ from C, which the texts avoid:
  - a prefix operator directly before another one ("- -1", "-~1") is refused by the debugger,
    so the inner one gets parentheses;
  - conditional operators group to the left in the debugger, so a conditional inside another
    one is always parenthesised;
  - numbers are hexadecimal by default and wrap modulo 2^32;
  - shift counts are taken modulo 32 (the C text masks them);
  - the debugger evaluates both sides of ?:, && and ||, so no divisor anywhere is 0 (the
    values are followed here only to avoid that);
  - every result is a 32-bit unsigned value (the C text casts each one, so comparison
    results are never signed ints).
Usage: expression_cases.py OUT [COUNT] [SEED]
"""
import os
import random
import sys

MASK = 0xFFFFFFFF

# name -> value; the test's context answers these.
REFERENCES = {'r%d' % i: v for i, v in enumerate(
    [0, 1, 0x10, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x08804000, 0x1234ABCD])}
SYMBOLS = {'main': 0x08804000, '@start': 0x08800000, 'data_end': 0x089ABCDE, 'lbl$1': 0x20,
           'a.b': 0xDEADBEEF}

# Binary operators, the same text in both languages, with the precedence (higher binds tighter).
BINARY = [
    ('*', 21), ('/', 21), ('%', 21), ('+', 20), ('-', 20), ('<<', 19), ('>>', 19),
    ('>=', 18), ('>', 18), ('<=', 18), ('<', 18), ('==', 17), ('!=', 17),
    ('&', 16), ('^', 15), ('|', 14), ('&&', 13), ('||', 12),
]
UNARY = ['-', '+', '~', '!']
UNARY_PREC = 22
LEAF_PREC = 100
TERNARY_PREC = 10


class Node:
    def __init__(self, text, c, value, prec):
        self.text = text
        self.c = c
        self.value = value & MASK
        self.prec = prec


def apply(op, a, b):
    if op == '*': return a * b
    if op == '/': return a // b
    if op == '%': return a % b
    if op == '+': return a + b
    if op == '-': return a - b
    if op == '<<': return a << (b & 31)
    if op == '>>': return a >> (b & 31)
    if op == '>=': return int(a >= b)
    if op == '>': return int(a > b)
    if op == '<=': return int(a <= b)
    if op == '<': return int(a < b)
    if op == '==': return int(a == b)
    if op == '!=': return int(a != b)
    if op == '&': return a & b
    if op == '^': return a ^ b
    if op == '|': return a | b
    if op == '&&': return int(a != 0 and b != 0)
    if op == '||': return int(a != 0 or b != 0)
    raise ValueError(op)


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def space(self):
        return self.rng.choice(['', ' ', ' ', '  ', '\t'])

    def number_text(self, v):
        r = self.rng
        if r.random() < 0.1:
            v += r.randint(1, 15) << 32  # wraps
        form = r.randrange(7)
        if form == 0:
            return r.choice(['0x', '0X']) + (('%X' if r.random() < 0.5 else '%x') % v)
        if form == 1:
            return '0%Xh' % v if r.random() < 0.5 else '0%xh' % v
        if form == 2:
            return '0o%o' % v
        if form == 3:
            return '%o%s' % (v, r.choice('oO'))
        # Plain digits are hexadecimal; a leading 0 keeps a letter from starting a name.
        text = '%X' % v
        if not text[0].isdigit() or r.random() < 0.2:
            text = '0' + text
        return text

    def leaf(self):
        r = self.rng
        pick = r.random()
        if pick < 0.12:
            name = r.choice(sorted(REFERENCES))
            return Node(name, '0x%Xu' % REFERENCES[name], REFERENCES[name], LEAF_PREC)
        if pick < 0.2:
            name = r.choice(sorted(SYMBOLS))
            return Node(name, '0x%Xu' % SYMBOLS[name], SYMBOLS[name], LEAF_PREC)
        v = r.choice([
            r.randint(0, 40), r.randint(0, 40), r.randint(0, 0xFFFF), r.getrandbits(32),
            r.choice([0, 1, 31, 32, 33, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF]),
        ])
        return Node(self.number_text(v), '0x%Xu' % v, v, LEAF_PREC)

    def wrap(self, node):
        return '(' + self.space() + node.text + self.space() + ')'

    def expr(self, depth):
        r = self.rng
        if depth <= 0 or r.random() < 0.2:
            return self.leaf()
        pick = r.random()
        if pick < 0.18:
            op = r.choice(UNARY)
            child = self.expr(depth - 1)
            # Only a plain operand may follow a prefix operator directly.
            inner = child.text if child.prec == LEAF_PREC else self.wrap(child)
            value = {'-': -child.value, '+': child.value, '~': ~child.value, '!': int(child.value == 0)}[op]
            return Node(op + self.space() + inner, 'U(%s(%s))' % (op, child.c), value, UNARY_PREC)
        if pick < 0.9:
            op, prec = r.choice(BINARY)
            left = self.expr(depth - 1)
            right = self.expr(depth - 1)
            if op in ('/', '%'):
                for _ in range(20):
                    if right.value != 0:
                        break
                    right = self.expr(depth - 1)
                if right.value == 0:
                    right = Node('7', '0x7u', 7, LEAF_PREC)
            lt = left.text if left.prec >= prec else self.wrap(left)
            rt = right.text if right.prec > prec else self.wrap(right)
            if op in ('<<', '>>'):
                c = 'U(U(%s) %s (U(%s) & 31u))' % (left.c, op, right.c)
            else:
                c = 'U(U(%s) %s U(%s))' % (left.c, op, right.c)
            return Node(lt + self.space() + op + self.space() + rt, c, apply(op, left.value, right.value), prec)
        cond, a, b = self.expr(depth - 1), self.expr(depth - 1), self.expr(depth - 1)
        ct = cond.text if cond.prec >= 12 else self.wrap(cond)
        at = a.text if a.prec > TERNARY_PREC else self.wrap(a)
        bt = b.text if b.prec > TERNARY_PREC else self.wrap(b)
        s = self.space
        text = ct + s() + '?' + s() + at + s() + ':' + s() + bt
        c = '(U(%s) ? U(%s) : U(%s))' % (cond.c, a.c, b.c)
        return Node(text, c, a.value if cond.value else b.value, TERNARY_PREC)


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 136
    gen = Generator(seed)
    cases = [gen.expr(gen.rng.randint(1, 6)) for _ in range(count)]
    with open(os.path.join(out, 'cases.txt'), 'w') as f:
        for name, value in sorted(REFERENCES.items()):
            f.write('ref %s %X\n' % (name, value))
        for name, value in sorted(SYMBOLS.items()):
            f.write('sym %s %X\n' % (name, value))
        for case in cases:
            f.write(case.text + '\n')
    with open(os.path.join(out, 'cases.cpp'), 'w') as f:
        f.write('#include <cstdint>\n#include <cstdio>\n#define U(x) ((uint32_t)(x))\n')
        f.write('static const uint32_t results[] = {\n')
        for case in cases:
            f.write('    %s,\n' % case.c)
        f.write('};\nint main() {\n    for (uint32_t r : results) printf("%u\\n", r);\n}\n')


if __name__ == '__main__':
    main()
