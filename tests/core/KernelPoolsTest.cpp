// Fixed-size and variable-size pools: their bookkeeping called directly, and guest threads
// contending for them through the syscall words of the real "ThreadManForUser" rows.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelPools.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MemMap.h"
#include "HLETestSupport.h"
#include "KernelTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Records;
using Seen = std::vector<std::pair<SceUID, uint32_t>>;

// Guest address used for option blocks, result words and status structures when a test calls the
// kernel functions directly. SetUp reserves 64 KB here, so offsets must stay below 0x10000.
constexpr uint32_t kScratch = 0x08A00000;

class PoolsTest : public KernelTest {
protected:
    // The order matters: the syscall table must be registered before a guest program with TM lines
    // is loaded, and the user partition can hand out the reserved ranges only after the memory
    // startup.
    void SetUp() override {
        KernelTest::SetUp();
        RegisterHleTable_ThreadManForUser();
        __KernelMemoryStartup();
        // Pools come from the bottom of the user partition: keep them off the program and the scratch words.
        UserPartitionAllocator.AllocAt(kCodeBase, 0x10000, "program");
        UserPartitionAllocator.AllocAt(kScratch, 0x10000, "scratch");
    }
    // The base fixture goes down first, while the partition allocators are still up; kernel memory
    // is taken down last. Tests that loop over cases call this and SetUp themselves to get a fresh
    // kernel each round.
    void TearDown() override {
        KernelTest::TearDown();
        __KernelMemoryTeardown();
    }
    // TM(name) lines in a guest program are not assembly. WithThreadManCalls has to rewrite them
    // before Load sees the source.
    bool LoadWithCalls(std::string source) {
        return Load(kernel_test::WithThreadManCalls(std::move(source)));
    }
    // Gives null when the uid is not a live FPL, and drops the error code. The kernel table owns
    // the object, so the pointer must not be used after the pool is deleted.
    static FPL *Fpl(SceUID uid) {
        uint32_t error = 0;
        return kernelObjects.Get<FPL>(uid, error);
    }
    static VPL *Vpl(SceUID uid) {
        uint32_t error = 0;
        return kernelObjects.Get<VPL>(uid, error);
    }
    static uint32_t Word(uint32_t address) { return ReadGuestU32(address); }
};

// Fixed-size pools, called directly

TEST_F(PoolsTest, FplAlignsBlocksAllocatesNextFitAndFreesByInteriorAddress) {
    // No options: 10 rounds to 12. Alignment option 16: 16.
    WriteGuestU32(8, kScratch);
    // WriteGuestU32 takes the value first and the address second. The option block is two words:
    // its size, 8, then the alignment.
    WriteGuestU32(16, kScratch + 4);
    const SceUID plain = sceKernelCreateFpl("plain", 2, 0, 10, 4, 0);
    const SceUID aligned = sceKernelCreateFpl("aligned", 2, 0, 10, 4, kScratch);
    ASSERT_GT(plain, 0);
    ASSERT_GT(aligned, 0);
    EXPECT_EQ(Fpl(plain)->alignedSize, 12);
    EXPECT_EQ(Fpl(aligned)->alignedSize, 16);

    const uint32_t base = Fpl(plain)->address;
    const uint32_t out = kScratch + 0x100;
    std::vector<uint32_t> got;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(sceKernelTryAllocateFpl(plain, out), 0);
        got.push_back(Word(out));
    }
    // Neighbouring blocks are alignedSize apart, so the step is 12 and not the requested 10.
    EXPECT_EQ(got, (std::vector<uint32_t>{base, base + 12, base + 24}));
    // An address inside a block frees it; the second time it is already free.
    EXPECT_EQ(sceKernelFreeFpl(plain, base + 5), 0);
    EXPECT_EQ(sceKernelFreeFpl(plain, base + 5), static_cast<int>(kErrorPoolIllegalMemBlock));
    EXPECT_EQ(sceKernelFreeFpl(plain, base + 12), 0);
    EXPECT_EQ(sceKernelFreeFpl(plain, base + 24), 0);
    // The four blocks cover base up to base + 47. One word below and the first byte past the end
    // are both refused as no block of this pool, while an address past guest RAM gets a different
    // error.
    EXPECT_EQ(sceKernelFreeFpl(plain, base - 4), static_cast<int>(kErrorPoolIllegalMemBlock));
    EXPECT_EQ(sceKernelFreeFpl(plain, base + 48), static_cast<int>(kErrorPoolIllegalMemBlock));
    EXPECT_EQ(sceKernelFreeFpl(plain, kGuestRamBase + GuestRamSize + 4), static_cast<int>(kErrorPoolIllegalAddress));
    // Next fit goes on after the last probe: block 3, then block 0.
    ASSERT_EQ(sceKernelTryAllocateFpl(plain, out), 0);
    EXPECT_EQ(Word(out), base + 36);
    ASSERT_EQ(sceKernelTryAllocateFpl(plain, out), 0);
    EXPECT_EQ(Word(out), base);

    // Status: nothing written while the first word is 0; all 56 bytes otherwise.
    const uint32_t status = kScratch + 0x200;
    // Clears the size word as well, so the first status call sees 0 and the word after it can show
    // that nothing was written.
    FillGuestMemory(status, 0, 64);
    EXPECT_EQ(sceKernelReferFplStatus(plain, status), 0);
    EXPECT_EQ(Word(status + 4), 0u);
    // The size word works as a switch and not as a limit: 4 is enough to have the full 56 bytes
    // written, and the call replaces it with 56.
    WriteGuestU32(4, status);
    EXPECT_EQ(sceKernelReferFplStatus(plain, status), 0);
    EXPECT_EQ(Word(status), 56u);
    EXPECT_STREQ(reinterpret_cast<const char *>(GetPointer(status + 4)), "plain");
    EXPECT_EQ(Word(status + 40), 10u);  // blockSize
    EXPECT_EQ(Word(status + 44), 4u);   // numBlocks
    // Block 3 and block 0 are out again after the earlier frees, so 2 of 4 remain.
    EXPECT_EQ(Word(status + 48), 2u);   // freeBlocks
    EXPECT_EQ(Word(status + 52), 0u);   // numWaitThreads

    EXPECT_EQ(sceKernelDeleteFpl(plain), 0);
    EXPECT_EQ(sceKernelTryAllocateFpl(plain, out), static_cast<int>(kErrorUnknownFplId));
    EXPECT_EQ(sceKernelDeleteFpl(plain), static_cast<int>(kErrorUnknownFplId));
}

TEST_F(PoolsTest, FplCreationRefusesBadArgumentsAndSizesBeyondThirtyTwoBitsOrThePartition) {
    struct Case {
        const char *name;
        uint32_t partition, attr, blockSize, numBlocks, alignment;
        uint32_t result;  // 0: created
    };
    // The size checks work on the aligned block size times the count. In the 2^32 case, 0x10001
    // rounds up to 0x20000, and 0x20000 * 0x8000 is 0x100000000. A product that overflows is an
    // illegal size, while one that merely exceeds the free memory, such as 0x99 blocks of 1 MB, is
    // reported as no memory.
    const Case cases[] = {
        {nullptr, 2, 0, 16, 4, 0, 0x80020190},
        {"p", 0, 0, 16, 4, 0, 0x800200D2},
        {"p", 7, 0, 16, 4, 0, 0x800200D2},
        {"p", 10, 0, 16, 4, 0, 0x800200D2},
        {"p", 1, 0, 16, 4, 0, 0x800200D1},
        {"p", 9, 0, 16, 4, 0, 0x800200D1},
        {"p", 6, 0x41FF, 16, 4, 0, 0},
        {"p", 2, 0x200, 16, 4, 0, 0x80020191},
        {"p", 2, 0, 0, 4, 0, 0x800201B7},
        {"p", 2, 0, 16, 0, 0, 0x800201B7},
        {"p", 2, 0, 0x10000, 0x10000, 0, 0x800201B7},
        {"p", 2, 0, 0xFFFFFFFF, 1, 0, 0x800201B7},
        {"p", 2, 0, 1, 0xFFFFFFFF, 0, 0x800201B7},
        {"p", 2, 0, 16, 4, 12, 0x800200D2},
        // Aligned product exactly 2^32: wraps to 0 in 32 bits.
        {"p", 2, 0, 0x10001, 0x8000, 0x10000, 0x800201B7},
        // Fits 32 bits, not the user partition: no memory for the pool.
        {"p", 2, 0, 0x4000, 0x10000, 0, 0x80020190},
        {"p", 2, 0, 0x100000, 0x99, 0, 0x80020190},
        // An alignment that is a power of two but negative counts as 4.
        {"p", 2, 0, 10, 2, 0x80000000, 0},
        // The pool does not fit the free memory: refused as no memory.
        {"p", 2, 0, 0x100000, 0x17, 0, 0x80020190},
    };
    // Most of the partition taken first, so the last case runs out of memory.
    uint32_t big = 0x1000000;
    // The filler takes 16 MB, so the last case, 0x17 blocks of 1 MB or 23 MB, has a legal size but
    // finds no room.
    ASSERT_NE(UserPartitionAllocator.Allocate(big, false, "filler"), BlockAllocator::kInvalidAddress);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.blockSize << " x " << c.numBlocks);
        // Zero stands for no option block. The cases with an alignment of 0 therefore create the
        // pool without options rather than with an option of 0.
        uint32_t options = 0;
        if (c.alignment != 0) {
            options = kScratch;
            WriteGuestU32(8, kScratch);
            WriteGuestU32(c.alignment, kScratch + 4);
        }
        // Both totals are taken before each call, so that a refusal which leaves an object in the
        // table or memory in the partition behind is noticed.
        const int before = kernelObjects.CountLive();
        const uint32_t freeBefore = UserPartitionAllocator.GetTotalFreeBytes();
        const int result = sceKernelCreateFpl(c.name, c.partition, c.attr, c.blockSize, c.numBlocks, options);
        if (c.result == 0) {
            EXPECT_GT(result, 0);
            // Deleted at once, so a created pool takes no memory away from the cases after it.
            EXPECT_EQ(sceKernelDeleteFpl(result), 0);
        } else {
            EXPECT_EQ(static_cast<uint32_t>(result), c.result);
            EXPECT_EQ(kernelObjects.CountLive(), before);
            EXPECT_EQ(UserPartitionAllocator.GetTotalFreeBytes(), freeBefore);
        }
    }
}

// Variable-size pools, called directly

TEST_F(PoolsTest, VplKeepsItsHeaderInGuestMemoryAndMergesFreedBlocks) {
    // The pool's own header uses 32 of the 0x1000 bytes, which leaves the 4064 usable bytes
    // checked below.
    const SceUID uid = sceKernelCreateVpl("vpl", 2, 0, 0x1000, 0);
    ASSERT_GT(uid, 0);
    VPL *vpl = Vpl(uid);
    const uint32_t S = vpl->header;
    EXPECT_EQ(vpl->address, S + 32);
    EXPECT_EQ(vpl->status.poolSize, 4064);
    // Offset 16 counts allocated units of 8 bytes and offset 20 points to the free block where a
    // search begins. The first free block starts at offset 24 with a link word and a size in
    // units: (4096 - 32) / 8 = 508. Its link leads to an end block of size 0 at offset 0xFF8, and
    // that one links back to S + 24, which closes the ring.
    const std::vector<uint32_t> fresh = {S, S, S + 7, 0x1000 - 8, 0, S + 24, S + 0x1000 - 8, (0x1000 - 32) / 8};
    for (uint32_t i = 0; i < fresh.size(); i++)
        EXPECT_EQ(Word(S + 4 * i), fresh[i]) << i;
    EXPECT_EQ(Word(S + 0xFF8), S + 24);
    EXPECT_EQ(Word(S + 0xFFC), 0u);

    // 16 bytes take 3 units from the top of the first free block.
    const uint32_t out = kScratch;
    // The request grows by an 8-byte block header: 16 + 8 = 24 bytes, or 3 units. Cut from below
    // the end block at 0xFF8, the block starts at 0xFE0, and the guest gets the address after its
    // header, 0xFE8.
    ASSERT_EQ(sceKernelTryAllocateVpl(uid, 16, out), 0);
    EXPECT_EQ(Word(out), S + 0xFE8);
    // A block in use has S + 8 in its link word instead of a place in the free ring.
    EXPECT_EQ(Word(S + 0xFE0), S + 8);
    EXPECT_EQ(Word(S + 0xFE4), 3u);
    EXPECT_EQ(Word(S + 16), 3u);
    EXPECT_EQ(Word(S + 20), S + 0xFF8);
    const uint32_t status = kScratch + 0x100;
    WriteGuestU32(52, status);
    ASSERT_EQ(sceKernelReferVplStatus(uid, status), 0);
    EXPECT_EQ(Word(status + 44), 4064u - 24);

    // Two more blocks, freed in both orders: everything merges back.
    for (bool lowFirst : {true, false}) {
        // The two orders make the second free join its neighbours from different sides, so merging
        // upwards and merging downwards are both exercised.
        SCOPED_TRACE(lowFirst);
        ASSERT_EQ(sceKernelTryAllocateVpl(uid, 100, out), 0);
        const uint32_t a = Word(out);
        ASSERT_EQ(sceKernelTryAllocateVpl(uid, 200, out), 0);
        const uint32_t b = Word(out);
        // Blocks are cut from the top of the free space, so the later one lies lower.
        EXPECT_LT(b, a);
        EXPECT_EQ(sceKernelFreeVpl(uid, lowFirst ? b : a), 0);
        EXPECT_EQ(sceKernelFreeVpl(uid, lowFirst ? a : b), 0);
        ASSERT_EQ(sceKernelReferVplStatus(uid, status), 0);
        // The 16-byte block from above is still out, and its 24 bytes are all that is missing.
        EXPECT_EQ(Word(status + 44), 4064u - 24);
    }
    EXPECT_EQ(sceKernelFreeVpl(uid, S + 0xFE8), 0);
    EXPECT_EQ(sceKernelFreeVpl(uid, S + 0xFE8), static_cast<int>(kErrorPoolIllegalMemBlock));
    // Address 0 counts as a wrong block, while 0x0A000000 is reported as an illegal address. The
    // two errors must not be swapped.
    EXPECT_EQ(sceKernelFreeVpl(uid, 0), static_cast<int>(kErrorPoolIllegalMemBlock));
    EXPECT_EQ(sceKernelFreeVpl(uid, 0x0A000000), static_cast<int>(kErrorPoolIllegalAddress));
    ASSERT_EQ(sceKernelReferVplStatus(uid, status), 0);
    EXPECT_EQ(Word(status + 44), 4064u);
    // The whole usable area is one block again.
    ASSERT_EQ(sceKernelTryAllocateVpl(uid, 4064 - 8, out), 0);
    EXPECT_EQ(Word(out), S + 32);
    EXPECT_EQ(sceKernelTryAllocateVpl(uid, 8, out), static_cast<int>(kErrorPoolNoMemory));
    // A size of 0 or one above the pool's 4064 bytes could never be served and is an illegal size.
    // The 8 bytes asked for before are legal and fail only because the pool is full.
    EXPECT_EQ(sceKernelTryAllocateVpl(uid, 0, out), static_cast<int>(kErrorPoolIllegalMemSize));
    EXPECT_EQ(sceKernelTryAllocateVpl(uid, 4065, out), static_cast<int>(kErrorPoolIllegalMemSize));
}

TEST_F(PoolsTest, VplCreationChecksAndSmallSizes) {
    struct Case {
        const char *name;
        int partition;
        uint32_t attr, size;
        int result;  // > 0: the poolSize of the created pool
    };
    // Sizes round up to 8 and then lose the 32-byte header: 49 becomes 56 and leaves 24, and
    // 0x1001 becomes 0x1008. A size of 40 is raised to 0x1000 instead and gives 4064. 0x7FFFFFF9
    // would round up to 0x80000000, which no longer fits a signed 32-bit size. A null name gives
    // another error here than for a fixed pool.
    const Case cases[] = {
        {nullptr, 2, 0, 0x100, static_cast<int>(0x80020001)},
        {"v", 0, 0, 0x100, static_cast<int>(0x800200D2)},
        {"v", 3, 0, 0x100, static_cast<int>(0x800200D1)},
        {"v", 2, 0x800, 0x100, static_cast<int>(0x80020191)},
        {"v", 2, 0, 0, static_cast<int>(0x800201B7)},
        {"v", 2, 0, 0x80000000, static_cast<int>(0x80020190)},
        {"v", 2, 0, 0x7FFFFFF9, static_cast<int>(0x800201B7)},
        {"v", 2, 0, 40, 4064},
        {"v", 2, 0, 49, 24},
        {"v", 6, 0x43FF, 0x1001, 0x1008 - 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const int result = sceKernelCreateVpl(c.name, c.partition, c.attr, c.size, 0);
        // Error codes have the top bit set and are negative as int, so the sign tells a pool size
        // from an expected error.
        if (c.result > 0 && c.result < 0x10000) {
            ASSERT_GT(result, 0);
            EXPECT_EQ(Vpl(result)->status.poolSize, c.result);
            EXPECT_EQ(sceKernelDeleteVpl(result), 0);
        } else {
            EXPECT_EQ(result, c.result);
        }
    }
}

// Guest code can overwrite the header: a ring that loops or leaves the pool ends the operation.
TEST_F(PoolsTest, VplDamagedHeaderFailsInsteadOfLoopingOrLeavingThePool) {
    const SceUID uid = sceKernelCreateVpl("vpl", 2, 0, 0x1000, 0);
    ASSERT_GT(uid, 0);
    const uint32_t S = Vpl(uid)->header;
    const uint32_t out = kScratch;
    ASSERT_EQ(sceKernelTryAllocateVpl(uid, 16, out), 0);
    const uint32_t block = Word(out);
    // A free block pointing to itself with a size that never fits: the search must end.
    WriteGuestU32(S + 24, S + 24);
    // One unit is 8 bytes, while a request for 64 needs 72 bytes or 9 units. The block links to
    // itself, so a search that relies on reaching a fitting block or the end block would run
    // forever.
    WriteGuestU32(1, S + 28);
    WriteGuestU32(S + 24, S + 20);
    EXPECT_EQ(sceKernelTryAllocateVpl(uid, 64, out), static_cast<int>(kErrorPoolNoMemory));
    // The block itself is intact, but freeing it needs a place in the ring, and the damaged ring
    // offers none.
    EXPECT_EQ(sceKernelFreeVpl(uid, block), static_cast<int>(kErrorPoolIllegalMemBlock));
    // Pointers outside the pool, or a size reaching past it.
    struct Damage {
        uint32_t offset, value;
    };
    // In turn: a search start outside the pool, a link past its end, a size that reaches past it,
    // and a start that is not on an 8-byte step. The size 0x40000000 is also 2^33 bytes, which
    // wraps to 0 when multiplied in 32 bits.
    const Damage damages[] = {{20, 0x0A000000}, {24, S + 0x2000}, {28, 0x40000000}, {20, S + 3}};
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.offset);
        // Rebuilds a fresh header, so each kind of damage is tested alone.
        Vpl(uid)->Header().Init();
        WriteGuestU32(d.value, S + d.offset);
        // The first word behind the pool. It must keep its value, which shows that the failed
        // request did not write past the end.
        const uint32_t before = Word(S + 0x1000);
        EXPECT_EQ(sceKernelTryAllocateVpl(uid, 64, out), static_cast<int>(kErrorPoolNoMemory));
        EXPECT_EQ(Word(S + 0x1000), before);
    }
}

// Save states

template <typename T>
std::vector<uint8_t> SaveObject(T &object) {
    // The same SerializeState runs twice: the first pass only counts bytes, and the second fills a
    // buffer of exactly that size. Both passes must visit the same fields in the same order.
    StateStream measure(StateStreamMode::Measure);
    object.SerializeState(measure);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    object.SerializeState(save);
    EXPECT_EQ(save.ErrorLevel(), 0);
    return bytes;
}

// Takes the image by value because the stream wants a writable pointer and callers compare the
// original later. The error level is returned unchecked, so that a damaged image can be tested
// too.
template <typename T>
int32_t LoadObject(T &object, std::vector<uint8_t> bytes) {
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    object.SerializeState(load);
    return load.ErrorLevel();
}

TEST_F(PoolsTest, BothPoolKindsSurviveASaveStateRoundTrip) {
    const SceUID f = sceKernelCreateFpl("fixed", 2, 0x100, 24, 5, 0);
    ASSERT_GT(f, 0);
    ASSERT_EQ(sceKernelTryAllocateFpl(f, kScratch), 0);
    ASSERT_EQ(sceKernelTryAllocateFpl(f, kScratch), 0);
    FPL *fpl = Fpl(f);
    // Waiters are entered by hand, as thread id, result address and paused timeout, so no guest
    // threads are needed. The paused timeout below is wider than 32 bits and would show a
    // truncated field.
    fpl->waitingThreads = {{0x123, kScratch + 8, 0}, {0x456, kScratch + 12, 0}};
    fpl->pausedWaits[0x789] = {0x789, kScratch + 16, 0x1234567890ull};
    const std::vector<uint8_t> fixedBytes = SaveObject(*fpl);
    FPL copy;
    ASSERT_EQ(LoadObject(copy, fixedBytes), 0);
    EXPECT_EQ(memcmp(&copy.status, &fpl->status, sizeof(FplStatus)), 0);
    EXPECT_EQ(copy.blocks, fpl->blocks);
    EXPECT_EQ(copy.address, fpl->address);
    EXPECT_EQ(copy.alignedSize, 24);
    EXPECT_EQ(copy.nextBlock, 2u);
    ASSERT_EQ(copy.waitingThreads.size(), 2u);
    EXPECT_EQ(copy.waitingThreads[1].threadId, 0x456);
    EXPECT_EQ(copy.waitingThreads[1].resultAddress, kScratch + 12);
    ASSERT_EQ(copy.pausedWaits.count(0x789), 1u);
    EXPECT_EQ(copy.pausedWaits[0x789].pausedTimeout, 0x1234567890ull);
    // Saving the copy again must give the same bytes, which also covers saved fields that have no
    // check of their own here.
    EXPECT_EQ(SaveObject(copy), fixedBytes);

    const SceUID v = sceKernelCreateVpl("variable", 2, 0, 0x800, 0);
    ASSERT_GT(v, 0);
    ASSERT_EQ(sceKernelTryAllocateVpl(v, 40, kScratch), 0);
    VPL *vpl = Vpl(v);
    vpl->waitingThreads = {{0x321, kScratch + 20, 0}};
    const std::vector<uint8_t> variableBytes = SaveObject(*vpl);
    VPL restored;
    ASSERT_EQ(LoadObject(restored, variableBytes), 0);
    EXPECT_EQ(memcmp(&restored.status, &vpl->status, sizeof(VplStatus)), 0);
    EXPECT_EQ(restored.header, vpl->header);
    EXPECT_EQ(restored.address, vpl->address);
    ASSERT_EQ(restored.waitingThreads.size(), 1u);
    EXPECT_EQ(restored.waitingThreads[0].threadId, 0x321);
    // The allocator inside a VPL must cover the pool's range again after loading, not just the
    // status fields.
    EXPECT_EQ(restored.alloc.GetRangeStart(), vpl->address);
    EXPECT_EQ(SaveObject(restored), variableBytes);

    // A truncated image fails the stream instead of growing the lists from garbage.
    std::vector<uint8_t> cut(fixedBytes.begin(), fixedBytes.end() - 20);
    FPL broken;
    EXPECT_GE(LoadObject(broken, cut), 2);
}

// Guest threads

// Two waiters, priority 30 first, then 20: the free serves list order, or priority with 0x100.
TEST_F(PoolsTest, FreeServesWaitersInListOrderOrByPriority) {
    for (uint32_t attr : {0u, 0x100u}) {
        SCOPED_TRACE(attr);
        // The test framework has already run SetUp once, so each round takes that kernel down
        // before starting its own. The framework's final TearDown matches the last SetUp.
        TearDown();
        SetUp();
        // The pool has one block, which main takes first, so both waiters block with no timeout.
        // Each waiter receives its address on its own stack, so one cannot overwrite the other's
        // result.
        ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 2
    la $t9, attr
    lw $a2, 0($t9)
    li $a3, 16
    li $t0, 1
    li $t1, 0
    TM(sceKernelCreateFpl)
    la $t9, uid
    sw $v0, 0($t9)
    move $a0, $v0
    la $a1, held
    TM(sceKernelTryAllocateFpl)
    la $a0, waiter
    li $a1, 30
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $a0, $v0
    SYS(record)
    la $a0, waiter
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $a0, $v0
    SYS(record)
    la $t9, uid
    lw $a0, 0($t9)
    la $a1, status
    TM(sceKernelReferFplStatus)
    la $t9, uid
    lw $a0, 0($t9)
    la $t9, held
    lw $a1, 0($t9)
    TM(sceKernelFreeFpl)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
waiter:
    addiu $sp, $sp, -16
    la $t9, uid
    lw $a0, 0($t9)
    move $a1, $sp
    li $a2, 0
    TM(sceKernelAllocateFpl)
    move $a0, $v0
    SYS(record)
    lw $a0, 0($sp)
    SYS(record)
    li $a0, 0
    SYS(sleep)
attr: .word 0
uid: .word 0
held: .word 0
status: .word 56
    .space 60
name: .asciiz "fpl"
)"));
        // Symbols have addresses only after loading, and main reads this word at its start, so the
        // patch belongs between the load and StartRoot.
        WriteGuestU32(attr, Symbol("attr"));
        const SceUID root = StartRoot("main");
        ASSERT_TRUE(Run());
        ASSERT_EQ(Records().size(), 5u);
        const SceUID first = static_cast<SceUID>(Records()[0].value);
        const SceUID second = static_cast<SceUID>(Records()[1].value);
        // The first waiter has priority 30 and the second 20, and the lower number is the more
        // urgent. List order therefore picks the first and priority order the second.
        const SceUID served = attr == 0 ? first : second;
        const uint32_t block = Word(Symbol("held"));
        // The served waiter records its result and block before main records what the free
        // returned: the free lets the woken thread run first.
        const Seen expected = {{root, static_cast<uint32_t>(first)}, {root, static_cast<uint32_t>(second)},
                               {served, 0}, {served, block}, {root, 0}};
        EXPECT_EQ(Values(), expected);
        EXPECT_EQ(Word(Symbol("status") + 52), 2u);  // both were waiting
        // The other one still waits.
        const SceUID other = served == first ? second : first;
        EXPECT_TRUE(__KernelVerifyWait(other, ThreadWaitKind::Fpl, Word(Symbol("uid"))));
    }
}

// The short-timeout clamp, with the time the wait took; a zero word times out a VPL at once.
TEST_F(PoolsTest, TimeoutsFollowTheClampAndZeroTheTimeoutWord) {
    struct Case {
        bool vpl;
        uint32_t word, expectedUs;
    };
    // Timeouts are in microseconds and not monotonic: 6 waits 250 but 7 waits 25. A word of 0
    // still costs a fixed pool 20, while a variable pool gives up without waiting.
    const Case cases[] = {{false, 6, 250}, {false, 7, 25}, {false, 0, 20},  {false, 5, 20},
                          {false, 216, 216}, {true, 6, 250}, {true, 1000, 1000}, {true, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.vpl << " " << c.word);
        TearDown();
        SetUp();
        // Main exhausts the pool before it waits, so only the timeout can end the wait. The VPL
        // has 0x100 - 32 = 224 usable bytes; 0xC0 + 8 takes 200, and the remaining 24 cannot hold
        // 0x40 + 8.
        ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $t9, kind
    lw $t9, 0($t9)
    bnez $t9, vpl
    nop
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 16
    li $t0, 1
    li $t1, 0
    TM(sceKernelCreateFpl)
    move $s0, $v0
    move $a0, $v0
    la $a1, out
    TM(sceKernelTryAllocateFpl)
    li $a0, 1
    SYS(record)
    move $a0, $s0
    la $a1, out
    la $a2, word
    TM(sceKernelAllocateFpl)
    move $a0, $v0
    SYS(record)
    SYS(done)
vpl:
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 0x100
    li $t0, 0
    TM(sceKernelCreateVpl)
    move $s0, $v0
    move $a0, $v0
    li $a1, 0xC0
    la $a2, out
    TM(sceKernelTryAllocateVpl)
    li $a0, 1
    SYS(record)
    move $a0, $s0
    li $a1, 0x40
    la $a2, out
    la $a3, word
    TM(sceKernelAllocateVpl)
    move $a0, $v0
    SYS(record)
    SYS(done)
kind: .word 0
word: .word 0
out: .word 0
name: .asciiz "pool"
)"));
        WriteGuestU32(c.vpl ? 1 : 0, Symbol("kind"));
        WriteGuestU32(c.word, Symbol("word"));
        StartRoot("main");
        ASSERT_TRUE(Run());
        ASSERT_EQ(Records().size(), 2u);
        EXPECT_EQ(Records()[1].value, kErrorWaitTimeout);
        EXPECT_EQ(Word(Symbol("word")), 0u);
        // The first record is made just before the wait and the second right after it. The 5
        // microseconds allowed on top cover the instructions and calls in between.
        const int64_t us = static_cast<int64_t>(Records()[1].ticks - Records()[0].ticks) / kCyclesPerUs;
        EXPECT_GE(us, c.expectedUs);
        EXPECT_LE(us, c.expectedUs + 5);
    }
}

// Cancel and delete wake both waiters with their own results and the time they had left.
TEST_F(PoolsTest, CancelAndDeleteWakeEveryWaiterAndWriteTheTimeLeft) {
    for (bool del : {false, true}) {
        for (bool vpl : {false, true}) {
            SCOPED_TRACE(testing::Message() << "delete " << del << " vpl " << vpl);
            TearDown();
            SetUp();
            // Two waiters block on an exhausted pool with 10000 microseconds each. Main sleeps for
            // 1000 and then cancels or deletes the pool, as the op word says, without freeing
            // anything.
            ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $t9, kind
    lw $t9, 0($t9)
    bnez $t9, 1f
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 16
    li $t0, 1
    li $t1, 0
    TM(sceKernelCreateFpl)
    la $t9, uid
    sw $v0, 0($t9)
    move $a0, $v0
    la $a1, out
    TM(sceKernelTryAllocateFpl)
    b 2f
    nop
1:  la $a0, name
    li $a1, 2
    li $a2, 0x100
    li $a3, 0x100
    li $t0, 0
    TM(sceKernelCreateVpl)
    la $t9, uid
    sw $v0, 0($t9)
    move $a0, $v0
    li $a1, 0xC0
    la $a2, out
    TM(sceKernelTryAllocateVpl)
2:  la $a0, waiter
    li $a1, 20
    li $a2, 4
    la $a3, tenms
    SYS(startThread)
    la $a0, waiter
    li $a1, 21
    li $a2, 4
    la $a3, tenms
    SYS(startThread)
    li $a0, 1000
    li $a1, 0
    SYS(delay)
    la $t9, uid
    lw $a0, 0($t9)
    la $t9, op
    lw $t9, 0($t9)
    bnez $t9, 3f
    nop
    la $a1, count
    la $t9, kind
    lw $t9, 0($t9)
    bnez $t9, 4f
    nop
    TM(sceKernelCancelFpl)
    b 5f
    nop
4:  TM(sceKernelCancelVpl)
    b 5f
    nop
3:  la $t9, kind
    lw $t9, 0($t9)
    bnez $t9, 6f
    nop
    TM(sceKernelDeleteFpl)
    b 5f
    nop
6:  TM(sceKernelDeleteVpl)
5:  move $a0, $v0
    SYS(record)
    la $t9, count
    lw $a0, 0($t9)
    SYS(record)
    SYS(done)
7:  b 7b
    nop
waiter:
    move $s0, $a1
    la $t9, uid
    lw $a0, 0($t9)
    la $t9, kind
    lw $t9, 0($t9)
    bnez $t9, 8f
    la $a1, out2
    move $a2, $s0
    TM(sceKernelAllocateFpl)
    b 9f
    nop
8:  li $a1, 0x40
    la $a2, out2
    move $a3, $s0
    TM(sceKernelAllocateVpl)
9:  move $a0, $v0
    SYS(record)
    lw $a0, 0($s0)
    SYS(record)
    li $a0, 0
    SYS(sleep)
kind: .word 0
op: .word 0
uid: .word 0
out: .word 0
out2: .word 0
count: .word 0
tenms: .word 10000
name: .asciiz "pool"
)"));
            WriteGuestU32(vpl ? 1 : 0, Symbol("kind"));
            WriteGuestU32(del ? 1 : 0, Symbol("op"));
            const SceUID root = StartRoot("main");
            ASSERT_TRUE(Run());
            // Each waiter records its result and the time left in its timeout word. Main then adds
            // the result of its call and the count word.
            ASSERT_EQ(Records().size(), 6u);
            const uint32_t wake = del ? kErrorWaitDeleted : kErrorWaitCancelled;
            for (int i : {0, 2}) {
                EXPECT_NE(Records()[i].thread, root);
                EXPECT_EQ(Records()[i].value, wake);
                // About 1000 of the 10000 microseconds were spent.
                EXPECT_GE(Records()[i + 1].value, 8900u);
                // The delay alone uses 1000 microseconds, so no more than 9000 can be left. The
                // lower bound grants another 100 for starting the threads and making the calls.
                EXPECT_LE(Records()[i + 1].value, 9000u);
            }
            EXPECT_EQ(Records()[0].thread, Records()[1].thread);
            EXPECT_EQ(Records()[4].thread, root);
            EXPECT_EQ(Records()[4].value, 0u);
            // Cancelling reports the number of woken waiters through the count word. Deleting has
            // no such argument, so the word keeps its initial 0.
            EXPECT_EQ(Records()[5].value, del ? 0u : 2u);
            // A deleted pool's uid is free; a cancelled one lives on.
            EXPECT_EQ(kernelObjects.GetAny(static_cast<SceUID>(Word(Symbol("uid")))) == nullptr, del);
        }
    }
}

// A FIFO VPL: a new request waits behind the queue even when it fits; when the head gives up,
// the next waiter is served at once.
TEST_F(PoolsTest, FifoVplQueuesFittingRequestsAndMovesOnWhenTheHeadTimesOut) {
    // Of 4064 usable bytes main takes 4000 + 8, which leaves 56. The first waiter asks for 100
    // bytes and cannot fit; the second needs only 16 + 8 = 24 but must queue behind it. Their
    // timeouts are 1000 and 100000 microseconds.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 0x1000
    li $t0, 0
    TM(sceKernelCreateVpl)
    la $t9, uid
    sw $v0, 0($t9)
    move $a0, $v0
    li $a1, 4000
    la $a2, out
    TM(sceKernelTryAllocateVpl)
    la $a0, waiter
    li $a1, 20
    li $a2, 8
    la $a3, big
    SYS(startThread)
    la $a0, waiter
    li $a1, 21
    li $a2, 8
    la $a3, small
    SYS(startThread)
    la $t9, uid
    lw $a0, 0($t9)
    li $a1, 16
    la $a2, out
    TM(sceKernelTryAllocateVpl)
    move $a0, $v0
    SYS(record)
    li $a0, 5000
    li $a1, 0
    SYS(delay)
    SYS(done)
1:  b 1b
    nop
waiter:
    lw $s1, 0($a1)
    addiu $s0, $a1, 4
    la $t9, uid
    lw $a0, 0($t9)
    move $a1, $s1
    la $a2, out2
    move $a3, $s0
    TM(sceKernelAllocateVpl)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(sleep)
uid: .word 0
out: .word 0
out2: .word 0
big: .word 100, 1000
small: .word 16, 100000
name: .asciiz "fifo"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 3u) << testing::PrintToString(Values());
    EXPECT_EQ(Records()[0].thread, root);
    // The try call does not queue and succeeds past both waiters. It uses 24 of the 56 free bytes,
    // and the 32 left still suffice for the second waiter.
    EXPECT_EQ(Records()[0].value, 0u);
    // Nothing is freed during the run. The head leaving the queue is what lets the second waiter
    // be served, long before its own timeout.
    EXPECT_EQ(Records()[1].value, kErrorWaitTimeout);
    EXPECT_NE(Records()[2].thread, root);
    EXPECT_NE(Records()[2].thread, Records()[1].thread);
    EXPECT_EQ(Records()[2].value, 0u);
    // Served at the head's timeout, not later.
    EXPECT_EQ(Records()[2].ticks - Records()[1].ticks < static_cast<uint64_t>(50 * kCyclesPerUs), true);
}

// A callback runs on a thread waiting in sceKernelAllocate{Fpl,Vpl}CB; the wait goes on
// afterwards and a later free serves it.
TEST_F(PoolsTest, ACallbackDuringAPoolWaitLeavesTheWaitInPlace) {
    for (bool vpl : {false, true}) {
        SCOPED_TRACE(vpl);
        TearDown();
        SetUp();
        // Main notifies the waiter's callback while the waiter is blocked, sleeps for 1000
        // microseconds, records how many threads the pool says are waiting, and then frees the
        // block it held.
        ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $t9, kind
    lw $t9, 0($t9)
    bnez $t9, 1f
    nop
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 16
    li $t0, 1
    li $t1, 0
    TM(sceKernelCreateFpl)
    la $t9, uid
    sw $v0, 0($t9)
    move $a0, $v0
    la $a1, held
    TM(sceKernelTryAllocateFpl)
    b 2f
    nop
1:  la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 0x100
    li $t0, 0
    TM(sceKernelCreateVpl)
    la $t9, uid
    sw $v0, 0($t9)
    move $a0, $v0
    li $a1, 0xC0
    la $a2, held
    TM(sceKernelTryAllocateVpl)
2:  la $a0, waiter
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $t9, cbid
    lw $a0, 0($t9)
    li $a1, 7
    SYS(notify)
    li $a0, 1000
    li $a1, 0
    SYS(delay)
    la $t9, uid
    lw $a0, 0($t9)
    la $a1, status
    la $t9, kind
    lw $t9, 0($t9)
    bnez $t9, 3f
    nop
    TM(sceKernelReferFplStatus)
    la $t9, status
    lw $a0, 52($t9)
    b 4f
    nop
3:  TM(sceKernelReferVplStatus)
    la $t9, status
    lw $a0, 48($t9)
4:  SYS(record)
    la $t9, uid
    lw $a0, 0($t9)
    la $t9, held
    lw $a1, 0($t9)
    la $t9, kind
    lw $t9, 0($t9)
    bnez $t9, 5f
    nop
    TM(sceKernelFreeFpl)
    b 6f
    nop
5:  TM(sceKernelFreeVpl)
6:  SYS(done)
7:  b 7b
    nop
waiter:
    la $a0, callback
    li $a1, 0
    SYS(createCallback)
    la $t9, cbid
    sw $v0, 0($t9)
    la $t9, uid
    lw $a0, 0($t9)
    la $t9, kind
    lw $t9, 0($t9)
    bnez $t9, 8f
    nop
    la $a1, out
    la $a2, tenms
    TM(sceKernelAllocateFplCB)
    b 9f
    nop
8:  li $a1, 0x40
    la $a2, out
    la $a3, tenms
    TM(sceKernelAllocateVplCB)
9:  move $a0, $v0
    SYS(record)
    la $t9, out
    lw $a0, 0($t9)
    SYS(record)
    la $t9, tenms
    lw $a0, 0($t9)
    SYS(record)
    li $a0, 0
    SYS(sleep)
callback:
    addiu $sp, $sp, -8
    sw $ra, 0($sp)
    li $a0, 0xCB
    SYS(record)
    lw $ra, 0($sp)
    addiu $sp, $sp, 8
    jr $ra
    li $v0, 0
kind: .word 0
uid: .word 0
cbid: .word 0
held: .word 0
out: .word 0
tenms: .word 10000
status: .word 56
    .space 60
name: .asciiz "pool"
)"));
        WriteGuestU32(vpl ? 1 : 0, Symbol("kind"));
        const SceUID root = StartRoot("main");
        ASSERT_TRUE(Run());
        // The records are the callback's mark, the waiting count, the waiter's result, its block
        // address and the time it had left.
        ASSERT_EQ(Records().size(), 5u);
        const SceUID worker = Records()[0].thread;
        EXPECT_NE(worker, root);
        // The freed block (the FPL's only block; the VPL's freed space) goes to the waiter.
        const uint32_t served = Word(Symbol("out"));
        // A fixed pool with one block can only hand the same address on. For the variable pool the
        // test checks only that an address was written.
        if (!vpl)
            EXPECT_EQ(served, Word(Symbol("held")));
        else
            EXPECT_NE(served, 0u);
        // The 1 from main is the waiting count after the callback has run, which shows that the
        // callback did not take the thread off the list. The callback's mark carries the waiter's
        // thread id because it runs on that thread.
        const Seen expected = {{worker, 0xCB}, {root, 1}, {worker, 0}, {worker, served}};
        const Seen values = Values();
        // The fifth value is a remaining time that depends on how long the calls took, so it is
        // left out here and checked as a range.
        EXPECT_EQ(Seen(values.begin(), values.begin() + 4), expected);
        // The paused wait kept its deadline: about 1000 of the 10000 microseconds were spent.
        EXPECT_GE(Records()[4].value, 8900u);
        EXPECT_LE(Records()[4].value, 9000u);
    }
}

// A result address that is not guest memory refuses the allocation before a block is taken,
// for the try and the waiting form alike: the whole pool stays free.
TEST_F(PoolsTest, VplRefusesAResultAddressOutsideGuestMemoryWithoutTakingABlock) {
    // The try form gets address 0 and the waiting form 0x0A000000. The last request, 4064 - 8
    // bytes plus its header, fits only if neither refused call has taken a single unit.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 0x1000
    li $t0, 0
    TM(sceKernelCreateVpl)
    move $s0, $v0
    move $a0, $s0
    li $a1, 16
    li $a2, 0
    TM(sceKernelTryAllocateVpl)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 16
    lui $a2, 0x0A00
    li $a3, 0
    TM(sceKernelAllocateVpl)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, status
    TM(sceKernelReferVplStatus)
    la $t9, status
    lw $a0, 44($t9)
    SYS(record)
    move $a0, $s0
    li $a1, 4064 - 8
    la $a2, out
    TM(sceKernelTryAllocateVpl)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
    .align 2
out: .word 0
status: .word 52
    .space 48
name: .asciiz "vpl"
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    // The third value is the free size from the status call, still the full 4064.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{kErrorPoolIllegalAddress, kErrorPoolIllegalAddress, 4064, 0}));
    EXPECT_NE(Word(Symbol("out")), 0u);
}

// The same for fixed pools: after both refused calls every block can still be taken.
// A guest asking for more than the user partition holds is told there is no memory for it.
TEST_F(PoolsTest, AGuestFplLargerThanThePartitionHasNoMemory) {
    // 0x99 blocks of 1 MB are 153 MB. The product fits in 32 bits, so the refusal comes from the
    // partition and not from the size check.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 0x100000
    li $t0, 0x99
    li $t1, 0
    TM(sceKernelCreateFpl)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
    .align 2
name: .asciiz "fpl"
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    EXPECT_EQ(RecordedValues(), std::vector<uint32_t>{0x80020190});
}

// Uses a pool of two blocks, so a block lost to either refused call would show twice: in the free
// count and in the second of the two good allocations.
TEST_F(PoolsTest, FplRefusesAResultAddressOutsideGuestMemoryWithoutTakingABlock) {
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 16
    li $t0, 2
    li $t1, 0
    TM(sceKernelCreateFpl)
    move $s0, $v0
    move $a0, $s0
    li $a1, 0
    TM(sceKernelTryAllocateFpl)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    lui $a1, 0x0A00
    li $a2, 0
    TM(sceKernelAllocateFpl)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, status
    TM(sceKernelReferFplStatus)
    la $t9, status
    lw $a0, 48($t9)
    SYS(record)
    move $a0, $s0
    la $a1, out
    TM(sceKernelTryAllocateFpl)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, out + 4
    TM(sceKernelTryAllocateFpl)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
    .align 2
out: .word 0, 0
status: .word 56
    .space 52
name: .asciiz "fpl"
)"));
    StartRoot("main");
    ASSERT_TRUE(Run());
    // The 2 is the number of free blocks after both refusals, and the two zeros are the
    // allocations that then empty the pool.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{kErrorPoolIllegalAddress, kErrorPoolIllegalAddress, 2, 0, 0}));
    EXPECT_NE(Word(Symbol("out")), 0u);
    EXPECT_NE(Word(Symbol("out") + 4), 0u);
}

}  // namespace
