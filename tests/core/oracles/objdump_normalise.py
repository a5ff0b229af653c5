#!/usr/bin/python3
"""Rewrites binutils' MIPS disassembly in the debugger's spelling, one line per word.

Usage: objdump_normalise.py BASE < listing
  listing: the output of
    mipsel-linux-gnu-objdump -D -z -b binary -m mips:isa32r2 -EL --adjust-vma=BASE
      -M no-aliases,gpr-names=32,fpr-names=numeric,cp0-names=numeric,hwr-names=numeric
  BASE: the address of the first word, in hexadecimal.
Writes "INDEX\\tTEXT" for every word (INDEX counts words from BASE), TEXT being the line the
debugger shows for it with tabs written as "\\t", or "-" when binutils has no MIPS32r2
instruction there (".word" and the generic coprocessor forms) or shows a form that is not one
of the base formats handled here.

What differs between the two spellings, and nothing else, is rewritten:
- registers: binutils' "s8" is "fp"; FPU registers "$fN" are "fN", and so are the FPU control
  registers of cfc1 and ctc1 ("$N" or binutils' names such as "c1_fcsr");
- immediates: the debugger writes every immediate in upper-case hexadecimal; those that binutils
  prints in decimal (arithmetic immediates and memory offsets) are signed, written as "0x..." of
  the magnitude with a "-" before a negative one; sltiu shows its immediate sign-extended to 32
  bits; the function field of cache is "func=" and decimal;
- branch and jump targets: "->$" and eight lower-case hexadecimal digits; jr and jalr mark their
  register with "->", and jalr shows rd only when it is not ra;
- operand separators: ", ", except that the Allegrex byte and bit shuffles and jalr's "rd,->rs"
  use a bare ",";
- mnemonics: ror and rorv are rotr and rotrv; c.COND.s is c.COND; div and divu drop binutils'
  explicit zero destination; the sll aliases ssnop, ehb and pause are sll zero, zero, N.
"""
import re
import sys

SIGNED_IMMEDIATE = {"addi", "addiu", "slti"}
SIGN_EXTENDED_IMMEDIATE = {"sltiu"}
HEX_IMMEDIATE = {"andi", "ori", "xori", "lui", "sll", "srl", "sra", "rotr", "ext", "ins"}
MEMORY = {"lb", "lh", "lwl", "lw", "lbu", "lhu", "lwr", "sb", "sh", "swl", "sw", "swr", "lwc1", "swc1"}
BRANCHES = {"beq", "bne", "beql", "bnel", "blez", "bgtz", "blezl", "bgtzl", "bltz", "bgez", "bltzl", "bgezl",
            "bltzal", "bgezal", "bltzall", "bgezall", "bc1f", "bc1t", "bc1fl", "bc1tl", "j", "jal"}
TIGHT_COMMAS = {"wsbh", "wsbw", "seb", "seh", "bitrev"}
SLL_ALIASES = {"ssnop": 1, "ehb": 3, "pause": 5}
# binutils' names of the FPU control registers it knows.
FPU_CONTROL = {"c1_fir": "f0", "c1_ufr": "f1", "c1_unfr": "f4", "c1_fccr": "f25", "c1_fexr": "f26",
               "c1_fenr": "f28", "c1_fcsr": "f31"}
PLAIN = {"add", "addu", "sub", "subu", "and", "or", "xor", "nor", "slt", "sltu", "movz", "movn", "sllv",
         "srlv", "srav", "rotrv", "mult", "multu", "div", "divu", "mfhi", "mflo", "mthi", "mtlo", "mfc1",
         "mtc1", "cfc1", "ctc1", "add.s", "sub.s", "mul.s", "div.s", "sqrt.s", "abs.s", "mov.s", "neg.s",
         "round.w.s", "trunc.w.s", "ceil.w.s", "floor.w.s", "cvt.w.s", "cvt.s.w"} | TIGHT_COMMAS


def signed_hex(value):
    return "-0x%X" % -value if value < 0 else "0x%X" % value


def register(name):
    if name == "s8":
        return "fp"
    if name in FPU_CONTROL:
        return FPU_CONTROL[name]
    m = re.fullmatch(r"\$f?(\d+)", name)
    if m:
        return "f" + m.group(1)
    return name


def memory_operand(text):
    m = re.fullmatch(r"(-?\d+)\((\w+)\)", text)
    if not m:
        return None
    return "%s(%s)" % (signed_hex(int(m.group(1))), register(m.group(2)))


def normalise(mnemonic, operands):
    if mnemonic in SLL_ALIASES and not operands:
        return "sll\tzero, zero, 0x%X" % SLL_ALIASES[mnemonic]
    mnemonic = {"ror": "rotr", "rorv": "rotrv"}.get(mnemonic, mnemonic)
    compare = re.fullmatch(r"(c\.\w+)\.s", mnemonic)
    if compare:
        if len(operands) != 2:
            return None
        return "%s\t%s, %s" % (compare.group(1), register(operands[0]), register(operands[1]))

    if mnemonic in ("jr", "jalr"):
        if len(operands) == 1:
            return "%s\t->%s" % (mnemonic, register(operands[0]))
        if mnemonic == "jalr" and len(operands) == 2:
            return "jalr\t%s,->%s" % (register(operands[0]), register(operands[1]))
        return None
    if mnemonic in BRANCHES:
        target = int(operands[-1], 16)
        regs = [register(o) for o in operands[:-1]]
        return "%s\t%s" % (mnemonic, "".join(r + ", " for r in regs) + "->$%08x" % target)
    if mnemonic == "cache":
        mem = memory_operand(operands[1]) if len(operands) == 2 else None
        if mem is None:
            return None
        return "cache\tfunc=%d, %s" % (int(operands[0], 16), mem)
    if mnemonic in MEMORY:
        mem = memory_operand(operands[1]) if len(operands) == 2 else None
        if mem is None:
            return None
        return "%s\t%s, %s" % (mnemonic, register(operands[0]), mem)
    if mnemonic in SIGNED_IMMEDIATE | SIGN_EXTENDED_IMMEDIATE | HEX_IMMEDIATE:
        regs = [register(o) for o in operands if not re.fullmatch(r"-?(0x[0-9a-f]+|\d+)", o)]
        imms = [o for o in operands if re.fullmatch(r"-?(0x[0-9a-f]+|\d+)", o)]
        if mnemonic in SIGNED_IMMEDIATE:
            imms = [signed_hex(int(i)) for i in imms]
        elif mnemonic in SIGN_EXTENDED_IMMEDIATE:
            imms = ["0x%X" % (int(i) & 0xFFFFFFFF) for i in imms]
        else:
            imms = ["0x%X" % int(i, 16) for i in imms]
        return "%s\t%s" % (mnemonic, ", ".join(regs + imms))
    if mnemonic in PLAIN:
        regs = [register(o) for o in operands]
        if mnemonic in ("div", "divu") and len(regs) == 3 and regs[0] == "zero":
            regs = regs[1:]
        return "%s\t%s" % (mnemonic, ("," if mnemonic in TIGHT_COMMAS else ", ").join(regs))
    return None


def main():
    base = int(sys.argv[1], 16)
    out = []
    for line in sys.stdin:
        # " 8804000:\t00851021 \taddu\tv0,a0,a1"
        m = re.match(r"\s*([0-9a-f]+):\t[0-9a-f]{8} \t([^\t\n]+)(?:\t([^\n]*))?$", line)
        if not m:
            continue
        index = (int(m.group(1), 16) - base) // 4
        mnemonic = m.group(2).strip()
        operands = [o for o in (m.group(3) or "").split(",") if o]
        text = None if mnemonic in (".word", "c0", "c1", "c2") else normalise(mnemonic, operands)
        out.append("%d\t%s" % (index, "-" if text is None else text.replace("\t", "\\t")))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
