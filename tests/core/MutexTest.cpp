// Mutexes and lightweight mutexes driven by guest threads through the thread manager's rows (and,
// for the lightweight calls of the kernel library, through rows of a test table that call the
// same functions): locking, hand-over order, timeouts, cancel, delete, thread end, callbacks and
// save states.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Core/HLE/FunctionWrappers.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernelMutex.h"
#include "Core/HLE/sceKernelThread.h"
#include "KernelTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using kernel_test::KernelTest;
using kernel_test::Records;
using Seen = std::vector<std::pair<SceUID, uint32_t>>;

// LoadWithCalls looks up a name given as LW(name) in these rows, so the strings must match the
// assembly sources. Creating and deleting lightweight mutexes is not listed, since those two calls
// go through the ThreadManForUser table.
const HLETableEntry kLwRows[] = {
    {0x2000, WrapHle<&sceKernelLockLwMutex>, "sceKernelLockLwMutex", 'i', "xix", 0x300, 0},
    {0x2001, WrapHle<&sceKernelLockLwMutexCB>, "sceKernelLockLwMutexCB", 'i', "xix", 0x300, 0},
    {0x2002, WrapHle<&sceKernelTryLockLwMutex>, "sceKernelTryLockLwMutex", 'i', "xi", 0, 0},
    {0x2003, WrapHle<&sceKernelTryLockLwMutex_600>, "sceKernelTryLockLwMutex_600", 'i', "xi", 0, 0},
    {0x2004, WrapHle<&sceKernelUnlockLwMutex>, "sceKernelUnlockLwMutex", 'i', "xi", 0, 0},
    {0x2005, WrapHle<&sceKernelReferLwMutexStatus>, "sceKernelReferLwMutexStatus", 'i', "xx", 0, 0},
};

// Adds the two call tables and the mutex module to the common kernel fixture. Tests that loop over
// cases call TearDown() and SetUp() themselves, so the two must stay repeatable as a pair.
class MutexTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        RegisterHleTable_ThreadManForUser();
        // The row count comes from the array itself, so a row added above is registered without
        // another change.
        RegisterModuleTable("LwMutexTest", sizeof(kLwRows) / sizeof(kLwRows[0]), kLwRows);
        __KernelMutexStartup();
    }
    // Runs in the reverse order of SetUp(): the mutex module goes first, while the kernel
    // underneath it still exists.
    void TearDown() override {
        __KernelMutexTeardown();
        KernelTest::TearDown();
    }
    // "TM(name)": a ThreadManForUser row; "LW(name)": a row of the lightweight test table.
    bool LoadWithCalls(std::string source) {
        // One pass per prefix. Both prefixes are three characters long, which the offset of 3
        // below relies on.
        for (const char *table : {"TM(", "LW("}) {
            const char *module = table[0] == 'T' ? "ThreadManForUser" : "LwMutexTest";
            // The search goes on from the replaced spot. The inserted text contains neither
            // prefix, so the loop moves forward and ends with the last call in the source.
            for (size_t at = source.find(table); at != std::string::npos; at = source.find(table, at)) {
                const size_t end = source.find(')', at);
                // For "TM(abc)" at position 0 the bracket is at 6, so the name is the 3 characters
                // from position 3, and the replacement below covers all 7.
                const std::string name = source.substr(at + 3, end - at - 3);
                const uint32_t nid = FindNIDByName(module, name.c_str());
                // A misspelt name is reported here by its text. ASSERT is not possible in a
                // function that returns bool, so the translation carries on after the failure.
                EXPECT_NE(nid, 0xFFFFFFFFu) << name;
                char op[32];
                // A MIPS syscall instruction keeps its code above the six function bits. The
                // assembler wants only the code, so the encoded word is shifted right by 6.
                snprintf(op, sizeof(op), "syscall 0x%x", EncodeSyscallOp(module, nid) >> 6);
                source.replace(at, end + 1 - at, op);
            }
        }
        return Load(source);
    }
    // Answers null when the uid does not name a mutex. The error code is dropped, so callers have
    // to check the pointer before they use it.
    static Mutex *MutexOf(SceUID uid) {
        uint32_t error = 0;
        return kernelObjects.Get<Mutex>(uid, error);
    }
    // Gives the error constants the exact type of a record's value, so they can stand in the
    // braced lists of expected records.
    static uint32_t U(uint32_t v) { return v; }
};

// The lock checks in their order, recursion counting, unlocks by the wrong thread and the
// creation refusals.
TEST_F(MutexTest, LockChecksRecursionAndRefusals) {
    // Main uses "m", which is not recursive and starts free, and "r", which is recursive and
    // starts with count 2. The worker has a turn while main still holds "m", so it meets a foreign
    // holder. The refused creations and the two deletes come last.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 0
    li $a2, 0
    li $a3, 0
    TM(sceKernelCreateMutex)
    move $s0, $v0
    la $t0, uids
    sw $s0, 0($t0)
    move $a0, $s0
    li $a1, 1
    li $a2, 0
    TM(sceKernelLockMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    li $a2, 0
    TM(sceKernelLockMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelTryLockMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 2
    li $a2, 0
    TM(sceKernelLockMutex)
    move $a0, $v0
    SYS(record)
    la $a0, rname
    li $a1, 0x200
    li $a2, 2
    li $a3, 0
    TM(sceKernelCreateMutex)
    move $s1, $v0
    move $a0, $s1
    li $a1, 3
    li $a2, 0
    TM(sceKernelLockMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s1
    li $a1, 4
    TM(sceKernelUnlockMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s1
    li $a1, 2
    TM(sceKernelUnlockMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s1
    la $a1, status
    TM(sceKernelReferMutexStatus)
    move $a0, $v0
    SYS(record)
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelUnlockMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelUnlockMutex)
    move $a0, $v0
    SYS(record)
    li $a0, 0x999
    li $a1, 1
    TM(sceKernelUnlockMutex)
    move $a0, $v0
    SYS(record)
    la $a0, name
    li $a1, 0x1000
    li $a2, 0
    li $a3, 0
    TM(sceKernelCreateMutex)
    move $a0, $v0
    SYS(record)
    la $a0, name
    li $a1, 0
    li $a2, 2
    li $a3, 0
    TM(sceKernelCreateMutex)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    li $a1, 0
    li $a2, 0
    li $a3, 0
    TM(sceKernelCreateMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelDeleteMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelDeleteMutex)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
worker:
    la $t0, uids
    lw $s0, 0($t0)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelUnlockMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelTryLockMutex)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(exit)
name:
    .asciiz "m"
rname:
    .asciiz "r"
    .align 2
uids:
    .word 0
status:
    .word 56
    .space 60, 0xEE
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // Main makes 8 records before the worker starts, so the worker's first is number 8. The exact
    // count has to be checked before that index is used.
    ASSERT_EQ(Records().size(), 18u);
    const SceUID worker = Records()[8].thread;
    // If this were the root thread, the ownership errors in the list would prove nothing about a
    // second thread.
    EXPECT_NE(worker, root);
    // Locking "m" with count 2 gives 0x800201BD and not the recursion error, although main already
    // holds it, so the count is checked first. On "r" the unlock by 2 fails because only 1 is
    // left, and it must not change the count. After main has freed "m", its next unlock answers
    // "not owned", while the unknown uid 0x999 answers "not found".
    const Seen expected = {
        {root, 0},          {root, U(kErrorMutexRecursiveNotAllowed)}, {root, U(kErrorMutexRecursiveNotAllowed)},
        {root, 0x800201BD}, {root, 0},                                 {root, 0},
        {root, U(kErrorMutexUnlockUnderflow)}, {root, 0},
        {worker, U(kErrorMutexNotOwned)},      {worker, U(kErrorMutexTryLockFailed)},
        {root, 0},          {root, U(kErrorMutexNotOwned)},            {root, U(kErrorMutexNotFound)},
        {root, 0x80020191}, {root, 0x800201BD},                        {root, 0x80020001},
        {root, 0},          {root, U(kErrorMutexNotFound)}};
    EXPECT_EQ(Values(), expected);
    const uint32_t status = Symbol("status");
    EXPECT_EQ(ReadGuestU32(status), 56u);
    EXPECT_STREQ(reinterpret_cast<const char *>(GetPointer(status + 4)), "r");
    EXPECT_EQ(ReadGuestU32(status + 36), 0x200u);
    EXPECT_EQ(ReadGuestU32(status + 40), 2u);
    EXPECT_EQ(ReadGuestU32(status + 44), 1u) << "2 + 3 - 4";
    // The initial count of 2 was given at creation, with no lock call, and still makes the
    // creating thread the holder.
    EXPECT_EQ(ReadGuestU32(status + 48), static_cast<uint32_t>(root));
    // The guest fills the area behind the size word with 0xEE up to offset 64, so the word at 56
    // is the first one the call must leave alone.
    EXPECT_EQ(ReadGuestU32(status + 56), 0xEEEEEEEEu) << "nothing past the record";
}

// Three waiters of priorities 30, 20, 20 (in that order): a priority mutex goes to the first of
// the two 20s, then the other, then the 30; a FIFO mutex in arrival order.
TEST_F(MutexTest, HandOverFollowsPriorityOrArrival) {
    // The attribute to create the mutex with, and the worker tags in the order in which they must
    // get the lock.
    struct Case {
        uint32_t attr;
        std::vector<uint32_t> tags;
    };
    for (const Case &c : {Case{0x100, {2, 3, 1}}, Case{0, {1, 2, 3}}}) {
        SCOPED_TRACE(c.attr);
        TearDown();
        SetUp();
        // The mutex is created with count 1, so main holds it before any worker exists and all
        // three have to wait. The tag travels as the argument length, which a new thread finds in
        // $a0. Each worker unlocks after its two records and so passes the mutex on to the next.
        ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    la $t0, attr
    lw $a1, 0($t0)
    li $a2, 1
    li $a3, 0
    TM(sceKernelCreateMutex)
    la $t0, uids
    sw $v0, 0($t0)
    move $s0, $v0
    la $a0, worker
    li $a1, 30
    li $a2, 1
    la $a3, args
    SYS(startThread)
    la $a0, worker
    li $a1, 20
    li $a2, 2
    la $a3, args
    SYS(startThread)
    la $a0, worker
    li $a1, 20
    li $a2, 3
    la $a3, args
    SYS(startThread)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelUnlockMutex)
    move $a0, $v0
    SYS(record)
    li $a0, 1000
    TM(sceKernelDelayThread)
    SYS(done)
1:  b 1b
    nop
worker:
    move $s1, $a0
    la $t0, uids
    lw $s0, 0($t0)
    move $a0, $s0
    li $a1, 1
    li $a2, 0
    TM(sceKernelLockMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s1
    SYS(record)
    move $a0, $s0
    li $a1, 1
    TM(sceKernelUnlockMutex)
    li $a0, 0
    SYS(exit)
    .align 2
attr:
    .word )" + std::to_string(c.attr) + R"(
uids:
    .word 0
args:
    .word 0, 0, 0, 0
name:
    .asciiz "order"
)"));
        // Priority 50 is worse than the workers' 30 and 20, so each worker runs up to its lock
        // wait before main starts the next one. That fixes the arrival order as 1, 2, 3.
        const SceUID root = StartRoot("main", 50);
        ASSERT_TRUE(Run());
        // The woken workers run ahead of the holder's own record.
        ASSERT_EQ(Records().size(), 7u);
        EXPECT_EQ(Records()[6].thread, root);
        EXPECT_EQ(Records()[6].value, 0u) << "the holder's unlock";
        std::vector<uint32_t> tags;
        // A worker writes its lock result and its tag before it unlocks, so the two records stay
        // next to each other and can be read in pairs.
        for (size_t i = 0; i < 6; i += 2) {
            EXPECT_EQ(Records()[i].value, 0u) << "lock result";
            tags.push_back(Records()[i + 1].value);
        }
        EXPECT_EQ(tags, c.tags);
        // The last worker's unlock finds nobody waiting, so no hold may be left behind.
        EXPECT_TRUE(__KernelMutexHolds().empty());
    }
}

// Short timeouts are rounded up (0 -> 25 us, 200 -> 250 us, 300 stays); a timed-out lock answers
// the timeout error and leaves 0 in the word.
TEST_F(MutexTest, LockTimeoutsAreRoundedUpAndEndWithZeroLeft) {
    // The first number is what the guest passes, the second is the shortest wait in microseconds
    // it must get. A timeout word of 0 is still a timeout and does not mean waiting without end.
    for (const auto &[given, waited] : {std::pair{0, 25}, std::pair{200, 250}, std::pair{300, 300}}) {
        SCOPED_TRACE(given);
        TearDown();
        SetUp();
        // Main creates the mutex locked and never unlocks it, so only the timeout can end the
        // worker's lock. Main's own delay of 2000 is longer than the longest wait tested, which
        // keeps the program alive until the worker has recorded everything.
        ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 0
    li $a2, 1
    li $a3, 0
    TM(sceKernelCreateMutex)
    la $t0, uids
    sw $v0, 0($t0)
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 2000
    TM(sceKernelDelayThread)
    SYS(done)
1:  b 1b
    nop
worker:
    la $t0, uids
    lw $s0, 0($t0)
    li $a0, 0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    la $a2, timeout
    TM(sceKernelLockMutex)
    move $a0, $v0
    SYS(record)
    la $t0, timeout
    lw $a0, 0($t0)
    SYS(record)
    li $a0, 0
    SYS(exit)
    .align 2
uids:
    .word 0
timeout:
    .word )" + std::to_string(given) + R"(
name:
    .asciiz "t"
)"));
        StartRoot("main", 50);
        ASSERT_TRUE(Run());
        ASSERT_EQ(Records().size(), 3u);
        EXPECT_EQ(Records()[1].value, kErrorWaitTimeout);
        EXPECT_EQ(Records()[2].value, 0u);
        // Record 0 is written just before the lock call and record 1 just after it, so the tick
        // difference is the wait plus a few calls.
        const int64_t took = static_cast<int64_t>(Records()[1].ticks - Records()[0].ticks);
        EXPECT_GE(took, waited * kCyclesPerUs);
        // The extra 3000 cycles cover the call overhead. The upper bound also catches a wait
        // rounded up to the next larger step.
        EXPECT_LT(took, waited * kCyclesPerUs + 3000);
    }
}

// Cancel with count 2 on a recursive mutex held by another thread: every waiter is cancelled
// and the caller holds it with count 2; on a non-recursive mutex count 2 is refused and nothing
// changes. Deleting a mutex ends its waiter's lock with the deleted error.
TEST_F(MutexTest, CancelHandsTheMutexToTheCallerAndDeleteEndsWaits) {
    // The holder takes both mutexes and sleeps. The argument length is 0 for the first waiter and
    // 4 for the second, which is the byte offset of its mutex in "uids". Main first tries the
    // refused cancel on the plain mutex, then the allowed one on the recursive mutex, and deletes
    // the plain one at the end.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 0x200
    li $a2, 0
    li $a3, 0
    TM(sceKernelCreateMutex)
    la $t0, uids
    sw $v0, 0($t0)
    move $s0, $v0
    la $a0, name
    li $a1, 0
    li $a2, 0
    li $a3, 0
    TM(sceKernelCreateMutex)
    la $t0, uids
    sw $v0, 4($t0)
    move $s1, $v0
    la $a0, holder
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $a0, waiter
    li $a1, 25
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $a0, waiter
    li $a1, 25
    li $a2, 4
    la $a3, args
    SYS(startThread)
    move $a0, $s1
    li $a1, 2
    la $a2, count
    TM(sceKernelCancelMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 2
    la $a2, count
    TM(sceKernelCancelMutex)
    move $a0, $v0
    SYS(record)
    la $t0, count
    lw $a0, 0($t0)
    SYS(record)
    li $a0, 100
    TM(sceKernelDelayThread)
    move $a0, $s1
    TM(sceKernelDeleteMutex)
    move $a0, $v0
    SYS(record)
    li $a0, 100
    TM(sceKernelDelayThread)
    SYS(done)
1:  b 1b
    nop
holder:
    la $t0, uids
    lw $a0, 0($t0)
    li $a1, 1
    li $a2, 0
    TM(sceKernelLockMutex)
    la $t0, uids
    lw $a0, 4($t0)
    li $a1, 1
    li $a2, 0
    TM(sceKernelLockMutex)
    li $a0, 0
    SYS(sleep)
waiter:
    la $t0, uids
    addu $t0, $t0, $a0
    lw $a0, 0($t0)
    li $a1, 1
    la $a2, timeout
    TM(sceKernelLockMutex)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(sleep)
    .align 2
uids:
    .word 0, 0
args:
    .word 0
count:
    .word 0xEE
timeout:
    .word 100000
name:
    .asciiz "c"
)"));
    const SceUID root = StartRoot("main", 50);
    ASSERT_TRUE(Run());
    // Two of the six records come from the waiters and four from main. The holder records nothing.
    ASSERT_EQ(Records().size(), 6u);
    // A woken waiter has the better priority and records before the caller does.
    const SceUID waiterOfRecursive = Records()[1].thread;
    const SceUID waiterOfPlain = Records()[4].thread;
    // The refused cancel comes first and wakes nobody: the waiter of the plain mutex stays blocked
    // until the delete. The 1 is the number of waiters that the successful cancel wrote over the
    // 0xEE in "count".
    const Seen expected = {{root, 0x800201BD}, {waiterOfRecursive, kErrorWaitCancelled}, {root, 0}, {root, 1},
                           {waiterOfPlain, kErrorWaitDeleted}, {root, 0}};
    EXPECT_EQ(Values(), expected);
    // Main stored the uids in guest memory as it created the mutexes, so the host finds the
    // objects from there.
    const Mutex *recursive = MutexOf(static_cast<SceUID>(ReadGuestU32(Symbol("uids"))));
    ASSERT_NE(recursive, nullptr);
    EXPECT_EQ(recursive->nm.lockThread, root);
    // The count given to cancel becomes the new lock level, which replaces the former holder's
    // count of 1.
    EXPECT_EQ(recursive->nm.lockLevel, 2);
    EXPECT_TRUE(recursive->waitingThreads.empty());
    // The cancelled wait's remaining time, the rest of 100 ms.
    const uint32_t left = ReadGuestU32(Symbol("timeout"));
    EXPECT_GT(left, 90000u);
    EXPECT_LT(left, 100000u);
    // Only the caller's hold of the recursive mutex is left: the holder's went with the cancel
    // and the delete.
    const std::vector<std::pair<SceUID, SceUID>> holds = {{root, recursive->GetUID()}};
    EXPECT_EQ(__KernelMutexHolds(), holds);
}

// A holder that ends hands each of its two mutexes to its next waiter; a waiter that ends leaves
// the waiting list.
TEST_F(MutexTest, AnEndingThreadReleasesItsMutexesAndLeavesWaitingLists) {
    // Two waiters queue for the first mutex and one for the second. Main terminates the first of
    // the two while the holder is still in its delay of 500, so by the time the holder exits that
    // queue must name only the other one. Main's delay of 1000 outlasts the holder.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 0
    li $a2, 0
    li $a3, 0
    TM(sceKernelCreateMutex)
    la $t0, uids
    sw $v0, 0($t0)
    la $a0, name
    li $a1, 0
    li $a2, 0
    li $a3, 0
    TM(sceKernelCreateMutex)
    la $t0, uids
    sw $v0, 4($t0)
    la $a0, holder
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $a0, waiter
    li $a1, 25
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $s1, $v0
    la $a0, waiter
    li $a1, 25
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $a0, waiter
    li $a1, 25
    li $a2, 4
    la $a3, args
    SYS(startThread)
    move $a0, $s1
    TM(sceKernelTerminateThread)
    move $a0, $v0
    SYS(record)
    li $a0, 1000
    TM(sceKernelDelayThread)
    SYS(done)
1:  b 1b
    nop
holder:
    la $t0, uids
    lw $a0, 0($t0)
    li $a1, 1
    li $a2, 0
    TM(sceKernelLockMutex)
    la $t0, uids
    lw $a0, 4($t0)
    li $a1, 1
    li $a2, 0
    TM(sceKernelLockMutex)
    li $a0, 500
    TM(sceKernelDelayThread)
    li $a0, 0
    SYS(exit)
waiter:
    la $t0, uids
    addu $t0, $t0, $a0
    lw $a0, 0($t0)
    li $a1, 1
    li $a2, 0
    TM(sceKernelLockMutex)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(sleep)
    .align 2
uids:
    .word 0, 0
args:
    .word 0
name:
    .asciiz "e"
)"));
    const SceUID root = StartRoot("main", 50);
    ASSERT_TRUE(Run());
    // Main's termination result and the two granted locks make three. The terminated waiter has no
    // record, since its lock call never returned.
    ASSERT_EQ(Records().size(), 3u);
    EXPECT_EQ(Records()[0].thread, root);
    EXPECT_EQ(Records()[0].value, 0u);
    // The waiter of the first mutex records before the waiter of the second. The holder checks
    // below depend on this order.
    const SceUID second = Records()[1].thread;
    const SceUID third = Records()[2].thread;
    EXPECT_EQ(Records()[1].value, 0u);
    EXPECT_EQ(Records()[2].value, 0u);
    const Mutex *first = MutexOf(static_cast<SceUID>(ReadGuestU32(Symbol("uids"))));
    const Mutex *other = MutexOf(static_cast<SceUID>(ReadGuestU32(Symbol("uids") + 4)));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(other, nullptr);
    // A stale entry for the terminated thread would have been first in the arrival order, and the
    // mutex would have gone to a thread that no longer exists.
    EXPECT_EQ(first->nm.lockThread, second);
    EXPECT_EQ(other->nm.lockThread, third);
    EXPECT_TRUE(first->waitingThreads.empty()) << "the terminated waiter left the list";
    std::vector<std::pair<SceUID, SceUID>> holds = {{second, first->GetUID()}, {third, other->GetUID()}};
    std::vector<std::pair<SceUID, SceUID>> seen = __KernelMutexHolds();
    // The test does not depend on the order in which holds are listed, so both sides are sorted
    // before they are compared.
    std::sort(holds.begin(), holds.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, holds);
}

// A FIFO waiter whose timeout has run out but which has not run since is still handed the lock
// by the next unlock, and its result becomes 0.
TEST_F(MutexTest, ATimedOutWaiterThatHasNotRunYetIsStillHandedTheLock) {
    // Main creates the mutex locked and sleeps briefly, which gives the waiter its only chance to
    // run and start its timed wait. Main then spins 200000 times without a kernel call, so the
    // timeout runs out while the waiter cannot get the processor. Only after that does main
    // unlock.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 0
    li $a2, 1
    li $a3, 0
    TM(sceKernelCreateMutex)
    la $t0, uids
    sw $v0, 0($t0)
    move $s0, $v0
    la $a0, waiter
    li $a1, 30
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    li $a0, 100
    TM(sceKernelDelayThread)
    li $t0, 200000
2:  addiu $t0, $t0, -1
    bnez $t0, 2b
    nop
    move $a0, $s0
    li $a1, 1
    TM(sceKernelUnlockMutex)
    move $a0, $v0
    SYS(record)
    li $a0, 100
    TM(sceKernelDelayThread)
    SYS(done)
1:  b 1b
    nop
waiter:
    la $t0, uids
    lw $a0, 0($t0)
    li $a1, 1
    la $a2, timeout
    TM(sceKernelLockMutex)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(sleep)
    .align 2
uids:
    .word 0
timeout:
    .word 100
name:
    .asciiz "late"
)"));
    // Main needs a better priority than the waiter's 30. With a worse one the waiter would run as
    // soon as its timeout ended and would report the timeout.
    const SceUID root = StartRoot("main", 20);
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 2u);
    const SceUID waiter = Records()[1].thread;
    // The waiter's 0 replaces the timeout error that had already ended its wait, so result and
    // ownership agree.
    const Seen expected = {{root, 0}, {waiter, 0}};
    EXPECT_EQ(Values(), expected);
    const Mutex *mutex = MutexOf(static_cast<SceUID>(ReadGuestU32(Symbol("uids"))));
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(mutex->nm.lockThread, waiter);
}

// A callback-processing lock: with a callback already pending, the callback runs first and the
// free mutex is taken afterwards; a wait interrupted by a callback goes back to the waiting list
// while the mutex is held and is handed the lock by the unlock.
TEST_F(MutexTest, CallbacksRunDuringACallbackLockAndTheWaitResumes) {
    // The first mutex is free and the second is created locked by main. The worker notifies its
    // own callback with 1 before the first lock, and main notifies it with 2 during the second.
    // The handler records its argument plus 0xC0, so the two runs can be told apart.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, name
    li $a1, 0
    li $a2, 0
    li $a3, 0
    TM(sceKernelCreateMutex)
    la $t0, uids
    sw $v0, 0($t0)
    sw $v0, 4($t0)
    move $s0, $v0
    la $a0, name
    li $a1, 0
    li $a2, 1
    li $a3, 0
    TM(sceKernelCreateMutex)
    la $t0, uids
    sw $v0, 4($t0)
    move $s1, $v0
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $t0, cb
    lw $a0, 0($t0)
    li $a1, 2
    SYS(notify)
    li $a0, 100
    TM(sceKernelDelayThread)
    li $a0, 0x50
    SYS(record)
    move $a0, $s1
    li $a1, 1
    TM(sceKernelUnlockMutex)
    li $a0, 100
    TM(sceKernelDelayThread)
    SYS(done)
1:  b 1b
    nop
worker:
    la $a0, handler
    li $a1, 0
    SYS(createCallback)
    la $t0, cb
    sw $v0, 0($t0)
    move $a0, $v0
    li $a1, 1
    SYS(notify)
    la $t0, uids
    lw $a0, 0($t0)
    li $a1, 1
    li $a2, 0
    TM(sceKernelLockMutexCB)
    move $a0, $v0
    SYS(record)
    la $t0, uids
    lw $a0, 4($t0)
    li $a1, 1
    li $a2, 0
    TM(sceKernelLockMutexCB)
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(sleep)
handler:
    addiu $sp, $sp, -16
    sw $ra, 0($sp)
    addiu $a0, $a1, 0xC0
    SYS(record)
    lw $ra, 0($sp)
    addiu $sp, $sp, 16
    jr $ra
    li $v0, 0
    .align 2
uids:
    .word 0, 0
cb:
    .word 0
name:
    .asciiz "cbm"
)"));
    // Main is below the worker's 20, so the worker is already waiting for the second mutex when
    // main sends the second notification.
    const SceUID root = StartRoot("main", 50);
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 5u);
    const SceUID worker = Records()[0].thread;
    // 0xC1 before the first 0 shows that the pending callback ran before the lock returned. Main's
    // 0x50 stands between 0xC2 and the last 0, so the end of the callback alone did not grant the
    // second mutex; only the unlock after it did.
    const Seen expected = {{worker, 0xC1}, {worker, 0}, {worker, 0xC2}, {root, 0x50}, {worker, 0}};
    EXPECT_EQ(Values(), expected);
    const Mutex *first = MutexOf(static_cast<SceUID>(ReadGuestU32(Symbol("uids"))));
    const Mutex *second = MutexOf(static_cast<SceUID>(ReadGuestU32(Symbol("uids") + 4)));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->nm.lockThread, worker);
    EXPECT_EQ(second->nm.lockThread, worker);
}

// A lightweight mutex created locked, waited for, handed over through its work area, unlocked to
// free, read by the status call and deleted; the two try-locks tell their reasons apart.
TEST_F(MutexTest, LightweightMutexLivesInItsWorkArea) {
    // The area is filled with 0xEE first, so the values read from it must come from the calls.
    // Offset 0 holds the lock count and offset 4 the holder's uid. The worker waits while main
    // holds the mutex, gets it from main's unlock and keeps it for a short delay, in which main
    // tries to lock it again.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $a0, area
    la $a1, name
    li $a2, 0
    li $a3, 1
    li $t0, 0
    TM(sceKernelCreateLwMutex)
    move $a0, $v0
    SYS(record)
    la $s0, area
    lw $a0, 0($s0)
    SYS(record)
    lw $a0, 4($s0)
    SYS(record)
    move $a0, $s0
    li $a1, 1
    LW(sceKernelTryLockLwMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    LW(sceKernelTryLockLwMutex_600)
    move $a0, $v0
    SYS(record)
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    move $a0, $s0
    li $a1, 1
    LW(sceKernelUnlockLwMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    LW(sceKernelTryLockLwMutex_600)
    move $a0, $v0
    SYS(record)
    li $a0, 200
    TM(sceKernelDelayThread)
    move $a0, $s0
    la $a1, status
    LW(sceKernelReferLwMutexStatus)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelDeleteLwMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    LW(sceKernelUnlockLwMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    TM(sceKernelDeleteLwMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    LW(sceKernelTryLockLwMutex)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 1
    LW(sceKernelTryLockLwMutex_600)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
worker:
    la $s0, area
    move $a0, $s0
    li $a1, 1
    li $a2, 0
    LW(sceKernelLockLwMutex)
    move $a0, $v0
    SYS(record)
    lw $a0, 0($s0)
    SYS(record)
    lw $a0, 4($s0)
    SYS(record)
    li $a0, 100
    TM(sceKernelDelayThread)
    move $a0, $s0
    li $a1, 1
    LW(sceKernelUnlockLwMutex)
    move $a0, $v0
    SYS(record)
    lw $a0, 4($s0)
    SYS(record)
    li $a0, 0
    SYS(exit)
    .align 2
area:
    .space 32, 0xEE
status:
    .word 64
    .space 68, 0xEE
name:
    .asciiz "lw"
)"));
    const SceUID root = StartRoot("main", 50);
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 18u);
    const SceUID worker = Records()[5].thread;
    // The work area stores the holder as a plain word, so the uids are also needed as record
    // values.
    const uint32_t r = static_cast<uint32_t>(root);
    const uint32_t w = static_cast<uint32_t>(worker);
    // On a mutex the caller holds, the plain try-lock gives its general failure while the other
    // one names the recursion. Held by the worker, the latter answers "locked", and after the
    // delete "not found", where the plain one still gives the general failure. The worker's last 0
    // is the holder word right after its unlock.
    const Seen expected = {{root, 0},     {root, 1},   {root, r},   {root, U(kErrorMutexTryLockFailed)},
                           {root, U(kErrorLwMutexRecursiveNotAllowed)},
                           {worker, 0},   {worker, 1}, {worker, w}, {root, 0},
                           {root, U(kErrorLwMutexLocked)},
                           {worker, 0},   {worker, 0}, {root, 0},   {root, 0},
                           {root, U(kErrorLwMutexNotFound)},       {root, U(kErrorLwMutexNotFound)},
                           {root, U(kErrorMutexTryLockFailed)},    {root, U(kErrorLwMutexNotFound)}};
    EXPECT_EQ(Values(), expected);
    const uint32_t status = Symbol("status");
    EXPECT_EQ(ReadGuestU32(status), 64u);
    EXPECT_STREQ(reinterpret_cast<const char *>(GetPointer(status + 4)), "lw");
    // The status record names the work area by its guest address, which links the kernel object to
    // the memory that holds the lock.
    EXPECT_EQ(ReadGuestU32(status + 44), Symbol("area"));
    EXPECT_EQ(ReadGuestU32(status + 48), 1u) << "initial count";
    EXPECT_EQ(ReadGuestU32(status + 52), 0u) << "current count";
    // A free mutex shows its holder as -1 here, while the work area itself has 0 in that place, as
    // the worker's last record shows. The two forms must not be mixed up.
    EXPECT_EQ(ReadGuestU32(status + 56), 0xFFFFFFFFu) << "free: -1";
    EXPECT_EQ(ReadGuestU32(status + 64), 0xEEEEEEEEu) << "nothing past the record";
    // Deleted: no holder, no uid.
    const uint32_t area = Symbol("area");
    EXPECT_EQ(ReadGuestU32(area), 0u);
    // The holder word becomes -1 on deletion, not the 0 of a free mutex, so a deleted area cannot
    // be taken for an unlocked one.
    EXPECT_EQ(ReadGuestU32(area + 4), 0xFFFFFFFFu);
    EXPECT_EQ(ReadGuestU32(area + 16), 0xFFFFFFFFu);
}

// A lock wait interrupted by a callback is not granted afterwards while the work area shows a
// holder, even though the object's status copy last saw the mutex free; the holder's unlock then
// hands it over.
TEST_F(MutexTest, LightweightMutexIsGrantedAfterACallbackOnlyWhenItsWorkAreaIsFree) {
    // Main asks for the status while the mutex is free and locks it only afterwards, which is what
    // leaves the object's copy behind the work area. The worker then waits in the callback form,
    // and main's notification interrupts that wait. Main reads the holder word before it unlocks.
    ASSERT_TRUE(LoadWithCalls(R"(
main:
    la $s0, area
    move $a0, $s0
    la $a1, name
    li $a2, 0
    li $a3, 0
    li $t0, 0
    TM(sceKernelCreateLwMutex)
    move $a0, $s0
    la $a1, status
    LW(sceKernelReferLwMutexStatus)
    move $a0, $s0
    li $a1, 1
    li $a2, 0
    LW(sceKernelLockLwMutex)
    la $a0, worker
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $t0, cb
    lw $a0, 0($t0)
    li $a1, 7
    SYS(notify)
    li $a0, 100
    TM(sceKernelDelayThread)
    lw $a0, 4($s0)
    SYS(record)
    move $a0, $s0
    li $a1, 1
    LW(sceKernelUnlockLwMutex)
    li $a0, 100
    TM(sceKernelDelayThread)
    SYS(done)
1:  b 1b
    nop
worker:
    la $a0, handler
    li $a1, 0
    SYS(createCallback)
    la $t0, cb
    sw $v0, 0($t0)
    la $a0, area
    li $a1, 1
    li $a2, 0
    LW(sceKernelLockLwMutexCB)
    move $a0, $v0
    SYS(record)
    la $t0, area
    lw $a0, 4($t0)
    SYS(record)
    li $a0, 0
    SYS(sleep)
handler:
    addiu $sp, $sp, -16
    sw $ra, 0($sp)
    li $a0, 0xCB
    SYS(record)
    lw $ra, 0($sp)
    addiu $sp, $sp, 16
    jr $ra
    li $v0, 0
    .align 2
cb:
    .word 0
area:
    .space 32, 0
status:
    .word 64
    .space 60, 0
name:
    .asciiz "cbw"
)"));
    const SceUID root = StartRoot("main", 50);
    ASSERT_TRUE(Run());
    ASSERT_EQ(Records().size(), 4u);
    const SceUID worker = Records()[0].thread;
    // The second record is the holder word after the callback has ended and must still be main.
    // Had the resumed wait trusted the object's copy, the worker's uid would stand there and two
    // threads would believe they hold the lock.
    const Seen expected = {{worker, 0xCB},
                           {root, static_cast<uint32_t>(root)},
                           {worker, 0},
                           {worker, static_cast<uint32_t>(worker)}};
    EXPECT_EQ(Values(), expected);
}

// A full object table: the mutex create answers 0, the lightweight create fails and leaves the
// work area alone instead of naming uid 0 in it.
TEST_F(MutexTest, CreateOnAFullObjectTableFails) {
    // This test calls the kernel functions directly and runs no guest program, so any free guest
    // memory can serve as the work area.
    constexpr uint32_t area = kDataBase;
    FillGuestMemory(area, 0xEE, 32);
    int created = 0;
    // The loop normally ends when a create stops giving a positive uid. The second condition
    // bounds it by the table's capacity in case creates never fail.
    while (sceKernelCreateMutex("fill", 0, 0, 0) > 0 && created < KernelObjectTable::kMaxObjects)
        created++;
    EXPECT_GT(created, 0);
    EXPECT_EQ(sceKernelCreateMutex("more", 0, 0, 0), 0);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelCreateLwMutex(area, "lw", 0, 0, 0)), kErrorNoMemory);
    // All eight words are checked, since a create that failed halfway could have left a count or a
    // holder in any of them.
    for (uint32_t i = 0; i < 32; i += 4)
        EXPECT_EQ(ReadGuestU32(area + i), 0xEEEEEEEEu);
}

// Works for any object with SerializeState(). A first pass measures, a second one writes into a
// buffer of exactly that size, so both passes must walk the same fields. The tests also use it to
// compare two objects by their saved bytes.
template <typename Object>
std::vector<uint8_t> SaveBytes(Object &object) {
    StateStream measure(StateStreamMode::Measure);
    object.SerializeState(measure);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    object.SerializeState(save);
    EXPECT_EQ(save.ErrorLevel(), 0);
    return bytes;
}

// The bytes are taken by value because the stream needs a writable pointer, and the caller's copy
// must stay as it was for later comparisons.
template <typename Object>
void LoadBytes(Object &object, std::vector<uint8_t> bytes) {
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    object.SerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    // Stopping short of the end would mean that loading reads fewer fields than saving wrote.
    EXPECT_EQ(load.Position(), bytes.size());
}

// Both kinds round-trip their status record, waiting list and paused waits; a loaded holder of
// a mutex is known to the hold map again, so that its end still releases the lock.
TEST_F(MutexTest, SaveStatesRoundTripAndRestoreTheHoldMap) {
    // The object lives on the stack and not in the kernel table, so its uid and fields can be
    // chosen freely.
    Mutex mutex;
    // Level 3 and holder 0x140 describe a held mutex, which is the condition for a hold to come
    // back on loading. The last value, 2, matches the two waiting threads set next.
    mutex.nm = {56, "saved", 0x300, 1, 3, 0x140, 2};
    mutex.waitingThreads = {0x120, 0x121};
    mutex.pausedWaits = {{0x130, 12345}, {0x131, 0}};
    const std::vector<uint8_t> bytes = SaveBytes(mutex);
    // Section header aside: 56 + 4 + 8 + 4 + 2 * 12 bytes.
    EXPECT_GE(bytes.size(), 96u);

    // Starting from a cleared hold map means that a hold seen after the load can only come from
    // the load.
    __KernelMutexTeardown();
    Mutex loaded;
    // The uid is set by hand before loading because the restored hold names the mutex by it:
    // holder 0x140 from the stream and 0x150 from the object make the pair expected below.
    loaded.uid = 0x150;
    LoadBytes(loaded, bytes);
    EXPECT_EQ(std::memcmp(&loaded.nm, &mutex.nm, sizeof(MutexStatus)), 0);
    EXPECT_EQ(loaded.waitingThreads, mutex.waitingThreads);
    EXPECT_EQ(loaded.pausedWaits, mutex.pausedWaits);
    const std::vector<std::pair<SceUID, SceUID>> holds = {{0x140, 0x150}};
    EXPECT_EQ(__KernelMutexHolds(), holds);
    // Loading over an object that already holds the same state is the case where a plain insert
    // could list the hold twice.
    LoadBytes(loaded, bytes);
    EXPECT_EQ(__KernelMutexHolds(), holds) << "a second load adds no second hold";
    // Saving the loaded object again must give identical bytes, which also covers what the
    // comparisons above do not look at one by one.
    EXPECT_EQ(SaveBytes(loaded), bytes);

    LwMutex lw;
    // This record is 64 bytes long and also has a uid, 0x160, and the guest address of the work
    // area. Loading has to bring both back unchanged, without the work area itself being part of
    // this test.
    lw.nm = {64, "light", 0x100, 0x160, 0x08A00000, 1, 1, 0x141, 1};
    lw.waitingThreads = {0x122};
    lw.pausedWaits = {{0x132, 999}};
    const std::vector<uint8_t> lwBytes = SaveBytes(lw);
    LwMutex lwLoaded;
    LoadBytes(lwLoaded, lwBytes);
    // The comparison covers the complete record in one go, name bytes included, so a field added
    // to it is checked without touching the test.
    EXPECT_EQ(std::memcmp(&lwLoaded.nm, &lw.nm, sizeof(LwMutexStatus)), 0);
    EXPECT_EQ(lwLoaded.waitingThreads, lw.waitingThreads);
    EXPECT_EQ(lwLoaded.pausedWaits, lw.pausedWaits);
    EXPECT_EQ(SaveBytes(lwLoaded), lwBytes);
}

}  // namespace
