// The asynchronous file calls from guest MIPS programs, on the real I/O start-up with a
// memory card in a temporary folder: with the "IO" thread on and off and each timing method.

#include <dirent.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Core/Core.h"
#include "Core/FileSystems/AsyncIOManager.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceIo.h"
#include "Core/HLE/sceIoStartup.h"
#include "FakeFileSystem.h"
#include "KernelTestSupport.h"

namespace {

using kernel_test::Records;
using Seen = std::vector<std::pair<SceUID, uint32_t>>;

// Answers the guest programs get back in $v0. In the tests below kBusy answers a second read while
// the first is in flight, kNoAsync a poll or wait with no result left to collect, and kBadFile a
// descriptor that is not open.
constexpr uint32_t kBusy = 0x80020329;
constexpr uint32_t kNoAsync = 0x8002032A;
constexpr uint32_t kBadFile = 0x80020323;

// "IO(name)" and "TM(name)" become the syscalls of those rows of IoFileMgrForUser and
// ThreadManForUser.
std::string WithIoSyscalls(std::string source) {
    // Both markers are three characters long, and the name runs from behind the marker to the next
    // closing parenthesis: "IO(sceIoOpen)" is looked up as "sceIoOpen" in IoFileMgrForUser.
    const std::pair<const char *, const char *> modules[] = {{"IO(", "IoFileMgrForUser"},
                                                             {"TM(", "ThreadManForUser"}};
    for (const auto &[open, module] : modules) {
        const size_t openSize = strlen(open);
        // The search resumes at the place just replaced, not behind it. That ends because the
        // inserted "syscall 0x..." text holds neither marker, so the next find moves on to a later
        // call.
        for (size_t at = source.find(open); at != std::string::npos; at = source.find(open, at)) {
            const size_t end = source.find(')', at);
            const std::string name = source.substr(at + openSize, end - at - openSize);
            const uint32_t nid = FindNIDByName(module, name.c_str());
            EXPECT_NE(nid, 0u) << name;
            char text[32];
            // A MIPS syscall word keeps its 20-bit code above the six function bits. The shift
            // leaves just the code, which is what the assembler expects as operand; it adds the
            // function bits again itself.
            snprintf(text, sizeof(text), "syscall 0x%x", EncodeSyscallOp(module, nid) >> 6);
            source.replace(at, end + 1 - at, text);
        }
    }
    return source;
}

// The process's threads that are not exiting. A joined thread stays in /proc/self/task a moment
// after the join returns (the kernel wakes the joiner before it reaps the thread), but it is
// marked exiting (PF_EXITING in the flags of its stat line) before it wakes anyone.
int HostThreadCount() {
    // Threads are counted from the kernel's view, so one started by any part of the process is
    // included. Tests therefore compare against an earlier count and don't expect a fixed number.
    // If the folder can't be opened the answer is 0.
    constexpr unsigned long kExiting = 0x4;
    int count = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir)) {
            // Thread entries are named by their numeric id, so a leading dot can be "." or ".."
            // but not a thread.
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
            std::string line;
            if (!std::getline(stat, line))
                continue;  // gone since the listing
            // After the name in parentheses: state, ppid, pgrp, session, tty, tpgid, flags.
            std::istringstream fields(line.substr(line.rfind(')') + 1));
            // A thread name may itself contain spaces or parentheses, so fields are counted from
            // behind the last ')'. Reading six words and dropping them leaves the stream in front
            // of the flags.
            std::string skip;
            unsigned long flags = 0;
            for (int i = 0; i < 6; i++)
                fields >> skip;
            fields >> flags;
            count += (flags & kExiting) == 0;
        }
        closedir(dir);
    }
    return count;
}

// Base of the tests here: a guest program runs against temporary host folders for card and flash.
// Configuration and pspFileSystem are globals shared with other tests, so what SetUp changes
// TearDown puts back.
class IoAsyncTest : public kernel_test::KernelTest {
protected:
    // The configuration has to be in place before __IoStartup, which mounts the folders and
    // decides about the thread. threaded_ and timing_ are read here, so a derived fixture must set
    // them before it calls this method.
    void SetUp() override {
        kernel_test::KernelTest::SetUp();
        savedCard_ = g_Config.sMemStickDirectory;
        savedFlash_ = g_Config.sFlashDirectory;
        savedThread_ = g_Config.bSeparateIOThread;
        savedTiming_ = g_Config.iIOTimingMethod;
        g_Config.sMemStickDirectory = card_.path() + "/";
        g_Config.sFlashDirectory = flash_.path() + "/";
        g_Config.bSeparateIOThread = threaded_;
        g_Config.iIOTimingMethod = timing_;
        // All 36 characters differ, so a read from a wrong offset shows in the bytes: offset 0 is
        // '0', offset 10 is 'a'.
        content_ = "0123456789abcdefghijklmnopqrstuvwxyz";
        card_.Write("data.bin", content_);
        pspFileSystem.Reset();
        // Every module table (this one's among them) and the event of deferred results.
        HLEStartup();
        __IoStartup();
    }
    // I/O is ended first, while the configuration and folders it was started with are still valid;
    // the saved settings return after that. The temporary folders are members and so outlive this
    // method.
    void TearDown() override {
        __IoTeardown();
        pspFileSystem.Reset();
        g_Config.sMemStickDirectory = savedCard_;
        g_Config.sFlashDirectory = savedFlash_;
        g_Config.bSeparateIOThread = savedThread_;
        g_Config.iIOTimingMethod = savedTiming_;
        kernel_test::KernelTest::TearDown();
    }
    bool LoadIo(const std::string &source) { return Load(WithIoSyscalls(source)); }
    // Copies exactly n bytes and doesn't stop at a zero, so a test can also check the untouched
    // bytes behind a short read.
    std::string GuestBytes(const std::string &label, size_t n) {
        std::string out(n, '\0');
        for (size_t i = 0; i < n; i++)
            out[i] = static_cast<char>(ReadGuestU8(Symbol(label) + static_cast<uint32_t>(i)));
        return out;
    }
    // Async results are 64 bits wide. The guest programs align their result words to 8 bytes with
    // ".align 3" and look at the low word at offset 0 and the high word at offset 4.
    uint64_t GuestU64(const std::string &label) { return ReadGuestU64(Symbol(label)); }

    // Tests on the plain fixture run with these defaults, the I/O thread on and timing method 0.
    // The parameterised fixture overwrites both.
    bool threaded_ = true;
    int timing_ = 0;
    std::string savedCard_, savedFlash_;
    bool savedThread_ = true;
    int savedTiming_ = 0;
    test_support::TempDir card_;
    test_support::TempDir flash_;
    std::string content_;
};

// One combination of the two settings; timing is the value for g_Config.iIOTimingMethod.
struct Mode {
    bool threaded;
    int timing;
};

class IoAsyncModeTest : public IoAsyncTest, public ::testing::WithParamInterface<Mode> {
protected:
    // The parameters must be stored before the base SetUp runs, because that copies them into
    // g_Config and starts I/O with them.
    void SetUp() override {
        threaded_ = GetParam().threaded;
        timing_ = GetParam().timing;
        IoAsyncTest::SetUp();
    }
};

// Two thread settings times three timing methods give six runs of each TEST_P. The generator
// builds names such as InlineTiming0 and ThreadTiming2, which differ for each pair and use just
// letters and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(ThreadAndTiming, IoAsyncModeTest,
                         ::testing::Values(Mode{false, 0}, Mode{false, 1}, Mode{false, 2}, Mode{true, 0},
                                           Mode{true, 1}, Mode{true, 2}),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return std::string(info.param.threaded ? "Thread" : "Inline") + "Timing" +
                                    std::to_string(info.param.timing);
                         });

// The second read is issued before any poll and must be refused without disturbing the first. The
// loop at label 2 sleeps and polls again while the answer is 1 and records only the answer that
// ends it, so the number of records is the same however long a mode takes.
TEST_P(IoAsyncModeTest, AReadIsInFlightThenCollectedOnceByPolling) {
    ASSERT_TRUE(LoadIo(R"(
main:
    la $a0, path
    li $a1, 1
    li $a2, 0
    IO(sceIoOpen)
    move $s0, $v0
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, buf
    li $a2, 16
    IO(sceIoReadAsync)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, buf
    li $a2, 16
    IO(sceIoReadAsync)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, res
    IO(sceIoPollAsync)
    move $a0, $v0
    SYS(record)
    # Host timing may keep it in flight until the host read is done.
2:  li $a0, 300
    li $a1, 0
    SYS(delay)
    move $a0, $s0
    la $a1, res
    IO(sceIoPollAsync)
    li $t0, 1
    beq $v0, $t0, 2b
    nop
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, res2
    IO(sceIoPollAsync)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
    .align 3
res: .word 0xAAAAAAAA, 0xAAAAAAAA
res2: .word 0xAAAAAAAA, 0xAAAAAAAA
buf: .space 32
path: .asciz "ms0:/data.bin"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // Descriptor 4; started; busy; in flight; collected; nothing left to collect.
    const Seen expected = {{root, 4}, {root, 0}, {root, kBusy}, {root, 1}, {root, 0}, {root, kNoAsync}};
    EXPECT_EQ(Values(), expected);
    EXPECT_EQ(GuestU64("res"), 16u);
    EXPECT_EQ(GuestU64("res2"), 0xAAAAAAAAAAAAAAAAull) << "a failed poll writes nothing";
    // The buffer has 32 zeroed bytes and the read asks for 16, so the second half shows that
    // nothing was written past the request.
    EXPECT_EQ(GuestBytes("buf", 32), content_.substr(0, 16) + std::string(16, '\0'));
}

// The same descriptor carries two operations in turn, and the write's result must be collected
// before the close is started. The poll after the close has been collected finds no open file, and
// reopening the path shows that the number can be handed out again.
TEST_P(IoAsyncModeTest, AWaitingThreadWakesWithTheWriteAndAnAsyncCloseReleasesTheDescriptor) {
    ASSERT_TRUE(LoadIo(R"(
main:
    la $a0, path
    li $a1, 0x602
    li $a2, 0x1b6
    IO(sceIoOpen)
    move $s0, $v0
    move $a0, $s0
    la $a1, text
    li $a2, 5
    IO(sceIoWriteAsync)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, res
    IO(sceIoWaitAsync)
    move $a0, $v0
    SYS(record)
    la $t0, res
    lw $a0, 0($t0)
    SYS(record)
    move $a0, $s0
    IO(sceIoCloseAsync)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, res
    IO(sceIoWaitAsync)
    move $a0, $v0
    SYS(record)
    la $t0, res
    lw $a0, 0($t0)
    SYS(record)
    move $a0, $s0
    la $a1, res
    IO(sceIoPollAsync)
    move $a0, $v0
    SYS(record)
    la $a0, path
    li $a1, 1
    li $a2, 0
    IO(sceIoOpen)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
    .align 3
res: .word 0xAAAAAAAA, 0xAAAAAAAA
text: .ascii "hello"
path: .asciz "ms0:/out.txt"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // Write started, the wait ends with 0 and 5 bytes; close started, its wait ends with 0 and
    // result 0, after which the descriptor is gone and the next open gets it again.
    const Seen expected = {{root, 0}, {root, 0}, {root, 5}, {root, 0}, {root, 0}, {root, 0}, {root, kBadFile}, {root, 4}};
    EXPECT_EQ(Values(), expected);
    // An assertion, because the next line indexes the records and a shorter list would be read out
    // of bounds.
    ASSERT_EQ(Records().size(), expected.size());
    // Record 0 is taken once the write is started and record 1 once the wait has returned, so
    // their distance in ticks is the time the thread slept.
    EXPECT_GE(Records()[1].ticks, Records()[0].ticks + 100 * kCyclesPerUs) << "woken by the completion, not at once";
    // Reads the file from the host side, which shows that the bytes reached the card's folder. The
    // guest text is an .ascii without a terminating zero, so exactly "hello" is expected.
    EXPECT_EQ(test_support::RunShell("cat " + test_support::ShellQuote(card_ / "out.txt")), "hello");
}

// sceIoLseekAsync takes a 64-bit offset in the register pair $a2/$a3, so $a1 is skipped and the
// seek origin goes in $t0. The 32-bit seek with origin 3 is refused by the call itself, so it
// starts nothing to wait for and leaves the position at 10.
TEST_P(IoAsyncModeTest, OpensSeeksAndReadsCompleteAsynchronouslyAndAMissingFileFailsOnlyWhenCollected) {
    ASSERT_TRUE(LoadIo(R"(
main:
    la $a0, missing
    li $a1, 1
    li $a2, 0
    IO(sceIoOpenAsync)
    move $s0, $v0
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, res
    IO(sceIoWaitAsync)
    la $t0, res
    lw $a0, 0($t0)
    SYS(record)
    la $t0, res
    lw $a0, 4($t0)
    SYS(record)
    la $a0, path
    li $a1, 1
    li $a2, 0
    IO(sceIoOpenAsync)
    move $s0, $v0
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, res
    IO(sceIoWaitAsync)
    la $t0, res
    lw $a0, 0($t0)
    SYS(record)
    move $a0, $s0
    li $a2, 10
    li $a3, 0
    li $t0, 0
    IO(sceIoLseekAsync)
    move $a0, $s0
    la $a1, res
    IO(sceIoWaitAsync)
    la $t0, res
    lw $a0, 0($t0)
    SYS(record)
    move $a0, $s0
    li $a1, 0
    li $a2, 3
    IO(sceIoLseek32Async)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, buf
    li $a2, 4
    IO(sceIoReadAsync)
    move $a0, $s0
    la $a1, res
    IO(sceIoWaitAsync)
    la $t0, res
    lw $a0, 0($t0)
    SYS(record)
    SYS(done)
1:  b 1b
    nop
    .align 3
res: .word 0, 0
buf: .space 8
path: .asciz "ms0:/data.bin"
missing: .asciz "ms0:/missing.bin"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // The failed open's descriptor 4 carries the not-found error (as 64 bits) and is free again
    // once collected; the next open gets 4 and its result is the descriptor.
    const Seen expected = {{root, 4},  {root, 0x80010002}, {root, 0xFFFFFFFF}, {root, 4}, {root, 4},
                           {root, 10}, {root, 0x80020324}, {root, 4}};
    EXPECT_EQ(Values(), expected);
    // The read follows the accepted seek to 10, so the four bytes are "abcd"; had the refused seek
    // moved the position, they would differ.
    EXPECT_EQ(GuestBytes("buf", 4), content_.substr(10, 4));
}

// sceIoGetAsyncStat polls when $a1 is 1 and waits when it is 0. The handler records its second
// argument, which is the 0x77 given to sceIoSetAsyncCallback and not the 0x55 from the callback's
// creation; it keeps it in $s4 because the first record call needs $a0.
TEST_F(IoAsyncTest, CallbacksStatusPollsPriorityAndBadDescriptors) {
    ASSERT_TRUE(LoadIo(R"(
main:
    la $a0, handler
    li $a1, 0x55
    SYS(createCallback)
    move $s1, $v0
    la $a0, path
    li $a1, 1
    li $a2, 0
    IO(sceIoOpen)
    move $s0, $v0
    move $a0, $s0
    move $a1, $s1
    li $a2, 0x77
    IO(sceIoSetAsyncCallback)
    move $a0, $s0
    la $a1, buf
    li $a2, 8
    IO(sceIoReadAsync)
    move $a0, $s0
    li $a1, 1
    la $a2, res
    IO(sceIoGetAsyncStat)
    move $a0, $v0
    SYS(record)
    li $a0, 300
    li $a1, 1
    SYS(delay)
    move $a0, $s0
    li $a1, 0
    la $a2, res
    IO(sceIoGetAsyncStat)
    move $a0, $v0
    SYS(record)
    la $t0, res
    lw $a0, 0($t0)
    SYS(record)
    move $a0, $s0
    la $a1, buf
    li $a2, 8
    IO(sceIoReadAsync)
    li $a0, 300
    li $a1, 1
    SYS(delay)
    move $a0, $s0
    la $a1, res
    IO(sceIoWaitAsyncCB)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, res
    IO(sceIoWaitAsync)
    move $a0, $v0
    SYS(record)
    li $a0, 40
    la $a1, res
    IO(sceIoPollAsync)
    move $a0, $v0
    SYS(record)
    li $a0, 40
    la $a1, res
    IO(sceIoWaitAsync)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, -2
    IO(sceIoChangeAsyncPriority)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, -1
    IO(sceIoChangeAsyncPriority)
    move $a0, $v0
    SYS(record)
    li $a0, 999
    li $a1, 5
    IO(sceIoChangeAsyncPriority)
    move $a0, $v0
    SYS(record)
    SYS(done)
1:  b 1b
    nop
handler:
    move $s4, $a1
    li $a0, 0xCB
    SYS(record)
    move $a0, $s4
    SYS(record)
    jr $ra
    li $v0, 0
    .align 3
res: .word 0, 0
buf: .space 8
path: .asciz "ms0:/data.bin"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // Polled status 1 while in flight; one callback per completed read with the stored
    // argument; collected by the status call (8 bytes) and by the wait; then nothing to wait
    // for; a free descriptor; the priority's one refusal.
    const Seen expected = {{root, 1},    {root, 0xCB}, {root, 0x77}, {root, 0},       {root, 8},
                           {root, 0xCB}, {root, 0x77}, {root, 0},    {root, kNoAsync}, {root, kBadFile},
                           {root, kBadFile}, {root, 0x80020193}, {root, 0}, {root, 0}};
    // Running the callback doesn't collect the result: the status call and the wait that follow it
    // still answer 0. For the priority call -2 is refused, -1 is accepted, and descriptor 999,
    // which was not opened, answers 0.
    EXPECT_EQ(Values(), expected);
}

// The second suspend is needed because the async open has switched dispatch on; without it the
// next two calls would not be refused. The refusals must not use up the result, since the last
// wait still collects descriptor 4.
TEST_F(IoAsyncTest, AnAsyncOpenTurnsDispatchBackOnAndWaitsAreRefusedWithoutIt) {
    ASSERT_TRUE(LoadIo(R"(
main:
    TM(sceKernelSuspendDispatchThread)
    la $a0, path
    li $a1, 1
    li $a2, 0
    IO(sceIoOpenAsync)
    move $s0, $v0
    move $a0, $v0
    SYS(record)
    TM(sceKernelSuspendDispatchThread)
    move $a0, $s0
    la $a1, res
    IO(sceIoWaitAsync)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 0
    la $a2, res
    IO(sceIoGetAsyncStat)
    move $a0, $v0
    SYS(record)
    li $a0, 1
    TM(sceKernelResumeDispatchThread)
    move $a0, $s0
    la $a1, res
    IO(sceIoWaitAsyncCB)
    move $a0, $v0
    SYS(record)
    la $t0, res
    lw $a0, 0($t0)
    SYS(record)
    SYS(done)
1:  b 1b
    nop
    .align 3
res: .word 0, 0
path: .asciz "ms0:/data.bin"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // The open runs with dispatch back on; with it off again the wait and the status call
    // refuse; once it is on, the wait ends with the result (the descriptor).
    const Seen expected = {{root, 4}, {root, kErrorDispatchSuspended}, {root, kErrorDispatchSuspended}, {root, 0},
                           {root, 4}};
    EXPECT_EQ(Values(), expected);
}

// The waiter has its own registers, so the descriptor is passed in memory at fd. Priority 20 beats
// the main thread, so the waiter runs as soon as it is started and is already blocked in the wait
// when main goes on to close the descriptor.
TEST_F(IoAsyncTest, ClosingADescriptorEndsItsAsyncWaitWithObjectDeleted) {
    ASSERT_TRUE(LoadIo(R"(
main:
    la $a0, path
    li $a1, 1
    li $a2, 0
    IO(sceIoOpen)
    la $t0, fd
    sw $v0, 0($t0)
    move $a0, $v0
    la $a1, buf
    li $a2, 8
    IO(sceIoReadAsync)
    la $a0, waiter
    li $a1, 20
    li $a2, 0
    li $a3, 0
    SYS(startThread)
    la $t0, fd
    lw $a0, 0($t0)
    IO(sceIoClose)
    move $a0, $v0
    SYS(record)
    li $a0, 1000
    li $a1, 0
    SYS(delay)
    SYS(done)
1:  b 1b
    nop
waiter:
    la $t0, fd
    lw $a0, 0($t0)
    la $a1, res
    IO(sceIoWaitAsync)
    move $a0, $v0
    SYS(record)
    jr $ra
    li $v0, 0
    .align 3
res: .word 0, 0
fd: .word 0
buf: .space 8
path: .asciz "ms0:/data.bin"
)"));
    const SceUID root = StartRoot("main");
    ASSERT_TRUE(Run());
    // The waiter has the better priority: it runs as soon as the close resumes it.
    ASSERT_EQ(Records().size(), 2u);
    // The order of the records is part of the check: the waiter's comes first although main made
    // the close call, because main is preempted before it can record the answer.
    EXPECT_NE(Records()[0].thread, root);
    EXPECT_EQ(Records()[0].value, kErrorWaitDeleted) << "the waiter";
    EXPECT_EQ(Records()[1].thread, root);
    EXPECT_EQ(Records()[1].value, 0u) << "the close";
}

// The host read is still running when the completion event fires: with timing method 1 the
// completion retries every 500 us until the manager holds the result.
TEST_F(IoAsyncTest, HostTimingRetriesUntilTheHostReadFinished) {
    // The fixture has already started I/O with method 0, so this test relies on the method being
    // looked up after start-up as well.
    g_Config.iIOTimingMethod = 1;
    io_test::FakeFileSystem fake(&pspFileSystem, "slow data");
    pspFileSystem.AttachDevice("fake0:", &fake);
    fake.Hold();
    // Waits until the fake has been entered, then holds on for another 50 ms of host time. The
    // fixture's default I/O thread is what blocks meanwhile, so the guest's clock can reach the
    // completion event with the read unfinished.
    std::thread releaser([&] {
        fake.WaitEntered(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fake.Release();
    });
    ASSERT_TRUE(LoadIo(R"(
main:
    la $a0, path
    li $a1, 1
    li $a2, 0
    IO(sceIoOpen)
    move $s0, $v0
    li $a0, 1
    SYS(record)
    move $a0, $s0
    la $a1, buf
    li $a2, 9
    IO(sceIoReadAsync)
    move $a0, $s0
    la $a1, res
    IO(sceIoWaitAsync)
    la $t0, res
    lw $a0, 0($t0)
    SYS(record)
    SYS(done)
1:  b 1b
    nop
    .align 3
res: .word 0, 0
buf: .space 16
path: .asciz "fake0:/slow"
)"));
    StartRoot("main");
    const bool done = Run(50000000);
    // The outcome of Run is kept and asserted only after the join and the detach. ASSERT_TRUE
    // returns from the test, and on a run that timed out that would destroy a joinable thread,
    // which ends the process, and leave a destroyed fake attached.
    releaser.join();
    pspFileSystem.DetachDevice("fake0:", &fake);
    ASSERT_TRUE(done);
    ASSERT_EQ(Records().size(), 2u);
    EXPECT_EQ(Records()[1].value, 9u);
    EXPECT_EQ(GuestBytes("buf", 9), "slow data");
    const uint64_t waited = Records()[1].ticks - Records()[0].ticks;
    // 600 is the first completion at 100 us plus one retry interval of 500 us. It is a lower
    // bound, since the number of retries depends on host speed.
    EXPECT_GE(waited, 600 * kCyclesPerUs) << "at least one retry after the first 100 us";
}

// Opening the file under each name shows that the name works; comparing the systems shows that
// names share one mounted system and aren't separate ones over the same folder. A failed open is
// any handle that is not positive.
TEST_F(IoAsyncTest, TheCardIsMountedUnderFourNamesAndFlashIsReadOnly) {
    flash_.Write("font.pgf", "FONT");
    const int a = pspFileSystem.OpenFile("fatms0:/data.bin", FileAccess::Read);
    const int b = pspFileSystem.OpenFile("ms0:/data.bin", FileAccess::Read);
    const int c = pspFileSystem.OpenFile("pfat0:/data.bin", FileAccess::Read);
    const int d = pspFileSystem.OpenFile("fatms:/data.bin", FileAccess::Read);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(c, 0);
    ASSERT_GT(d, 0);
    EXPECT_EQ(pspFileSystem.FindSystemForHandle(a), pspFileSystem.FindSystemForHandle(b));
    EXPECT_EQ(pspFileSystem.SystemForPath("fatms:/"), pspFileSystem.SystemForPath("pfat0:/"));

    EXPECT_GT(pspFileSystem.OpenFile("flash0:/font.pgf", FileAccess::Read), 0);
    EXPECT_LE(pspFileSystem.OpenFile("flash0:/font.pgf", FileAccess::Write), 0);
    EXPECT_LE(pspFileSystem.OpenFile("flash0:/new.bin", FileAccess::Write | FileAccess::Create), 0);
    EXPECT_FALSE(pspFileSystem.EraseFile("flash0:/font.pgf"));
    // Checked on the host because an open for writing could have emptied the file even though it
    // was reported as failed.
    EXPECT_EQ(test_support::RunShell("cat " + test_support::ShellQuote(flash_ / "font.pgf")), "FONT");
    EXPECT_FALSE(test_support::Exists(flash_ / "new.bin"));
    EXPECT_LE(pspFileSystem.OpenFile("exdata0:/x", FileAccess::Read), 0) << "no extra data unless asked for";
}

TEST_F(IoAsyncTest, ExtraDataIsMountedOnlyForAPlainDiscIdWithItsFolder) {
    card_.Write("exdata/ULUS10041/save.bin", "EX");
    card_.Write("secret.bin", "S");
    struct Case {
        const char *id;
        bool mounted;
        const char *logged;
    };
    // The first two ids are acceptable folder names and differ in whether the folder exists on the
    // card; the dotted ones would lead out of exdata, and the last is 34 characters long.
    const Case cases[] = {
        {"ULUS10041", true, "Mounted exdata/ULUS10041/ under memstick for exdata0:/"},
        {"NPJH_0001", false, "Did not find exdata/NPJH_0001/ under memstick for exdata0:/"},
        {"..", false, "is not a folder name"},
        {"ULUS/../..", false, "is not a folder name"},
        {"", false, "is not a folder name"},
        {"A234567890123456789012345678901234", false, "is not a folder name"},
    };
    // Both are globals that outlive the test, so they are saved here and put back after the loop.
    const bool savedMode = ExdataMode;
    const std::string savedId = ExdataDiscId;
    ExdataMode = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // The id takes effect at start-up, so each case stops I/O, sets the id and starts again.
        // Clearing the log in between makes sure that the message found belongs to this case. The
        // last start-up stays active for TearDown.
        __IoTeardown();
        log_->Clear();
        ExdataDiscId = c.id;
        __IoStartup();
        EXPECT_TRUE(log_->Contains(c.logged));
        const int h = pspFileSystem.OpenFile("exdata0:/save.bin", FileAccess::Read);
        EXPECT_EQ(h > 0, c.mounted);
        // From exdata/ULUS10041/ two steps up is the card's root, where secret.bin really exists.
        // The open therefore has to fail because the path leaves the mount, not because the file
        // is missing.
        EXPECT_LE(pspFileSystem.OpenFile("exdata0:/../../secret.bin", FileAccess::Read), 0);
    }
    ExdataMode = savedMode;
    ExdataDiscId = savedId;
}

TEST_F(IoAsyncTest, RepeatedStartUpAndTeardownLeaveNoThreadNoResultsAndFreeDescriptors) {
    // SetUp has already started I/O with its thread, so it is ended first to get a baseline
    // without it.
    __IoTeardown();
    const int baseline = HostThreadCount();
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        // Rounds 0, 2 and 4 use the thread, 1 and 3 do not, so both kinds of start-up also follow
        // the other kind.
        g_Config.bSeparateIOThread = round % 2 == 0;
        __IoStartup();
        __IoStartup();  // a second start-up must not start a second thread
        EXPECT_LE(HostThreadCount(), baseline + 1);
        EXPECT_EQ(__IoThreadEnabled(), g_Config.bSeparateIOThread);
        int32_t error = 0;
        FileNode *node = __IoOpenNode("ms0:/data.bin", 1, 0, error);
        ASSERT_NE(node, nullptr);
        const int fd = __IoAllocFd(node);
        // Getting 4 in every round shows that the previous teardown gave the descriptor back.
        EXPECT_EQ(fd, 4);
        // The result is left uncollected on purpose: the teardown has to cope with an operation
        // that is still outstanding and forget it.
        EXPECT_EQ(sceIoReadAsync(fd, 0x08A00000, 8), 0);
        __IoTeardown();
        EXPECT_EQ(HostThreadCount(), baseline) << "the I/O thread ended";
        EXPECT_FALSE(__IoThreadEnabled());
        // The node is still read here, so the kernel objects may be cleared only after this check.
        EXPECT_FALSE(ioManager.IsBusy(node->handle));
        kernelObjects.Clear();
    }
    // One more start-up after the last round leaves I/O running for TearDown, and its descriptor
    // table must hold no leftovers.
    __IoStartup();
    for (SceUID slot : ioDescriptors)
        EXPECT_EQ(slot, 0);
}

// Needs the fixture's default of a running I/O thread. Nothing here joins that thread, so the
// count is polled for up to 200 times 5 ms, about one second, and the loop stops early once the
// count drops.
TEST_F(IoAsyncTest, TheShutdownListenerEndsTheThread) {
    const int before = HostThreadCount();
    CoreControl::Stop();
    for (int i = 0; i < 200 && HostThreadCount() >= before; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(HostThreadCount(), before - 1);
    EXPECT_FALSE(__IoThreadEnabled());
    // Stop changed the global run state; it is set back so that later tests in the same process
    // find the core running.
    CurrentCoreState.store(CoreRunState::Running);
}

}  // namespace
