// The system time calls, called by real syscall words of "ThreadManForUser" and "UtilsForUser"
// from code the binutils assembler builds; python's divmod gave the expected conversions.

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelTime.h"
#include "Core/HLE/sceRtc.h"
#include "GuestAssembler.h"
#include "GuestRunLoop.h"
#include "HLETestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// Exercises the kernel's clock readings, clock conversions and calendar calls against an emulated
// clock whose position the tests set. Restart puts that clock at zero and Advance spends cycles
// from the current slice. Call then stores arguments in guest memory, runs a short assembled
// program ending in a syscall, and hands back the two result registers. The tests compare those
// registers, and output words in guest memory, with worked values. The last test calls the
// handlers directly, so that the cycles taken from downcount are theirs alone.
constexpr uint32_t kCode = 0x08400000;
// The low half of this address must stay zero, because the guest program builds it with a single
// lui of kData >> 16, which is 0x841.
constexpr uint32_t kData = 0x08410000;  // four argument words, then V0, V1, the downcount change
// The three output areas lie 16 bytes apart, so an eight-byte store to one cannot reach the next.
constexpr uint32_t kOut = 0x08420000;
constexpr uint32_t kOut2 = 0x08420010;
constexpr uint32_t kClock = 0x08420020;

class KernelTimeTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        hle_test::HLETest::SetUp();
        // Call finds its syscall by module name and number, so the tables have to be registered
        // before a test makes its first call.
        RegisterAllModules();
        __RtcStartup();
        Restart();
    }

    // Emulated time back at 0 and the calendar time taken again.
    static void Restart() {
        CoreTiming::ResetForNewRun();
        __KernelTimeStartup();
        // Cycles left over from the former slice are dropped before a new one is opened on the
        // reset clock.
        CurrentCpuState->downcount = 0;
        CoreTiming::AdvanceSlice();
    }

    // Runs the emulated clock forward by that many cycles.
    static void Advance(int64_t cycles) {
        CpuState *cpu = CurrentCpuState;
        // Time passes by using up downcount, at most one slice per step. The loop relies on
        // AdvanceSlice leaving a positive downcount; otherwise cycles would not shrink and the
        // loop would not end.
        while (cycles > 0) {
            if (cpu->downcount <= 0) {
                CoreTiming::AdvanceSlice();
                continue;
            }
            const int step = static_cast<int>(std::min<int64_t>(cpu->downcount, cycles));
            cpu->downcount -= step;
            cycles -= step;
        }
        // If the last step used up the slice exactly, a new one is opened here, so the code that
        // runs next does not start with an empty downcount.
        if (cpu->downcount <= 0)
            CoreTiming::AdvanceSlice();
    }

    // A 64-bit result comes back with its low word in v0 and its high word in v1.
    struct Result {
        uint32_t v0, v1;
    };

    // Takes up to four arguments. The program loads just four words, so a fifth would be stored at
    // kData + 16 and not reach a register.
    Result Call(const char *module, uint32_t nid, std::initializer_list<uint32_t> args = {}) {
        uint32_t offset = 0;
        // Clearing the words first makes omitted arguments read as 0 instead of keeping the values
        // of the previous call.
        for (int i = 0; i < 4; i++)
            WriteGuestU32(0, kData + 4 * i);
        for (uint32_t arg : args) {
            WriteGuestU32(arg, kData + offset);
            offset += 4;
        }
        // The syscall instruction keeps its code above the six low function bits. The assembler
        // wants the bare code and shifts it back, hence op >> 6 below.
        const uint32_t op = EncodeSyscallOp(module, nid);
        char source[512];
        snprintf(source, sizeof(source),
                 "lui $s0, 0x%x\n"
                 "lw $a0, 0($s0)\nlw $a1, 4($s0)\nlw $a2, 8($s0)\nlw $a3, 12($s0)\n"
                 "syscall 0x%x\n",
                 kData >> 16, op >> 6);
        const std::vector<uint32_t> words = guest_test::AssembleGuestCode(source, kCode);
        // ADD_FAILURE does not stop the test, so a zeroed Result is returned for the caller to go
        // on with.
        if (words.empty()) {
            ADD_FAILURE() << "mipsel-linux-gnu-as (binutils-mipsel-linux-gnu) failed";
            return {};
        }
        for (size_t i = 0; i < words.size(); i++)
            WriteGuestU32(words[i], kCode + static_cast<uint32_t>(4 * i));
        const uint32_t end = kCode + static_cast<uint32_t>(4 * words.size());
        CpuState *cpu = CurrentCpuState;
        // The program runs in two parts, every word but the last and then the last alone with end
        // passed along. The pc check afterwards shows that execution came out right behind the
        // program.
        cpu->pc = kCode;
        guest_test::RunGuestOps(static_cast<int>(words.size()) - 1);
        guest_test::RunGuestOps(1, end);
        EXPECT_EQ(cpu->pc, end);
        return {cpu->r[2], cpu->r[3]};
    }

    // The scheduler, asked to run with no guest threads, only warns.
    test_support::LogCapture quiet_{test_support::Alerts::Silenced};
};

// The three Libc numbers belong to "UtilsForUser" and the other seven to "ThreadManForUser"; Call
// needs the matching module name.
constexpr uint32_t kGetSystemTime = 0xDB738F35;
constexpr uint32_t kGetSystemTimeLow = 0x369ED59D;
constexpr uint32_t kGetSystemTimeWide = 0x82BC5777;
constexpr uint32_t kSysClock2USec = 0xBA6B92E2;
constexpr uint32_t kSysClock2USecWide = 0xE1619D7C;
constexpr uint32_t kUSec2SysClock = 0x110DEC9A;
constexpr uint32_t kUSec2SysClockWide = 0xC8CD158C;
constexpr uint32_t kLibcClock = 0x91E4F6A7;
constexpr uint32_t kLibcTime = 0x27CC57F0;
constexpr uint32_t kLibcGettimeofday = 0x71EC4271;

TEST_F(KernelTimeTest, ReadingsFollowEmulatedCyclesAndChargeTheirCost) {
    // 1.5 s at 222 MHz
    struct Case {
        const char *module;
        uint32_t nid;
    };
    const Case cases[] = {
        {"ThreadManForUser", kGetSystemTimeLow},
        {"UtilsForUser", kLibcClock},
        {"ThreadManForUser", kGetSystemTimeWide},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nid);
        // Each case starts from zero again, because the previous call's cost has already moved the
        // clock past its round value.
        Restart();
        Advance(333000000);
        EXPECT_EQ(CoreTiming::ElapsedMicros(), 1500000u);
        const Result r = Call(c.module, c.nid);
        // The reading excludes the call's own cost. Had the wide call's 250 cycles been charged
        // first, 333000250 / 222 would give 1500001.
        EXPECT_EQ(r.v0, 1500000u);
        if (c.nid == kGetSystemTimeWide) {
            EXPECT_EQ(r.v1, 0u);
        }
    }

    // This is a whole number of microseconds, 273948 cycles, so the clock's position within its
    // current microsecond stays as it was.
    Advance(222 * 1234);
    // Both halves are filled with a pattern, so a store that left out the high word would show up
    // in the 64-bit comparison.
    WriteGuestU32(0xAAAAAAAA, kOut);
    WriteGuestU32(0xAAAAAAAA, kOut + 4);
    const uint64_t now = CoreTiming::ElapsedMicros();
    const Result r = Call("ThreadManForUser", kGetSystemTime, {kOut});
    EXPECT_EQ(r.v0, 0u);
    EXPECT_EQ(ReadGuestU64(kOut), now);
    // The address 0x09FFFFFC has four bytes left below 0x0A000000, half of what the output needs.
    // The return value is 0 all the same.
    EXPECT_EQ(Call("ThreadManForUser", kGetSystemTime, {0x0A000000 - 4}).v0, 0u);  // not the whole word: skipped
}

TEST_F(KernelTimeTest, ClockConversionsSplitIntoSecondsAndMicroseconds) {
    struct Case {
        uint64_t clock;
        uint32_t seconds, micros;  // divmod(clock, 1000000) in python
    };
    // 2^32 is 4294967296, so it splits into 4294 and 967296 and needs the clock's high word. The
    // third clock has 4503599627 seconds, more than 32 bits hold, so the expected value is its low
    // word, 208632331.
    const Case cases[] = {{3000001, 3, 1}, {1ULL << 32, 4294, 967296}, {0xFFFFFFFFFFFFFULL, 4503599627u & 0xFFFFFFFF, 370495},
                          {999999, 0, 999999}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clock);
        WriteGuestU64(c.clock, kClock);
        WriteGuestU32(0xAAAAAAAA, kOut);
        WriteGuestU32(0xAAAAAAAA, kOut2);
        Result r = Call("ThreadManForUser", kSysClock2USec, {kClock, kOut, kOut2});
        EXPECT_EQ(r.v0, 0u);
        EXPECT_EQ(ReadGuestU32(kOut), c.seconds);
        EXPECT_EQ(ReadGuestU32(kOut2), c.micros);

        // The pattern is written again so that results of the plain form cannot pass for those of
        // the wide form.
        WriteGuestU32(0xAAAAAAAA, kOut);
        WriteGuestU32(0xAAAAAAAA, kOut2);
        // The wide form takes the clock by value, low word first: 2^32 is passed as 0, 1. The
        // plain form above takes its address.
        r = Call("ThreadManForUser", kSysClock2USecWide,
                 {static_cast<uint32_t>(c.clock), static_cast<uint32_t>(c.clock >> 32), kOut, kOut2});
        EXPECT_EQ(r.v0, 0u);
        EXPECT_EQ(ReadGuestU32(kOut), c.seconds);
        EXPECT_EQ(ReadGuestU32(kOut2), c.micros);

        // Without a seconds output the wide form writes the clock's low word as it is.
        WriteGuestU32(0xAAAAAAAA, kOut2);
        Call("ThreadManForUser", kSysClock2USecWide,
             {static_cast<uint32_t>(c.clock), static_cast<uint32_t>(c.clock >> 32), 0, kOut2});
        // So 3000001 comes back whole instead of as 1, and 2^32 comes back as 0. The 999999 case
        // gives the same number under both rules.
        EXPECT_EQ(ReadGuestU32(kOut2), static_cast<uint32_t>(c.clock));
        // Each output of the plain form is written on its own.
        WriteGuestU32(0xAAAAAAAA, kOut2);
        Call("ThreadManForUser", kSysClock2USec, {kClock, 0, kOut2});
        EXPECT_EQ(ReadGuestU32(kOut2), c.micros);
    }

    // The top bit is set to show that the argument is widened without its sign; sign extension
    // would put 0xFFFFFFFF in v1.
    Result r = Call("ThreadManForUser", kUSec2SysClockWide, {0x80000000});
    EXPECT_EQ(r.v0, 0x80000000u);
    EXPECT_EQ(r.v1, 0u);
    WriteGuestU64(0xAAAAAAAAAAAAAAAAULL, kClock);
    r = Call("ThreadManForUser", kUSec2SysClock, {0xFFFFFFFF, kClock});
    EXPECT_EQ(r.v0, 0u);
    EXPECT_EQ(ReadGuestU64(kClock), 0xFFFFFFFFULL);
}

TEST_F(KernelTimeTest, CalendarTimeStartsAtTheHostClockAndRunsWithEmulatedTime) {
    const uint32_t host = static_cast<uint32_t>(time(nullptr));
    Result r = Call("UtilsForUser", kLibcTime, {0});
    // Far less than a second of emulated time has passed since Restart, so the start second itself
    // is returned.
    EXPECT_EQ(r.v0, static_cast<uint32_t>(KernelTimeStartSeconds));
    EXPECT_LE(r.v0 - host, 1u);

    Advance(222LL * 2500000);  // 2.5 s
    WriteGuestU32(0, kOut);
    r = Call("UtilsForUser", kLibcTime, {kOut});
    // The half second is dropped, and the few thousand cycles charged by the first call are too
    // few to reach a third second.
    EXPECT_EQ(r.v0, static_cast<uint32_t>(KernelTimeStartSeconds) + 2);
    EXPECT_EQ(ReadGuestU32(kOut), r.v0);

    // Neither 0 nor valid: nothing written and 0, but the cost is charged.
    r = Call("UtilsForUser", kLibcTime, {0x00000004});
    EXPECT_EQ(r.v0, 0u);

    WriteGuestU64(0, kOut);
    // The unusable second pointer must not keep the first output from being written.
    r = Call("UtilsForUser", kLibcGettimeofday, {kOut, 0x00000004});
    EXPECT_EQ(r.v0, 0u);
    const uint32_t seconds = ReadGuestU32(kOut);
    const uint32_t micros = ReadGuestU32(kOut + 4);
    EXPECT_LT(micros, 1000000u);
    // A range is checked because the start may fall anywhere within a host second: a fraction of
    // 0.7 plus 2.5 elapsed would make 3.2.
    EXPECT_GE(seconds, host + 2);
    EXPECT_LE(seconds, host + 4);
}

TEST_F(KernelTimeTest, EachCallChargesItsCostAndOnlyReadingsAskForAReschedule) {
    struct Case {
        // Lambdas without captures convert to plain function pointers, which lets calls with
        // different signatures share one table.
        uint32_t (*call)();
        int charged;
        bool reschedules;
    };
    // The libc time call appears with no pointer, a good one and a bad one. The cost is 3385 in
    // each case, but the bad pointer asks for no reschedule.
    const Case cases[] = {
        {[] { return sceKernelGetSystemTimeLow(); }, 165, true},
        {[] { return static_cast<uint32_t>(sceKernelGetSystemTimeWide()); }, 250, true},
        {[] { return static_cast<uint32_t>(sceKernelGetSystemTime(kOut)); }, 265, true},
        {[] { return sceKernelLibcClock(); }, 330, true},
        {[] { return sceKernelLibcTime(0); }, 3385, true},
        {[] { return sceKernelLibcTime(kOut); }, 3385, true},
        {[] { return sceKernelLibcTime(4); }, 3385, false},
        {[] { return sceKernelLibcGettimeofday(0, 0); }, 1885, true},
        {[] { return static_cast<uint32_t>(sceKernelSysClock2USec(kClock, kOut, kOut2)); }, 415, false},
        {[] { return static_cast<uint32_t>(sceKernelSysClock2USecWide(1, 0, kOut, kOut2)); }, 385, false},
        {[] { return static_cast<uint32_t>(sceKernelUSec2SysClock(1, kClock)); }, 165, false},
        {[] { return static_cast<uint32_t>(sceKernelUSec2SysClockWide(1)); }, 150, false},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        // Pending actions left by the previous case are run off first; otherwise its reschedule
        // request would be counted for this one.
        RunAfterSyscallActions(nullptr);
        ASSERT_EQ(PendingAfterSyscallFlags(), 0u);
        // The budget is larger than the highest cost, 3385, so downcount stays positive through
        // the call.
        CurrentCpuState->downcount = 10000;
        cases[i].call();
        EXPECT_EQ(CurrentCpuState->downcount, 10000 - cases[i].charged);
        EXPECT_EQ(PendingAfterSyscallFlags() != 0, cases[i].reschedules);
    }
}

}  // namespace
