// The interpreter against qemu: every table below becomes one freestanding MIPS32r2 program.
// For each row it loads the inputs into registers (t0-t7, ra, HI, LO, FCR31, f0-f7 and four
// memory words), runs the ops under test and stores every one of them back. qemu-mipsel
// (-cpu 24Kf, an FPU) runs the program and writes the stored block to standard output; our
// interpreter runs the very same words, linked at the same guest address, up to the exit
// syscall. The two blocks must agree word for word.
//
// Left out because the console is not MIPS32 there (the hand tests cover them):
// - add, addi and sub never trap on overflow: rows that would overflow are not generated;
// - division by zero (HI = LO = 0) and 0x80000000 / -1 (HI unchanged);
// - max, min, bitrev and wsbw (Allegrex only), mfic, mtic and halt; clz, clo, madd, maddu,
//   msub and msubu exist on both but with other encodings, so our side runs the console's
//   words with the same operands;
// - bltzal/bgezal with rs = ra (the console links first), jalr with rd = rs, and jumps or
//   branches in delay slots;
// - sc without a matching ll, and a second sc after one ll (the link flag is never cleared);
// - unaligned lh, lhu, lw, sh and sw (no alignment traps);
// - round.w.s rounds halves up through a single-precision X + 0.5: ties and inexact sums are
//   not generated;
// - float-to-integer conversions out of range (trunc.w.s saturates upward only, the others
//   give 0x80000000) and of infinities and NaNs;
// - NaN results: both sides must give a NaN, the payloads differ (MIPS legacy NaNs);
// - FCR31 cause and flag bits, which the console never sets, and the rounding mode, which
//   only cvt.w.s follows: arithmetic rows run in round-to-nearest.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestRunLoop.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::Hex8Text;
using test_support::RunShell;
using test_support::ShellQuote;
using test_support::TempDir;

constexpr uint32_t kTextBase = 0x08800000;
constexpr uint32_t kDataBase = 0x08A00000;

// One block per row, for the inputs and for the outputs alike.
enum Slot : int {
    kT0 = 0,  // t0-t7 are $8-$15
    kRa = 8,
    kHi = 9,
    kLo = 10,
    kFcr31 = 11,
    kF0 = 12,  // f0-f7
    kMem = 20,  // four words that t0 points at in memory rows
    kBlockWords = 24,
};
constexpr int kBlockBytes = kBlockWords * 4;
// The condition, the rounding mode, the enables and FS: what both sides keep alike.
constexpr uint32_t kComparedFcr31Bits = 0x01800F83;

std::string SlotName(int slot) {
    if (slot < kRa)
        return "t" + std::to_string(slot);
    if (slot == kRa)
        return "ra";
    if (slot == kHi)
        return "hi";
    if (slot == kLo)
        return "lo";
    if (slot == kFcr31)
        return "fcr31";
    if (slot < kMem)
        return "f" + std::to_string(slot - kF0);
    return "mem+" + std::to_string((slot - kMem) * 4);
}

bool IsNaNBits(uint32_t bits) {
    return (bits & 0x7F800000) == 0x7F800000 && (bits & 0x007FFFFF) != 0;
}

uint32_t Bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

struct Row {
    std::vector<std::string> code;  // assembly lines of the ops under test
    uint32_t in[kBlockWords] = {};
    bool memoryRow = false;  // t0 holds the address of the row's memory words
    // Lines that the console encodes differently: line index and the console's word.
    std::vector<std::pair<size_t, uint32_t>> consoleWords;
};

struct Table {
    std::string name;
    std::vector<Row> rows;
};

std::string Describe(const Row &row) {
    std::string text;
    for (const std::string &line : row.code) {
        if (!text.empty())
            text += "; ";
        text += line;
    }
    text += " | in:";
    for (int slot = 0; slot < kBlockWords; slot++) {
        if (row.in[slot] != 0) {
            text += ' ';
            text += SlotName(slot);
            text += '=';
            text += Hex8Text(row.in[slot]);
        }
    }
    return text;
}

// Per row: load the block, run the code, store everything. $2, $16 and $17 belong to the
// harness.
std::string GenerateAssembly(const Table &table) {
    std::ostringstream s;
    s << "\t.set noreorder\n\t.set nomacro\n\t.set noat\n\t.text\n\t.globl _start\n_start:\n";
    for (size_t n = 0; n < table.rows.size(); n++) {
        const Row &row = table.rows[n];
        const size_t offset = n * kBlockBytes;
        s << "# row " << n << "\n";
        s << "\tlui $16, %hi(inputs+" << offset << ")\n\taddiu $16, $16, %lo(inputs+" << offset << ")\n";
        s << "\tlw $2, " << kHi * 4 << "($16)\n\tmthi $2\n";
        s << "\tlw $2, " << kLo * 4 << "($16)\n\tmtlo $2\n";
        s << "\tlw $2, " << kFcr31 * 4 << "($16)\n\tctc1 $2, $31\n";
        for (int f = 0; f < 8; f++)
            s << "\tlwc1 $f" << f << ", " << (kF0 + f) * 4 << "($16)\n";
        for (int t = 0; t < 8; t++)
            s << "\tlw $" << 8 + t << ", " << (kT0 + t) * 4 << "($16)\n";
        s << "\tlw $31, " << kRa * 4 << "($16)\n";
        if (row.memoryRow)
            s << "\taddiu $8, $16, " << kMem * 4 << "\n";
        for (size_t i = 0; i < row.code.size(); i++) {
            for (const auto &patch : row.consoleWords) {
                if (patch.first == i)
                    s << "patch_" << n << "_" << i << ":\n";
            }
            s << "\t" << row.code[i] << "\n";
        }
        s << "\tlui $17, %hi(outputs+" << offset << ")\n\taddiu $17, $17, %lo(outputs+" << offset << ")\n";
        for (int t = 0; t < 8; t++)
            s << "\tsw $" << 8 + t << ", " << (kT0 + t) * 4 << "($17)\n";
        s << "\tsw $31, " << kRa * 4 << "($17)\n";
        s << "\tmfhi $2\n\tsw $2, " << kHi * 4 << "($17)\n";
        s << "\tmflo $2\n\tsw $2, " << kLo * 4 << "($17)\n";
        s << "\tcfc1 $2, $31\n\tsw $2, " << kFcr31 * 4 << "($17)\n";
        for (int f = 0; f < 8; f++)
            s << "\tswc1 $f" << f << ", " << (kF0 + f) * 4 << "($17)\n";
        for (int m = 0; m < 4; m++)
            s << "\tlw $2, " << (kMem + m) * 4 << "($16)\n\tsw $2, " << (kMem + m) * 4 << "($17)\n";
    }
    const size_t total = table.rows.size() * kBlockBytes;
    s << "done:\n";
    s << "\taddiu $2, $zero, 4004\n\taddiu $4, $zero, 1\n";  // write(1, outputs, total)
    s << "\tlui $5, %hi(outputs)\n\taddiu $5, $5, %lo(outputs)\n";
    s << "\tlui $6, " << (total >> 16) << "\n\tori $6, $6, " << (total & 0xFFFF) << "\n";
    s << "\tsyscall\n";
    s << "\taddiu $2, $zero, 4001\n\taddiu $4, $zero, 0\n\tsyscall\n";  // exit(0)
    s << "\t.data\n\t.align 4\ninputs:\n";
    for (const Row &row : table.rows) {
        s << "\t.word ";
        for (int w = 0; w < kBlockWords; w++)
            s << (w ? ", " : "") << "0x" << Hex8Text(row.in[w]);
        s << "\n";
    }
    s << "outputs:\n\t.space " << total << "\n";
    return s.str();
}

class QemuOracleTest : public guest_test::InterpreterTest {
protected:
    void CheckAgainstQemu(const Table &table) {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        dir.Write("prog.s", GenerateAssembly(table));
        const std::string d = ShellQuote(dir.path());
        int code = -1;
        const std::string log = RunShell(
            "cd " + d + " && mipsel-linux-gnu-as -EL -march=mips32r2 -mhard-float -o prog.o prog.s 2>&1 && " +
                "mipsel-linux-gnu-ld -Ttext=0x" + Hex8Text(kTextBase) + " -Tdata=0x" + Hex8Text(kDataBase) +
                " -e _start -o prog prog.o 2>&1 && " +
                "mipsel-linux-gnu-objcopy -O binary -j .text -j .data prog prog.bin 2>&1 && " +
                "mipsel-linux-gnu-nm prog > prog.sym 2>&1 && qemu-mipsel -cpu 24Kf ./prog > qemu.out",
            &code);
        ASSERT_EQ(code, 0) << table.name << ": building or running the program failed:\n" << log;

        std::map<std::string, uint32_t> symbols;
        std::istringstream sym(test_support::ReadFile(dir / "prog.sym"));
        std::string address, type, name;
        while (sym >> address >> type >> name)
            symbols[name] = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
        ASSERT_TRUE(symbols.count("_start") && symbols.count("done") && symbols.count("outputs"));

        const std::string image = test_support::ReadFile(dir / "prog.bin");
        ASSERT_FALSE(image.empty());
        ASSERT_LE(image.size(), GuestRamSize - (kTextBase - kGuestRamBase));
        CopyHostToGuestChecked(kTextBase, image.data(), static_cast<uint32_t>(image.size()));
        for (size_t n = 0; n < table.rows.size(); n++) {
            for (const auto &patch : table.rows[n].consoleWords) {
                const std::string label = "patch_" + std::to_string(n) + "_" + std::to_string(patch.first);
                ASSERT_TRUE(symbols.count(label)) << label;
                WriteGuestU32(patch.second, symbols[label]);
            }
        }

        guest_test::ClearCpuRegisters();
        CurrentCpuState->pc = symbols["_start"];
        guest_test::RunGuestOps(50000000, symbols["done"]);
        ASSERT_EQ(CurrentCpuState->pc, symbols["done"]) << table.name << ": our run did not reach the end";

        const std::string expected = test_support::ReadFile(dir / "qemu.out");
        ASSERT_EQ(expected.size(), table.rows.size() * kBlockBytes) << table.name;
        int mismatches = 0;
        std::string report;
        for (size_t n = 0; n < table.rows.size(); n++) {
            for (int slot = 0; slot < kBlockWords; slot++) {
                uint32_t theirs;
                memcpy(&theirs, expected.data() + n * kBlockBytes + slot * 4, 4);
                uint32_t ours = ReadGuestU32(symbols["outputs"] + static_cast<uint32_t>(n * kBlockBytes + slot * 4));
                if (slot == kFcr31) {
                    theirs &= kComparedFcr31Bits;
                    ours &= kComparedFcr31Bits;
                }
                if (slot >= kF0 && slot < kMem && IsNaNBits(theirs) && IsNaNBits(ours))
                    continue;
                if (theirs == ours)
                    continue;
                if (++mismatches <= 25) {
                    report += "  row " + std::to_string(n) + " " + SlotName(slot) + ": qemu " + Hex8Text(theirs) +
                              ", ours " + Hex8Text(ours) + "  [" + Describe(table.rows[n]) + "]\n";
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << table.name << " (" << table.rows.size() << " rows):\n" << report;
    }
};

// ---- Inputs ----

// Every table starts from its own fixed seed, so a failing row comes back the same whatever
// else runs.
std::mt19937 &Random() {
    static std::mt19937 rng;
    return rng;
}
void SeedInputs(uint32_t seed) { Random().seed(seed); }
uint32_t RandomWord() { return Random()(); }

const uint32_t kEdgeWords[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x80000001, 0x00008000, 0xFFFF7FFF, 33};

// Pairs of edge values and random words.
std::vector<std::pair<uint32_t, uint32_t>> OperandPairs(int randomCount) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (uint32_t a : kEdgeWords)
        for (uint32_t b : kEdgeWords)
            pairs.emplace_back(a, b);
    for (int i = 0; i < randomCount; i++) {
        pairs.emplace_back(RandomWord(), RandomWord());
        pairs.emplace_back(RandomWord(), RandomWord() >> (RandomWord() & 31));
    }
    return pairs;
}

// Random words everywhere an op should leave alone; the operands go on top.
Row RowWith(std::vector<std::string> code) {
    Row row;
    row.code = std::move(code);
    for (int slot = 0; slot < kFcr31; slot++)
        row.in[slot] = RandomWord();
    return row;
}

bool AddOverflows(uint32_t a, uint32_t b) {
    const int64_t sum = static_cast<int64_t>(static_cast<int32_t>(a)) + static_cast<int32_t>(b);
    return sum != static_cast<int32_t>(a + b);
}
bool SubOverflows(uint32_t a, uint32_t b) {
    const int64_t diff = static_cast<int64_t>(static_cast<int32_t>(a)) - static_cast<int32_t>(b);
    return diff != static_cast<int32_t>(a - b);
}

// ---- Integer tables ----

TEST_F(QemuOracleTest, IntegerAluShiftsAndBitOps) {
    SeedInputs(0x1001);
    Table table{"integer ALU", {}};
    const auto pairs = OperandPairs(6);

    const char *threeRegister[] = {"addu", "subu", "and", "or", "xor", "nor", "slt", "sltu", "movz", "movn",
                                   "sllv", "srlv", "srav", "rotrv", "add", "sub"};
    for (const char *name : threeRegister) {
        const std::string op = name;
        for (const auto &[a, b] : pairs) {
            if ((op == "add" && AddOverflows(a, b)) || (op == "sub" && SubOverflows(a, b)))
                continue;
            Row row = RowWith({op + " $10, $8, $9"});
            row.in[kT0] = a;
            row.in[kT0 + 1] = b;
            table.rows.push_back(row);
        }
    }

    const int32_t signedImmediates[] = {0, 1, -1, 0x7FFF, -0x8000, 2, -2};
    const uint32_t logicalImmediates[] = {0, 1, 0xFFFF, 0x8000, 0x7FFF, 0x00F0};
    for (uint32_t a : kEdgeWords) {
        std::vector<int32_t> imms(std::begin(signedImmediates), std::end(signedImmediates));
        imms.push_back(static_cast<int16_t>(RandomWord()));
        for (const char *name : {"addiu", "slti", "sltiu", "addi"}) {
            for (int32_t imm : imms) {
                if (std::string(name) == "addi" && AddOverflows(a, static_cast<uint32_t>(imm)))
                    continue;
                Row row = RowWith({std::string(name) + " $10, $8, " + std::to_string(imm)});
                row.in[kT0] = a;
                table.rows.push_back(row);
            }
        }
        std::vector<uint32_t> uimms(std::begin(logicalImmediates), std::end(logicalImmediates));
        uimms.push_back(RandomWord() & 0xFFFF);
        for (const char *name : {"andi", "ori", "xori"}) {
            for (uint32_t imm : uimms) {
                Row row = RowWith({std::string(name) + " $10, $8, " + std::to_string(imm)});
                row.in[kT0] = a;
                table.rows.push_back(row);
            }
        }
    }
    for (uint32_t imm : {0u, 1u, 0x8000u, 0xFFFFu, 0x1234u})
        table.rows.push_back(RowWith({"lui $10, " + std::to_string(imm)}));

    std::vector<uint32_t> values(std::begin(kEdgeWords), std::end(kEdgeWords));
    for (int i = 0; i < 8; i++)
        values.push_back(RandomWord());
    for (uint32_t a : values) {
        for (const char *name : {"sll", "srl", "sra", "rotr"}) {
            for (int sa : {0, 1, 4, 16, 31, static_cast<int>(RandomWord() & 31)}) {
                Row row = RowWith({std::string(name) + " $10, $8, " + std::to_string(sa)});
                row.in[kT0] = a;
                table.rows.push_back(row);
            }
        }
        for (const char *name : {"seb", "seh", "wsbh"}) {
            Row row = RowWith({std::string(name) + " $10, $8"});
            row.in[kT0] = a;
            table.rows.push_back(row);
        }
        // SPECIAL2 on MIPS32, SPECIAL funct 0x16 / 0x17 on the console.
        for (uint32_t funct : {0x16u, 0x17u}) {
            Row row = RowWith({std::string(funct == 0x16 ? "clz" : "clo") + " $10, $8"});
            row.in[kT0] = a;
            row.consoleWords.push_back({0, (8u << 21) | (10u << 11) | funct});
            table.rows.push_back(row);
        }
        for (const auto &[pos, size] : std::vector<std::pair<int, int>>{
                 {0, 1}, {0, 32}, {4, 4}, {31, 1}, {3, 17}, {16, 16}, {8, 24}, {1, 31}}) {
            Row ext = RowWith({"ext $10, $8, " + std::to_string(pos) + ", " + std::to_string(size)});
            ext.in[kT0] = a;
            table.rows.push_back(ext);
            Row ins = RowWith({"ins $10, $8, " + std::to_string(pos) + ", " + std::to_string(size)});
            ins.in[kT0] = a;
            table.rows.push_back(ins);
        }
    }
    // Counting edges: one leading bit more or less at every position.
    for (int bit = 0; bit < 32; bit++) {
        for (uint32_t funct : {0x16u, 0x17u}) {
            Row row = RowWith({std::string(funct == 0x16 ? "clz" : "clo") + " $10, $8"});
            row.in[kT0] = funct == 0x16 ? (0x80000000u >> bit) : ~(0x80000000u >> bit);
            row.consoleWords.push_back({0, (8u << 21) | (10u << 11) | funct});
            table.rows.push_back(row);
        }
    }
    CheckAgainstQemu(table);
}

TEST_F(QemuOracleTest, MultiplyDivideAndAccumulate) {
    SeedInputs(0x1002);
    Table table{"multiply and divide", {}};
    const auto pairs = OperandPairs(12);
    struct Op {
        const char *text;
        uint32_t consoleFunct;  // 0: the MIPS32 word is the console's too
    };
    const Op ops[] = {
        {"mult $8, $9", 0}, {"multu $8, $9", 0}, {"div $zero, $8, $9", 0}, {"divu $zero, $8, $9", 0},
        {"madd $8, $9", 28}, {"maddu $8, $9", 29}, {"msub $8, $9", 46}, {"msubu $8, $9", 47},
    };
    for (const Op &op : ops) {
        const std::string text = op.text;
        const bool divides = text.rfind("div", 0) == 0;
        for (const auto &[a, b] : pairs) {
            if (divides && (b == 0 || (text[3] == ' ' && a == 0x80000000 && b == 0xFFFFFFFF)))
                continue;
            Row row = RowWith({text});
            row.in[kT0] = a;
            row.in[kT0 + 1] = b;
            if (op.consoleFunct)
                row.consoleWords.push_back({0, (8u << 21) | (9u << 16) | op.consoleFunct});
            table.rows.push_back(row);
        }
    }
    // Accumulator carries and borrows across LO.
    for (uint32_t lo : {0xFFFFFFFFu, 0u, 0x80000000u}) {
        for (const Op &op : ops) {
            if (!op.consoleFunct)
                continue;
            Row row = RowWith({op.text});
            row.in[kT0] = 0xFFFFFFFF;
            row.in[kT0 + 1] = 3;
            row.in[kHi] = 0x7FFFFFFF;
            row.in[kLo] = lo;
            row.consoleWords.push_back({0, (8u << 21) | (9u << 16) | op.consoleFunct});
            table.rows.push_back(row);
        }
    }
    CheckAgainstQemu(table);
}

TEST_F(QemuOracleTest, LoadsAndStoresAtEveryAlignment) {
    SeedInputs(0x1003);
    Table table{"loads and stores", {}};
    auto memoryRow = [](std::vector<std::string> code) {
        Row row = RowWith(std::move(code));
        row.memoryRow = true;
        for (int m = 0; m < 4; m++)
            row.in[kMem + m] = RandomWord();
        return row;
    };
    for (int repeat = 0; repeat < 3; repeat++) {
        for (int offset = 0; offset < 8; offset++) {
            const std::string at = std::to_string(offset) + "($8)";
            for (const char *name : {"lwl", "lwr", "swl", "swr", "lb", "lbu", "sb"})
                table.rows.push_back(memoryRow({std::string(name) + " $9, " + at}));
            if (offset % 2 == 0)
                for (const char *name : {"lh", "lhu", "sh"})
                    table.rows.push_back(memoryRow({std::string(name) + " $9, " + at}));
            if (offset % 4 == 0)
                for (const char *name : {"lw", "sw"})
                    table.rows.push_back(memoryRow({std::string(name) + " $9, " + at}));
            // The unaligned word idioms.
            table.rows.push_back(memoryRow({"lwl $9, " + std::to_string(offset + 3) + "($8)", "lwr $9, " + at}));
            table.rows.push_back(memoryRow({"swl $9, " + std::to_string(offset + 3) + "($8)", "swr $9, " + at}));
        }
        // Negative offsets from a base past the words.
        for (const char *name : {"lwl", "lwr", "lb", "lh"}) {
            Row row = memoryRow({"addiu $8, $8, 16", std::string(name) + " $9, -14($8)"});
            table.rows.push_back(row);
        }
        // Sign edges of the sub-word loads.
        for (uint32_t word : {0x807F80FFu, 0x7F807FFFu}) {
            for (const char *name : {"lb", "lbu", "lh", "lhu"}) {
                Row row = memoryRow({std::string(name) + " $9, 2($8)", std::string(name) + " $10, 0($8)"});
                row.in[kMem] = word;
                table.rows.push_back(row);
            }
        }
    }
    table.rows.push_back(memoryRow({"ll $9, 4($8)", "addiu $9, $9, 1", "sc $9, 4($8)"}));
    CheckAgainstQemu(table);
}

TEST_F(QemuOracleTest, BranchesJumpsAndLinks) {
    SeedInputs(0x1004);
    Table table{"branches", {}};
    std::vector<uint32_t> values = {0, 1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF};
    for (int i = 0; i < 3; i++)
        values.push_back(RandomWord());

    // t2 counts the delay slot, t3 the fall-through, t4 the op after the target, t5 a
    // backward target.
    auto forward = [](const std::string &branch) {
        return std::vector<std::string>{branch + "1f", "addiu $10, $10, 1", "addiu $11, $11, 1",
                                        "1: addiu $12, $12, 1"};
    };
    auto backward = [](const std::string &branch) {
        return std::vector<std::string>{"beq $zero, $zero, 3f", "nop", "2: addiu $13, $13, 1",
                                        "beq $zero, $zero, 4f", "nop", "3: " + branch + "2b",
                                        "addiu $10, $10, 1", "addiu $11, $11, 1", "4: addiu $12, $12, 1"};
    };
    auto add = [&](const std::vector<std::string> &code, uint32_t a, uint32_t b) {
        Row row = RowWith(code);
        row.in[kT0] = a;
        row.in[kT0 + 1] = b;
        table.rows.push_back(row);
    };

    for (const char *name : {"beq", "bne", "beql", "bnel"}) {
        for (uint32_t a : values) {
            for (uint32_t b : {a, values[RandomWord() % values.size()], a ^ 1}) {
                add(forward(std::string(name) + " $8, $9, "), a, b);
                add(backward(std::string(name) + " $8, $9, "), a, b);
            }
        }
    }
    for (const char *name : {"blez", "bgtz", "bltz", "bgez", "blezl", "bgtzl", "bltzl", "bgezl", "bltzal",
                             "bgezal", "bltzall", "bgezall"}) {
        for (uint32_t a : values) {
            add(forward(std::string(name) + " $8, "), a, 0);
            add(backward(std::string(name) + " $8, "), a, 0);
        }
    }
    add(forward("j "), 0, 0);
    add(backward("j "), 0, 0);
    add(forward("jal "), 0, 0);
    add(backward("jal "), 0, 0);
    // Register jumps to a label; jalr links into ra or into a register of its own.
    for (const char *jump : {"jr $9", "jalr $9", "jalr $14, $9"}) {
        add({"lui $9, %hi(9f)", "addiu $9, $9, %lo(9f)", jump, "addiu $10, $10, 1", "addiu $11, $11, 1",
             "9: addiu $12, $12, 1"},
            0, 0);
    }
    // FPU condition branches after a compare.
    const uint32_t floats[] = {Bits(1.0f), Bits(2.0f), Bits(-1.0f), 0x7FC00000};
    for (const char *compare : {"c.eq.s", "c.lt.s", "c.un.s"}) {
        for (const char *name : {"bc1f", "bc1t", "bc1fl", "bc1tl"}) {
            for (uint32_t f0 : floats) {
                for (uint32_t f1 : {f0, Bits(2.0f)}) {
                    std::vector<std::string> code = forward(std::string(name) + " ");
                    code.insert(code.begin(), std::string(compare) + " $f0, $f1");
                    Row row = RowWith(code);
                    row.in[kF0] = f0;
                    row.in[kF0 + 1] = f1;
                    table.rows.push_back(row);
                }
            }
        }
    }
    CheckAgainstQemu(table);
}

// ---- FPU tables ----

uint32_t RandomFloatBits(int minExponent, int maxExponent) {
    const uint32_t sign = RandomWord() & 0x80000000;
    const uint32_t exponent = static_cast<uint32_t>(minExponent) + RandomWord() % (maxExponent - minExponent + 1);
    return sign | (exponent << 23) | (RandomWord() & 0x007FFFFF);
}

const uint32_t kFloatEdges[] = {
    0x00000000, 0x80000000, Bits(1.0f), Bits(-1.0f), Bits(1.5f), Bits(-2.75f), Bits(3.0f),
    0x7F800000, 0xFF800000,  // infinities
    0x7F7FFFFF, 0xFF7FFFFF,  // the largest finite values
    0x00800000, 0x00000001, 0x807FFFFF,  // smallest normal, denormals
    Bits(1e-30f), Bits(16777216.0f), 0x7FC00000, 0x7F800001,
};

TEST_F(QemuOracleTest, FpuArithmetic) {
    SeedInputs(0x1005);
    Table table{"FPU arithmetic", {}};
    std::vector<uint32_t> values(std::begin(kFloatEdges), std::end(kFloatEdges));
    for (int i = 0; i < 10; i++)
        values.push_back(RandomFloatBits(100, 154));
    for (int i = 0; i < 4; i++)
        values.push_back(RandomFloatBits(1, 254));

    auto add = [&](const std::string &code, uint32_t f0, uint32_t f1) {
        Row row = RowWith({code});
        row.in[kFcr31] = 0;  // round to nearest
        row.in[kF0] = f0;
        row.in[kF0 + 1] = f1;
        row.in[kF0 + 2] = RandomWord();
        table.rows.push_back(row);
    };
    for (const char *name : {"add.s", "sub.s", "mul.s", "div.s"}) {
        for (uint32_t a : values) {
            for (int i = 0; i < 6; i++)
                add(std::string(name) + " $f2, $f0, $f1", a, values[RandomWord() % values.size()]);
            add(std::string(name) + " $f2, $f0, $f1", a, a);
        }
    }
    for (const char *name : {"sqrt.s", "abs.s", "neg.s", "mov.s"})
        for (uint32_t a : values)
            add(std::string(name) + " $f2, $f0", a, 0);
    for (uint32_t i : {0u, 1u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 16777217u, 0x01000003u, RandomWord(),
                       RandomWord()})
        add("cvt.s.w $f2, $f0", i, 0);
    CheckAgainstQemu(table);
}

// Whether the console's round.w.s (halves up, through a single-precision sum) agrees with
// round-to-nearest-even for this value.
bool RoundAgreesWithMips32(float x) {
    const float sum = x + 0.5f;
    const double exact = static_cast<double>(x) + 0.5;
    return static_cast<double>(sum) == exact && x - std::floor(x) != 0.5f;
}

TEST_F(QemuOracleTest, FloatToIntegerConversionsInRange) {
    SeedInputs(0x1006);
    Table table{"FPU conversions", {}};
    std::vector<float> values = {0.0f,  -0.0f, 0.5f,  1.5f,  2.5f,      -0.5f,     -1.5f,       -2.5f,
                                 0.25f, -0.75f, 3.75f, -3.25f, 1e-10f, -1e-10f,   0.49999997f, 8388607.5f,
                                 8388609.0f, -8388609.0f, 2147483520.0f, -2147483648.0f, 123456.5f, -98765.125f};
    for (int i = 0; i < 12; i++)
        values.push_back(static_cast<float>(static_cast<int32_t>(RandomWord())) / 1024.0f);
    for (int i = 0; i < 8; i++)
        values.push_back(static_cast<float>(static_cast<int32_t>(RandomWord())));
    for (int i = 0; i < 8; i++)
        values.push_back(static_cast<float>(static_cast<int32_t>(RandomWord() % 64) - 32) * 0.5f);

    for (float x : values) {
        for (uint32_t mode = 0; mode < 4; mode++) {
            for (const char *name : {"round.w.s", "trunc.w.s", "ceil.w.s", "floor.w.s", "cvt.w.s"}) {
                if (std::string(name) == "round.w.s" && !RoundAgreesWithMips32(x))
                    continue;
                Row row = RowWith({std::string(name) + " $f2, $f0"});
                row.in[kFcr31] = mode | (RandomWord() & 0x00800000);
                row.in[kF0] = Bits(x);
                row.in[kF0 + 2] = RandomWord();
                table.rows.push_back(row);
            }
        }
    }
    CheckAgainstQemu(table);
}

TEST_F(QemuOracleTest, AllSixteenComparePredicates) {
    SeedInputs(0x1007);
    Table table{"FPU compares", {}};
    const uint32_t values[] = {0x00000000, 0x80000000, Bits(1.0f), Bits(-1.0f), 0x7F800000, 0xFF800000,
                               0x7FC00000, 0x7FBFFFFF, 0xFFC00001, 0x00000001, Bits(1.0000001f)};
    const char *conditions[] = {"f", "un", "eq", "ueq", "olt", "ult", "ole", "ule",
                                "sf", "ngle", "seq", "ngl", "lt", "nge", "le", "ngt"};
    for (const char *condition : conditions) {
        for (uint32_t a : values) {
            for (uint32_t b : values) {
                Row row = RowWith({std::string("c.") + condition + ".s $f0, $f1"});
                row.in[kFcr31] = RandomWord() & 0x00800003;  // the old condition must be replaced
                row.in[kF0] = a;
                row.in[kF0 + 1] = b;
                table.rows.push_back(row);
            }
        }
    }
    CheckAgainstQemu(table);
}

}  // namespace
