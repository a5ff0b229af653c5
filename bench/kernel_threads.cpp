// Host time of one guest context switch: two guest threads of one priority that each wake the
// other and go to sleep, so that every turn is two system calls and one switch, run by the
// interpreter with the event scheduler. Beside it, in the same program and in alternation, the
// same number of guest ops without any system call; the figure is the ratio of the two, as a
// median with its spread over the rounds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "bench/BenchSupport.h"
#include "tests/core/GuestRunLoop.h"

namespace {

constexpr uint32_t kCode = 0x08804000;
constexpr uint32_t kReference = 0x08805000;
constexpr int kTurnsPerRound = 20000;
constexpr int kRounds = 11;
// Ops of one thread's turn: move a0, s0; syscall wakeup; addiu a0, zero, 0; syscall sleep; j; nop.
constexpr int kOpsPerTurn = 6;

int sleeps = 0;
SceUID threads[2] = {0, 0};

void WrapWakeup() {
    const SceUID id = static_cast<SceUID>(CurrentCpuState->r[4]);
    uint32_t error = 0;
    Thread *thread = kernelObjects.Get<Thread>(id, error);
    if (thread && thread->HasStatus(kThreadWaiting) &&
        thread->nt.waitType == static_cast<uint32_t>(ThreadWaitKind::Sleep)) {
        __KernelResumeThreadFromWait(id, 0);
        RequestReschedule("thread woken up");
    } else if (thread) {
        thread->nt.wakeupCount++;
    }
    CurrentCpuState->r[2] = 0;
}

void WrapSleep() {
    sleeps++;
    CurrentCpuState->r[2] = static_cast<uint32_t>(__KernelSleepCurrentThread(false));
}

const HLETableEntry kBenchRows[] = {
    {0x2000, WrapWakeup, "wakeup", 'x', "x", 0, 0},
    {0x2001, WrapSleep, "sleep", 'x', "x", 0, 0},
};

constexpr uint32_t Addiu(uint32_t rt, uint32_t rs, int32_t imm) {
    return (9u << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(imm) & 0xFFFF);
}
constexpr uint32_t Move(uint32_t rd, uint32_t rs) {
    return (rs << 21) | (rd << 11) | 0x21;  // addu rd, rs, zero
}
constexpr uint32_t Jump(uint32_t target) {
    return (2u << 26) | ((target >> 2) & 0x03FFFFFF);
}

void Write(uint32_t address, const std::vector<uint32_t> &ops) {
    for (uint32_t op : ops) {
        WriteGuestU32(op, address);
        address += 4;
    }
}

// Guest memory, the kernel's fake calls and the two rows, the thread manager, and the two
// threads: the root thread and its partner, each with the other's id in s0.
bool SetUpKernel() {
    static bool memory = InitGuestMemory(kGuestMinRamSize);
    if (!memory)
        return false;
    HLETeardown();
    RegisterModuleTable("FakeSysCalls", kFakeSysCallsRowCount, FakeSysCallsTable);
    RegisterModuleTable("BenchThreads", 2, kBenchRows);
    CoreTiming::ResetForNewRun();
    CoreTiming::ForgetEventTypes();
    KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
    UserPartitionAllocator.InitRange(kUserPartitionStart, 0x1800000);
    __KernelThreadingStartup();

    const uint32_t wakeup = EncodeSyscallOp("BenchThreads", 0x2000);
    const uint32_t sleep = EncodeSyscallOp("BenchThreads", 0x2001);
    // loop: a0 = the other thread; wakeup; a0 = 0; sleep; back to loop.
    Write(kCode, {Move(4, 16), wakeup, Addiu(4, 0, 0), sleep, Jump(kCode), 0});
    // The reference: the same number of plain ops per turn.
    Write(kReference, {Move(4, 16), Addiu(5, 0, 1), Addiu(4, 0, 0), Addiu(6, 0, 2), Jump(kReference), 0});

    // The root thread goes to sleep first and its partner wakes it: from then on every wake-up
    // finds the other thread asleep.
    CurrentCpuState->pc = kCode + 8;
    const SceUID root = __KernelStartRootThread(0, 0, nullptr, 30, 0x4000, 0);
    const SceUID partner = __KernelNewThreadId("partner", 0, kCode, 30, 0x4000, 0);
    if (root <= 0 || partner <= 0)
        return false;
    __KernelActivateIdleThreads(0);
    __KernelLaunchThread(partner, 0, 0, false);
    uint32_t error = 0;
    kernelObjects.Get<Thread>(partner, error)->context.r[16] = static_cast<uint32_t>(root);
    CurrentCpuState->r[16] = static_cast<uint32_t>(partner);
    threads[0] = root;
    threads[1] = partner;
    return true;
}

// Every sleep must have been a real wait, that is a switch to the other thread.
bool EverySleepWaited(int totalSleeps) {
    uint32_t waits = 0;
    for (SceUID id : threads) {
        uint32_t error = 0;
        waits += kernelObjects.Get<Thread>(id, error)->nt.numReleases;
    }
    return static_cast<int>(waits) == totalSleeps;
}

void TearDownKernel() {
    __KernelThreadingTeardown();
    kernelObjects.Clear();
    HLETeardown();
    KernelPartitionAllocator.ReleaseAllBlocks();
    UserPartitionAllocator.ReleaseAllBlocks();
}

void BM_ContextSwitch(benchmark::State &state) {
    if (!SetUpKernel()) {
        state.SkipWithError("guest memory or the threads could not be set up");
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> switchNs, referenceNs, ratios;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; round++) {
            // The kernel run: every turn ends in one switch to the other thread.
            sleeps = 0;
            const int target = kTurnsPerRound;
            const Clock::time_point start = Clock::now();
            guest_test::RunGuestScheduled(1 << 30, [target] { return sleeps >= target; });
            const double kernel = std::chrono::duration<double, std::nano>(Clock::now() - start).count();

            // The reference: as many ops, no system call, on a CPU state of its own.
            const uint32_t savedPc = CurrentCpuState->pc;
            const bool savedSlot = CurrentCpuState->inDelaySlot;
            CurrentCpuState->pc = kReference;
            CurrentCpuState->inDelaySlot = false;
            const Clock::time_point refStart = Clock::now();
            guest_test::RunGuestOps(kTurnsPerRound * kOpsPerTurn);
            const double reference = std::chrono::duration<double, std::nano>(Clock::now() - refStart).count();
            CurrentCpuState->pc = savedPc;
            CurrentCpuState->inDelaySlot = savedSlot;

            switchNs.push_back(kernel / kTurnsPerRound);
            referenceNs.push_back(reference / kTurnsPerRound);
            ratios.push_back(kernel / reference);
        }
    }
    if (!EverySleepWaited(kRounds * kTurnsPerRound))
        state.SkipWithError("a sleep did not switch threads");
    state.counters["ns_per_switch"] = bench::Median(switchNs);
    state.counters["ref_ns_per_turn"] = bench::Median(referenceNs);
    state.counters["ratio_median"] = bench::Median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    TearDownKernel();
}
BENCHMARK(BM_ContextSwitch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
