// Guest code that has run once and is then changed runs as the new code, whatever wrote it:
// the interpreter keeps decoded ops per address, and none of them may outlive its word.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Core/HLE/ReplaceTables.h"
#include "RecordingTranslator.h"
#include "ReplacementTestSupport.h"
#include "TestRunLoop.h"

namespace {

using guest_test::EncodeAddiu;
using guest_test::EncodeBranch;
using guest_test::EncodeImmediate;
using guest_test::EncodeSpecial;

constexpr uint32_t V1 = 3, A0 = 4, A1 = 5, A2 = 6, T0 = 8, T1 = 9, T2 = 10, T3 = 11, RA = 31;
constexpr uint32_t kJrRa = 0x03E00008;
constexpr uint32_t kNop = 0;
constexpr uint32_t kStop = 0x08900000;  // ra: a run ends when the function returns here
constexpr uint32_t kSpare = 0x08A00000;

constexpr uint32_t kAddOne = EncodeAddiu(V1, V1, 1);
constexpr uint32_t kAddHundred = EncodeAddiu(V1, V1, 100);
// addu v1, v1, t3: another handler than addiu's, so a handler kept for the old word shows.
constexpr uint32_t kAddT3 = EncodeSpecial(33, V1, T3, V1);
constexpr uint32_t kT3 = 100;

int RowOf(const char *name) { return guest_test::ReplacementRowOf(name); }

class DecodeCacheTest : public guest_test::InterpreterTest {
protected:
    void SetUp() override {
        InterpreterTest::SetUp();
        ClearReplacementState();
    }
    void TearDown() override {
        ClearReplacementState();
        CurrentCpuState->AttachCodeTranslator(nullptr);
        InterpreterTest::TearDown();
    }

    // Calls the function at the address and returns v1; the run must come back to ra.
    uint32_t Call(uint32_t function) {
        Cpu().r[RA] = kStop;
        Cpu().pc = function;
        Cpu().inDelaySlot = false;
        guest_test::RunGuestOps(1000, kStop);
        EXPECT_EQ(Cpu().pc, kStop) << std::hex << function;
        return Cpu().r[V1];
    }
};

// A one-op function, run, rewritten through one path, run again. Only the byte write keeps the
// handler; the others change it.
TEST_F(DecodeCacheTest, EveryWayOfWritingGuestMemoryIsSeenByTheNextRun) {
    const uint32_t f = kCodeBase;
    struct Case {
        const char *path;
        std::function<void()> write;
        uint32_t after;  // v1 after the second run
    };
    const Case cases[] = {
        {"WriteGuestU32", [&] { WriteGuestU32(kAddT3, f); }, 101},
        {"WriteGuestU32 through the 0x48000000 mirror", [&] { WriteGuestU32(kAddT3, f | 0x40000000); }, 101},
        {"WriteGuestU8 of the immediate's low byte", [&] { WriteGuestU8(100, f); }, 101},
        {"CopyHostToGuestChecked",
         [&] { CopyHostToGuestChecked(f, &kAddT3, 4); }, 101},
        {"CopyGuestToGuest",
         [&] {
             WriteGuestU32(kAddT3, kSpare);
             CopyGuestToGuest(f, kSpare, 4);
         },
         101},
        {"FillGuestMemory with zeros (a nop)", [&] { FillGuestMemory(f, 0, 4); }, 1},
        {"a host pointer, as system modules write",
         [&] { memcpy(GetPointer(f), &kAddT3, 4); }, 101},
        {"a host pointer, then CpuState::InvalidateCodeRange",
         [&] {
             memcpy(GetPointerRange(f, 4), &kAddT3, 4);
             CurrentCpuState->InvalidateCodeRange(f, 4);
         },
         101},
        {"the native memcpy body (a DMA-like copy)",
         [&] {
             WriteGuestU32(kAddT3, kSpare);
             Cpu().r[A0] = f;
             Cpu().r[A1] = kSpare;
             Cpu().r[A2] = 4;
             GetReplacementEntry(RowOf("memcpy"))->replaceFunc();
         },
         101},
    };
    Cpu().r[T3] = kT3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Place(f, {kAddOne, kJrRa, kNop});
        Cpu().r[V1] = 0;
        ASSERT_EQ(Call(f), 1u);
        c.write();
        EXPECT_EQ(Call(f), c.after);
    }
}

// The program rewrites the first op of its own loop on the first pass, with each store width.
TEST_F(DecodeCacheTest, CodeRewrittenByTheGuestsOwnStoresRunsAsRewritten) {
    struct Case {
        const char *store;
        uint32_t opcode;
        uint32_t value;  // t0
    };
    const Case cases[] = {
        {"sw of another op", 43, kAddT3},
        {"sh of the immediate", 41, 100},
        {"sb of the immediate's low byte", 40, 100},
    };
    const uint32_t loop = kCodeBase;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.store);
        Place(loop, {
                        kAddOne,                                  // 0: rewritten on the first pass
                        EncodeImmediate(c.opcode, T1, T0, 0),     // 1: store t0 at 0(t1)
                        EncodeAddiu(T2, T2, -1),                  // 2
                        EncodeBranch(5, T2, 0, -4),               // 3: bne t2, zero, 0
                        kNop,                                     // 4
                        kJrRa,                                    // 5
                        kNop,                                     // 6
                    });
        Cpu().r[V1] = 0;
        Cpu().r[T0] = c.value;
        Cpu().r[T1] = loop;
        Cpu().r[T2] = 2;
        Cpu().r[T3] = kT3;
        EXPECT_EQ(Call(loop), 101u);
    }
}

// Cached straight-line code still ends exactly at the op budget or at the stop PC, whichever
// comes first, wherever the run starts.
TEST_F(DecodeCacheTest, CachedStraightRunsEndAtTheBudgetOrTheStopPc) {
    const uint32_t line = kCodeBase;
    for (uint32_t i = 0; i < 16; i++)
        WriteGuestU32(kAddOne, line + 4 * i);
    Place(line + 64, {kJrRa, kNop});
    Cpu().r[V1] = 0;
    ASSERT_EQ(Call(line), 16u);  // every word cached

    struct Case {
        uint32_t start;  // op index
        int maxOps;
        uint32_t stop;  // op index, or none
        int ran;
    };
    constexpr uint32_t kNone = 0xFFFF;
    const Case cases[] = {
        {0, 5, kNone, 5}, {0, 100, 7, 7}, {0, 3, 7, 3}, {0, 7, 7, 7},
        {4, 100, 4, 0},   {4, 100, 9, 5}, {3, 2, 9, 2},  {2, 100, 16, 14},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " budget " << c.maxOps << " stop " << c.stop);
        Cpu().r[V1] = 0;
        Cpu().r[RA] = kStop;
        Cpu().pc = line + 4 * c.start;
        Cpu().inDelaySlot = false;
        const uint32_t stopPc = c.stop == kNone ? guest_test::kNoStopPc : line + 4 * c.stop;
        EXPECT_EQ(guest_test::RunGuestOps(c.maxOps, stopPc), c.ran);
        EXPECT_EQ(Cpu().r[V1], static_cast<uint32_t>(c.ran));
        EXPECT_EQ(Cpu().pc, line + 4 * (c.start + c.ran));
    }

    // The same words in another mirror are other addresses: a stop PC there is never met.
    Cpu().r[V1] = 0;
    Cpu().pc = line;
    EXPECT_EQ(guest_test::RunGuestOps(16, (line + 4 * 7) | 0x40000000), 16);
    EXPECT_EQ(Cpu().r[V1], 16u);
    EXPECT_EQ(Cpu().pc, line + 64);
}

// What the run loop leaves where the budget or the stop PC falls on a branch, its delay slot or
// its target, and after it goes on from there, is what running one op at a time leaves.
TEST_F(DecodeCacheTest, RunsThatEndAroundDelaySlotsLeaveWhatOneOpAtATimeLeaves) {
    const uint32_t f = kCodeBase;
    Place(f, {
                 kAddOne,                           // 0
                 EncodeBranch(5, V1, T0, -2),       // 1: bne v1, t0, 0
                 EncodeAddiu(A0, A0, 1),            // 2: delay slot, each time round
                 EncodeBranch(4, 0, 0, 2),          // 3: beq zero, zero, 6
                 EncodeAddiu(A1, A1, 1),            // 4: delay slot
                 kAddHundred,                       // 5: skipped
                 kJrRa,                             // 6
                 EncodeAddiu(A2, A2, 1),            // 7: delay slot of the return
             });
    struct State {
        uint32_t v1, a0, a1, a2, pc, nextPC;
        bool inDelaySlot;
        int ran;
        bool operator==(const State &) const = default;
    };
    const auto start = [&] {
        for (uint32_t r : {V1, A0, A1, A2})
            Cpu().r[r] = 0;
        Cpu().r[T0] = 3;
        Cpu().r[RA] = kStop;
        Cpu().pc = f;
        Cpu().nextPC = 0;
        Cpu().inDelaySlot = false;
        Cpu().downcount = 1 << 30;  // no slice ends
    };
    const auto state = [&](int ran) {
        const CpuState &c = Cpu();
        return State{c.r[V1], c.r[A0], c.r[A1], c.r[A2], c.pc, c.inDelaySlot ? c.nextPC : 0, c.inDelaySlot, ran};
    };
    const auto oneAtATime = [&](int maxOps, uint32_t stopPc) {
        return guest_test::RunGuestScheduled(maxOps, [&] { return Cpu().pc == stopPc; });
    };
    start();
    ASSERT_EQ(oneAtATime(1000, kStop), 13);  // every word cached
    std::vector<uint32_t> stops = {guest_test::kNoStopPc};
    for (uint32_t i = 0; i < 8; i++)
        stops.push_back(f + 4 * i);
    for (const uint32_t stopPc : stops) {
        for (int budget = 1; budget <= 14; budget++) {
            SCOPED_TRACE(testing::Message() << "budget " << budget << " stop " << std::hex << stopPc);
            start();
            const State walked = state(oneAtATime(budget, stopPc));
            const State walkedOn = state(oneAtATime(1000, kStop));
            start();
            const State looped = state(guest_test::RunGuestOps(budget, stopPc));
            EXPECT_EQ(looped, walked);
            EXPECT_EQ(state(guest_test::RunGuestOps(1000, kStop)), walkedOn);
        }
    }
}

// A delay slot that ran once is rewritten, then the branch in front of it.
TEST_F(DecodeCacheTest, RewrittenDelaySlotsAndBranchesTakeEffect) {
    const uint32_t f = kCodeBase;
    Place(f, {
                 EncodeBranch(4, 0, 0, 2),     // 0: beq zero, zero, 3
                 kAddOne,                      // 1: delay slot
                 EncodeAddiu(V1, V1, 1000),    // 2: skipped while the branch is taken
                 kJrRa,                        // 3
                 kNop,                         // 4
             });
    Cpu().r[V1] = 0;
    ASSERT_EQ(Call(f), 1u);
    Cpu().r[T3] = kT3;
    WriteGuestU32(kAddT3, f + 4);
    EXPECT_EQ(Call(f), 101u);
    // bne zero, zero is never taken: the delay slot runs as an ordinary op, then op 2.
    WriteGuestU32(EncodeBranch(5, 0, 0, 2), f);
    EXPECT_EQ(Call(f), 1201u);
}

// Installing a replacement swaps the op for an emuhack op; restoring brings the guest's op back;
// a hook's emuhack op stays the same word while the op behind it changes.
TEST_F(DecodeCacheTest, ReplacementOpsComeAndGoAndHooksRunTheOpTheyCover) {
    const uint32_t f = kCodeBase;
    Place(f, {kAddOne, kJrRa, kNop});
    Cpu().r[V1] = 0;
    ASSERT_EQ(Call(f), 1u);

    // memset replaces the whole function: its body runs and returns to ra.
    ASSERT_TRUE(PatchReplacementOp(f, RowOf("memset")));
    Cpu().r[A0] = kSpare;
    Cpu().r[A1] = 0x5A;
    Cpu().r[A2] = 4;
    EXPECT_EQ(Call(f), 1u);
    EXPECT_EQ(ReadGuestU32(kSpare), 0x5A5A5A5Au);

    RestoreReplacedOps(f, f + 4);
    EXPECT_EQ(Call(f), 2u);

    // A hook at the entry (a1 outside video memory, so it flushes nothing), then the op it covers.
    const int hook = RowOf("ff1_battle_effect");
    Cpu().r[A1] = 0;
    ASSERT_TRUE(PatchReplacementOp(f, hook));
    EXPECT_EQ(Call(f), 3u);
    RestoreReplacedOps(f, f + 4);
    WriteGuestU32(kAddHundred, f);
    ASSERT_TRUE(PatchReplacementOp(f, hook));
    const uint32_t hookOp = ReadGuestU32(f);
    EXPECT_EQ(hookOp, kReplacementOpBase | static_cast<uint32_t>(hook));
    EXPECT_EQ(Call(f), 103u);
}

// A translated-block marker is one word for whatever op its block covers now.
TEST_F(DecodeCacheTest, BlockMarkersFollowTheTranslatorsBlocks) {
    auto *translator = new guest_test::RecordingTranslator;
    CurrentCpuState->AttachCodeTranslator(translator);
    constexpr uint64_t kRegion = 0x7F1200000000ULL;
    translator->cache.codeRegionStart = kRegion;
    translator->cache.codeRegionEnd = kRegion + 0x100;
    translator->cache.blocks = {{kRegion, kAddOne, false}};

    const uint32_t f = kCodeBase;
    Place(f, {0x68000000, kJrRa, kNop});
    Cpu().r[V1] = 0;
    ASSERT_EQ(Call(f), 1u);
    translator->cache.blocks[0].originalOp = kAddHundred;
    EXPECT_EQ(Call(f), 101u);
    // The word goes back to a plain op (the block dropped), and that op runs.
    WriteGuestU32(kAddOne, f);
    CurrentCpuState->InvalidateCodeRange(f, 4);
    EXPECT_EQ(Call(f), 102u);
    EXPECT_EQ(translator->invalidations.size(), 1u);
}

// Code in a RAM mirror shares what was decoded at the first view; code outside RAM is read
// afresh every time.
TEST_F(DecodeCacheTest, MirrorsAndCodeOutsideMainRamSeeChanges) {
    struct Case {
        const char *where;
        uint32_t runAt;
        uint32_t writeAt;
    };
    const Case cases[] = {
        {"RAM, written through the 0x88000000 mirror", kCodeBase, kCodeBase | 0x80000000},
        {"the 0x48000000 mirror, written at RAM", kCodeBase | 0x40000000, kCodeBase},
        {"scratchpad", 0x00010000, 0x00010000},
        {"video memory, written through its next mirror", 0x04000000, 0x04200000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        Place(c.writeAt, {kAddOne, kJrRa, kNop});
        Cpu().r[V1] = 0;
        Cpu().r[T3] = kT3;
        ASSERT_EQ(Call(c.runAt), 1u);
        WriteGuestU32(kAddT3, c.writeAt);
        EXPECT_EQ(Call(c.runAt), 101u);
    }
}

// Guest memory mapped again with more RAM: code above the old end runs, and code in the old
// range is decoded for its new words.
TEST_F(DecodeCacheTest, AGuestMemoryOfAnotherSizeStartsFromItsOwnWords) {
    Place(kCodeBase, {kAddOne, kJrRa, kNop});
    Cpu().r[V1] = 0;
    ASSERT_EQ(Call(kCodeBase), 1u);

    ASSERT_TRUE(InitGuestMemory(guest_test::k64MiB));
    const uint32_t high = 0x0B000000;  // beyond 32 MiB
    Place(high, {kAddHundred, kJrRa, kNop});
    Place(kCodeBase, {kAddHundred, kJrRa, kNop});
    EXPECT_EQ(Call(high), 101u);
    EXPECT_EQ(Call(kCodeBase), 201u);
}

}  // namespace
