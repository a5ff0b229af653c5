// The disassembler: the text of every instruction family, MIPS and VFPU, its aliases, signed
// immediates, branch targets and marker ops, each expected text written down by hand; and the
// base MIPS formats against binutils' disassembler.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Core/HLE/HLE.h"
#include "Core/HLE/ReplaceTables.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSDis.h"
#include "Core/MIPS/MIPSTables.h"
#include "Core/MemMap.h"
#include "HLETestSupport.h"
#include "RecordingTranslator.h"
#include "VfpuTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::CapturedFd;
using test_support::LogCapture;

// General register numbers.
enum : int {
    // The order is the register number, from zero = 0 to ra = 31, so these names can be shifted
    // straight into the instruction fields below.
    zero, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
    s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, k0, k1, gp, sp, fp, ra,
};

// The address for cases whose text does not depend on one, and the base for branch targets. It is
// also a valid guest address, which the coverage test needs because marker ops read memory there.
constexpr uint32_t kAt = 0x08800000;

// Builds a word with major opcode 0: rs from bit 21, rt from 16, rd from 11, sa from 6, and the
// function in the low six bits. Special(33, a0, a1, v0) is 4 << 21 | 5 << 16 | 2 << 11 | 0x21 =
// 0x00851021. Assembly text puts rd first, so the argument order here differs from the printed
// order.
constexpr uint32_t Special(uint32_t fn, int rs, int rt, int rd, int sa = 0) {
    return uint32_t(rs) << 21 | uint32_t(rt) << 16 | uint32_t(rd) << 11 | uint32_t(sa) << 6 | fn;
}
constexpr uint32_t Special3(uint32_t fn, int rs, int rt, int rd, int sa) { return 31u << 26 | Special(fn, rs, rt, rd, sa); }
// The immediate is masked to 16 bits, so that a value with higher bits set cannot spill into rt.
// Imm(9, sp, sp, 0xFFF0) gives 0x27BDFFF0, addiu sp, sp, -0x10.
constexpr uint32_t Imm(uint32_t major, int rs, int rt, uint32_t imm) {
    return major << 26 | uint32_t(rs) << 21 | uint32_t(rt) << 16 | (imm & 0xFFFF);
}
// Under major opcode 1 the rt field holds no register but selects the instruction, hence kind in
// rt's place.
constexpr uint32_t RegImm(uint32_t kind, int rs, uint32_t imm) { return Imm(1, rs, int(kind), imm); }
// The three FPU registers occupy the rt, rd and sa positions, in the order ft, fs, fd. The format
// field takes the place of rs: 16 is single precision and 20 is a 32-bit integer.
constexpr uint32_t Cop1(uint32_t fmt, int ft, int fs, int fd, uint32_t fn) {
    return 17u << 26 | fmt << 21 | uint32_t(ft) << 16 | uint32_t(fs) << 11 | uint32_t(fd) << 6 | fn;
}

// VFPU size codes in bits 7 and 15.
enum VSize : uint32_t { kS = 0, kP = 0x80, kT = 0x8000, kQ = 0x8080 };
// Register numbers are seven bits wide, at bits 0, 8 and 16, which leaves bits 7 and 15 free for
// the size. A number above 0x7F would change the size or a neighbouring field. V(0x60000000, kQ,
// 0, 4, 8) is 0x60088480.
constexpr uint32_t V(uint32_t base, VSize size, int vd, int vs = 0, int vt = 0) {
    return base | size | uint32_t(vt) << 16 | uint32_t(vs) << 8 | uint32_t(vd);
}

struct Case {
    uint32_t op;
    uint32_t address;
    const char *text;
};

// DisassembleOpcode is not told the buffer's length; 256 bytes is the room it has to keep to, as
// the long marker test further down checks. The false leaves tabs in the text, so expected strings
// contain \t.
std::string Disassemble(uint32_t op, uint32_t address) {
    char buf[256];
    DisassembleOpcode(op, address, buf, false);
    return buf;
}

// A mismatch is recorded without ending the loop, so one run shows all the wrong rows of a table,
// each traced with its op and address in hex.
void ExpectTexts(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "op " << c.op << " at " << c.address);
        EXPECT_EQ(Disassemble(c.op, c.address), c.text);
    }
}

// Each name with the same operands, at kAt.
void ExpectFamily(const std::vector<std::pair<uint32_t, const char *>> &rows, const std::string &operands) {
    // The operand string is appended directly to the name, so it has to begin with its own tab.
    for (const auto &[op, name] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Disassemble(op, kAt), std::string(name) + operands);
    }
}

// ---------------------------------------------------------------------------------------------
// MIPS.

TEST(MIPSDisTest, JumpsShowTheirTargetInTheAddressRegion) {
    // The 26-bit field is shifted left by 2 and joined to the top four bits of the address:
    // 0x2200000 << 2 is 0x08800000, and the jal with field 0x10 at 0x88000000 goes to 0x80000040.
    // For jalr the link register is shown only when it is not ra.
    ExpectTexts({
        {2u << 26 | 0x2200000, 0x08804000, "j\t->$08800000"},
        {3u << 26 | 0x10, 0x88000000, "jal\t->$80000040"},
        {3u << 26 | 0x3FFFFFF, 0x90000000, "jal\t->$9ffffffc"},
        {Special(8, ra, 0, 0), kAt, "jr\t->ra"},
        {Special(8, a0, 0, t9), kAt, "jr\t->a0"},  // rd is no operand of jr
        {Special(9, t9, 0, ra), kAt, "jalr\t->t9"},
        {Special(9, a0, 0, t9), kAt, "jalr\tt9,->a0"},
    });
}

TEST(MIPSDisTest, BranchesShowTargetsRelativeToTheDelaySlot) {
    // The target is address + 4 + 4 * signed offset. Offset 8 gives 0x08800000 + 4 + 0x20 =
    // 0x08800024, 0xFFFF is -1 and points back at the branch itself, and 0x8000 goes 0x20000 back
    // to 0x087E0004. The sum wraps at 32 bits in both directions. The short forms b and bl stand
    // for beq and beql with equal registers; bne and bnel with equal registers keep their full
    // text.
    ExpectTexts({
        {Imm(4, zero, zero, 8), kAt, "b\t->$08800024"},
        {Imm(5, zero, zero, 8), kAt, "bne\tzero, zero, ->$08800024"},
        {Imm(4, t0, t0, 0), kAt, "b\t->$08800004"},  // any rs = rt is unconditional
        {Imm(4, a0, a1, 0xFFFF), kAt, "beq\ta0, a1, ->$08800000"},
        {Imm(5, s0, s1, 0x8000), kAt, "bne\ts0, s1, ->$087e0004"},
        {Imm(20, a0, a0, 0x10), kAt, "bl\t->$08800044"},
        {Imm(20, a0, a1, 1), kAt, "beql\ta0, a1, ->$08800008"},
        {Imm(21, a0, a0, 1), kAt, "bnel\ta0, a0, ->$08800008"},
        {Imm(6, a0, 0, 0xFFFE), kAt, "blez\ta0, ->$087ffffc"},
        {Imm(6, a0, 0, 0xFFFE), 0, "blez\ta0, ->$fffffffc"},  // wraps below address 0
        {Imm(7, a1, 0, 3), kAt, "bgtz\ta1, ->$08800010"},
        {Imm(22, a2, 0, 3), kAt, "blezl\ta2, ->$08800010"},
        {Imm(23, a3, 0, 0x7FFF), 0xFFFF0000, "bgtzl\ta3, ->$00010000"},
        {0x45000004, kAt, "bc1f\t->$08800014"},
        {0x45010004, kAt, "bc1t\t->$08800014"},
        {0x45020004, kAt, "bc1fl\t->$08800014"},
        {0x45030004, kAt, "bc1tl\t->$08800014"},
    });
    // Offset 3 is 12 bytes past the delay slot, 0x08800010. The kinds 16 to 19 repeat 0 to 3 with
    // linking.
    ExpectFamily({{RegImm(0, t0, 3), "bltz"}, {RegImm(1, t0, 3), "bgez"}, {RegImm(2, t0, 3), "bltzl"},
                  {RegImm(3, t0, 3), "bgezl"}, {RegImm(16, t0, 3), "bltzal"}, {RegImm(17, t0, 3), "bgezal"},
                  {RegImm(18, t0, 3), "bltzall"}, {RegImm(19, t0, 3), "bgezall"}},
                 "\tt0, ->$08800010");
}

TEST(MIPSDisTest, ImmediatesAreSignedUnsignedOrSignExtendedByInstruction) {
    // Three readings of one 16-bit field. addi, addiu and slti show a signed number, so 0x8000 is
    // -0x8000. sltiu sign-extends and then prints unsigned, so 0x8000 becomes 0xFFFF8000. The
    // logical operations zero-extend. With rs = zero, addi, addiu and ori become li, while slti
    // and andi keep their names. lui ignores a filled-in rs.
    ExpectTexts({
        {Imm(9, zero, a0, 0xFFF0), kAt, "li\ta0, -0x10"},
        {Imm(9, sp, sp, 16), kAt, "addiu\tsp, sp, 0x10"},
        {Imm(8, zero, v0, 0x7FFF), kAt, "li\tv0, 0x7FFF"},
        {Imm(8, a1, a0, 0x8000), kAt, "addi\ta0, a1, -0x8000"},
        {Imm(10, a0, t0, 0xFFFF), kAt, "slti\tt0, a0, -0x1"},
        {Imm(10, zero, t0, 5), kAt, "slti\tt0, zero, 0x5"},
        {Imm(11, a0, t0, 0xFFFF), kAt, "sltiu\tt0, a0, 0xFFFFFFFF"},
        {Imm(11, a0, t0, 0x8000), kAt, "sltiu\tt0, a0, 0xFFFF8000"},
        {Imm(11, a0, t0, 0x7FFF), kAt, "sltiu\tt0, a0, 0x7FFF"},
        {Imm(12, a0, v0, 0xFFFF), kAt, "andi\tv0, a0, 0xFFFF"},
        {Imm(12, zero, v0, 1), kAt, "andi\tv0, zero, 0x1"},
        {Imm(14, a0, v0, 0x8000), kAt, "xori\tv0, a0, 0x8000"},
        {Imm(13, zero, v0, 0xFFFF), kAt, "li\tv0, 0xFFFF"},
        {Imm(13, a0, v0, 0xABC), kAt, "ori\tv0, a0, 0xABC"},
        {Imm(15, zero, v0, 0x8800), kAt, "lui\tv0, 0x8800"},
        {Imm(15, a0, v0, 0), kAt, "lui\tv0, 0x0"},
    });
}

TEST(MIPSDisTest, MemoryOperandsShowTheSignedOffsetBeforeTheBase) {
    // One offset, 0xFFFC, for all the integer loads and stores: it is signed, so it prints as
    // -0x4.
    ExpectFamily({{Imm(32, sp, ra, 0xFFFC), "lb"}, {Imm(33, sp, ra, 0xFFFC), "lh"}, {Imm(34, sp, ra, 0xFFFC), "lwl"},
                  {Imm(35, sp, ra, 0xFFFC), "lw"}, {Imm(36, sp, ra, 0xFFFC), "lbu"}, {Imm(37, sp, ra, 0xFFFC), "lhu"},
                  {Imm(38, sp, ra, 0xFFFC), "lwr"}, {Imm(40, sp, ra, 0xFFFC), "sb"}, {Imm(41, sp, ra, 0xFFFC), "sh"},
                  {Imm(42, sp, ra, 0xFFFC), "swl"}, {Imm(43, sp, ra, 0xFFFC), "sw"}, {Imm(46, sp, ra, 0xFFFC), "swr"}},
                 "\tra, -0x4(sp)");
    // In the FPU loads and stores the rt field is an f register, and for cache it is a plain
    // function number shown in decimal. An offset of zero and a base of zero are both written out,
    // not dropped.
    ExpectTexts({
        {Imm(35, a0, v0, 0x7FFF), kAt, "lw\tv0, 0x7FFF(a0)"},
        {Imm(43, zero, zero, 0), kAt, "sw\tzero, 0x0(zero)"},
        {Imm(49, a0, 2, 0x10), kAt, "lwc1\tf2, 0x10(a0)"},
        {Imm(57, sp, 31, 0xFFFC), kAt, "swc1\tf31, -0x4(sp)"},
        {Imm(47, a0, 20, 0xFFC0), kAt, "cache\tfunc=20, -0x40(a0)"},
    });
}

TEST(MIPSDisTest, ShiftsAndTheirRotateForms) {
    // The rotate forms hide in fields the plain shifts leave unused. srl becomes rotr when rs is
    // exactly 1; with 3 it stays srl, so testing the low bit alone would be wrong. srlv becomes
    // rotrv when sa is 1. sra, sllv and srav with the same field set keep their names.
    ExpectTexts({
        {Special(0, 0, a0, v0, 4), kAt, "sll\tv0, a0, 0x4"},
        {Special(0, 0, zero, zero, 1), kAt, "sll\tzero, zero, 0x1"},  // only the word 0 is nop
        {Special(2, 0, a0, v0, 31), kAt, "srl\tv0, a0, 0x1F"},
        {Special(2, 1, a0, v0, 8), kAt, "rotr\tv0, a0, 0x8"},
        {Special(2, 3, a0, v0, 8), kAt, "srl\tv0, a0, 0x8"},
        {Special(3, 1, a0, v0, 1), kAt, "sra\tv0, a0, 0x1"},
        {Special(4, a1, a0, v0, 1), kAt, "sllv\tv0, a0, a1"},
        {Special(6, a1, a0, v0, 0), kAt, "srlv\tv0, a0, a1"},
        {Special(6, a1, a0, v0, 1), kAt, "rotrv\tv0, a0, a1"},
        {Special(7, a1, a0, v0, 1), kAt, "srav\tv0, a0, a1"},
    });
}

TEST(MIPSDisTest, RegisterOperationsAndTheMoveAliases) {
    // addu and or turn into move when one source is zero, naming the other source whichever side
    // it is on, and into li with 0 when both are zero. That 0 has no 0x in front, unlike the li
    // made from an immediate.
    ExpectTexts({
        {Special(33, a0, a1, v0), kAt, "addu\tv0, a0, a1"},
        {Special(33, zero, zero, v0), kAt, "li\tv0, 0"},
        {Special(33, zero, a1, v0), kAt, "move\tv0, a1"},
        {Special(33, a0, zero, v0), kAt, "move\tv0, a0"},
        {Special(37, a0, zero, v0), kAt, "move\tv0, a0"},
        {Special(37, zero, zero, v0), kAt, "li\tv0, 0"},
        {Special(37, a0, a1, v0), kAt, "or\tv0, a0, a1"},
        {Special(32, zero, zero, v0), kAt, "add\tv0, zero, zero"},  // no alias outside addu and or
        {Special(35, zero, a1, v0), kAt, "subu\tv0, zero, a1"},
        {Special(36, fp, gp, k1), kAt, "and\tk1, fp, gp"},
    });
    // The trap rows are formatted like the arithmetic ones, so the text names rd even for them.
    ExpectFamily({{Special(32, a0, a1, v0), "add"},   {Special(34, a0, a1, v0), "sub"},
                  {Special(35, a0, a1, v0), "subu"},  {Special(36, a0, a1, v0), "and"},
                  {Special(38, a0, a1, v0), "xor"},   {Special(39, a0, a1, v0), "nor"},
                  {Special(42, a0, a1, v0), "slt"},   {Special(43, a0, a1, v0), "sltu"},
                  {Special(44, a0, a1, v0), "max"},   {Special(45, a0, a1, v0), "min"},
                  {Special(10, a0, a1, v0), "movz"},  {Special(11, a0, a1, v0), "movn"},
                  {Special(48, a0, a1, v0), "tge"},   {Special(49, a0, a1, v0), "tgeu"},
                  {Special(50, a0, a1, v0), "tlt"},   {Special(51, a0, a1, v0), "tltu"},
                  {Special(52, a0, a1, v0), "teq"},   {Special(54, a0, a1, v0), "tne"}},
                 "\tv0, a0, a1");
    // These leave their result in hi and lo, so no destination is named and the two sources are
    // the whole operand list.
    ExpectFamily({{Special(24, a0, a1, 0), "mult"}, {Special(25, a0, a1, 0), "multu"}, {Special(26, a0, a1, 0), "div"},
                  {Special(27, a0, a1, 0), "divu"}, {Special(28, a0, a1, 0), "madd"}, {Special(29, a0, a1, 0), "maddu"},
                  {Special(46, a0, a1, 0), "msub"}, {Special(47, a0, a1, 0), "msubu"}},
                 "\ta0, a1");
    // Which field is read depends on the direction: mfhi and mflo name their destination from rd,
    // mthi and mtlo their source from rs. clz and clo take the source from rs.
    ExpectTexts({
        {Special(22, a0, 0, v0), kAt, "clz\tv0, a0"},
        {Special(23, a0, 0, v0), kAt, "clo\tv0, a0"},
        {Special(16, 0, 0, v0), kAt, "mfhi\tv0"},
        {Special(18, 0, 0, t9), kAt, "mflo\tt9"},
        {Special(17, a0, 0, 0), kAt, "mthi\ta0"},
        {Special(19, s7, 0, 0), kAt, "mtlo\ts7"},
    });
}

TEST(MIPSDisTest, BitFieldsAndByteShuffles) {
    // ext stores size - 1 in rd, so 4 prints as 5 and 31 as 0x20. ins stores the last bit in rd,
    // and its size is rd + 1 - position: 10 + 1 - 3 = 8. When the last bit lies below the
    // position, 2 + 1 - 5 = -2 prints as 0xFFFFFFFE. seb is reached under function 24 as well as
    // 32. The byte shuffles have no blank after the comma.
    ExpectTexts({
        {Special3(0, a0, v0, 4, 3), kAt, "ext\tv0, a0, 0x3, 0x5"},
        {Special3(0, a0, v0, 31, 0), kAt, "ext\tv0, a0, 0x0, 0x20"},
        {Special3(4, a0, v0, 10, 3), kAt, "ins\tv0, a0, 0x3, 0x8"},
        {Special3(4, a0, v0, 2, 5), kAt, "ins\tv0, a0, 0x5, 0xFFFFFFFE"},  // printed as it is
        {Special3(32, 0, a0, v0, 2), kAt, "wsbh\tv0,a0"},
        {Special3(32, 0, a0, v0, 3), kAt, "wsbw\tv0,a0"},
        {Special3(32, 0, a0, v0, 16), kAt, "seb\tv0,a0"},
        {Special3(24, 0, a0, v0, 16), kAt, "seb\tv0,a0"},
        {Special3(32, 0, a0, v0, 20), kAt, "bitrev\tv0,a0"},
        {Special3(32, 0, a0, v0, 24), kAt, "seh\tv0,a0"},
    });
}

TEST(MIPSDisTest, FpuInstructionsNameTheirRegistersF) {
    // The text gives fd, fs, ft, the reverse of the order in the word, and the register numbers 0,
    // 2 and 4 make a swap visible.
    ExpectFamily({{Cop1(16, 4, 2, 0, 0), "add.s"}, {Cop1(16, 4, 2, 0, 1), "sub.s"}, {Cop1(16, 4, 2, 0, 2), "mul.s"},
                  {Cop1(16, 4, 2, 0, 3), "div.s"}},
                 "\tf0, f2, f4");
    // The ft field holds 3 although these instructions take one source; f3 must not turn up in the
    // text.
    ExpectFamily({{Cop1(16, 3, 2, 1, 4), "sqrt.s"}, {Cop1(16, 3, 2, 1, 5), "abs.s"}, {Cop1(16, 3, 2, 1, 6), "mov.s"},
                  {Cop1(16, 3, 2, 1, 7), "neg.s"}, {Cop1(16, 3, 2, 1, 12), "round.w.s"},
                  {Cop1(16, 3, 2, 1, 13), "trunc.w.s"}, {Cop1(16, 3, 2, 1, 14), "ceil.w.s"},
                  {Cop1(16, 3, 2, 1, 15), "floor.w.s"}, {Cop1(16, 3, 2, 1, 36), "cvt.w.s"},
                  {Cop1(20, 3, 2, 1, 32), "cvt.s.w"}},
                 "\tf1, f2");
    // The condition is the low four bits of the function, 48 + c, so the array is in encoding
    // order. A comparison sets a flag and names no destination, hence two operands.
    const char *const kConditions[16] = {"c.f",  "c.un",   "c.eq",  "c.ueq", "c.olt", "c.ult", "c.ole", "c.ule",
                                         "c.sf", "c.ngle", "c.seq", "c.ngl", "c.lt",  "c.nge", "c.le",  "c.ngt"};
    for (uint32_t c = 0; c < 16; c++) {
        SCOPED_TRACE(kConditions[c]);
        EXPECT_EQ(Disassemble(Cop1(16, 31, 2, 0, 48 + c), kAt), std::string(kConditions[c]) + "\tf2, f31");
    }
    // The general register comes first in both directions, so the text of mtc1 names its source
    // before its destination. The control forms cfc1 and ctc1 also print the control register as
    // an f register.
    ExpectTexts({
        {Cop1(0, v0, 2, 0, 0), kAt, "mfc1\tv0, f2"},
        {Cop1(2, v0, 31, 0, 0), kAt, "cfc1\tv0, f31"},
        {Cop1(4, ra, 0, 0, 0), kAt, "mtc1\tra, f0"},
        {Cop1(6, a0, 31, 0, 0), kAt, "ctc1\ta0, f31"},
    });
}

TEST(MIPSDisTest, RowsWithoutAFamilyShowTheGenericText) {
    // For these rows the table supplies a name but the text shows no operands, even where the word
    // has some: ll and sc are given registers and an offset, yet the output is the name and the
    // fixed text. A row that gains a proper formatter has to move out of this list.
    const std::vector<std::pair<uint32_t, const char *>> rows = {
        {0x0000000D, "break"},   {0x0000000F, "sync"},    {0x70000000, "halt"},    {0x70000024, "mfic"},
        {0x70000026, "mtic"},    {0x7C00003B, "rdhwr"},   {RegImm(8, a0, 1), "tgei"}, {RegImm(9, a0, 1), "tgeiu"},
        {RegImm(10, a0, 1), "tlti"}, {RegImm(11, a0, 1), "tltiu"}, {RegImm(12, a0, 1), "teqi"},
        {RegImm(14, a0, 1), "tnei"}, {RegImm(31, a0, 1), "synci"}, {0x40000000, "mfc0"}, {0x40800000, "mtc0"},
        {0x41400000, "rdpgpr"},  {0x41600000, "mfmc0"},   {0x41C00000, "wrpgpr"},  {0x42000001, "tlbr"},
        {0x42000002, "tlbwi"},   {0x42000006, "tlbwr"},   {0x42000008, "tlbp"},    {0x42000018, "eret"},
        {0x43E00019, "iack"},    {0x4200001F, "deret"},   {0x42000020, "wait"},    {0x46000026, "dis.int"},
        {0xC0850010, "ll"},      {0xE0850010, "sc"},      {0x48000000, "mfc2"},    {0x48400000, "cfc2"},
        {0x48800000, "mtc2"},    {0x48C00000, "ctc2"},    {0x49200000, "??"},      {0x49E0FFFF, "??"},
        {0xD02C0000, "vsbz"},    {0xD0370000, "vlgb"},
    };
    ExpectFamily(rows, "\t --- unknown ---");
}

class MIPSDisSyscallTest : public hle_test::HLETest {};

TEST_F(MIPSDisSyscallTest, SyscallShowsTheRegisteredFunctionName) {
    // The rows and their names are static, so they stay valid for as long as the registration may
    // refer to them. Their order gives the function indices 0 and 1.
    static const HLETableEntry rows[] = {
        {0x11111111, nullptr, "sceFirst", '?', "", 0, 0},
        {0x22222222, nullptr, "sceSecond", '?', "", 0, 0},
    };
    RegisterModuleTable("DisMod", 2, rows);
    // The hand-built words below assume that this module has index 0, so a different index ends
    // the test here, before it can produce misleading texts. In those words the module index
    // starts at bit 18 and the function index at bit 6, above the syscall function code 0xC. Index
    // 2 is the first one past the two rows.
    ASSERT_EQ(FindModuleIndex("DisMod"), 0);
    ExpectTexts({
        {EncodeSyscallOp("DisMod", 0x22222222), kAt, "syscall\t\tsceSecond"},
        {0u << 18 | 2u << 6 | 0xC, kAt, "syscall\t\t[unknown]"},  // function index past the table
        {1u << 18 | 0u << 6 | 0xC, kAt, "syscall\t\t[unknown]"},  // module not registered
        {kMissingSyscallOp, kAt, "syscall\t\t[unknown]"},
    });
    // Tabs become blanks when asked.
    char buf[256];
    // The row's text has two tabs after the name, and each becomes one blank, which gives two
    // blanks in the result.
    DisassembleOpcode(EncodeSyscallOp("DisMod", 0x11111111), kAt, buf, true);
    EXPECT_STREQ(buf, "syscall  sceFirst");
}

// ---------------------------------------------------------------------------------------------
// VFPU.

TEST(MIPSDisTest, VectorOperandsAreNamedAtTheInstructionSize) {
    // A name is a letter, then matrix, column and row: register 4 is matrix 1, so C100. In vectors
    // bit 0x20 turns a column into a row, R000, and bit 0x40 moves the start, by 2 in a quad (0x48
    // is C202) and by 1 in a triple (0x40 is C001). In a single the same two bits are the row, so
    // 0x65 is S113. vdot, vhdp and vdet name a single destination, and vscl a single factor,
    // whatever the size in the mnemonic.
    ExpectTexts({
        {V(0x60000000, kQ, 0, 4, 8), kAt, "vadd.q\tC000, C100, C200"},
        {V(0x60800000, kS, 0x65, 4, 8), kAt, "vsub.s\tS113, S100, S200"},
        {V(0x61000000, kP, 0, 4, 8), kAt, "vsbn.p\tC000, C100, C200"},
        {V(0x63800000, kT, 0x40, 4, 8), kAt, "vdiv.t\tC001, C100, C200"},
        {V(0x64000000, kQ, 0x20, 0x61, 0x48), kAt, "vmul.q\tR000, R021, C202"},
        {V(0x64800000, kQ, 0x20, 4, 8), kAt, "vdot.q\tS001, C100, C200"},
        {V(0x66000000, kT, 0, 4, 8), kAt, "vhdp.t\tS000, C100, C200"},
        {V(0x67000000, kP, 0, 4, 8), kAt, "vdet.p\tS000, C100, C200"},
        {V(0x65000000, kT, 0, 4, 8), kAt, "vscl.t\tC000, C100, S200"},
        {V(0x66800000, kT, 0, 4, 8), kAt, "vcrs.t\tC000, C100, C200"},
        {V(0x66800000, kQ, 0, 4, 8), kAt, "vcrs\tERROR"},
        {V(0x66800000, kS, 0, 4, 8), kAt, "vcrs\tERROR"},
        {V(0xF2800000, kT, 0, 4, 8), kAt, "vcrsp.t\tC000, C100, C200"},
        {V(0xF2800000, kQ, 0, 4, 8), kAt, "vqmul.q\tC000, C100, C200"},
        {V(0xF2800000, kP, 0, 4, 8), kAt, "???.p\tC000, C100, C200"},
        {V(0x6C000000, kQ, 1, 4, 8), kAt, "vcmp.q\tEQ, C100, C200"},
        {V(0x6C000000, kS, 15, 4, 8), kAt, "vcmp.s\tNS, S100, S200"},
        {V(0x6C000000, kP, 0x72, 4, 8), kAt, "vcmp.p\tLT, C100, C200"},  // only bits 0-3 are the condition
    });
    ExpectFamily({{V(0x6D000000, kQ, 0, 4, 8), "vmin.q"}, {V(0x6D800000, kQ, 0, 4, 8), "vmax.q"},
                  {V(0x6E800000, kQ, 0, 4, 8), "vscmp.q"}, {V(0x6F000000, kQ, 0, 4, 8), "vsge.q"},
                  {V(0x6F800000, kQ, 0, 4, 8), "vslt.q"}},
                 "\tC000, C100, C200");
    // The names are in encoding order. vcmp has no destination register: the loop passes the
    // condition where V expects vd.
    const char *const kConditions[16] = {"FL", "EQ", "LT", "LE", "TR", "NE", "GE", "GT",
                                         "EZ", "EN", "EI", "ES", "NZ", "NN", "NI", "NS"};
    for (int c = 0; c < 16; c++)
        EXPECT_EQ(Disassemble(V(0x6C000000, kT, c, 4, 8), kAt), std::string("vcmp.t\t") + kConditions[c] + ", C100, C200");
}

TEST(MIPSDisTest, UnaryFamiliesNameBothOperandsAtSize) {
    // One formatter shape serves all these rows, so they share two patterns: a quad with plain
    // columns, and a triple whose destination starts at row 1 and whose source is a row vector.
    // 0x61 is R011 in a triple, where the quad in the test above shows it as R021.
    const std::vector<std::pair<uint32_t, const char *>> rows = {
        {0xD0000000, "vmov"},  {0xD0010000, "vabs"},  {0xD0020000, "vneg"},  {0xD0040000, "vsat0"},
        {0xD0050000, "vsat1"}, {0xD0100000, "vrcp"},  {0xD0110000, "vrsq"},  {0xD0120000, "vsin"},
        {0xD0130000, "vcos"},  {0xD0140000, "vexp2"}, {0xD0150000, "vlog2"}, {0xD0160000, "vsqrt"},
        {0xD0170000, "vasin"}, {0xD0180000, "vnrcp"}, {0xD01A0000, "vnsin"}, {0xD01C0000, "vrexp2"},
        {0xD0380000, "vuc2i"}, {0xD0390000, "vc2i"},  {0xD03A0000, "vus2i"}, {0xD03B0000, "vs2i"},
        {0xD0400000, "vsrt1"}, {0xD0410000, "vsrt2"}, {0xD0420000, "vbfy1"}, {0xD0430000, "vbfy2"},
        {0xD0440000, "vocp"},  {0xD0450000, "vsocp"}, {0xD0480000, "vsrt3"}, {0xD0490000, "vsrt4"},
        {0xD04A0000, "vsgn"},
    };
    for (const auto &[base, name] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Disassemble(V(base, kQ, 0, 4), kAt), std::string(name) + ".q\tC000, C100");
        EXPECT_EQ(Disassemble(V(base, kT, 0x40, 0x61), kAt), std::string(name) + ".t\tC001, R011");
    }
    // These two reduce a vector to one number, so the destination is named as a single while the
    // source keeps the instruction's size.
    ExpectTexts({
        {V(0xD0460000, kQ, 0, 4), kAt, "vfad.q\tS000, C100"},
        {V(0xD0470000, kT, 0x65, 4), kAt, "vavg.t\tS113, C100"},
    });
}

TEST(MIPSDisTest, PackingFormsNameTheDestinationAtHalfOrDoubleSize) {
    // Destination 0x20 is chosen because its name gives away the size used: as a pair or quad it
    // is R000, as a single S001. Half of a quad is a pair, so vf2h.q shows R000, and half of a
    // pair is a single, so vf2h.p shows S001. vh2f goes the other way, from single to pair and
    // from pair to quad. vi2uc packs four elements into one and names a single even for .q.
    ExpectTexts({
        {V(0xD0320000, kQ, 0x20, 4), kAt, "vf2h.q\tR000, C100"},
        {V(0xD0320000, kP, 0x20, 4), kAt, "vf2h.p\tS001, C100"},
        {V(0xD03C0000, kQ, 0x20, 4), kAt, "vi2uc.q\tS001, C100"},
        {V(0xD03D0000, kQ, 0x20, 4), kAt, "vi2c.q\tR000, C100"},
        {V(0xD03E0000, kQ, 0x20, 4), kAt, "vi2us.q\tR000, C100"},
        {V(0xD03F0000, kP, 0x20, 4), kAt, "vi2s.p\tS001, C100"},
        {V(0xD0590000, kQ, 0x20, 4), kAt, "vt4444.q\tR000, C100"},
        {V(0xD05A0000, kQ, 0x20, 4), kAt, "vt5551.q\tR000, C100"},
        {V(0xD05B0000, kP, 0x20, 4), kAt, "vt5650.p\tS001, C100"},
        {V(0xD0330000, kP, 0x20, 4), kAt, "vh2f.p\tR000, C100"},
        {V(0xD0330000, kS, 0x20, 4), kAt, "vh2f.s\tR000, S100"},
    });
}

TEST(MIPSDisTest, APackingFormWithoutAHalfOrDoubleSizeAlertsAndNamesWithAQuestionMark) {
    struct BadSize {
        uint32_t op;
        const char *text;
        const char *alert;
    };
    // A triple has no half, a single has none either, and triples and quads have no double. In
    // those cases the letter of the name becomes a question mark while the digits are still worked
    // out: 0x20 gives ?000 and 0x24, matrix 1, gives ?100. The line is still produced, so an odd
    // word does not end the disassembly.
    const BadSize cases[] = {
        {V(0xD0320000, kT, 0x20, 4), "vf2h.t\t?000, C100", "GetHalfVectorSize: Bad vector size"},
        {V(0xD05B0000, kS, 0x24, 4), "vt5650.s\t?100, S100", "GetHalfVectorSize: Bad vector size"},
        // vi2uc asks for the half size too, although its destination is a single.
        {V(0xD03C0000, kT, 0x20, 4), "vi2uc.t\tS001, C100", "GetHalfVectorSize: Bad vector size"},
        {V(0xD0330000, kQ, 0x20, 4), "vh2f.q\t?000, C100", "GetDoubleVectorSize: Bad vector size"},
        {V(0xD0330000, kT, 0x20, 4), "vh2f.t\t?000, C100", "GetDoubleVectorSize: Bad vector size"},
    };
    for (const BadSize &c : cases) {
        SCOPED_TRACE(c.text);
        // The log is captured afresh for each case, so an alert found below was raised by this op
        // and not by an earlier one.
        LogCapture log(test_support::Alerts::Silenced);
        CapturedFd out(1);
        EXPECT_EQ(Disassemble(c.op, kAt), c.text);
        out.Finish();
        EXPECT_TRUE(log.Contains(c.alert));
    }
    // The sizes that have a half or double raise nothing.
    LogCapture log(test_support::Alerts::Silenced);
    // The counterpart: a quad has a half and a pair has a double, so neither call may leave the
    // message in the log.
    Disassemble(V(0xD0320000, kQ, 0, 4), kAt);
    Disassemble(V(0xD0330000, kP, 0, 4), kAt);
    EXPECT_FALSE(log.Contains("Bad vector size"));
}

TEST(MIPSDisTest, ConversionsInitsAndRandomForms) {
    // The scale is a five-bit number from bit 16, so 0xD23F gives 31 and 0xD241 gives 1. vwbn
    // takes eight bits there, and 0xC8 prints as 200. vidt, vzero, vone and the random rows show
    // only a destination although vs is filled with 4. vrnds names a single even under .q, since
    // it takes one seed.
    ExpectTexts({
        {V(0xD2050000, kQ, 0, 4), kAt, "vf2in.q\tC000, C100, 5"},
        {V(0xD23F0000, kQ, 0, 4), kAt, "vf2iz.q\tC000, C100, 31"},
        {V(0xD2410000, kP, 0, 4), kAt, "vf2iu.p\tC000, C100, 1"},
        {V(0xD2700000, kT, 0, 4), kAt, "vf2id.t\tC000, C100, 16"},
        {V(0xD2800000, kS, 0, 4), kAt, "vi2f.s\tS000, S100, 0"},
        {V(0xD3C80000, kS, 0, 4), kAt, "vwbn.s.s\tS000, S100, 200"},  // the row is named vwbn.s
        {V(0xD3000000, kQ, 0, 4), kAt, "vwbn.s.q\tC000, C100, 0"},
        {V(0xD0030000, kQ, 0, 4), kAt, "vidt.q\tC000"},
        {V(0xD0060000, kP, 0, 4), kAt, "vzero.p\tC000"},
        {V(0xD0070000, kT, 0x40, 4), kAt, "vone.t\tC001"},
        {V(0xD0210000, kQ, 0, 4), kAt, "vrndi.q\tC000"},
        {V(0xD0220000, kP, 0x20, 4), kAt, "vrndf1.p\tR000"},
        {V(0xD0230000, kS, 0x65, 4), kAt, "vrndf2.s\tS113"},
        {V(0xD0200000, kS, 0x65, 4), kAt, "vrnds.s\tS113"},
        {V(0xD0200000, kQ, 0, 4), kAt, "vrnds.q\tS000"},
    });
}

TEST(MIPSDisTest, VcstNamesEveryConstantAndASingleDestination) {
    // The index is the five-bit field from bit 16. Indices 1 to 19 are constants; 0 and 20 to 31
    // have none and print as (undef), so any of the 32 values gives a readable line.
    const char *const kNames[32] = {
        "(undef)", "MaxFloat", "Sqrt(2)", "Sqrt(1/2)", "2/Sqrt(PI)", "2/PI", "1/PI", "PI/4",
        "PI/2", "PI", "e", "Log2(e)", "Log10(e)", "ln(2)", "ln(10)", "2*PI",
        "PI/6", "Log10(2)", "Log2(10)", "Sqrt(3)/2", "(undef)", "(undef)", "(undef)", "(undef)",
        "(undef)", "(undef)", "(undef)", "(undef)", "(undef)", "(undef)", "(undef)", "(undef)",
    };
    for (uint32_t c = 0; c < 32; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(Disassemble(V(0xD0600000 | c << 16, kS, 0), kAt), std::string("vcst.s\tS000, ") + kNames[c]);
    }
    // The size is a quad, yet 0x20 reads S001 and not R000: the destination is named as a single
    // at any size.
    EXPECT_EQ(Disassemble(V(0xD07F0000, kQ, 0x20), kAt), "vcst.q\tS001, (undef)");
}

TEST(MIPSDisTest, MatrixFormsAndTransforms) {
    // Bit 0x20 turns M into E, the transposed form. vmmul names its first source with that bit
    // flipped, so 4 reads E100 and 0x24 reads M100, while its second source is shown as encoded.
    // For the transforms, the opcode gives a matrix width and the size a vector length: equal ones
    // give vtfm, a vector one shorter gives vhtfm, and other pairings BADVTFM. So 0xF1000000 is
    // vtfm3 for a triple and vhtfm2 for a pair.
    ExpectTexts({
        {V(0xF3800000, kQ, 0, 4), kAt, "vmmov.q\tM000, M100"},
        {V(0xF3800000, kT, 0x40, 4), kAt, "vmmov.t\tM001, M100"},
        {V(0xF3800000, kS, 0x20, 4), kAt, "vmmov.s\tE000, M100"},  // a single size is a 4x4 block
        {V(0xF0000000, kQ, 0, 4, 8), kAt, "vmmul.q\tM000, E100, M200"},
        {V(0xF0000000, kP, 0, 0x24, 0x28), kAt, "vmmul.p\tM000, M100, E200"},
        {V(0xF2000000, kQ, 0, 4, 8), kAt, "vmscl.q\tM000, M100, S200"},
        {V(0xF3830000, kQ, 0), kAt, "vmidt.q\tM000"},
        {V(0xF3860000, kP, 0x20), kAt, "vmzero.p\tE000"},
        {V(0xF3870000, kT, 0x40), kAt, "vmone.t\tM001"},
        {V(0xF0800000, kP, 0, 4, 8), kAt, "vtfm2.p\tC000, M100, C200"},
        {V(0xF1000000, kP, 0, 4, 8), kAt, "vhtfm2.p\tC000, M100, C200"},
        {V(0xF1000000, kT, 0, 4, 8), kAt, "vtfm3.t\tC000, M100, C200"},
        {V(0xF1800000, kT, 0, 4, 8), kAt, "vhtfm3.t\tC000, M100, C200"},
        {V(0xF1800000, kQ, 0, 4, 8), kAt, "vtfm4.q\tC000, M100, C200"},
        {V(0xF0800000, kS, 0, 4, 8), kAt, "vhtfm1.s\tS000, M100, S200"},
        {V(0xF0800000, kQ, 0, 4, 8), kAt, "BADVTFM"},
        {V(0xF1000000, kQ, 0, 4, 8), kAt, "BADVTFM"},
    });
}

TEST(MIPSDisTest, RotationPatterns) {
    // The low two bits of the field at bit 16 place the cosine, the next two the sine, and the
    // fifth negates the sine. 0x04 puts C at 0 and S at 1; 0x1B puts C at 3 and -S at 2. When both
    // positions are equal, the remaining places are filled with the sine instead of 0, as in 0x15.
    // The list is cut to the vector size, so a pair can show [0,0]. The angle is a single.
    ExpectTexts({
        {V(0xF3A40000, kQ, 0, 4), kAt, "vrot.q\tC000, S100, [C,S,0,0]"},
        {V(0xF3B50000, kQ, 0, 4), kAt, "vrot.q\tC000, S100, [-S,C,-S,-S]"},  // sine = cosine index
        {V(0xF3BB0000, kQ, 0, 4), kAt, "vrot.q\tC000, S100, [0,0,-S,C]"},
        {V(0xF3BB0000, kP, 0, 4), kAt, "vrot.p\tC000, S100, [0,0]"},
        {V(0xF3A10000, kT, 0x40, 0x65), kAt, "vrot.t\tC001, S113, [S,C,0]"},
        {V(0xF3A00000, kS, 0, 4), kAt, "vrot.s\tS000, S100, [C]"},
    });
}

TEST(MIPSDisTest, ConditionalMoveForms) {
    // The low three bits from bit 16 pick the condition and the fourth, bit 19, picks vcmovf over
    // vcmovt: 0xD2AD is 5 with that bit set. Condition 6 stands for one condition per element and
    // is shown as CC[...]. With bit 20 set the word is not a known form, and the text depends on
    // bit 19.
    ExpectTexts({
        {V(0xD2A20000, kQ, 0, 4), kAt, "vcmovt.q\tC000, C100, CC[2]"},
        {V(0xD2AD0000, kQ, 0, 4), kAt, "vcmovf.q\tC000, C100, CC[5]"},
        {V(0xD2A00000, kP, 0, 4), kAt, "vcmovt.p\tC000, C100, CC[0]"},
        {V(0xD2A60000, kS, 0, 4), kAt, "vcmovt.s\tS000, S100, CC[...]"},
        {V(0xD2AE0000, kT, 0, 4), kAt, "vcmovf.t\tC000, C100, CC[...]"},
        {V(0xD2B00000, kQ, 0, 4), kAt, "vcmov\tARGH2"},
        {V(0xD2B80000, kQ, 0, 4), kAt, "vcmov\tARGH3"},
        // imm3 7 is no condition: the row's generic text.
        {V(0xD2A70000, kQ, 0, 4), kAt, "vcmov\t --- unknown ---"},
        {V(0xD2AF0000, kQ, 0, 4), kAt, "vcmov\t --- unknown ---"},
    });
}

TEST(MIPSDisTest, PrefixesListTheirFourElements) {
    // Source prefixes hold a two-bit lane per element from bit 0, then four bits each for absolute
    // value, constant and negation. 0xE4 is the lanes 0, 1, 2, 3, so X,Y,Z,W. With the constant
    // bit the lane and the absolute bit choose a number instead: in 0xDC8163DC the second element
    // has lane 3 with both, which gives 1/6. The destination prefix has a two-bit clamp per
    // element and a mask bit from bit 8, shown as M.
    ExpectTexts({
        {0xDC0000E4, kAt, "vpfxs\t[X,Y,Z,W]"},
        {0xDC8163DC, kAt, "vpfxs\t[-|X|,1/6,1,W]"},
        {0xDC00F0E4, kAt, "vpfxs\t[0,1,2,1/2]"},
        {0xDD0FFF00, kAt, "vpfxt\t[-3,-3,-3,-3]"},
        {0xDD80001B, kAt, "vpfxt\t[W,Z,Y,X]"},
        {0xDD000FE4, kAt, "vpfxt\t[|X|,|Y|,|Z|,|W|]"},
        {0xDE000105, kAt, "vpfxd\t[0:1M,0:1,,]"},
        {0xDE800F2E, kAt, "vpfxd\t[XM,-1:1M,XM,M]"},
        {0xDE000000, kAt, "vpfxd\t[,,,]"},
    });
}

TEST(MIPSDisTest, ImmediateLoadsAndRegisterMoves) {
    // Bit 23 separates viim, a 16-bit integer shown unsigned, from vfim, a half float: 0x3C00 is
    // 1.0 and 0xC000 is -2.0. In the move instructions a low byte below 0x80 is a VFPU register.
    // Above it are the control registers: 0x80 is SPFX, 0x83 is CC, 0x87 is REV and 0x88 to 0x8F
    // are RCX0 to RCX7. 0x90 is past those and is named by its low seven bits, 0x10, as S400.
    ExpectTexts({
        {0xDF05FFFF, kAt, "viim.s\tS110, 65535"},
        {0xDF7F0001, kAt, "viim.s\tS733, 1"},
        {0xDF853C00, kAt, "vfim.s\tS110, 1.000000"},
        {0xDF85FC00, kAt, "vfim.s\tS110, -inf"},
        {0xDF857E00, kAt, "vfim.s\tS110, nan"},
        {0xDF853555, kAt, "vfim.s\tS110, 0.333252"},
        {0xDF85C000, kAt, "vfim.s\tS110, -2.000000"},
        {0x48620083, kAt, "mfvc\tv0, CC"},
        {0x48620005, kAt, "mfv\tv0, S110"},
        {0x4862007F, kAt, "mfv\tv0, S733"},
        {0x48E200FF, kAt, "mtvc\tv0, (interlock)"},
        {0x48E40090, kAt, "mtvc\ta0, S400"},
        {0x48E40080, kAt, "mtvc\ta0, SPFX"},
        {0x48E40087, kAt, "mtvc\ta0, REV"},
        {0x48E4008F, kAt, "mtvc\ta0, RCX7"},
        {0xD0500483, kAt, "vmfvc\tS100, CC"},
        {0xD0510488, kAt, "vmtvc\tS100, RCX0"},
        {0xD05104FF, kAt, "vmtvc\tS100, (interlock)"},
        {0xD0516505, kAt, "vmtvc\tS113, S110"},
    });
    // The immediate formatter outside its two rows.
    char buf[256];
    // This is the word that prints as a prefix in the test above, here handed straight to a
    // formatter that its own table row does not use.
    DisVfpuImmediate(0xDC0000E4, buf);
    EXPECT_STREQ(buf, "vpfxs\tARGH");
}

TEST(MIPSDisTest, VfpuLoadsStoresAndBranches) {
    // Offsets are multiples of 4, so the low bits carry other things. In lv.s and sv.s they are
    // the top two bits of the register number: 0xC8810012 has low bits 2 and field 1, which makes
    // 0x41, S012, with offset 0x10. In the quad forms bit 0 is the row bit and bit 1 means "wb",
    // or picks the right half of the lvl/lvr and svl/svr pairs. The vector branches have two bits
    // for the kind from bit 16 and three for the condition from bit 18.
    ExpectTexts({
        {0xC8810012, kAt, "lv.s\tS012, 16(a0)"},
        {0xEBA1FFF1, kAt, "sv.s\tS011, -16(sp)"},
        {0xC89F0003, kAt, "lv.s\tS733, 0(a0)"},
        {0xD8810021, kAt, "lv.q\tR001, 32(a0)"},
        {0xF8800002, kAt, "sv.q\tC000, 0(a0), wb"},
        {0xF898FFFE, kAt, "sv.q\tC600, -4(a0), wb"},
        {0xD4800010, kAt, "lvl.q\tC000, 16(a0)"},
        {0xD4800012, kAt, "lvr.q\tC000, 16(a0)"},
        {0xF4800010, kAt, "svl.q\tC000, 16(a0)"},
        {0xF4800013, kAt, "svr.q\tR000, 16(a0)"},
        {0x49000003, kAt, "bvf\t->$08800010\t(CC[0])"},
        {0x49150003, kAt, "bvt\t->$08800010\t(CC[5])"},
        {0x491E0003, kAt, "bvfl\t->$08800010\t(CC[7])"},
        {0x4903FFFF, kAt, "bvtl\t->$08800000\t(CC[0])"},
        {0xFFFF040D, kAt, "vflush"},
    });
}

// ---------------------------------------------------------------------------------------------
// Marker ops show the op they stand for, read from guest memory at the address.

class MIPSDisMarkerTest : public hle_test::HLETest {
protected:
    // The translator is detached while the base fixture still stands, so the blocks of one test do
    // not decide what markers mean in another.
    void TearDown() override {
        CurrentCpuState->AttachCodeTranslator(nullptr);
        hle_test::HLETest::TearDown();
    }
    static constexpr uint32_t kBase = 0x09A00000;
};

TEST_F(MIPSDisMarkerTest, MarkersShowTheCoveredOpWithBlanksForTabs) {
    // The blocks are found by their distance from the region start, which a marker has in its low
    // bits: 0x68000040 leads to the addu and 0x68000080 to the second block. That one covers a
    // replacement op, so its text needs two lookups, first in the block cache and then in the
    // remembered ops.
    auto *translator = new guest_test::RecordingTranslator;
    translator->cache.codeRegionStart = 0x7F0000000000ULL;
    translator->cache.codeRegionEnd = 0x7F0000001000ULL;
    translator->cache.blocks = {
        {0x7F0000000040ULL, Special(33, a0, a1, v0), false},
        {0x7F0000000080ULL, 0x6A000007, false},  // a block over a replaced op
    };
    CurrentCpuState->AttachCodeTranslator(translator);

    // One word per case, at kBase + 0 to + 24. The replaced ops are remembered under the address
    // of the word and not under the number inside the marker, which is why + 20 gets an entry of
    // its own for the op found behind the block.
    WriteGuestU32(0x68000040, kBase);
    WriteGuestU32(0x6A000003, kBase + 4);
    RememberReplacedOp(kBase + 4, Imm(35, sp, ra, 0x10));
    WriteGuestU32(0x6A000005, kBase + 8);  // nothing remembered for it
    WriteGuestU32(Special(8, ra, 0, 0), kBase + 12);
    WriteGuestU32(0x680000C0, kBase + 16);  // no block there
    WriteGuestU32(0x68000080, kBase + 20);
    RememberReplacedOp(kBase + 20, Imm(9, sp, sp, 0xFFF0));
    WriteGuestU32(0, kBase + 24);

    // The op passed in selects the label; the instruction after it comes from memory at the
    // address. The fourth and fifth rows show this, as they give markers with an address where
    // memory holds a plain jr and print that jr. A marker in memory with no block or no remembered
    // op prints as invalid, and a zero word as nop.
    ExpectTexts({
        {0x68000040, kBase, "* jitblock: addu v0, a0, a1"},
        {0x6A000003, kBase + 4, "* replacement: lw ra, 0x10(sp)"},
        {0x6A000005, kBase + 8, "* replacement: (invalid emuhack)"},
        {0x69000000, kBase + 12, "* (invalid): jr ->ra"},
        {0x68000040, kBase + 12, "* jitblock: jr ->ra"},  // whatever memory holds there
        {0x680000C0, kBase + 16, "* jitblock: (invalid emuhack)"},
        {0x68000080, kBase + 20, "* jitblock: addiu sp, sp, -0x10"},
        {0x6A000000, kBase + 24, "* replacement: nop"},
    });
    // A marker of a kind without a row, given to the formatter directly.
    char buf[256];
    // The formatters take no address. They read it from the global DisassemblyAddress, so a direct
    // call has to set that first or it would use the address of an earlier disassembly.
    DisassemblyAddress = kBase + 12;
    DisEmuhack(0x6B000000, buf);
    EXPECT_STREQ(buf, "* (invalid): jr ->ra");
    // The debugger's walker reads the marker itself and keeps replacements.
    EXPECT_STREQ(DisassembleAt(kBase + 4), "* replacement: lw ra, 0x10(sp)");
}

TEST_F(MIPSDisMarkerTest, ALongMarkerLineIsCutTo256Bytes) {
    // A name of 300 letters is longer than the whole line allowed. It is static, like the row that
    // points at it, so both remain valid after the registration.
    static const std::string longName(300, 'n');
    static const HLETableEntry rows[] = {{0x1, nullptr, longName.c_str(), '?', "", 0, 0}};
    RegisterModuleTable("LongNames", 1, rows);
    WriteGuestU32(0x6A000009, kBase + 32);
    RememberReplacedOp(kBase + 32, EncodeSyscallOp("LongNames", 0x1));

    // The buffer is larger than the 256 bytes the disassembler may use, so an overrun would hit
    // the X at index 256 and not unrelated stack memory. 255 characters and the terminator fill
    // the allowed part exactly.
    char buf[300];
    memset(buf, 'X', sizeof(buf));
    DisassembleOpcode(0x6A000009, kBase + 32, buf, false);
    const std::string text = buf;
    EXPECT_EQ(text.size(), 255u);
    // rfind with position 0 is a prefix test. It shows that the cut took the end of the name and
    // left the label and mnemonic whole.
    EXPECT_EQ(text.rfind("* replacement: syscall  nnnn", 0), 0u) << text;
    EXPECT_EQ(buf[256], 'X');  // nothing written past the 256 bytes
}

// ---------------------------------------------------------------------------------------------
// Every path writes a line.

class MIPSDisCoverageTest : public guest_test::GuestMemoryTest {};

TEST_F(MIPSDisCoverageTest, EveryRowAndEveryFormatterWritesATerminatedLine) {
    LogCapture log(test_support::Alerts::Silenced);
    CapturedFd out(1);
    // The fixed seed makes the words the same on every run, so a failing op can be reproduced.
    std::mt19937 rng(77);
    // Every slot of every table, reached with several random operand fields.
    std::vector<uint32_t> words;
    // A table still to be visited, with the bits decoded on the way to it: mask marks which bits
    // are settled, and value holds what they are.
    struct Pending {
        int table;
        uint32_t mask;
        uint32_t value;
    };
    // The walk begins at table 0 with no bit settled. A list of work takes the place of recursion,
    // and the order of visits does not matter since all words end up in one vector.
    std::vector<Pending> todo = {{0, 0, 0}};
    while (!todo.empty()) {
        const Pending p = todo.back();
        todo.pop_back();
        const OpcodeTableInfo &info = GetOpcodeTable(p.table);
        for (uint32_t s = 0; s < info.slotCount; s++) {
            // Choosing slot s of this table settles the bits of its selector field. Adding them to
            // mask and value keeps the choices of the outer tables too, so a word built from them
            // leads back to this slot.
            const uint32_t mask = p.mask | info.encoding.mask << info.encoding.shift;
            const uint32_t value = p.value | s << info.encoding.shift;
            if (info.slots[s].subTable >= 0) {
                todo.push_back({info.slots[s].subTable, mask, value});
            } else {
                // The end of a path: sixteen words per slot, random outside the mask and fixed
                // inside it, so operand fields vary while the decoder still reaches the same row.
                // Empty slots are included, since they must produce a line as well.
                for (int i = 0; i < 16; i++)
                    words.push_back((static_cast<uint32_t>(rng()) & ~mask) | value);
            }
        }
    }
    char buf[256];
    for (uint32_t op : words) {
        // 0x7F does not belong in any text, so it marks bytes that were not written. One left
        // before the terminator means that a formatter skipped part of its line.
        memset(buf, 0x7F, sizeof(buf));
        DisassembleOpcode(op, kAt, buf, false);
        const void *nul = memchr(buf, 0, sizeof(buf));
        // This one ends the test on failure, because strlen and strchr below would run past the
        // buffer if no terminator were there.
        ASSERT_NE(nul, nullptr) << std::hex << op;
        EXPECT_GT(strlen(buf), 0u) << std::hex << op;
        EXPECT_EQ(strchr(buf, 0x7F), nullptr) << std::hex << op;
    }
    // The formatters on their own, also with words their rows never give them.
#define MIPSDIS_TEST_FORMATTER(name) {#name, name},
    // MIPS_DISASSEMBLERS applies the macro to each formatter in its list, which yields pairs of
    // name and function. A formatter added to that list is tested here without further changes.
    const std::pair<const char *, MIPSDisFunc> formatters[] = {MIPS_DISASSEMBLERS(MIPSDIS_TEST_FORMATTER)};
#undef MIPSDIS_TEST_FORMATTER
    // The marker formatter reads guest memory at the current address, so a plain addu is put there
    // to give it a known instruction behind whatever marker the random word looks like.
    WriteGuestU32(Special(33, a0, a1, v0), kAt);
    for (const auto &[name, formatter] : formatters) {
        for (int i = 0; i < 64; i++) {
            const uint32_t op = static_cast<uint32_t>(rng());
            // Direct calls skip DisassembleOpcode, so the address is set by hand. Unlike the first
            // loop, this one does not ask for a text longer than zero, only for a terminated one
            // without gaps.
            DisassemblyAddress = kAt;
            memset(buf, 0x7F, sizeof(buf));
            formatter(op, buf);
            ASSERT_NE(memchr(buf, 0, sizeof(buf)), nullptr) << name << " " << std::hex << op;
            EXPECT_EQ(strchr(buf, 0x7F), nullptr) << name << " " << std::hex << op;
        }
    }
    out.Finish();
}

TEST(MIPSDisTest, TheBitFieldFormatterOutsideExtAndIns) {
    char buf[256];
    memset(buf, 0x7F, sizeof(buf));
    // Function 1 is neither ext (0) nor ins (4), so the formatter falls back to its own
    // placeholder name.
    DisBitField(Special3(1, a0, v0, 4, 3), buf);
    EXPECT_STREQ(buf, "unk\t --- unknown ---");
}

// ---------------------------------------------------------------------------------------------
// binutils' MIPS32r2 disassembler for the base formats this console shares with MIPS32: a few
// thousand words of every such row, disassembled in one objdump run and rewritten in the
// debugger's spelling by oracles/objdump_normalise.py. Field combinations where the debugger
// shows one of its own aliases (li, move, b, bl) are not generated: binutils knows other aliases
// there; the alias texts are checked above. Rows that binutils decodes elsewhere (clz, clo, the
// multiply-adds, max, min) or with other operands (the traps, syscall) are left out.

constexpr uint32_t kOracleBase = 0x88804000;

// Describes the words to generate for one instruction: the fixed bits identify it, the random bits
// are its operands, and accept turns down combinations that must not be compared. The name also
// groups the failure counts, so rows with equal names are counted together.
struct OracleRow {
    const char *name;
    uint32_t fixed;
    uint32_t random;                   // bits taken from the generator
    bool (*accept)(uint32_t op);       // null: every word
};

// With rs = zero the debugger prints addi, addiu and ori as li.
bool RsNonZero(uint32_t op) { return ((op >> 21) & 31) != 0; }
// Keeps out the move and li forms, which arise when either source of addu or or is zero. The same
// filter is applied to the whole arithmetic group, although the others have no alias.
bool RsRtNonZero(uint32_t op) { return ((op >> 21) & 31) != 0 && ((op >> 16) & 31) != 0; }
// With equal registers beq prints as b and beql as bl. bne and bnel have no such form and are
// generated without this filter.
bool RsDiffersFromRt(uint32_t op) { return ((op >> 21) & 31) != ((op >> 16) & 31); }
// Turns down shifts where both registers are zero, whatever the amount. MIPS gives such words
// names of their own, for instance nop for amount 0 and ssnop for 1, while the debugger keeps sll
// for all but the zero word.
bool NotAllZeroShift(uint32_t op) { return ((op >> 11) & 31) != 0 || ((op >> 16) & 31) != 0; }
// sa is the position and rd is size - 1, so position + size may reach 32 at most. Position 3 with
// rd = 4 ends at 8 and passes; position 31 with rd = 1 makes 33 and does not.
bool ExtFits(uint32_t op) { return ((op >> 6) & 31) + ((op >> 11) & 31) + 1 <= 32; }
// rd is the last bit and sa the first; if the last came before the first, the size would be
// negative and the debugger would print something like 0xFFFFFFFE.
bool InsFits(uint32_t op) { return ((op >> 11) & 31) >= ((op >> 6) & 31); }

// Masks for the operand fields. The FPU rows use the same ones under other roles: kRt is ft, kRd
// is fs and kSa is fd.
constexpr uint32_t kRs = 31u << 21, kRt = 31u << 16, kRd = 31u << 11, kSa = 31u << 6, kImm = 0xFFFF;

// A field missing from a row's random mask stays at the value in its fixed bits, usually zero.
// This matters where an unused field selects another instruction: srl leaves rs at 0, because 1
// there would make it the rotr of the next row.
std::vector<OracleRow> OracleRows() {
    std::vector<OracleRow> rows;
    const std::pair<uint32_t, const char *> alu[] = {
        {32, "add"}, {33, "addu"}, {34, "sub"}, {35, "subu"}, {36, "and"}, {37, "or"}, {38, "xor"},
        {39, "nor"}, {42, "slt"}, {43, "sltu"}, {10, "movz"}, {11, "movn"},
    };
    for (const auto &[fn, name] : alu)
        rows.push_back({name, fn, kRs | kRt | kRd, RsRtNonZero});
    rows.push_back({"sll", 0, kRt | kRd | kSa, NotAllZeroShift});
    rows.push_back({"srl", 2, kRt | kRd | kSa, nullptr});
    rows.push_back({"rotr", 1u << 21 | 2, kRt | kRd | kSa, nullptr});
    rows.push_back({"sra", 3, kRt | kRd | kSa, nullptr});
    rows.push_back({"sllv", 4, kRs | kRt | kRd, nullptr});
    rows.push_back({"srlv", 6, kRs | kRt | kRd, nullptr});
    // Same function code as srlv; the 1 in sa is what makes it a rotate.
    rows.push_back({"rotrv", 1u << 6 | 6, kRs | kRt | kRd, nullptr});
    rows.push_back({"srav", 7, kRs | kRt | kRd, nullptr});
    rows.push_back({"jr", 8, kRs, nullptr});
    rows.push_back({"jalr", 9, kRs | kRd, nullptr});
    const std::pair<uint32_t, const char *> hilo[] = {{24, "mult"}, {25, "multu"}, {26, "div"}, {27, "divu"}};
    for (const auto &[fn, name] : hilo)
        rows.push_back({name, fn, kRs | kRt, nullptr});
    rows.push_back({"mfhi", 16, kRd, nullptr});
    rows.push_back({"mflo", 18, kRd, nullptr});
    rows.push_back({"mthi", 17, kRs, nullptr});
    rows.push_back({"mtlo", 19, kRs, nullptr});
    rows.push_back({"addi", 8u << 26, kRs | kRt | kImm, RsNonZero});
    rows.push_back({"addiu", 9u << 26, kRs | kRt | kImm, RsNonZero});
    rows.push_back({"slti", 10u << 26, kRs | kRt | kImm, nullptr});
    rows.push_back({"sltiu", 11u << 26, kRs | kRt | kImm, nullptr});
    rows.push_back({"andi", 12u << 26, kRs | kRt | kImm, nullptr});
    rows.push_back({"ori", 13u << 26, kRs | kRt | kImm, RsNonZero});
    rows.push_back({"xori", 14u << 26, kRs | kRt | kImm, nullptr});
    // lui has no rs operand, so that field is left at zero.
    rows.push_back({"lui", 15u << 26, kRt | kImm, nullptr});
    const std::pair<uint32_t, const char *> memory[] = {
        {32, "lb"}, {33, "lh"}, {34, "lwl"}, {35, "lw"}, {36, "lbu"}, {37, "lhu"}, {38, "lwr"},
        {40, "sb"}, {41, "sh"}, {42, "swl"}, {43, "sw"}, {46, "swr"}, {49, "lwc1"}, {57, "swc1"}, {47, "cache"},
    };
    for (const auto &[major, name] : memory)
        rows.push_back({name, major << 26, kRs | kRt | kImm, nullptr});
    rows.push_back({"beq", 4u << 26, kRs | kRt | kImm, RsDiffersFromRt});
    rows.push_back({"bne", 5u << 26, kRs | kRt | kImm, nullptr});
    rows.push_back({"beql", 20u << 26, kRs | kRt | kImm, RsDiffersFromRt});
    rows.push_back({"bnel", 21u << 26, kRs | kRt | kImm, nullptr});
    const std::pair<uint32_t, const char *> oneReg[] = {{6, "blez"}, {7, "bgtz"}, {22, "blezl"}, {23, "bgtzl"}};
    for (const auto &[major, name] : oneReg)
        rows.push_back({name, major << 26, kRs | kImm, nullptr});
    const std::pair<uint32_t, const char *> regimm[] = {
        {0, "bltz"}, {1, "bgez"}, {2, "bltzl"}, {3, "bgezl"}, {16, "bltzal"}, {17, "bgezal"}, {18, "bltzall"}, {19, "bgezall"},
    };
    // The kind goes into the rt field, as RegImm does it, and rs is the one register left to vary.
    for (const auto &[kind, name] : regimm)
        rows.push_back({name, 1u << 26 | kind << 16, kRs | kImm, RsNonZero});
    rows.push_back({"j", 2u << 26, 0x3FFFFFF, nullptr});
    rows.push_back({"jal", 3u << 26, 0x3FFFFFF, nullptr});
    const std::pair<uint32_t, const char *> fpuBranch[] = {{0, "bc1f"}, {1, "bc1t"}, {2, "bc1fl"}, {3, "bc1tl"}};
    for (const auto &[kind, name] : fpuBranch)
        rows.push_back({name, 0x45000000 | kind << 16, kImm, nullptr});
    rows.push_back({"ext", 31u << 26 | 0, kRs | kRt | kRd | kSa, ExtFits});
    rows.push_back({"ins", 31u << 26 | 4, kRs | kRt | kRd | kSa, InsFits});
    const std::pair<uint32_t, const char *> bshfl[] = {{2, "wsbh"}, {16, "seb"}, {24, "seh"}};
    for (const auto &[sa, name] : bshfl)
        rows.push_back({name, 31u << 26 | sa << 6 | 32, kRt | kRd, nullptr});
    const std::pair<uint32_t, const char *> fpu3[] = {{0, "add.s"}, {1, "sub.s"}, {2, "mul.s"}, {3, "div.s"}};
    for (const auto &[fn, name] : fpu3)
        rows.push_back({name, Cop1(16, 0, 0, 0, fn), kRt | kRd | kSa, nullptr});
    const std::pair<uint32_t, const char *> fpu2[] = {
        {4, "sqrt.s"}, {5, "abs.s"}, {6, "mov.s"}, {7, "neg.s"}, {12, "round.w.s"}, {13, "trunc.w.s"},
        {14, "ceil.w.s"}, {15, "floor.w.s"}, {36, "cvt.w.s"},
    };
    for (const auto &[fn, name] : fpu2)
        rows.push_back({name, Cop1(16, 0, 0, 0, fn), kRd | kSa, nullptr});
    rows.push_back({"cvt.s.w", Cop1(20, 0, 0, 0, 32), kRd | kSa, nullptr});
    // Sixteen rows under one name, so they share one limit on reported failures and one count of
    // compared words: the final check cannot tell if a single condition was skipped.
    for (uint32_t c = 0; c < 16; c++)
        rows.push_back({"c.cond", Cop1(16, 0, 0, 0, 48 + c), kRt | kRd, nullptr});
    rows.push_back({"mfc1", Cop1(0, 0, 0, 0, 0), kRt | kRd, nullptr});
    rows.push_back({"cfc1", Cop1(2, 0, 0, 0, 0), kRt | kRd, nullptr});
    rows.push_back({"mtc1", Cop1(4, 0, 0, 0, 0), kRt | kRd, nullptr});
    rows.push_back({"ctc1", Cop1(6, 0, 0, 0, 0), kRt | kRd, nullptr});
    return rows;
}

TEST(MIPSDisOracleTest, BaseFormatsAgreeWithBinutils) {
    // Words accepted per row, not attempts; rejected words are drawn again.
    constexpr int kWordsPerRow = 40;
    const uint16_t kEdgeImmediates[] = {0x0000, 0x7FFF, 0x8000, 0xFFFF};
    std::mt19937 rng(20240611);
    std::vector<uint32_t> words;
    std::vector<const char *> rowOf;
    for (const OracleRow &row : OracleRows()) {
        // The header has no increment: i advances only once a word is accepted. A rejected draw is
        // repeated with the same i, so the edge immediate due at that place is not lost.
        for (int i = 0; i < kWordsPerRow;) {
            // For a row whose whole 16-bit immediate is random, the first four words get 0,
            // 0x7FFF, 0x8000 and 0xFFFF in turn, the values at which sign handling goes wrong.
            // Later words keep their random immediate. j and jal qualify as well, since their
            // 26-bit field contains those 16 bits.
            uint32_t op = row.fixed | (static_cast<uint32_t>(rng()) & row.random);
            if (i < 4 && (row.random & kImm) == kImm)
                op = (op & ~kImm) | kEdgeImmediates[i];
            if (op == 0 || (row.accept && !row.accept(op)))
                continue;
            // The two vectors grow in step, so words[i] belongs to rowOf[i]. Keeping bare pointers
            // to the names is fine after the row vector is gone, because they point at string
            // literals.
            words.push_back(op);
            rowOf.push_back(row.name);
            i++;
        }
    }

    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string bytes;
    for (uint32_t w : words) {
        // The bytes are laid out little-endian by hand, to match objdump's -EL whatever the byte
        // order of the host.
        const char le[4] = {char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
        bytes.append(le, 4);
    }
    const std::string file = dir.Write("words.bin", bytes);
    char base[16];
    // Hex digits without a prefix: the objdump option below adds its own 0x, and the script is
    // given the digits alone.
    snprintf(base, sizeof(base), "%x", kOracleBase);
    // The script is found from the path of this source file, not from the working directory of the
    // test run. This needs a __FILE__ that contains a slash and is still valid when the test runs.
    std::string here = __FILE__;
    const std::string script = here.substr(0, here.rfind('/')) + "/oracles/objdump_normalise.py";
    int status = -1;
    // -D with -b binary treats the whole file as code, and -z keeps runs of zero from being left
    // out. The listing goes through a file, not a pipe: with && a failing objdump reaches status,
    // whereas a pipe would report only the script's result. The start address must be the one used
    // for our own text, or branch targets would differ.
    const std::string listing = test_support::RunShell(
        "mipsel-linux-gnu-objdump -D -z -b binary -m mips:isa32r2 -EL --adjust-vma=0x" + std::string(base) +
            " -M no-aliases,gpr-names=32,fpr-names=numeric,cp0-names=numeric,hwr-names=numeric " +
            test_support::ShellQuote(file) + " > " + test_support::ShellQuote(dir / "listing.txt") +
            " && /usr/bin/python3 " + test_support::ShellQuote(script) + " " + base + " < " +
            test_support::ShellQuote(dir / "listing.txt"),
        &status);
    ASSERT_EQ(status, 0) << "needs mipsel-linux-gnu-objdump (binutils-mipsel-linux-gnu) and python3";

    // Keyed by the index of the word, which is the number before the tab on each line, so the
    // order of the lines does not matter.
    std::map<size_t, std::string> expected;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        // The listing writes a tab as the two characters \t.
        std::string text;
        // Turns the two characters \t back into a tab, because the raw text uses the first real
        // tab as its separator. A backslash followed by anything else is copied as it is.
        for (size_t i = tab + 1; i < line.size(); i++) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 't') {
                text += '\t';
                i++;
            } else {
                text += line[i];
            }
        }
        expected[std::stoul(line.substr(0, tab))] = text;
    }
    // One entry per word. A dropped line, or two lines with the same index, makes the map too
    // small; without this check the lookup below would quietly create an empty text for the
    // missing word.
    ASSERT_EQ(expected.size(), words.size());

    std::map<std::string, int> compared;
    std::map<std::string, int> failures;
    for (size_t i = 0; i < words.size(); i++) {
        const std::string &want = expected[i];
        // A lone dash means that there is no text to compare for this word. Skipping it before the
        // count goes up is what lets the last check notice a row made up of nothing but dashes.
        if (want == "-")
            continue;
        compared[rowOf[i]]++;
        // Word i lies at kOracleBase + 4 * i in objdump's view of the file, and branches and jumps
        // print absolute targets, so our text needs the same address.
        const std::string got = Disassemble(words[i], kOracleBase + 4 * static_cast<uint32_t>(i));
        // The counter is touched only on a mismatch, and the first three of each name are
        // reported. A formatter that is wrong throughout thus gives three examples and not forty,
        // and the test fails either way.
        if (got != want && failures[rowOf[i]]++ < 3)
            ADD_FAILURE() << rowOf[i] << " " << std::hex << words[i] << ": ours \"" << got << "\", binutils \"" << want << "\"";
    }
    // binutils decoded every row at least for some of its words.
    for (const OracleRow &row : OracleRows())
        EXPECT_GT(compared[row.name], 0) << row.name << " never compared";
}

}  // namespace
