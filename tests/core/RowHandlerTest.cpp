// The decode cache runs a handler of its own for many rows. Each must leave exactly what the
// row's family handler leaves: every op word of the row, from the same CPU and memory, through
// InterpretOpcode, through the cache and through the run loop, gives the same registers, PC,
// delay-slot state, cycles, memory and log lines, and the cache gives back the PC it left.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Core/MIPS/MIPSInt.h"
#include "TestRunLoop.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::Hex8Text;
using test_support::Alerts;
using test_support::CapturedFd;
using test_support::LogCapture;

// The fixed bits of one way through the tables to a row.
struct Selector {
    uint32_t mask;
    uint32_t bits;
};

void CollectSelectors(int table, Selector path, const RowHandler &row, std::vector<Selector> &out) {
    const OpcodeTableInfo &info = GetOpcodeTable(table);
    for (uint32_t i = 0; i < info.slotCount; i++) {
        const OpcodeEntry &e = info.slots[i];
        const Selector next = {path.mask | (info.encoding.mask << info.encoding.shift),
                               path.bits | (i << info.encoding.shift)};
        if (e.subTable >= 0)
            CollectSelectors(e.subTable, next, row, out);
        else if (e.subTable == -1 && e.interpret == row.family && strcmp(e.name, row.name) == 0)
            out.push_back(next);
    }
}

// Addresses where an access is plain, ends a mapping, crosses out of one, sits in a mirror or
// in another region, or is invalid.
constexpr uint32_t kTargets[] = {
    0x08000000, 0x08000001, 0x08000003, 0x09FFFFFC, 0x09FFFFFD, 0x09FFFFFE, 0x09FFFFFF, 0x0A000000,
    0x48000100, 0x88000102, 0xC8000100, 0x49FFFFFE, 0x89FFFFFC, 0x04000000, 0x041FFFFE, 0x047FFFFE,
    0x44000010, 0x00010000, 0x00013FFE, 0x40010004, 0x00000000, 0x00000003, 0xFFFFFFFC, 0x07FFFFFE,
};
constexpr uint32_t kEdgeValues[] = {0, 1, 2, 31, 32, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000,
                                    0xFFFFFFFF, 0xFFFFFFFE, 0x00FF00FF, 0x80000001};
// Float bits: zeros, halves and ties, the ends of the integer range, denormals, infinities
// and NaNs of either sign.
constexpr uint32_t kFloatEdges[] = {0x00000000, 0x80000000, 0x3F000000, 0xBF000000, 0x40200000, 0xC0200000,
                                    0x3EFFFFFF, 0x4F000000, 0xCF000000, 0x4F000001, 0xCF000001, 0x00000001,
                                    0x807FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001, 0x7F800001,
                                    0x3F800000, 0x4B400001};
// PCs in main RAM and its mirrors: the jump rows keep PC's top four bits.
constexpr uint32_t kCodeAreas[] = {0x08800000, 0x48800000, 0x88800000};
constexpr uint32_t kWindow = 16;  // bytes kept either side of an access

// Everything of the CPU an op may change.
struct Registers {
    uint32_t r[32], fi[32], vi[128], vfpuCtrl[16];
    uint32_t pc, lo, hi, fcr31, fpcond, nextPC, llBit;
    int32_t downcount;
    bool inDelaySlot;

    void Save(const CpuState &c) {
        memcpy(r, c.r, sizeof(r));
        memcpy(fi, c.fi, sizeof(fi));
        memcpy(vi, c.vi, sizeof(vi));
        memcpy(vfpuCtrl, c.vfpuCtrl, sizeof(vfpuCtrl));
        pc = c.pc, lo = c.lo, hi = c.hi, fcr31 = c.fcr31, fpcond = c.fpcond, nextPC = c.nextPC;
        llBit = c.llBit, downcount = c.downcount, inDelaySlot = c.inDelaySlot;
    }
    void Load(CpuState &c) const {
        memcpy(c.r, r, sizeof(r));
        memcpy(c.fi, fi, sizeof(fi));
        memcpy(c.vi, vi, sizeof(vi));
        memcpy(c.vfpuCtrl, vfpuCtrl, sizeof(vfpuCtrl));
        c.pc = pc, c.lo = lo, c.hi = hi, c.fcr31 = fcr31, c.fpcond = fpcond, c.nextPC = nextPC;
        c.llBit = llBit, c.downcount = downcount, c.inDelaySlot = inDelaySlot;
    }
};

struct Outcome {
    Registers cpu;
    std::vector<uint8_t> memory;
    std::vector<std::string> log;
};

class RowHandlerTest : public guest_test::InterpreterTest {
protected:
    std::mt19937 rng{20261227};
    // Message asserts go to the log, stdout and an alert: kept out of the test output.
    LogCapture log{Alerts::Silenced};
    CapturedFd out{1};

    uint32_t Random() { return static_cast<uint32_t>(rng()); }
    bool OneIn(uint32_t n) { return Random() % n == 0; }
    uint32_t Value() { return OneIn(2) ? kEdgeValues[Random() % std::size(kEdgeValues)] : Random(); }
    uint32_t FloatValue() {
        if (OneIn(2))
            return kFloatEdges[Random() % std::size(kFloatEdges)];
        // Mostly ordinary numbers, some near the integer range's ends.
        return (Random() & 0x803FFFFF) | ((OneIn(2) ? 0x7C + Random() % 8 : 0x9A + Random() % 6) << 23);
    }

    // An op of the row with random fields, often forced to the register cases that matter.
    uint32_t OpOf(const Selector &s) {
        uint32_t op = (Random() & ~s.mask) | s.bits;
        const uint32_t free = ~s.mask;
        auto setField = [&](int shift, uint32_t value) {
            const uint32_t field = 31u << shift;
            op = (op & ~(field & free)) | ((value << shift) & field & free);
        };
        if (OneIn(4))
            setField(21, 0);  // rs = r0
        if (OneIn(4))
            setField(16, 0);  // rt = r0
        if (OneIn(4))
            setField(11, 0);  // rd = r0
        if (OneIn(4))
            setField(16, (op >> 21) & 31);  // rt = rs
        if (OneIn(4))
            setField(11, (op >> 16) & 31);  // rd = rt
        if (OneIn(4))
            op = (op & ~(0xFFFFu & free)) | (kEdgeValues[Random() % std::size(kEdgeValues)] & 0xFFFF & free);
        return op;
    }

    // The bytes around the accessed address, where it is mapped.
    std::vector<uint8_t> Window(uint32_t target) const {
        std::vector<uint8_t> bytes;
        for (uint32_t a = target - kWindow; a != target + kWindow; a++)
            bytes.push_back(IsValidGuestAddress(a) ? GuestMemoryBase[a] : 0);
        return bytes;
    }
    static void SetWindow(uint32_t target, const std::vector<uint8_t> &bytes) {
        for (uint32_t i = 0; i < bytes.size(); i++) {
            const uint32_t a = target - kWindow + i;
            if (IsValidGuestAddress(a))
                GuestMemoryBase[a] = bytes[i];
        }
    }

    // The tables; the cache for the op at PC; the run loop, whose stretch of cached row handlers
    // dispatches on the row's place once the cache has the op.
    enum class Path { kTables, kCache, kRunLoop };

    // Runs the op at the PC from the given state and memory.
    Outcome Run(const Registers &start, uint32_t op, uint32_t target, const std::vector<uint8_t> &bytes,
                Path path) {
        SetWindow(target, bytes);
        start.Load(Cpu());
        WriteGuestU32(op, start.pc);
        log.Clear();
        if (path == Path::kCache)
            EXPECT_EQ(InterpretOpcodeAtPc(start.pc), Cpu().pc) << "the PC given back";
        else if (path == Path::kRunLoop)
            EXPECT_EQ(InterpretOps(1, 0xFFFFFFFF), 1);
        else
            InterpretOpcode(op);
        Outcome o;
        o.cpu.Save(Cpu());
        o.memory = Window(target);
        o.log = log.Bodies();
        return o;
    }
};

void ExpectSame(const Outcome &walked, const Outcome &cached) {
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(walked.cpu.r[i], cached.cpu.r[i]) << "r" << i;
    EXPECT_EQ(0, memcmp(walked.cpu.fi, cached.cpu.fi, sizeof(walked.cpu.fi)));
    EXPECT_EQ(0, memcmp(walked.cpu.vi, cached.cpu.vi, sizeof(walked.cpu.vi)));
    EXPECT_EQ(0, memcmp(walked.cpu.vfpuCtrl, cached.cpu.vfpuCtrl, sizeof(walked.cpu.vfpuCtrl)));
    EXPECT_EQ(walked.cpu.pc, cached.cpu.pc);
    EXPECT_EQ(walked.cpu.nextPC, cached.cpu.nextPC);
    EXPECT_EQ(walked.cpu.inDelaySlot, cached.cpu.inDelaySlot);
    EXPECT_EQ(walked.cpu.downcount, cached.cpu.downcount);
    EXPECT_EQ(walked.cpu.lo, cached.cpu.lo);
    EXPECT_EQ(walked.cpu.hi, cached.cpu.hi);
    EXPECT_EQ(walked.cpu.llBit, cached.cpu.llBit);
    EXPECT_EQ(walked.cpu.fpcond, cached.cpu.fpcond);
    EXPECT_EQ(walked.cpu.fcr31, cached.cpu.fcr31);
    EXPECT_EQ(walked.memory, cached.memory);
    EXPECT_EQ(walked.log, cached.log);
}

TEST_F(RowHandlerTest, EveryOpOfARowDoesThroughTheCacheWhatItsFamilyHandlerDoes) {
    // add and sub log their first use once per process: let that be behind us for both paths.
    InterpretOpcode(guest_test::EncodeSpecial(32, 0, 0, 1));
    InterpretOpcode(guest_test::EncodeSpecial(34, 0, 0, 1));

    constexpr int kOpsPerRow = 400;
    for (const RowHandler &row : RowHandlers()) {
        SCOPED_TRACE(row.name);
        std::vector<Selector> selectors;
        CollectSelectors(0, {0, 0}, row, selectors);
        ASSERT_FALSE(selectors.empty()) << "no row of this name and family handler";
        for (int n = 0; n < kOpsPerRow; n++) {
            const uint32_t op = OpOf(selectors[n % selectors.size()]);
            const OpcodeEntry *entry = LookupOpcodeEntry(op);
            ASSERT_TRUE(entry && strcmp(entry->name, row.name) == 0) << Hex8Text(op);

            Registers start;
            start.Save(Cpu());
            for (uint32_t &r : start.r)
                r = Value();
            for (uint32_t &f : start.fi)
                f = FloatValue();
            start.fcr31 = Random() & 0x0181FFFF;
            start.fpcond = Random() & 1;
            start.vfpuCtrl[3] = Random() & 0x3F;
            start.lo = Random();
            start.hi = Random();
            start.pc = kCodeAreas[Random() % std::size(kCodeAreas)] + (Random() % 256) * 4;
            start.nextPC = Random();
            start.downcount = static_cast<int32_t>(Random() % 1000);
            start.inDelaySlot = OneIn(4);
            start.llBit = Random() & 1;
            // The base register points the access at one of the targets.
            const uint32_t target = kTargets[Random() % std::size(kTargets)];
            const uint32_t rs = (op >> 21) & 31;
            if (rs != 0)
                start.r[rs] = target - static_cast<uint32_t>(static_cast<int16_t>(op & 0xFFFF));
            std::vector<uint8_t> bytes(2 * kWindow);
            for (uint8_t &b : bytes)
                b = static_cast<uint8_t>(Random());

            SCOPED_TRACE("op " + Hex8Text(op) + " at " + Hex8Text(start.pc) + ", rs " + Hex8Text(start.r[rs]) +
                         (start.inDelaySlot ? ", in a delay slot" : ""));
            Outcome walked = Run(start, op, target, bytes, Path::kTables);
            const Outcome cached = Run(start, op, target, bytes, Path::kCache);
            ExpectSame(walked, cached);
            const Outcome looped = Run(start, op, target, bytes, Path::kRunLoop);
            // What the run loop adds to the op: its cycle, and the end of a delay slot.
            walked.cpu.downcount -= 1;
            if (start.inDelaySlot && walked.cpu.inDelaySlot) {
                walked.cpu.pc = walked.cpu.nextPC;
                walked.cpu.inDelaySlot = false;
            }
            ExpectSame(walked, looped);
            if (HasFailure())
                return;
        }
    }
}

}  // namespace
