// Thread-local storage pools: creation checks called directly, guest threads taking, waiting for
// and handing on slots through the real "ThreadManForUser" rows, and the save-state image.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/HLE/sceKernelTls.h"
#include "Core/MemMap.h"
#include "HLETestSupport.h"
#include "KernelTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Records;

// Checks how thread-local storage pools are created, how their slots pass between threads, and how
// a pool is saved and restored. Creation and save-state tests call the kernel functions straight
// from the host. The slot tests load guest programs whose threads take, wait for and free slots,
// and leave what they see in Records. Host code then compares those records with the pool objects
// and with two globals: the table of used pool indexes and the map from threads to the pools they
// hold slots in.
constexpr uint32_t kScratch = 0x08A00000;
// The table row and LoadWithCalls both use this number, so the encoded syscall finds the row.
constexpr uint32_t kNidGetTlsAddr = 0x2000;

// The address call is a "Kernel_Library" row; a table of our own reaches it from guest code.
const HLETableEntry kTlsTestRows[] = {
    {kNidGetTlsAddr, WrapHle<&sceKernelGetTlsAddr>, "sceKernelGetTlsAddr", 'x', "i", 0, 0},
};

class TlsTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        RegisterHleTable_ThreadManForUser();
        RegisterModuleTable("TlsTest", 1, kTlsTestRows);
        // The memory partitions must exist before the two ranges below can be reserved in one.
        __KernelMemoryStartup();
        // Reserving the program and scratch ranges keeps pool memory from being placed on top of
        // them.
        UserPartitionAllocator.AllocAt(kCodeBase, 0x10000, "program");
        UserPartitionAllocator.AllocAt(kScratch, 0x10000, "scratch");
    }
    void TearDown() override {
        // Teardown runs in the reverse order of SetUp, so the memory partitions are still there
        // while KernelTest cleans up.
        KernelTest::TearDown();
        __KernelMemoryTeardown();
    }
    static void Replace(std::string &source, const std::string &key, uint32_t op) {
        char text[32];
        snprintf(text, sizeof(text), "syscall 0x%x", op >> 6);
        // The search resumes where the replacement starts. This ends because the new text,
        // "syscall 0x...", does not contain the key.
        for (size_t at = source.find(key); at != std::string::npos; at = source.find(key, at))
            source.replace(at, key.size(), text);
    }
    bool LoadWithCalls(std::string source) {
        // GETADDR belongs to the test's own table, so it is turned into a syscall here, before the
        // ThreadMan calls are handled.
        Replace(source, "GETADDR", EncodeSyscallOp("TlsTest", kNidGetTlsAddr));
        return Load(kernel_test::WithThreadManCalls(std::move(source)));
    }
    // Gives null once the uid no longer names a pool, which the tests use to confirm a deletion.
    // The error code is dropped.
    static TLS *Pool(SceUID uid) {
        uint32_t error = 0;
        return kernelObjects.Get<TLS>(uid, error);
    }
    // The values one thread recorded, in its order.
    static std::vector<uint32_t> ValuesOf(SceUID thread) {
        // Records mixes the threads in the order they ran; filtering lets a test check one
        // thread's sequence apart from the switching.
        std::vector<uint32_t> out;
        for (const auto &r : Records())
            if (r.thread == thread)
                out.push_back(r.value);
        return out;
    }
};

TEST_F(TlsTest, CreationRefusesBadArgumentsAndReusesTheFreedIndex) {
    // Two option blocks are laid out here, each a size word of 8 followed by an alignment.
    WriteGuestU32(8, kScratch);
    WriteGuestU32(12, kScratch + 4);  // not a power of two
    WriteGuestU32(8, kScratch + 8);
    WriteGuestU32(0x80000000u, kScratch + 12);  // 1 rounded to 2^31, four slots: 2^33 bytes
    struct Case {
        const char *name;
        uint32_t partition, attr, blockSize, count, options, error;
    };
    // A block of 16 bytes times 0x10000000 is 2^32, which becomes 0 in 32 bits, so the product has
    // to be checked at greater width. The "partition" case does not wrap: two blocks of 0x1000000
    // bytes ask for 32 MiB, which is refused as too much memory.
    const Case cases[] = {
        {nullptr, 2, 0, 16, 1, 0, 0x80020190},
        {"attr", 2, 0x200, 16, 1, 0, 0x80020191},
        {"attr", 2, 0x8000, 16, 1, 0, 0x80020191},
        {"part0", 0, 0, 16, 1, 0, 0x800200D2},
        {"part10", 10, 0, 16, 1, 0, 0x800200D2},
        {"part3", 3, 0, 16, 1, 0, 0x800200D1},
        {"size0", 2, 0, 0, 1, 0, 0x800201B7},
        {"count0", 2, 0, 16, 0, 0, 0x800201B7},
        {"wraps", 2, 0, 16, 0x10000000, 0, 0x800201B7},
        {"align", 2, 0, 16, 1, kScratch, 0x800200D2},
        {"huge", 2, 0, 1, 4, kScratch + 8, 0x800201B7},
        {"partition", 2, 0, 0x1000000, 2, 0, 0x800201B7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "null");
        EXPECT_EQ(static_cast<uint32_t>(sceKernelCreateTlspl(c.name, c.partition, c.attr, c.blockSize, c.count,
                                                             c.options)),
                  c.error);
    }
    // A refused creation must leave no object behind.
    EXPECT_TRUE(__KernelListObjectsByType(kUidTypeTls).empty());

    std::vector<SceUID> pools;
    // Sixteen pools fill the index table, and each new one must take the lowest free index. The
    // attribute 0x41FF is accepted here, while 0x200 and 0x8000 were refused above.
    for (int i = 0; i < 16; ++i) {
        const SceUID uid = sceKernelCreateTlspl("a very long pool name of more than 31 chars", 6, 0x41FF, 8, 2, 0);
        ASSERT_GT(uid, 0);
        EXPECT_EQ(Pool(uid)->status.index, i);
        pools.push_back(uid);
    }
    EXPECT_EQ(static_cast<uint32_t>(sceKernelCreateTlspl("17th", 2, 0, 8, 2, 0)), 0x800201D1u);
    // Deleting the sixth pool opens index 5 as the single free place. The second delete of the
    // same uid finds nothing and returns 0x800201D0.
    ASSERT_EQ(sceKernelDeleteTlspl(pools[5]), 0);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelDeleteTlspl(pools[5])), 0x800201D0u);
    const SceUID again = sceKernelCreateTlspl("again", 2, 0, 8, 2, 0);
    ASSERT_GT(again, 0);

    // The caller puts the structure's size, 60 bytes, in its first word before asking for the
    // status.
    WriteGuestU32(60, kScratch + 0x40);
    ASSERT_EQ(sceKernelReferTlsplStatus(again, kScratch + 0x40), 0);
    const TlsplStatus *status = reinterpret_cast<const TlsplStatus *>(GetPointerRange(kScratch + 0x40, 60));
    EXPECT_EQ(status->index, 5);
    EXPECT_STREQ(status->name, "again");
    EXPECT_EQ(status->totalBlocks, 2);
    EXPECT_EQ(status->freeBlocks, 2);
    // The long name is cut to 31 characters.
    EXPECT_EQ(std::string(Pool(pools[0])->status.name).size(), 31u);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelReferTlsplStatus(0x1234, kScratch + 0x40)), 0x800201D0u);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelFreeTlspl(0x1234)), 0x800201D0u);
}

// One slot: the holder keeps its data across calls, a second thread waits, the free hands the
// zeroed slot straight over, and only the holder may delete.
TEST_F(TlsTest, AFreedSlotPassesZeroedToTheWaiterAndOnlyItsHolderDeletes) {
    // The fifth and sixth arguments of a creation travel in $t0 and $t1. Main marks words 0 and 12
    // of its slot, so the worker's later read of offset 12 shows whether the slot was cleared. In
    // the status block, offset 52 is the free count and offset 56 the number of waiters.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 16
    li $t0, 1
    li $t1, 0
    TM(sceKernelCreateTlspl)
    la $t9, uid
    sw $v0, 0($t9)
    move $a0, $v0
    GETADDR
    move $s0, $v0
    move $a0, $v0
    SYS(record)
    li $t0, 0x1234
    sw $t0, 0($s0)
    sw $t0, 12($s0)
    la $t9, uid
    lw $a0, 0($t9)
    GETADDR
    move $a0, $v0
    SYS(record)
    lw $a0, 12($s0)
    SYS(record)
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $t9, uid
    lw $a0, 0($t9)
    la $a1, status
    TM(sceKernelReferTlsplStatus)
    la $t9, status
    lw $a0, 56($t9)
    SYS(record)
    la $t9, uid
    lw $a0, 0($t9)
    TM(sceKernelFreeTlspl)
    move $a0, $v0
    SYS(record)
    la $t9, uid
    lw $a0, 0($t9)
    TM(sceKernelDeleteTlspl)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(sleep)
worker:
    la $t9, uid
    lw $a0, 0($t9)
    GETADDR
    move $s0, $v0
    move $a0, $v0
    SYS(record)
    lw $a0, 12($s0)
    SYS(record)
    la $t9, uid
    lw $a0, 0($t9)
    la $a1, status
    TM(sceKernelReferTlsplStatus)
    la $t9, status
    lw $a0, 52($t9)
    SYS(record)
    la $t9, uid
    lw $a0, 0($t9)
    TM(sceKernelDeleteTlspl)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
uid: .word 0
status: .word 60
    .space 60
name: .asciiz "tls"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    const uint32_t uid = ReadGuestU32(Symbol("uid"));
    ASSERT_EQ(Records().size(), 10u);
    // The worker's records come last: after the free, main still tries its delete and goes to
    // sleep before the worker records anything.
    const SceUID worker = Records().back().thread;
    ASSERT_NE(worker, root);
    // The slot's address is known only at run time, so the first record serves as the reference
    // for both threads.
    const uint32_t slot = Records()[0].value;
    EXPECT_NE(slot, 0u);
    // Same slot twice with its data kept; one waiter; free 0; delete refused while the worker holds it.
    EXPECT_EQ(ValuesOf(root), (std::vector<uint32_t>{slot, slot, 0x1234, 1, 0, 0x800201D2}));
    // The worker got the same slot, zeroed, none free; its own delete succeeds.
    EXPECT_EQ(ValuesOf(worker), (std::vector<uint32_t>{slot, 0, 0, 0}));
    // The worker's delete must remove the object and also release its index, 0 for the first pool.
    EXPECT_EQ(Pool(static_cast<SceUID>(uid)), nullptr);
    EXPECT_FALSE(TlsPoolIndexUsed[0]);
}

// A thread holding slots in three pools ends: all three are given back, the third one straight
// to the thread that waited for it. Slot spacing follows the alignment option.
TEST_F(TlsTest, AnEndingThreadGivesBackEverySlotAndAlignmentSetsTheSpacing) {
    // Root takes the first slots of pools a and b, then the worker takes the second ones and the
    // single slot of c. While the worker is in its delay, root asks for c and has to wait. The
    // worker then exits without freeing anything, so root can go on only if the ending thread's
    // slots are given back.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 20
    li $t0, 2
    la $t1, opt16
    TM(sceKernelCreateTlspl)
    la $t9, uids
    sw $v0, 0($t9)
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 20
    li $t0, 2
    la $t1, opt4
    TM(sceKernelCreateTlspl)
    la $t9, uids
    sw $v0, 4($t9)
    la $a0, name
    li $a1, 2
    li $a2, 0
    li $a3, 8
    li $t0, 1
    li $t1, 0
    TM(sceKernelCreateTlspl)
    la $t9, uids
    sw $v0, 8($t9)
    la $t9, uids
    lw $a0, 0($t9)
    GETADDR
    move $a0, $v0
    SYS(record)
    la $t9, uids
    lw $a0, 4($t9)
    GETADDR
    move $a0, $v0
    SYS(record)
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $t9, uids
    lw $a0, 8($t9)
    GETADDR
    move $a0, $v0
    SYS(record)
    la $s1, uids
    li $s2, 3
2:  lw $a0, 0($s1)
    la $a1, status
    TM(sceKernelReferTlsplStatus)
    la $t9, status
    lw $a0, 52($t9)
    SYS(record)
    addiu $s1, $s1, 4
    addiu $s2, $s2, -1
    bnez $s2, 2b
    nop
    SYS(done)
1:  b 1b
    nop
worker:
    la $s1, uids
    li $s2, 3
3:  lw $a0, 0($s1)
    GETADDR
    move $a0, $v0
    SYS(record)
    addiu $s1, $s1, 4
    addiu $s2, $s2, -1
    bnez $s2, 3b
    nop
    li $a0, 1000
    li $a1, 0
    SYS(delay)
    li $a0, 0
    SYS(exit)
uids: .word 0, 0, 0
opt16: .word 8, 16
opt4: .word 4, 16
status: .word 60
    .space 60
name: .asciiz "pool"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    const SceUID a = static_cast<SceUID>(ReadGuestU32(Symbol("uids")));
    const SceUID b = static_cast<SceUID>(ReadGuestU32(Symbol("uids") + 4));
    const SceUID c = static_cast<SceUID>(ReadGuestU32(Symbol("uids") + 8));
    ASSERT_TRUE(Pool(a) && Pool(b) && Pool(c));
    // Pool addresses are read after the run, which works because the program deletes none of the
    // three pools.
    const uint32_t cSlot = Pool(c)->address;
    ASSERT_EQ(Records().size(), 9u);
    // Root records two slots before it starts the worker, so index 2 is the worker's first record.
    const SceUID worker = Records()[2].thread;
    ASSERT_NE(worker, root);
    // With alignment 16 a block of 20 bytes takes up 32. The size word of opt4 is 4 and covers
    // only itself, so the 16 behind it is not used and the spacing stays 20.
    EXPECT_EQ(ValuesOf(worker), (std::vector<uint32_t>{Pool(a)->address + 32, Pool(b)->address + 20, cSlot}));
    // Root: its two slots, then c's slot after the worker ended; a and b keep only root's slots.
    EXPECT_EQ(ValuesOf(root),
              (std::vector<uint32_t>{Pool(a)->address, Pool(b)->address, cSlot, 1, 1, 0}));
    // The usage list names the holder of each slot; here the worker's entry has been replaced by
    // root's.
    EXPECT_EQ(Pool(c)->usage, (std::vector<SceUID>{root}));
    // The map has one entry for each pool a thread holds a slot in: none may remain for the
    // worker, and root has three.
    EXPECT_EQ(TlsPoolsByThread.count(worker), 0u);
    EXPECT_EQ(TlsPoolsByThread.count(root), 3u);
}

// Waiters of priority 30 then 20: the free serves arrival order, or priority with attr 0x100.
TEST_F(TlsTest, FreeServesWaitersInArrivalOrderOrByPriority) {
    for (uint32_t attr : {0u, 0x100u}) {
        SCOPED_TRACE(attr);
        // Both attributes run inside one test, so the fixture is rebuilt for each. The first
        // TearDown matches the SetUp the framework ran, and the framework's own TearDown matches
        // the last SetUp.
        TearDown();
        SetUp();
        // Main holds the only slot while both waiters block on it, then frees it. The delay of 0
        // gives the served waiter a chance to record its slot before the run is ended. That waiter
        // sleeps without freeing, so the other one stays blocked.
        ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 2
    la $t9, attr
    lw $a2, 0($t9)
    li $a3, 8
    li $t0, 1
    li $t1, 0
    TM(sceKernelCreateTlspl)
    la $t9, uid
    sw $v0, 0($t9)
    move $a0, $v0
    GETADDR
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
    TM(sceKernelFreeTlspl)
    li $a0, 0
    li $a1, 0
    SYS(delay)
    SYS(done)
1:  b 1b
    nop
waiter:
    la $t9, uid
    lw $a0, 0($t9)
    GETADDR
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(sleep)
attr: .word 0
uid: .word 0
name: .asciiz "tls"
)"));
        // The attribute is patched into guest memory after loading and before the run, because
        // main reads it from there when it creates the pool.
        WriteGuestU32(attr, Symbol("attr"));
        StartRoot("main");
        ASSERT_TRUE(Run());
        ASSERT_GE(Records().size(), 2u);
        const SceUID first = static_cast<SceUID>(Records()[0].value);
        const SceUID second = static_cast<SceUID>(Records()[1].value);
        // With attribute 0 the earlier waiter of priority 30 wins; with 0x100 the later one of
        // priority 20 does, as lower numbers rank higher.
        const SceUID served = attr == 0 ? first : second;
        TLS *tls = Pool(static_cast<SceUID>(ReadGuestU32(Symbol("uid"))));
        ASSERT_NE(tls, nullptr);
        // The slot changes hands within the free: the new holder is entered at once and the free
        // count stays 0.
        EXPECT_EQ(tls->usage, (std::vector<SceUID>{served}));
        EXPECT_EQ(tls->status.freeBlocks, 0);
        // The thread that was not served must still be waiting on this very pool.
        EXPECT_TRUE(__KernelVerifyWait(served == first ? second : first, ThreadWaitKind::Tls,
                                       static_cast<uint32_t>(tls->GetUID())));
        ASSERT_EQ(Records().size(), 3u);
        EXPECT_EQ(Records()[2].thread, served);
        EXPECT_EQ(Records()[2].value, tls->address);
    }
}

TEST_F(TlsTest, PoolSurvivesASaveStateRoundTripAndRefusesATruncatedImage) {
    WriteGuestU32(8, kScratch);
    WriteGuestU32(64, kScratch + 4);
    const SceUID uid = sceKernelCreateTlspl("saved", 2, 0x100, 24, 3, kScratch);
    ASSERT_GT(uid, 0);
    TLS *tls = Pool(uid);
    // The fields are set by hand to values that agree with each other: two of three slots held
    // leaves one free.
    tls->usage = {0x111, 0, 0x333};
    tls->waitingThreads = {0x444, 0x555};
    tls->next = 2;
    tls->status.freeBlocks = 1;

    // A first pass only measures, so the buffer gets exactly the size the saving pass needs.
    StateStream measure(StateStreamMode::Measure);
    tls->SerializeState(measure);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    tls->SerializeState(save);
    ASSERT_EQ(save.ErrorLevel(), 0);

    // The image is loaded into a separate object, so the original stays available for comparison.
    TLS copy;
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    copy.SerializeState(load);
    ASSERT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(memcmp(&copy.status, &tls->status, sizeof(TlsplStatus)), 0);
    EXPECT_EQ(copy.address, tls->address);
    EXPECT_EQ(copy.alignment, 64u);
    // Blocks of 24 bytes at alignment 64 lie 64 apart, which puts slot 2 at offset 128. This shows
    // that the loaded alignment is really used.
    EXPECT_EQ(copy.SlotAddress(2), tls->address + 128);
    EXPECT_EQ(copy.waitingThreads, tls->waitingThreads);
    EXPECT_EQ(copy.next, 2u);
    EXPECT_EQ(copy.usage, tls->usage);

    // The globals no section holds come back from the pools.
    TlsPoolIndexUsed[0] = false;
    TlsPoolsByThread.clear();
    TlsPoolsByThread.emplace(0x999, 0x4242);
    __KernelTlsplRestoreGlobals();
    EXPECT_TRUE(TlsPoolIndexUsed[0]);
    EXPECT_FALSE(TlsPoolIndexUsed[1]);
    // The middle slot has holder 0, meaning free, and so yields no pair.
    const std::multimap<SceUID, SceUID> pairs = {{0x111, uid}, {0x333, uid}};
    EXPECT_EQ(TlsPoolsByThread, pairs);

    // Six bytes are cut from the end, so loading runs out of data and must report an error level
    // of at least 2.
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 6);
    TLS broken;
    StateStream truncated(cut.data(), cut.size(), StateStreamMode::Load);
    broken.SerializeState(truncated);
    EXPECT_GE(truncated.ErrorLevel(), 2);
}

}  // namespace
