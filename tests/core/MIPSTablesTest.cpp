// The decode tables: their shape, every row's columns against lists written down independently,
// the walkers, and the names and operands of the MIPS32 rows against binutils' disassembler.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSCodeUtils.h"
#include "Core/MIPS/MIPSDis.h"
#include "Core/MIPS/MIPSInt.h"
#include "Core/MIPS/MIPSIntVFPU.h"
#include "Core/MIPS/MIPSTables.h"
#include "GuestMemoryTestSupport.h"
#include "RecordingTranslator.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::HexText;

using guest_test::GuestMemoryTest;
using guest_test::ReportCollector;
using test_support::CapturedFd;
using test_support::LogCapture;

// Splits on runs of whitespace, so leading, trailing or doubled blanks add no word. An empty
// string yields an empty vector, which lets a table row such as the one with reachedFrom ""
// contribute nothing.
std::vector<std::string> Words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// An instruction row with its position. The entry pointer leads into the decode table itself, so
// two slots that hold the same instruction still give two different pointers.
struct RowRef {
    int table;
    int slot;
    const OpcodeEntry *entry;
};

// Every instruction row of every table, in table and slot order.
std::vector<RowRef> AllRows() {
    // A subTable of -1 marks an instruction row. Inner nodes (0 and up) and invalid slots (-2) are
    // passed over, and tables without slots have a slotCount of 0, so their null slot pointer is
    // not read.
    std::vector<RowRef> rows;
    for (int t = 0; t < kOpcodeTableCount; t++) {
        const OpcodeTableInfo &info = GetOpcodeTable(t);
        for (uint32_t s = 0; s < info.slotCount; s++) {
            if (info.slots[s].subTable == -1)
                rows.push_back({t, static_cast<int>(s), &info.slots[s]});
        }
    }
    return rows;
}

// Groups the rows by mnemonic. An instruction whose selector overlaps operand bits fills several
// slots and so gets several entries: vmmul has four, from slots 0-3 of table 21. The names must
// not be null, because they are turned into std::string keys; EverySlotHoldsItsInstruction asserts
// that.
std::map<std::string, std::vector<const OpcodeEntry *>> RowsByName() {
    std::map<std::string, std::vector<const OpcodeEntry *>> byName;
    for (const RowRef &r : AllRows())
        byName[r.entry->name].push_back(r.entry);
    return byName;
}

// ---------------------------------------------------------------------------------------------
// The tree, written down from the instruction set's own description.

struct TableShape {
    // The value that parent slots store in subTable to lead here. It has to equal the element's
    // position in kShapes, because the shape test indexes that array by table number.
    int number;
    // Shift and mask select the slot as (op >> shift) & mask. For 0x00851021 the root gives
    // 0x00851021 >> 26 = 0, which leads to table 1, and there 0x00851021 & 63 = 33, the slot of
    // addu.
    uint8_t shift;
    uint32_t mask;
    const char *reachedFrom;  // "table:slot" or "table:first-last", blank separated
};

// A table can hang from more than one slot: table 24 is reached from slots 24 and 32 of table 3,
// and table 6 from the sixteen slots 16-31 of table 5. The root has no parent, and tables 13 and
// 26 are not linked from anywhere.
const TableShape kShapes[] = {
    {0, 26, 63, ""},           {1, 0, 63, "0:0"},        {2, 0, 63, "0:28"},      {3, 0, 63, "0:31"},
    {4, 16, 31, "0:1"},        {5, 21, 31, "0:16"},      {6, 0, 63, "5:16-31"},   {7, 21, 31, "0:17"},
    {8, 16, 31, "7:8"},        {9, 0, 63, "7:16"},       {10, 0, 63, "7:20"},     {11, 21, 31, "0:18"},
    {12, 16, 3, "11:8"},       {13, 0, 0, ""},           {14, 23, 7, "0:24"},     {15, 23, 7, "0:25"},
    {16, 23, 7, "0:27"},       {17, 21, 31, "0:52"},     {18, 16, 31, "17:1"},    {19, 16, 31, "17:0"},
    {20, 23, 7, "0:55"},       {21, 21, 31, "0:60"},     {22, 16, 15, "21:28"},   {23, 16, 31, "17:2"},
    {24, 6, 31, "3:24 3:32"},  {25, 24, 3, "0:26"},      {26, 0, 0, ""},
};

struct TableRows {
    int number;
    const char *rows;  // "slot:name" or "first-last:name"
};

// Lists instruction rows alone. A slot that leads to a sub-table is absent here and appears in
// kShapes instead, so root slot 0 is missing on purpose. A new or moved instruction needs its slot
// changed here and its name present in the flag, interpreter, formatter and compile lists below.
const TableRows kRows[] = {
    {0, "2:j 3:jal 4:beq 5:bne 6:blez 7:bgtz 8:addi 9:addiu 10:slti 11:sltiu 12:andi 13:ori 14:xori "
        "15:lui 20:beql 21:bnel 22:blezl 23:bgtzl 32:lb 33:lh 34:lwl 35:lw 36:lbu 37:lhu 38:lwr 40:sb "
        "41:sh 42:swl 43:sw 46:swr 47:cache 48:ll 49:lwc1 50:lv.s 53:lv 54:lv.q 56:sc 57:swc1 58:sv.s "
        "61:sv 62:sv.q 63:vflush"},
    {1, "0:sll 2:srl 3:sra 4:sllv 6:srlv 7:srav 8:jr 9:jalr 10:movz 11:movn 12:syscall 13:break 15:sync "
        "16:mfhi 17:mthi 18:mflo 19:mtlo 22:clz 23:clo 24:mult 25:multu 26:div 27:divu 28:madd 29:maddu "
        "32:add 33:addu 34:sub 35:subu 36:and 37:or 38:xor 39:nor 42:slt 43:sltu 44:max 45:min 46:msub "
        "47:msubu 48:tge 49:tgeu 50:tlt 51:tltu 52:teq 54:tne"},
    {2, "0:halt 36:mfic 38:mtic"},
    {3, "0:ext 4:ins 59:rdhwr"},
    {4, "0:bltz 1:bgez 2:bltzl 3:bgezl 8:tgei 9:tgeiu 10:tlti 11:tltiu 12:teqi 14:tnei 16:bltzal "
        "17:bgezal 18:bltzall 19:bgezall 31:synci"},
    {5, "0:mfc0 4:mtc0 10:rdpgpr 11:mfmc0 14:wrpgpr"},
    {6, "1:tlbr 2:tlbwi 6:tlbwr 8:tlbp 24:eret 25:iack 31:deret 32:wait"},
    {7, "0:mfc1 2:cfc1 4:mtc1 6:ctc1"},
    {8, "0:bc1f 1:bc1t 2:bc1fl 3:bc1tl"},
    {9, "0:add.s 1:sub.s 2:mul.s 3:div.s 4:sqrt.s 5:abs.s 6:mov.s 7:neg.s 12:round.w.s 13:trunc.w.s "
        "14:ceil.w.s 15:floor.w.s 36:cvt.w.s 38:dis.int 48:c.f 49:c.un 50:c.eq 51:c.ueq 52:c.olt "
        "53:c.ult 54:c.ole 55:c.ule 56:c.sf 57:c.ngle 58:c.seq 59:c.ngl 60:c.lt 61:c.nge 62:c.le 63:c.ngt"},
    {10, "32:cvt.s.w"},
    {11, "0:mfc2 2:cfc2 3:mfv 4:mtc2 6:ctc2 7:mtv 9-15:??"},
    {12, "0:bvf 1:bvt 2:bvfl 3:bvtl"},
    {14, "0:vadd 1:vsub 2:vsbn 7:vdiv"},
    {15, "0:vmul 1:vdot 2:vscl 4:vhdp 5:vcrs 6:vdet"},
    {16, "0:vcmp 2:vmin 3:vmax 5:vscmp 6:vsge 7:vslt"},
    {17, "3:vcst 16:vf2in 17:vf2iz 18:vf2iu 19:vf2id 20:vi2f 21:vcmov 24-31:vwbn.s"},
    {18, "0:vrnds 1:vrndi 2:vrndf1 3:vrndf2 12:vsbz 18:vf2h 19:vh2f 23:vlgb 24:vuc2i 25:vc2i 26:vus2i "
         "27:vs2i 28:vi2uc 29:vi2c 30:vi2us 31:vi2s"},
    {19, "0:vmov 1:vabs 2:vneg 3:vidt 4:vsat0 5:vsat1 6:vzero 7:vone 16:vrcp 17:vrsq 18:vsin 19:vcos "
         "20:vexp2 21:vlog2 22:vsqrt 23:vasin 24:vnrcp 26:vnsin 28:vrexp2"},
    {20, "0-1:vpfxs 2-3:vpfxt 4-5:vpfxd 6:viim.s 7:vfim.s"},
    {21, "0-3:vmmul 4-7:v(h)tfm2 8-11:v(h)tfm3 12-15:v(h)tfm4 16-19:vmscl 20-23:vcrsp.t/vqmul.q 29:vrot"},
    {22, "0:vmmov 3:vmidt 6:vmzero 7:vmone"},
    {23, "0:vsrt1 1:vsrt2 2:vbfy1 3:vbfy2 4:vocp 5:vsocp 6:vfad 7:vavg 8:vsrt3 9:vsrt4 10:vsgn 16:vmfvc "
         "17:vmtvc 25:vt4444 26:vt5551 27:vt5650"},
    {24, "2:wsbh 3:wsbw 16:seb 20:bitrev 24:seh"},
    {25, "0:RUNBLOCK 1:RetKrnl 2:CallRepl"},
};

// "a:x" or "a-b:x" into (first, last, x).
void ParseSlotRange(const std::string &item, int *first, int *last, std::string *rest) {
    // The first colon separates the range from the rest, and a dash is looked for in the range
    // alone, so the rest may contain dashes. "24-31:vwbn.s" gives 24, 31 and "vwbn.s"; "29:vrot"
    // gives 29 twice.
    size_t colon = item.find(':');
    std::string range = item.substr(0, colon);
    *rest = item.substr(colon + 1);
    size_t dash = range.find('-');
    *first = std::stoi(range.substr(0, dash));
    *last = dash == std::string::npos ? *first : std::stoi(range.substr(dash + 1));
}

// Walks the tables once, counting the kinds of slot and collecting the links between tables, then
// compares those links with the ones spelled out in kShapes. The totals catch a slot that changes
// kind, the link map one that points to a different table.
TEST(MIPSTablesTest, TheTreeHasItsFixedShape) {
    int slots = 0, rows = 0, inner = 0, invalid = 0;
    std::map<std::pair<int, int>, int> innerNodes;  // (table, slot) -> sub-table
    for (int t = 0; t < kOpcodeTableCount; t++) {
        const OpcodeTableInfo &info = GetOpcodeTable(t);
        SCOPED_TRACE(t);
        EXPECT_EQ(info.encoding.shift, kShapes[t].shift);
        EXPECT_EQ(info.encoding.mask, kShapes[t].mask);
        // These two numbers are placeholders without slots. They stay in the numbering so that the
        // later tables keep their indices, and the loop has to leave before the checks that
        // require slots.
        if (t == 13 || t == 26) {
            EXPECT_EQ(info.slots, nullptr);
            EXPECT_EQ(info.slotCount, 0u);
            continue;
        }
        // Fatal assertions, because the loop below dereferences the slots up to slotCount.
        ASSERT_NE(info.slots, nullptr);
        // With mask + 1 slots, a masked selector is in range whatever the op holds, so a walk down
        // the tree cannot index past the end of a table.
        ASSERT_EQ(info.slotCount, kShapes[t].mask + 1);
        for (uint32_t s = 0; s < info.slotCount; s++) {
            const OpcodeEntry &e = info.slots[s];
            slots++;
            if (e.subTable == -1) {
                rows++;
                continue;
            }
            // Invalid slots and inner nodes carry nothing but their index.
            EXPECT_EQ(e.name, nullptr) << s;
            EXPECT_EQ(e.compile, nullptr) << s;
            EXPECT_EQ(e.disassemble, nullptr) << s;
            EXPECT_EQ(e.interpret, nullptr) << s;
            EXPECT_EQ(e.flags, 0u) << s;
            // -2 is an op that does not exist. Anything else that gets here has to be a table
            // index, so other negative values stop the test.
            if (e.subTable == -2) {
                invalid++;
            } else {
                ASSERT_GE(e.subTable, 0) << s;
                inner++;
                innerNodes[{t, static_cast<int>(s)}] = e.subTable;
            }
        }
    }
    // The numbers just below and just above the range must give an info without slots, so a caller
    // can test slots for null instead of checking the range first.
    for (int outside : {-1, kOpcodeTableCount})
        EXPECT_EQ(GetOpcodeTable(outside).slots, nullptr);
    // The slot total follows from the masks: seven tables of 64, eleven of 32, one of 16, four of
    // 8 and two of 4 make 448 + 352 + 16 + 32 + 8 = 856. The other three counts partition it: 304
    // + 40 + 512 = 856.
    EXPECT_EQ(slots, 856);
    EXPECT_EQ(rows, 304);
    // Counts links, not tables, so a table with several parents counts once per parent slot. Table
    // 6 accounts for sixteen of the 40 and table 24 for two.
    EXPECT_EQ(inner, 40);
    EXPECT_EQ(invalid, 512);

    std::map<std::pair<int, int>, int> expected;
    for (const TableShape &shape : kShapes) {
        for (const std::string &item : Words(shape.reachedFrom)) {
            int first, last;
            std::string table;
            // "table:slots" is written the other way round from "slots:name"; swap it.
            size_t colon = item.find(':');
            // ParseSlotRange wants the range in front. "5:16-31" becomes "16-31:5", which parses
            // to slots 16 to 31 and the parent table "5".
            std::string swapped = item.substr(colon + 1) + ":" + item.substr(0, colon);
            ParseSlotRange(swapped, &first, &last, &table);
            for (int s = first; s <= last; s++)
                expected[{std::stoi(table), s}] = shape.number;
        }
    }
    // Comparing whole maps works both ways: a link that is missing from the tables fails, and so
    // does one that kShapes does not list.
    EXPECT_EQ(innerNodes, expected);
}

// Compares position and name together over the whole tree, so a row that is added, dropped,
// renamed or moved to another slot shows up as a difference between the two maps.
TEST(MIPSTablesTest, EverySlotHoldsItsInstruction) {
    std::map<std::pair<int, int>, std::string> expected;
    for (const TableRows &t : kRows) {
        for (const std::string &item : Words(t.rows)) {
            int first, last;
            std::string name;
            ParseSlotRange(item, &first, &last, &name);
            for (int s = first; s <= last; s++)
                expected[{t.number, s}] = name;
        }
    }
    std::map<std::pair<int, int>, std::string> actual;
    for (const RowRef &r : AllRows()) {
        // Must stop here on a null name, since the next statement builds a std::string from it.
        ASSERT_NE(r.entry->name, nullptr) << r.table << ":" << r.slot;
        actual[{r.table, r.slot}] = r.entry->name;
        // A row without a formatter cannot occur.
        EXPECT_NE(r.entry->disassemble, nullptr) << r.entry->name;
    }
    EXPECT_EQ(actual, expected);
}

// ---------------------------------------------------------------------------------------------
// Info flags, grouped by value.

struct FlagGroup {
    // Needs 64 bits: the groups for mfhi, mult or mfc1 use bits above 31.
    uint64_t flags;
    const char *rows;
};

// A name may stand in one group and no more, and rows without flags need their entry in the 0x0
// group too, because a name that is not listed fails the test. The value for RUNBLOCK is the low
// 32 bits set, not all 64.
const FlagGroup kFlagGroups[] = {
    {0x0, "break sync tge tgeu tlt tltu teq tne halt rdhwr tgei tgeiu tlti tltiu teqi tnei synci rdpgpr "
          "mfmc0 wrpgpr tlbr tlbwi tlbwr tlbp eret iack deret wait dis.int cfc2 ctc2 ?? RetKrnl CallRepl"},
    {0x1000, "mtc0 mtc2"},
    {0x100000, "mfc0 mfc2"},
    {0x1000000, "mfic mtic"},
    {0x100200, "ext"},
    {0x101200, "ins"},
    {0x104000, "lui"},
    {0x104200, "addi addiu slti sltiu andi ori xori"},
    {0x114601, "lb lbu"},
    {0x114602, "lh lhu"},
    {0x114603, "lw"},
    {0x115603, "lwl lwr"},
    {0x805601, "sb"},
    {0x805602, "sh"},
    {0x805603, "sw swl swr"},
    {0x14600, "cache"},
    {0x1114603, "ll"},
    {0x925603, "sc"},
    {0x1830000, "syscall"},
    {0x200200, "clz clo"},
    {0x201000, "wsbh wsbw seb bitrev seh"},
    {0x201200, "add addu sub subu and or xor nor slt sltu max min"},
    {0x201209, "movz"},
    {0x20120a, "movn"},
    {0x203000, "sll srl sra"},
    {0x201a00, "sllv srlv srav"},
    {0x310, "jr"},
    {0x200310, "jalr"},
    {0x8110, "j"},
    {0x408110, "jal"},
    {0x5291, "beq"},
    {0x5292, "bne"},
    {0x52d1, "beql"},
    {0x52d2, "bnel"},
    {0x4293, "blez"},
    {0x4294, "bgtz"},
    {0x4295, "bltz"},
    {0x4296, "bgez"},
    {0x42d3, "blezl"},
    {0x42d4, "bgtzl"},
    {0x42d5, "bltzl"},
    {0x42d6, "bgezl"},
    {0x404295, "bltzal"},
    {0x404296, "bgezal"},
    {0x4042d5, "bltzall"},
    {0x4042d6, "bgezall"},
    {0x800200000, "mfhi"},
    {0x400200000, "mflo"},
    {0x8000000200, "mthi"},
    {0x4000000200, "mtlo"},
    {0xc000001200, "mult multu div divu"},
    {0xcc00001200, "madd maddu msub msubu"},
    {0x140100000, "mfc1"},
    {0x40160000, "cfc1"},
    {0x2040001000, "mtc1"},
    {0x43001000, "ctc1"},
    {0x40044091, "bc1f"},
    {0x40044092, "bc1t"},
    {0x400440d1, "bc1fl"},
    {0x400440d2, "bc1tl"},
    {0x1340000000, "add.s sub.s mul.s div.s"},
    {0x1140000000, "sqrt.s abs.s mov.s neg.s round.w.s trunc.w.s ceil.w.s floor.w.s cvt.w.s cvt.s.w"},
    {0x42000000, "c.f c.sf"},
    {0x342000000, "c.un c.eq c.ueq c.olt c.ult c.ole c.ule c.ngle c.seq c.ngl c.lt c.nge c.le c.ngt"},
    {0x40040014604, "lwc1"},
    {0x240804604, "swc1"},
    {0x201a0000, "mfv"},
    {0x25001000, "mtv"},
    {0x20084090, "bvf bvt"},
    {0x200840d0, "bvfl bvtl"},
    {0x31014604, "lv.s"},
    {0x31014605, "lv lv.q"},
    {0x30824604, "sv.s"},
    {0x30824605, "sv sv.q"},
    {0x30000000, "vflush"},
    {0x21004000, "vpfxs vpfxt vpfxd"},
    {0x29004000, "viim.s vfim.s"},
    {0x29000000, "vcst vidt vzero vone vmidt vmzero vmone"},
    {0x2c020000, "vcmp"},
    {0x290a0000, "vcmov"},
    {0x210a0000, "vmfvc"},
    {0x25020000, "vmtvc"},
    {0x21020000, "vsbn vsbz vlgb vsrt1 vsrt2 vsrt3 vsrt4 vavg vwbn.s"},
    {0x29020000, "vadd vsub vdiv vmul vdot vscl vhdp vcrs vdet vmin vmax vscmp vsge vslt vf2in vf2iz vf2iu "
                 "vf2id vi2f vmov vabs vneg vsat0 vsat1 vrcp vrsq vsin vcos vexp2 vlog2 vsqrt vasin vnrcp "
                 "vnsin vrexp2 vrnds vrndi vrndf1 vrndf2 vf2h vh2f vuc2i vc2i vus2i vs2i vi2uc vi2c vi2us "
                 "vi2s vbfy1 vbfy2 vocp vsocp vfad vsgn vt4444 vt5551 vt5650 vmmul v(h)tfm2 v(h)tfm3 "
                 "v(h)tfm4 vmscl vcrsp.t/vqmul.q vrot vmmov"},
    {0xffffffff, "RUNBLOCK"},
};

// Inverts the groups into a map from name to flags, then checks the flags in each slot that
// carries the name. Slots that repeat an instruction are therefore also held to identical flags.
TEST(MIPSTablesTest, EveryRowCarriesItsInfoFlags) {
    std::map<std::string, uint64_t> expected;
    for (const FlagGroup &g : kFlagGroups) {
        for (const std::string &name : Words(g.rows)) {
            // emplace leaves an existing key alone and returns false, so a name that was put into
            // two groups is reported instead of being checked against whichever group came first.
            EXPECT_TRUE(expected.emplace(name, g.flags).second) << name << " listed twice";
        }
    }
    const auto byName = RowsByName();
    // Together with the lookup below this makes the two sets of names equal. The lookup finds rows
    // that the list lacks, and the size finds listed names that no row has.
    EXPECT_EQ(byName.size(), expected.size());
    int vfpuArithmeticSlots = 0;
    for (const auto &[name, entries] : byName) {
        auto it = expected.find(name);
        ASSERT_NE(it, expected.end()) << name;
        for (const OpcodeEntry *e : entries) {
            EXPECT_EQ(e->flags, it->second) << name << std::hex << " has " << e->flags;
            if (e->flags == 0x29020000)
                vfpuArithmeticSlots++;
        }
    }
    // The last big group counts slots, so the repeated ones count several times.
    EXPECT_EQ(vfpuArithmeticSlots, 84);
}

// ---------------------------------------------------------------------------------------------
// Interpreter, disassembler and translator columns.

struct InterpreterGroup {
    // Null for rows that have no interpreter. InterpretOpcode treats those like an op without a
    // row: it logs, reports and skips them.
    MIPSInterpretFunc handler;
    const char *rows;
};

// The final group with a null handler is an assertion like the others: giving one of those
// instructions an interpreter means moving its name to a group with a handler.
const InterpreterGroup kInterpreterGroups[] = {
    {InterpretJump, "j jal"},
    {InterpretBranch, "beq bne blez bgtz beql bnel blezl bgtzl"},
    {InterpretRegImmBranch, "bltz bgez bltzl bgezl bltzal bgezal bltzall bgezall"},
    {InterpretRegisterJump, "jr jalr"},
    {InterpretImmediateAlu, "addi addiu slti sltiu andi ori xori lui"},
    {InterpretLoadStore, "lb lh lwl lw lbu lhu lwr sb sh swl sw swr"},
    {InterpretCache, "cache"},
    {InterpretLinkedAccess, "ll sc"},
    {InterpretFpuLoadStore, "lwc1 swc1"},
    {InterpretShift, "sll srl sra sllv srlv srav"},
    {InterpretRegisterAlu, "movz movn add addu sub subu and or xor nor slt sltu max min"},
    {InterpretSyscall, "syscall"},
    {InterpretBreak, "break"},
    {InterpretHiLo, "mfhi mthi mflo mtlo mult multu div divu madd maddu msub msubu"},
    {InterpretCountLeading, "clz clo"},
    {InterpretInterruptControl, "mfic mtic"},
    {InterpretBitField, "ext ins"},
    {InterpretByteSwap, "wsbh wsbw"},
    {InterpretSignExtendReverse, "seb bitrev seh"},
    {InterpretFpuMove, "mfc1 cfc1 mtc1 ctc1"},
    {InterpretFpuBranch, "bc1f bc1t bc1fl bc1tl"},
    {InterpretFpuThreeOp, "add.s sub.s mul.s div.s"},
    {InterpretFpuTwoOp, "sqrt.s abs.s mov.s neg.s round.w.s trunc.w.s ceil.w.s floor.w.s cvt.w.s cvt.s.w"},
    {InterpretInterruptOp, "dis.int"},
    {InterpretFpuCompare, "c.f c.un c.eq c.ueq c.olt c.ult c.ole c.ule c.sf c.ngle c.seq c.ngl c.lt c.nge "
                          "c.le c.ngt"},
    {InterpretVfpuBranch, "bvf bvt bvfl bvtl"},
    {InterpretEmuhack, "RUNBLOCK RetKrnl CallRepl"},
    {InterpretNoOp, "sync vflush"},
    // The VFPU families.
    {InterpretVfpuLoadStoreSingle, "lv.s sv.s"},
    {InterpretVfpuLoadUnaligned, "lv"},
    {InterpretVfpuStoreUnaligned, "sv"},
    {InterpretVfpuLoadStoreQuad, "lv.q sv.q"},
    {InterpretVfpuRegisterMove, "mfv mtv"},
    {InterpretVectorBinary, "vadd vsub vmul vdiv"},
    {InterpretSetExponent, "vsbn"},
    {InterpretVectorDot, "vdot"},
    {InterpretVectorScale, "vscl"},
    {InterpretHomogeneousDot, "vhdp"},
    {InterpretCross, "vcrs"},
    {InterpretDeterminant, "vdet"},
    {InterpretVectorCompare, "vcmp"},
    {InterpretMinMax, "vmin vmax"},
    {InterpretScaledCompare, "vscmp"},
    {InterpretSetCompare, "vsge vslt"},
    {InterpretVectorConstant, "vcst"},
    {InterpretFloatToInt, "vf2in vf2iz vf2iu vf2id"},
    {InterpretIntToFloat, "vi2f"},
    {InterpretConditionalMove, "vcmov"},
    {InterpretWrapBits, "vwbn.s"},
    {InterpretVectorUnary, "vmov vabs vneg vsat0 vsat1 vrcp vrsq vsin vcos vexp2 vlog2 vsqrt vasin vnrcp "
                           "vnsin vrexp2"},
    {InterpretVectorIdentity, "vidt"},
    {InterpretVectorInit, "vzero vone"},
    {InterpretRandomSeed, "vrnds"},
    {InterpretRandom, "vrndi vrndf1 vrndf2"},
    {InterpretVfpuUnimplemented, "vsbz vlgb"},
    {InterpretHalfConvert, "vf2h vh2f"},
    {InterpretIntUnpack, "vuc2i vc2i vus2i vs2i"},
    {InterpretIntPack, "vi2uc vi2c vi2us vi2s"},
    {InterpretSort, "vsrt1 vsrt2 vsrt3 vsrt4"},
    {InterpretButterfly, "vbfy1 vbfy2"},
    {InterpretOneComplement, "vocp"},
    {InterpretSignedOneComplement, "vsocp"},
    {InterpretHorizontal, "vfad vavg"},
    {InterpretSign, "vsgn"},
    {InterpretVfpuControlMove, "vmfvc vmtvc"},
    {InterpretColorPack, "vt4444 vt5551 vt5650"},
    {InterpretVfpuPrefix, "vpfxs vpfxt vpfxd"},
    {InterpretVfpuImmediate, "viim.s vfim.s"},
    {InterpretMatrixMultiply, "vmmul"},
    {InterpretTransform, "v(h)tfm2 v(h)tfm3 v(h)tfm4"},
    {InterpretMatrixScale, "vmscl"},
    {InterpretCrossQuaternion, "vcrsp.t/vqmul.q"},
    {InterpretRotate, "vrot"},
    {InterpretMatrixMove, "vmmov"},
    {InterpretMatrixInit, "vmidt vmzero vmone"},
    {nullptr, "tge tgeu tlt tltu teq tne halt rdhwr tgei tgeiu tlti tltiu teqi tnei synci mfc0 mtc0 rdpgpr "
              "mfmc0 wrpgpr tlbr tlbwi tlbwr tlbp eret iack deret wait mfc2 cfc2 mtc2 ctc2 ??"},
};

// Handlers are compared by address, so two functions that behave alike are still different here. A
// row whose name is in no group stops the test instead of being taken for one without an
// interpreter.
TEST(MIPSTablesTest, EveryRowHasItsInterpreter) {
    std::map<std::string, MIPSInterpretFunc> expected;
    for (const InterpreterGroup &g : kInterpreterGroups) {
        for (const std::string &name : Words(g.rows))
            EXPECT_TRUE(expected.emplace(name, g.handler).second) << name << " listed twice";
    }
    const auto byName = RowsByName();
    EXPECT_EQ(byName.size(), expected.size());
    for (const auto &[name, entries] : byName) {
        auto it = expected.find(name);
        ASSERT_NE(it, expected.end()) << name;
        for (const OpcodeEntry *e : entries)
            EXPECT_EQ(e->interpret, it->second) << name;
    }
}

// The formatter is a required column. Unlike the interpreter groups there is no null group, and
// even rows that are not executed have DisGeneric or a formatter of their own.
struct DisassemblerGroup {
    MIPSDisFunc formatter;
    const char *rows;
};

// A formatter may head one group and no more. To move an instruction to a different formatter, put
// its name on that formatter's existing line.
const DisassemblerGroup kDisassemblerGroups[] = {
    {DisAllegrex, "wsbh wsbw seb bitrev seh"},
    {DisCache, "cache"},
    {DisEmuhack, "RUNBLOCK RetKrnl CallRepl"},
    {DisFpuTwoOp, "sqrt.s abs.s mov.s neg.s round.w.s trunc.w.s ceil.w.s floor.w.s cvt.w.s cvt.s.w"},
    {DisFpuThreeOp, "add.s sub.s mul.s div.s"},
    {DisFpuBranch, "bc1f bc1t bc1fl bc1tl"},
    {DisFpuCompare, "c.f c.un c.eq c.ueq c.olt c.ult c.ole c.ule c.sf c.ngle c.seq c.ngl c.lt c.nge c.le c.ngt"},
    {DisFpuLoadStore, "lwc1 swc1"},
    {DisMoveFromHiLo, "mfhi mflo"},
    {DisMoveToHiLo, "mthi mtlo"},
    {DisLui, "lui"},
    {DisOri, "ori"},
    {DisAddImmediate, "addi addiu"},
    {DisImmediateAlu, "slti sltiu andi xori"},
    {DisLoadStore, "lb lh lwl lw lbu lhu lwr sb sh swl sw swr"},
    {DisJumpRegister, "jr jalr"},
    {DisJump, "j jal"},
    {DisMulDiv, "mult multu div divu madd maddu msub msubu"},
    {DisCountLeading, "clz clo"},
    {DisAdduOr, "addu or"},
    {DisRegisterAlu, "movz movn add sub subu and xor nor slt sltu max min tge tgeu tlt tltu teq tne"},
    {DisBranchTwoReg, "beq bne beql bnel"},
    {DisBranchOneReg, "blez bgtz blezl bgtzl bltz bgez bltzl bgezl bltzal bgezal bltzall bgezall"},
    {DisShift, "sll srl sra"},
    {DisShiftVariable, "sllv srlv srav"},
    {DisBitField, "ext ins"},
    {DisSyscall, "syscall"},
    {DisFpuMove, "mfc1 cfc1 mtc1 ctc1"},
    {DisGeneric, "ll sc break sync halt mfic mtic rdhwr tgei tgeiu tlti tltiu teqi tnei synci mfc0 mtc0 rdpgpr "
                 "mfmc0 wrpgpr tlbr tlbwi tlbwr tlbp eret iack deret wait dis.int mfc2 cfc2 mtc2 ctc2 ?? vsbz "
                 "vlgb"},
    {DisColorPack, "vt4444 vt5551 vt5650"},
    {DisCrossQuaternion, "vcrsp.t/vqmul.q"},
    {DisMatrixMultiply, "vmmul"},
    {DisMatrixInit, "vmidt vmzero vmone"},
    {DisMatrixMove, "vmmov"},
    {DisVfpuRegisterMove, "mfv mtv"},
    {DisVfpuLoadStoreSingle, "lv.s sv.s"},
    {DisVfpuLoadStoreUnaligned, "lv sv"},
    {DisVfpuLoadStoreQuad, "lv.q sv.q"},
    {DisVfpuBranch, "bvf bvt bvfl bvtl"},
    {DisDestPrefix, "vpfxd"},
    {DisSourcePrefix, "vpfxs vpfxt"},
    {DisRotate, "vrot"},
    {DisVectorScale, "vscl"},
    {DisConditionalMove, "vcmov"},
    {DisVectorCompare, "vcmp"},
    {DisCross, "vcrs"},
    {DisVectorConstant, "vcst"},
    {DisVectorDot, "vdot vhdp vdet"},
    {DisVectorInit, "vidt vzero vone"},
    {DisVectorUnary, "vmov vabs vneg vsat0 vsat1 vrcp vrsq vsin vcos vexp2 vlog2 vsqrt vasin vnrcp vnsin vrexp2"},
    {DisVectorBinary, "vadd vsub vsbn vdiv vmul vmin vmax vscmp vsge vslt"},
    {DisVectorPack, "vf2h vi2uc vi2c vi2us vi2s"},
    {DisFloatIntConvert, "vf2in vf2iz vf2iu vf2id vi2f"},
    {DisHorizontal, "vfad vavg"},
    {DisVflush, "vflush"},
    {DisHalfToFloat, "vh2f"},
    {DisVfpuImmediate, "viim.s vfim.s"},
    {DisControlMove, "vmfvc vmtvc"},
    {DisMatrixScale, "vmscl"},
    {DisRandom, "vrndi vrndf1 vrndf2"},
    {DisRandomSeed, "vrnds"},
    {DisVectorUnpack, "vuc2i vc2i vus2i vs2i vsrt1 vsrt2 vbfy1 vbfy2 vocp vsocp vsrt3 vsrt4 vsgn"},
    {DisTransform, "v(h)tfm2 v(h)tfm3 v(h)tfm4"},
    {DisWrapBits, "vwbn.s"},
};

TEST(MIPSTablesTest, EachDisassemblerGroupSharesOneFormatter) {
    std::map<std::string, MIPSDisFunc> expected;
    std::set<MIPSDisFunc> formatters;
    for (const DisassemblerGroup &g : kDisassemblerGroups) {
        // A second group with the same formatter fails here, and two formatters that turn out to
        // have the same address do as well. The groups are therefore exactly the sets of rows that
        // share a formatter.
        EXPECT_TRUE(formatters.insert(g.formatter).second) << g.rows;
        for (const std::string &name : Words(g.rows))
            EXPECT_TRUE(expected.emplace(name, g.formatter).second) << name << " listed twice";
    }
    const auto byName = RowsByName();
    EXPECT_EQ(byName.size(), expected.size());
    for (const auto &[name, entries] : byName) {
        auto it = expected.find(name);
        ASSERT_NE(it, expected.end()) << name;
        for (const OpcodeEntry *e : entries)
            EXPECT_EQ(e->disassemble, it->second) << name;
    }
}

// The translator's operations in the order of its interface.
const CompileOp kCompileOps[] = {
#define LIST_COMPILE_OP(name) &CodeTranslator::name,
    CODE_TRANSLATOR_COMPILE_OPS(LIST_COMPILE_OP)
#undef LIST_COMPILE_OP
};

// Group k shares operation k of the interface.
const char *const kTranslatorGroups[] = {
    "ll sc tge tgeu tlt tltu teq tne tgei tgeiu tlti tltiu teqi tnei halt mfic mtic rdhwr synci mfc0 mtc0 "
    "rdpgpr mfmc0 wrpgpr tlbr tlbwi tlbwr tlbp eret iack deret wait dis.int mfc2 cfc2 mtc2 ctc2 ?? vsbn "
    "vscmp vwbn.s vrnds vrndi vrndf1 vrndf2 vsbz vf2h vlgb vsrt1 vsrt2 vsocp vsrt3 vsrt4",
    "RUNBLOCK",
    "CallRepl",
    "lb lh lwl lw lbu lhu lwr sb sh swl sw swr",
    "cache",
    "beq bne blez bgtz beql bnel blezl bgtzl",
    "bltz bgez bltzl bgezl bltzal bgezal bltzall bgezall",
    "bc1f bc1t bc1fl bc1tl",
    "lwc1 swc1",
    "c.f c.un c.eq c.ueq c.olt c.ult c.ole c.ule c.sf c.ngle c.seq c.ngl c.lt c.nge c.le c.ngt",
    "j jal",
    "jr jalr",
    "syscall",
    "break",
    "addi addiu slti sltiu andi ori xori lui",
    "clz clo",
    "movz movn add addu sub subu and or xor nor slt sltu max min",
    "sll srl sra sllv srlv srav",
    "seb bitrev seh",
    "wsbh wsbw",
    "bvf bvt bvfl bvtl",
    "mfhi mthi mflo mtlo mult multu div divu madd maddu msub msubu",
    "ext ins",
    "add.s sub.s mul.s div.s",
    "sqrt.s abs.s mov.s neg.s round.w.s trunc.w.s ceil.w.s floor.w.s cvt.w.s cvt.s.w",
    "mfc1 cfc1 mtc1 ctc1",
    "lv.s sv.s",
    "lv lv.q sv sv.q",
    "vpfxs vpfxt vpfxd",
    "vzero vone",
    "vmidt vmzero vmone",
    "vdot",
    "vadd vsub vdiv vmul vmin vmax vsge vslt",
    "vmov vabs vneg vsat0 vsat1 vrcp vrsq vsin vcos vexp2 vlog2 vsqrt vasin vnrcp vnsin vrexp2",
    "mfv mtv",
    "vmfvc",
    "vmtvc",
    "vmmov",
    "vscl",
    "vmmul",
    "vmscl",
    "v(h)tfm2 v(h)tfm3 v(h)tfm4",
    "vhdp",
    "vcrs",
    "vdet",
    "vi2uc vi2c vi2us vi2s",
    "vuc2i vc2i vus2i vs2i",
    "vf2in vf2iz vf2iu vf2id",
    "vi2f",
    "vh2f",
    "vcst",
    "vfad vavg",
    "vrot",
    "vidt",
    "vcmp",
    "vcmov",
    "viim.s",
    "vfim.s",
    "vcrsp.t/vqmul.q",
    "vsgn",
    "vocp",
    "vt4444 vt5551 vt5650",
    "vbfy1 vbfy2",
    "vflush sync",
};

TEST(MIPSTablesTest, EveryRowKeepsItsCompileOperation) {
    // The two arrays are tied together by index alone. An operation inserted in the middle of
    // CODE_TRANSLATOR_COMPILE_OPS shifts those after it, so its group string has to be inserted at
    // the same position. This check catches a missing string, and the loop below catches one in
    // the wrong place.
    ASSERT_EQ(std::size(kTranslatorGroups), std::size(kCompileOps));
    std::map<std::string, size_t> group;
    for (size_t k = 0; k < std::size(kTranslatorGroups); k++) {
        for (const std::string &name : Words(kTranslatorGroups[k]))
            EXPECT_TRUE(group.emplace(name, k).second) << name << " listed twice";
    }
    // Unlike the other column tests this one does not compare the number of names, so a name that
    // is listed but belongs to no row goes unnoticed here; the slot list already pins which names
    // exist.
    for (const auto &[name, entries] : RowsByName()) {
        for (const OpcodeEntry *e : entries) {
            // The one row without a compile operation. It is left out of the groups, because their
            // index always means a real member of the interface.
            if (name == "RetKrnl") {
                EXPECT_EQ(e->compile, nullptr);
                continue;
            }
            auto it = group.find(name);
            ASSERT_NE(it, group.end()) << name;
            // The message counts groups from 1 while the stored index counts from 0.
            EXPECT_TRUE(e->compile == kCompileOps[it->second]) << name << " is not in group " << it->second + 1;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The walkers.

TEST(MIPSTablesTest, LookupFollowsTheSelectorBits) {
    struct Case {
        uint32_t op;
        const char *name;
    };
    // For the BSHFL words the function field picks table 24 and bits 6-10 pick the row: 0x7C0000A0
    // has function 0x20 and 0xA0 >> 6 = 2, 0x7C000098 has function 0x18 and 0x98 >> 6 = 2, so both
    // are wsbh.
    const Case cases[] = {
        {0x00000000, "sll"},
        {0x00851021, "addu"},
        {0x68000000, "RUNBLOCK"},
        {0x69000000, "RetKrnl"},
        {0x6A000000, "CallRepl"},
        {0x6AFFFFFF, "CallRepl"},
        // BSHFL by bits 6-10, reached through function 0x20 and 0x18 alike.
        {0x7C0000A0, "wsbh"},
        {0x7C0000E0, "wsbw"},
        {0x7C000098, "wsbh"},
        {0x7C0000D8, "wsbw"},
        {0x7C021420, "seb"},
        {0x7C021418, "seb"},
        {0x7C021520, "bitrev"},
        {0x7C021620, "seh"},
        // Three tables deep.
        {0xD0000000, "vmov"},
        {0xD0010000, "vabs"},
        {0xD0200000, "vrnds"},
        {0xD0400000, "vsrt1"},
        {0xF3800000, "vmmov"},
        {0xF3830000, "vmidt"},
        {0x45010000, "bc1t"},
        {0x49010000, "bvt"},
        {0x46000030, "c.f"},
        {0x46800020, "cvt.s.w"},
    };
    for (const Case &c : cases) {
        const OpcodeEntry *e = LookupOpcodeEntry(c.op);
        ASSERT_NE(e, nullptr) << std::hex << c.op;
        EXPECT_STREQ(e->name, c.name) << std::hex << c.op;
        EXPECT_STREQ(GetOpcodeName(c.op), c.name);
        EXPECT_EQ(GetOpcodeFlags(c.op), e->flags);
    }
    // The expected value is unsigned and 32 bits wide. If the flags were sign-extended on their
    // way to 64 bits, the comparison would fail.
    EXPECT_EQ(GetOpcodeFlags(0x68000000), 0xFFFFFFFFu);
    // A valid row without flags and an op without a row differ only in the invalid bit.
    EXPECT_EQ(GetOpcodeFlags(0x00850030), 0u);  // tge
    EXPECT_STREQ(GetOpcodeName(0x00850030), "tge");

    // COP0 functions are reached from every rs value 16 to 31.
    for (uint32_t rs = 16; rs < 32; rs++)
        EXPECT_STREQ(GetOpcodeName(0x40000018 | (rs << 21)), "eret") << rs;
    // Operand bits in the selector: every slot of a repeated row decodes to the same instruction.
    struct Repeated {
        // Has zeros in the selector field, because the slot number is ORed in. vwbn.s starts at
        // 0xD0000000 | 24 << 21 = 0xD3000000.
        uint32_t base;
        int shift;
        int first, last;
        const char *name;
    };
    const Repeated repeated[] = {
        {0xD0000000, 21, 24, 31, "vwbn.s"},
        {0xF0000000, 21, 0, 3, "vmmul"},
        {0xDC000000, 23, 0, 1, "vpfxs"},
        {0xDC000000, 23, 2, 3, "vpfxt"},
        {0xDC000000, 23, 4, 5, "vpfxd"},
    };
    for (const Repeated &r : repeated) {
        // The first slot sets the flags that the other slots of the run must match, so this test
        // needs no flag values of its own.
        const uint64_t flags = GetOpcodeFlags(r.base | (static_cast<uint32_t>(r.first) << r.shift));
        for (int s = r.first; s <= r.last; s++) {
            const uint32_t op = r.base | (static_cast<uint32_t>(s) << r.shift);
            EXPECT_STREQ(GetOpcodeName(op), r.name) << std::hex << op;
            EXPECT_EQ(GetOpcodeFlags(op), flags) << std::hex << op;
        }
    }
    // COP2 rs 9 to 15: named, formatted, never executed.
    for (uint32_t rs = 9; rs <= 15; rs++) {
        const OpcodeEntry *e = LookupOpcodeEntry(0x48000000 | (rs << 21));
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, "??");
        EXPECT_NE(e->disassemble, nullptr);
        EXPECT_EQ(e->interpret, nullptr);
    }
}

// An op can run out of rows at any depth: at a root slot, or in a table one or two levels further
// down. The outcome must be the same in each case: a null entry, the name "unk" and flags of
// exactly 0x20. Callers can rely on that bit without looking at the entry.
TEST(MIPSTablesTest, OpsWithoutARowAreInvalid) {
    const uint32_t invalid[] = {
        0x6B000000, 0x6BFFFFFF,  // emuhack slot 3
        0x00000001, 0x0000003F,  // SPECIAL holes
        0x70000001, 0x7C000001,  // SPECIAL2, SPECIAL3 holes
        0x7C000060, 0x7C000038,  // BSHFL hole, SPECIAL3 hole
        0x04040000, 0x40200000,  // REGIMM, COP0 holes
        0x42000000, 0x44200000,  // COP0 function 0, COP1 rs 1
        0x45040000, 0x46000008,  // COP1 branch rt 4, COP1 single function 8
        0x46800000, 0x48200000,  // COP1 word function 0, COP2 rs 1
        0x61800000, 0xD0080000,  // VFPU-24 slot 3, VFPU-52/0 slot 8
        0xF3000000, 0xF3810000,  // VFPU-60 slot 24, VFPU-60/28 slot 1
    };
    for (uint32_t op : invalid) {
        EXPECT_EQ(LookupOpcodeEntry(op), nullptr) << std::hex << op;
        EXPECT_STREQ(GetOpcodeName(op), "unk") << std::hex << op;
        EXPECT_EQ(GetOpcodeFlags(op), 0x20u) << std::hex << op;
    }
    // These are the root slots that have neither a row nor a sub-table. The low 26 bits must make
    // no difference, so they are tried as all zeros, all ones and a mixture.
    for (uint32_t major : {19u, 29u, 30u, 39u, 44u, 45u, 51u, 59u}) {
        for (uint32_t low : {0x0u, 0x03FFFFFFu, 0x01234567u}) {
            const uint32_t op = (major << 26) | low;
            EXPECT_EQ(LookupOpcodeEntry(op), nullptr) << std::hex << op;
            EXPECT_STREQ(GetOpcodeName(op), "unk");
            EXPECT_EQ(GetOpcodeFlags(op), 0x20u);
        }
    }
}

TEST(MIPSTablesTest, DisassembleOpcodeWritesNopOrTheFormatterOrNoInstruction) {
    char buf[256];
    // A value that none of the calls below passes, so it can show whether DisassembleOpcode
    // touched the global address.
    DisassemblyAddress = 0x1234;
    DisassembleOpcode(0, 0x08800000, buf, true);
    EXPECT_STREQ(buf, "nop");
    EXPECT_EQ(DisassemblyAddress, 0x1234u);  // op 0 is never looked up

    // Exactly the text and its NUL, nothing after it.
    memset(buf, 'X', sizeof(buf));
    DisassembleOpcode(0x6B000000, 0x08800010, buf, true);
    EXPECT_STREQ(buf, "no instruction :(");
    // The text has 17 characters and its NUL is at index 17, so index 18 is the first byte that
    // must still hold the fill.
    EXPECT_EQ(buf[18], 'X');
    EXPECT_EQ(DisassemblyAddress, 0x08800010u);

    // The row's formatter, with its tabs blanked only when asked.
    const uint32_t op = 0x00851021;
    char direct[256];
    // The formatter is called directly to obtain the expected text, so the test depends on
    // DisassembleOpcode passing that text through, not on its exact wording.
    DisAdduOr(op, direct);
    DisassembleOpcode(op, 0x08800020, buf, false);
    EXPECT_STREQ(buf, direct);
    EXPECT_EQ(DisassemblyAddress, 0x08800020u);
    std::string blanked = direct;
    for (char &c : blanked)
        c = c == '\t' ? ' ' : c;
    DisassembleOpcode(op, 0x08800020, buf, true);
    EXPECT_EQ(std::string(buf), blanked);
    EXPECT_EQ(std::string(buf).find('\t'), std::string::npos);
}

class OpcodeDisassembleAtTest : public GuestMemoryTest {
protected:
    // The translator is detached before the base fixture is torn down, while CurrentCpuState is
    // still the state that the test attached it to.
    void TearDown() override {
        CurrentCpuState->AttachCodeTranslator(nullptr);
        GuestMemoryTest::TearDown();
    }
};

TEST_F(OpcodeDisassembleAtTest, ReadsTheGuestOpWithBlocksResolvedAndReplacementsKept) {
    auto *translator = new guest_test::RecordingTranslator;
    translator->cache.codeRegionStart = 0x7F0000000000ULL;
    translator->cache.codeRegionEnd = 0x7F0000000100ULL;
    translator->cache.blocks = {{0x7F0000000040ULL, 0x00851021, false}};
    CurrentCpuState->AttachCodeTranslator(translator);

    // One word for each outcome: a plain op, a nop, an op without a row, a block marker and a
    // replacement op.
    WriteGuestU32(0x00851021, 0x08800000);
    WriteGuestU32(0x00000000, 0x08800004);
    WriteGuestU32(0x6B000000, 0x08800008);
    WriteGuestU32(0x68000040, 0x0880000C);  // block marker over addu
    WriteGuestU32(0x6A000003, 0x08800010);  // replacement op

    char expected[256];
    // The expected texts are made with tabs kept, so this also fixes that DisassembleAt does not
    // blank them.
    DisassembleOpcode(0x00851021, 0x08800000, expected, false);
    EXPECT_STREQ(DisassembleAt(0x08800000), expected);
    EXPECT_EQ(DisassemblyAddress, 0x08800000u);

    EXPECT_STREQ(DisassembleAt(0x08800004), "nop");
    // Still the address of the previous op. Op 0 is written as "nop" without setting the global,
    // so code that reads DisassemblyAddress after a nop sees an older value.
    EXPECT_EQ(DisassemblyAddress, 0x08800000u);

    EXPECT_STREQ(DisassembleAt(0x08800008), "no instruction :(");
    EXPECT_EQ(DisassemblyAddress, 0x08800008u);

    // The expectation is built from addu, not from the marker that is in memory, and uses the
    // marker's own address.
    DisassembleOpcode(0x00851021, 0x0880000C, expected, false);
    EXPECT_STREQ(DisassembleAt(0x0880000C), expected);

    // Here the expectation is built from the emuhack word itself: a replacement op is shown as it
    // stands in memory and is not traced back to the op underneath.
    DisassembleOpcode(0x6A000003, 0x08800010, expected, false);
    const char *text = DisassembleAt(0x08800010);
    EXPECT_STREQ(text, expected);
    // One shared buffer.
    EXPECT_EQ(DisassembleAt(0x08800000), text);
}

// ---------------------------------------------------------------------------------------------
// InterpretOpcode.

class OpcodeInterpretTest : public GuestMemoryTest {
protected:
    // The base fixture goes first, so that its own setup cannot overwrite the registers and pc set
    // here. With the registers at zero, a result in a test comes from the ops that the test ran.
    void SetUp() override {
        GuestMemoryTest::SetUp();
        for (uint32_t &r : CurrentCpuState->r)
            r = 0;
        CurrentCpuState->pc = kPc;
    }
    static constexpr uint32_t kPc = 0x08804120;
};

// The three ops build on one another: 5 in t0 and 0x12340000 in t1 add up to 0x12340005 in t2. The
// pc is checked after each op, so a handler that forgets to advance it, or does so twice, is
// caught at once.
TEST_F(OpcodeInterpretTest, RunsTheRowsHandler) {
    InterpretOpcode(0x24080005);  // addiu t0, zero, 5
    EXPECT_EQ(CurrentCpuState->r[8], 5u);
    EXPECT_EQ(CurrentCpuState->pc, kPc + 4);
    InterpretOpcode(0x3C091234);  // lui t1, 0x1234
    EXPECT_EQ(CurrentCpuState->r[9], 0x12340000u);
    EXPECT_EQ(CurrentCpuState->pc, kPc + 8);
    InterpretOpcode(0x01095021);  // addu t2, t0, t1
    EXPECT_EQ(CurrentCpuState->r[10], 0x12340005u);
    EXPECT_EQ(CurrentCpuState->pc, kPc + 12);
}

// Execution goes on after an op that cannot be run. The op is named in the log, the report and the
// alert, and the pc moves past it like past any other instruction.
TEST_F(OpcodeInterpretTest, AnOpWithoutHandlerIsLoggedReportedAlertedAndSkipped) {
    struct Case {
        uint32_t op;
        const char *why;
    };
    const Case cases[] = {
        {0x6B000000, "no row"},
        {0x00850030, "tge: a row without interpreter"},
        {0x49200000, "a ?? row"},
        {0x70000000, "halt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        CurrentCpuState->pc = kPc;
        char text[256];
        DisassembleOpcode(c.op, kPc, text, false);
        // Formatting the expected text has just set the global to kPc. Clearing it makes the later
        // check prove that InterpretOpcode sets it itself.
        DisassemblyAddress = 0;

        // The collectors start after the expected text has been made and are created anew for each
        // case, so the exact comparisons below see the output of one InterpretOpcode call.
        ReportCollector reports;
        LogCapture log(test_support::Alerts::Shown);
        CapturedFd out(1);
        CapturedFd err(2);
        InterpretOpcode(c.op);
        // Both streams are read out before the first expectation, so a failure message printed by
        // gtest cannot end up in the compared text.
        const std::string printed = out.Finish();
        const std::string alerted = err.Finish();

        EXPECT_EQ(CurrentCpuState->pc, kPc + 4);
        EXPECT_EQ(DisassemblyAddress, kPc);
        char unknown[64];
        snprintf(unknown, sizeof(unknown), "Unknown instruction %08x at %08x", c.op, kPc);
        EXPECT_EQ(reports.texts(), std::vector<std::string>{unknown});
        // Standard output gets the bare disassembly without a line break, while the alert on
        // standard error has a "Warning: " prefix and ends with a newline.
        EXPECT_EQ(printed, text);
        EXPECT_EQ(alerted, std::string("Warning: ") + text + "\n");

        const std::vector<std::string> bodies = log.Bodies();
        // Three lines in a fixed order: the unknown-instruction error, the disassembly as a second
        // error, and the alert. The count is fatal because the lines are then accessed by index.
        ASSERT_EQ(bodies.size(), 3u);
        // rfind with position 0 can match at the very start only, so this is a prefix test. What
        // follows the colon is left open, since it changes when the source is edited.
        EXPECT_EQ(bodies[0].rfind("MIPSTables:", 0), 0u) << bodies[0];
        EXPECT_TRUE(bodies[0].ends_with(std::string(" E[CPU]: ") + unknown + "\n")) << bodies[0];
        EXPECT_EQ(bodies[1].rfind("MIPSTables:", 0), 0u) << bodies[1];
        EXPECT_TRUE(bodies[1].ends_with(std::string(" E[CPU]: ") + text + "\n")) << bodies[1];
        EXPECT_TRUE(bodies[2].ends_with(std::string("Warning: ") + text + "\n")) << bodies[2];
    }
}

// ---------------------------------------------------------------------------------------------
// binutils' MIPS32r2 disassembler as the oracle for the rows this console shares with MIPS32.
//
// Every instruction row of the root, SPECIAL, SPECIAL2, SPECIAL3, BSHFL, REGIMM, COP0,
// COP0-function and COP1 tables is encoded through every path that leads to it, once for each
// choice of which operand fields (rs, rt, rd, sa, function) are zero, the others random from a
// fixed seed. objdump disassembles all words in one run; where it decodes a word as a MIPS32r2
// instruction, our row's name must be its mnemonic, our flags' register fields must be the
// registers it prints, and our branch and jump targets the targets it prints.
//
// objdump is run with no-aliases, ABI register names for the general registers (so that they
// cannot be mistaken for the numeric coprocessor registers) and numeric FPU registers. Its
// remaining spellings are normalised as follows:
// - ror, rorv: the MIPS32r2 rotates, which this console's srl and srlv rows carry;
// - jr.hb, jalr.hb: the hazard-barrier hint bit, which the console's decoder ignores;
// - pause, ssnop, ehb: MIPS32r2 names of particular sll $zero ops;
// - di, ei: MIPS32r2 names of mfmc0;
// - c.cond.s: objdump writes the format suffix of the compares; cabs.cond.s: the MIPS-3D
//   absolute compares, which differ from c.cond.s only in bits 6-7, which the console ignores;
// - neg, negu: sub and subu from $zero;
// - div and divu print the assembler's explicit $zero destination, jalr omits rd when it is ra,
//   and neg and negu omit rs.
// objdump's ".word" and its generic coprocessor forms "c0" and "c1" mean that MIPS32r2 has no
// instruction there, mostly because it wants zero in a field that the console ignores; such
// words are not compared. Only mfmc0 never decodes: MIPS32r2 knows it just as di and ei, with
// rd 12 and sel 0.
// Not generated at all: the VFPU (coprocessor 2 and the console's own major opcodes 24, 25, 27,
// 50-63), whose encodings MIPS32 uses for other instructions or not at all, and the emuhack ops,
// which this system writes into guest code itself.

constexpr uint32_t kOracleBase = 0x08804000;

// Rows where the console departs from MIPS32r2: what objdump shows instead ("*": anything).
struct Departure {
    // Mnemonics of our rows. A row listed here is checked against the objdump column alone: its
    // flags and targets are not compared, and it need not be decoded by objdump even once.
    const char *rows;
    // The mnemonics objdump may show, separated by blanks, as spelled before normalisation.
    // Several are needed where the operand bits decide: halt appears as madd or as .word.
    const char *objdump;
    const char *reason;
};

const Departure kDepartures[] = {
    {"max min", ".word", "Allegrex additions; reserved in MIPS32"},
    {"clz clo", ".word", "in SPECIAL 22 and 23 here; MIPS32 has them in SPECIAL2 32 and 33"},
    {"madd maddu msub msubu", ".word", "in SPECIAL 28, 29, 46, 47 here; MIPS32 has them in SPECIAL2 0, 1, 4, 5"},
    {"halt", "madd .word", "SPECIAL2 0 is MIPS32's madd"},
    {"mfic mtic", ".word", "the console's interrupt control; reserved in MIPS32"},
    {"wsbw bitrev", ".word", "Allegrex additions to BSHFL"},
    {"dis.int", "cvt.ps.s .word", "COP1-single function 38 is MIPS32r2's cvt.ps.s"},
    {"iack", "c0", "the MCU ASE's iack, which objdump does not decode for MIPS32r2"},
};

// BSHFL reached through SPECIAL3 function 0x18, where MIPS32r2 objdump decodes the DSP ASE.
bool IsBshflThroughFunction18(uint32_t op) {
    // Looks at the word and not at the row, because one row is reached both ways. 0x7C021418 is
    // skipped while 0x7C021420 is compared, so seb is still checked through function 0x20.
    return (op >> 26) == 31 && (op & 0x3F) == 0x18;
}

// Rows whose flags name no operand registers although MIPS32 prints some.
const char *const kNoOperandFlags =
    // Never executed on this console, so nothing tracks their operands.
    "tge tgeu tlt tltu teq tne tgei tgeiu tlti tltiu teqi tnei synci rdhwr rdpgpr wrpgpr mfmc0 "
    // A constant predicate reads neither register.
    "c.f c.sf";

// Matched against the complete mnemonic, so "neg" becomes "sub" while "neg.s", which is a row of
// its own, stays as it is.
const std::map<std::string, std::string> kObjdumpSpellings = {
    {"ror", "srl"},      {"rorv", "srlv"},  {"jr.hb", "jr"}, {"jalr.hb", "jalr"}, {"pause", "sll"},
    {"ssnop", "sll"},    {"ehb", "sll"},    {"di", "mfmc0"}, {"ei", "mfmc0"}, {"neg", "sub"},
    {"negu", "subu"},
};

// Turns objdump's spelling into our row name. The length limits demand at least one character of
// condition between prefix and suffix: "c.eq.s" becomes "c.eq" and "cabs.eq.s" becomes "c.eq".
// "ceil.w.s" does not begin with "c." and passes through unchanged.
std::string NormaliseMnemonic(const std::string &m) {
    auto it = kObjdumpSpellings.find(m);
    if (it != kObjdumpSpellings.end())
        return it->second;
    if (m.size() > 4 && m.starts_with("c.") && m.ends_with(".s"))
        return m.substr(0, m.size() - 2);
    if (m.size() > 7 && m.starts_with("cabs.") && m.ends_with(".s"))
        return "c." + m.substr(5, m.size() - 7);
    return m;
}

// The names must be those that objdump prints with gpr-names=32, where register 30 is "s8". The -1
// for other text is how the caller tells registers from immediates, addresses and coprocessor
// registers.
int GprNumber(const std::string &name) {
    static const char *const kNames[32] = {
        "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
        "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra",
    };
    for (int i = 0; i < 32; i++) {
        if (name == kNames[i])
            return i;
    }
    return -1;
}

struct ObjdumpLine {
    std::string mnemonic;
    std::vector<std::string> operands;  // split at commas and parentheses
};

// The disassembly lines by word index.
std::map<uint32_t, ObjdumpLine> ParseObjdump(const std::string &text) {
    // Picks out the disassembly lines and ignores headings and blank lines. The key is the word's
    // position in the input: address 0x08804010 is word (0x08804010 - 0x08804000) / 4 = 4. An
    // address that occurred twice would leave one entry, which the count check in the caller would
    // notice.
    std::map<uint32_t, ObjdumpLine> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // " 8804000:\t00851021 \taddu\tv0,a0,a1"
        const size_t colon = line.find(":\t");
        // After the colon and tab come eight hex digits, a blank and another tab, so a usable line
        // has at least 12 characters from the colon on.
        if (colon == std::string::npos || line.size() < colon + 12)
            continue;
        char *end = nullptr;
        const unsigned long address = strtoul(line.c_str(), &end, 16);
        // The hex number has to reach exactly to the colon. Text that merely begins with hex
        // digits is not an address.
        if (end != line.c_str() + colon)
            continue;
        const size_t mn = line.find('\t', colon + 2);
        if (mn == std::string::npos)
            continue;
        ObjdumpLine parsed;
        // Instructions without operands have no further tab. The mnemonic then runs to the end of
        // the line and the operand list stays empty.
        const size_t tab = line.find('\t', mn + 1);
        parsed.mnemonic = line.substr(mn + 1, tab == std::string::npos ? std::string::npos : tab - mn - 1);
        if (tab != std::string::npos) {
            std::string field;
            for (char c : line.substr(tab + 1)) {
                if (c == ',' || c == '(' || c == ')') {
                    // Empty fields are dropped, so "a0,4(a1)" gives a0, 4 and a1, and the closing
                    // parenthesis does not leave an empty fourth operand.
                    if (!field.empty())
                        parsed.operands.push_back(field);
                    field.clear();
                } else if (c != ' ') {
                    field += c;
                }
            }
            if (!field.empty())
                parsed.operands.push_back(field);
        }
        lines[static_cast<uint32_t>((address - kOracleBase) / 4)] = parsed;
    }
    return lines;
}

// The bits that the tables on the way have tested, and the values those bits must have. A word
// with (op & mask) == value takes this path through the tree.
struct Path {
    uint32_t mask;
    uint32_t value;
};

// Every path from the root to each row of the shared tables, VFPU rows left out.
void CollectPaths(int table, Path path, std::map<const OpcodeEntry *, std::vector<Path>> &rows) {
    // Sub-tables outside this set are not entered, which keeps out the coprocessor 2 tables, the
    // other VFPU tables and the emuhack ops. VFPU rows that sit directly in the root, such as
    // lv.s, are dropped by their flag further down.
    static const std::set<int> kShared = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 24};
    const OpcodeTableInfo &info = GetOpcodeTable(table);
    for (uint32_t s = 0; s < info.slotCount; s++) {
        const OpcodeEntry &e = info.slots[s];
        // Adds this table's selector to what the parents fixed. For wsbh through function 0x20 the
        // three levels give values 0x7C000000, 0x20 and 0x80, so the path ends with mask
        // 0xFC0007FF and value 0x7C0000A0.
        const Path here = {path.mask | (info.encoding.mask << info.encoding.shift),
                           path.value | (s << info.encoding.shift)};
        if (e.subTable == -1 && !(e.flags & IS_VFPU))
            rows[&e].push_back(here);
        else if (e.subTable >= 0 && kShared.count(e.subTable))
            CollectPaths(e.subTable, here, rows);
    }
}

// The general registers objdump should print, going by our flags. It is a multiset because one
// register can be printed twice, as in addu a0,a0,a1. An implied ra is not included, since jal
// prints no register.
std::multiset<int> ExpectedGprs(uint64_t flags, uint32_t op) {
    std::multiset<int> regs;
    if (flags & (IN_RS | IN_RS_ADDR | IN_RS_SHIFT))
        regs.insert((op >> 21) & 31);
    // A row that both reads and writes rt, such as lwl or ins, prints it once, so the two flags
    // together add one register.
    if (flags & (IN_RT | OUT_RT))
        regs.insert((op >> 16) & 31);
    if (flags & OUT_RD)
        regs.insert((op >> 11) & 31);
    return regs;
}

// The FPU counterpart. fs, ft and fd are in bits 11-15, 16-20 and 6-10, so fs occupies the place
// of rd and ft that of rt.
std::multiset<int> ExpectedFprs(uint64_t flags, uint32_t op) {
    std::multiset<int> regs;
    if (flags & (IN_FS | OUT_FS))
        regs.insert((op >> 11) & 31);
    if (flags & (IN_FT | OUT_FT))
        regs.insert((op >> 16) & 31);
    if (flags & OUT_FD)
        regs.insert((op >> 6) & 31);
    return regs;
}

class ObjdumpOracleTest : public GuestMemoryTest {};

// First words are generated for each path, then they are written both to a file for objdump and to
// guest memory, and last each word is compared with its line. words, rowOf and the parsed lines
// share one index, which is also the word's distance from kOracleBase in units of four bytes.
TEST_F(ObjdumpOracleTest, SharedRowsAgreeWithBinutils) {
    std::map<const OpcodeEntry *, std::vector<Path>> paths;
    CollectPaths(0, {0, 0}, paths);

    // Which operand fields a word keeps at zero, one word for each of the 32 choices per path.
    struct Field {
        int shift;
        uint32_t max;
    };
    // The five operand fields from rs down to the function bits, as shift and largest value. Bit f
    // of the counter below says whether field f stays zero.
    const Field fields[] = {{21, 31}, {16, 31}, {11, 31}, {6, 31}, {0, 63}};
    std::mt19937 rng(20240601);
    std::vector<uint32_t> words;
    std::vector<const OpcodeEntry *> rowOf;
    for (const auto &[entry, rowPaths] : paths) {
        for (const Path &p : rowPaths) {
            for (uint32_t zeros = 0; zeros < 32; zeros++) {
                uint32_t op = 0;
                for (int f = 0; f < 5; f++) {
                    // Adding 1 after the remainder gives 1 to max and no zero, so a field is zero
                    // exactly when its bit says so. Zero fields matter because register 0 and
                    // empty fields change what objdump prints, as with neg for a sub from zero.
                    if (!(zeros & (1u << f)))
                        op |= (1 + rng() % fields[f].max) << fields[f].shift;
                }
                // The path has the last word: random bits under its mask are replaced, so the word
                // is sure to reach the intended row even where an operand field overlaps a
                // selector.
                words.push_back((op & ~p.mask) | p.value);
                rowOf.push_back(entry);
            }
        }
    }

    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string bytes;
    for (size_t i = 0; i < words.size(); i++) {
        const uint32_t w = words[i];
        // The bytes are laid out little-endian by hand, to match -EL whatever the host's byte
        // order: 0x00851021 is written as 21 10 85 00.
        const char le[4] = {char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
        bytes.append(le, 4);
        // JumpTargetAt is given an address and no op, so the word has to be in guest memory at the
        // same address that objdump assumes for it.
        WriteGuestU32(w, kOracleBase + 4 * static_cast<uint32_t>(i));
    }
    const std::string file = dir.Write("words.bin", bytes);
    int status = -1;
    // --adjust-vma must agree with kOracleBase, since line addresses and targets are calculated
    // from it. Without -z objdump abbreviates runs of zero bytes, and the all-zero sll words could
    // lose their lines.
    const std::string listing = test_support::RunShell(
        "mipsel-linux-gnu-objdump -D -z -b binary -m mips:isa32r2 -EL --adjust-vma=0x08804000 "
        "-M no-aliases,gpr-names=32,fpr-names=numeric,cp0-names=numeric,hwr-names=numeric " +
            test_support::ShellQuote(file),
        &status);
    // A missing objdump fails the test instead of skipping it.
    ASSERT_EQ(status, 0) << "mipsel-linux-gnu-objdump (binutils-mipsel-linux-gnu) must be installed";
    const auto lines = ParseObjdump(listing);
    // One line per word, or the indices no longer match. Checking this first keeps a change in
    // objdump's format from turning up as thousands of wrong instructions.
    ASSERT_EQ(lines.size(), words.size());

    std::map<std::string, const Departure *> departures;
    for (const Departure &d : kDepartures) {
        for (const std::string &name : Words(d.rows))
            departures[name] = &d;
    }
    const std::vector<std::string> noOperands = Words(kNoOperandFlags);
    const std::set<std::string> noOperandFlags(noOperands.begin(), noOperands.end());

    std::map<const OpcodeEntry *, int> compared;
    std::set<const OpcodeEntry *> failed;  // one report per row is enough
    // Reports the first problem of a row and swallows the rest. A row has at least 32 words, and
    // one wrong flag would otherwise fail for most of them.
    auto fail = [&](const OpcodeEntry *row, uint32_t op, const ObjdumpLine &line, const std::string &what) {
        if (failed.insert(row).second) {
            std::string ops;
            for (const std::string &o : line.operands)
                ops += " " + o;
            ADD_FAILURE() << row->name << " " << std::hex << op << ": " << what << "; objdump: " << line.mnemonic
                          << ops;
        }
    };
    for (size_t i = 0; i < words.size(); i++) {
        const uint32_t op = words[i];
        const uint32_t address = kOracleBase + 4 * static_cast<uint32_t>(i);
        const OpcodeEntry *row = rowOf[i];
        const ObjdumpLine &line = lines.at(static_cast<uint32_t>(i));
        // The lookup must return the very entry whose path the word was built from. This ties the
        // walker to the tree for each generated word, including those that the oracle comparison
        // then skips.
        ASSERT_EQ(LookupOpcodeEntry(op), row);

        if (IsBshflThroughFunction18(op))
            continue;
        auto departure = departures.find(row->name);
        if (departure != departures.end()) {
            const std::vector<std::string> allowed = Words(departure->second->objdump);
            if (std::find(allowed.begin(), allowed.end(), line.mnemonic) == allowed.end())
                fail(row, op, line, std::string("expected objdump to show ") + departure->second->objdump);
            // Leaves before the counting below, so the final check exempts these rows as well.
            continue;
        }
        // Such a word is not counted as compared. A row that objdump rejects in each of its forms
        // is therefore still noticed at the end.
        if (line.mnemonic == ".word" || line.mnemonic == "c0" || line.mnemonic == "c1")
            continue;
        compared[row]++;

        const std::string mnemonic = NormaliseMnemonic(line.mnemonic);
        if (mnemonic != row->name) {
            fail(row, op, line, "other name");
            // If objdump sees another instruction, its operands and targets say nothing about our
            // flags.
            continue;
        }

        std::multiset<int> gprs, fprs;
        // Sorts the operands by their spelling. "$f12" counts as FPU register 12, while the
        // condition code "$fcc1" has no digit after the f and is ignored, as are immediates and
        // numeric coprocessor registers.
        for (const std::string &o : line.operands) {
            const int gpr = GprNumber(o);
            if (gpr >= 0)
                gprs.insert(gpr);
            else if (o.size() > 2 && o.starts_with("$f") && isdigit(static_cast<unsigned char>(o[2])))
                fprs.insert(std::stoi(o.substr(2)));
        }
        if ((mnemonic == "div" || mnemonic == "divu") && !line.operands.empty() && line.operands[0] == "zero")
            gprs.erase(gprs.find(0));
        // "jalr t9" prints one register although rd is written too. Adding 31 gives {25, 31},
        // which is what the rs and rd fields of the word say.
        if (mnemonic == "jalr" && gprs.size() == 1)
            gprs.insert(31);
        // Tests objdump's own spelling, because the normalised name is already sub or subu here
        // and can no longer show that rs was left out.
        if (line.mnemonic == "neg" || line.mnemonic == "negu")
            gprs.insert(0);
        // The target checks further down still run for the rows that are exempt from this
        // comparison.
        if (!noOperandFlags.count(row->name)) {
            if (gprs != ExpectedGprs(row->flags, op))
                fail(row, op, line, "other general registers");
            if (fprs != ExpectedFprs(row->flags, op))
                fail(row, op, line, "other FPU registers");
        }

        // Branches and 26-bit jumps print their target last.
        const uint32_t printed = line.operands.empty() ? 0
                                 : static_cast<uint32_t>(strtoul(line.operands.back().c_str(), nullptr, 16));
        // Both functions are asked about each word, whatever the instruction, and 0xFFFFFFFF is
        // their answer for no target. This way a target reported for the wrong kind of instruction
        // is found as well.
        const uint32_t cond = CondBranchTarget(address, op);
        const uint32_t jump = JumpTargetAt(address);
        if (row->flags & IS_CONDBRANCH) {
            // The linking branches, such as bltzal and bgezal, do print a target, but
            // CondBranchTarget is expected to report none for them, so OUT_RA decides which value
            // is right.
            const uint32_t expected = (row->flags & OUT_RA) ? 0xFFFFFFFF : printed;
            if (cond != expected)
                fail(row, op, line, "branch target " + HexText(cond));
            if (jump != 0xFFFFFFFF)
                fail(row, op, line, "a branch has no jump target");
        } else if ((row->flags & IS_JUMP) && (row->flags & IN_IMM26)) {
            // The 26-bit field counts words within the current 256 MB region: 0x0A201000 holds
            // 0x02201000, which times four is 0x08804000.
            if (jump != printed)
                fail(row, op, line, "jump target " + HexText(jump));
            if (cond != 0xFFFFFFFF)
                fail(row, op, line, "a jump has no branch target");
        } else if (cond != 0xFFFFFFFF || jump != 0xFFFFFFFF) {
            // Register jumps arrive here too. jr and jalr are jumps without a 26-bit immediate,
            // and their target cannot be known from the word, so both functions have to answer
            // with no target.
            fail(row, op, line, "no target expected");
        }
    }

    // Every shared row was seen by objdump at least once.
    for (const auto &[entry, rowPaths] : paths) {
        // Guards against a comparison that passes because nothing was compared. Without it, a row
        // whose words were all printed as .word would count as agreeing.
        if (!departures.count(entry->name) && std::string(entry->name) != "mfmc0") {
            EXPECT_GT(compared[entry], 0) << entry->name << " never decoded by objdump";
        }
    }
}

}  // namespace
