// Guest file throughput: a guest thread reads (then writes) a 64 MiB host file through
// sceIoRead / sceIoWrite in 64 KiB calls, run by the interpreter with the event scheduler, on a
// host folder mounted as "ms0:". Beside it, in the same program and in alternation, dd moves the
// same file with the same block size; the figure is the ratio of the two times (guest / dd), as
// a median with its spread over the rounds.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/HLE.h"
#include "Core/HLE/sceIo.h"
#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/Util/BlockAllocator.h"
#include "bench/BenchSupport.h"
#include "tests/core/GuestRunLoop.h"

namespace {

constexpr uint32_t kCode = 0x08804000;
constexpr uint32_t kBuffer = 0x08A00000;
constexpr int kBlock = 64 * 1024;
constexpr int kBlocks = 1024;  // 64 MiB
constexpr int kRounds = 7;

bool done = false;
void WrapDone() {
    done = true;
    CurrentCpuState->r[2] = 0;
}
const HLETableEntry kBenchRows[] = {
    {0x2000, WrapDone, "done", 'x', "", 0, 0},
};

constexpr uint32_t Addiu(uint32_t rt, uint32_t rs, int32_t imm) {
    return (9u << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(imm) & 0xFFFF);
}
constexpr uint32_t Lui(uint32_t rt, uint32_t imm) {
    return (15u << 26) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t Bgtz(uint32_t rs, int32_t offsetWords) {
    return (7u << 26) | (rs << 21) | (static_cast<uint32_t>(offsetWords) & 0xFFFF);
}
constexpr uint32_t Beq(uint32_t rs, uint32_t rt, int32_t offsetWords) {
    return (4u << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(offsetWords) & 0xFFFF);
}

std::string Quote(const std::string &s) {
    return "'" + s + "'";
}

double Seconds(const std::chrono::steady_clock::time_point &start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double TimeShell(const std::string &command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        return -1.0;
    return Seconds(start);
}

// One guest pass over the file (a write overwrites it in place, as dd conv=notrunc does): a
// fresh kernel, the file opened on descriptor 4, and a root
// thread that calls the row kBlocks times with a 64 KiB buffer. The guest's own result check
// leaves s3 = the number of calls that did not move a whole block.
double GuestPass(DirectoryFileSystem *&card, const std::string &root, bool read, int &shortCalls) {
    HLETeardown();
    CoreTiming::ResetForNewRun();
    CoreTiming::ForgetEventTypes();
    HLEStartup();
    RegisterModuleTable("BenchIo", 1, kBenchRows);
    KernelPartitionAllocator.InitRange(kKernelPartitionStart, kKernelPartitionSize);
    UserPartitionAllocator.InitRange(kUserPartitionStart, 0x1800000);
    __KernelThreadingStartup();
    pspFileSystem.Reset();
    card = new DirectoryFileSystem(&pspFileSystem, root);
    pspFileSystem.AttachDevice("ms0:", card);
    __IoClearDescriptors();

    int32_t error = 0;
    FileNode *node = __IoOpenNode("ms0:/data.bin", read ? 0x0001 : 0x0002, 0, error);
    const int fd = node ? __IoAllocFd(node) : -1;
    if (fd != 4)
        return -1.0;

    const uint32_t call = EncodeSyscallOp("IoFileMgrForUser", read ? 0x6A638D83 : 0x42EC03AC);
    const uint32_t finish = EncodeSyscallOp("BenchIo", 0x2000);
    // s0 = blocks left, s3 = short calls; loop: a0 = 4, a1 = buffer, a2 = 64 KiB; call;
    // count a result other than 64 KiB; s0--; repeat while s0 > 0; done.
    const std::vector<uint32_t> ops = {
        Addiu(16, 0, kBlocks),          // s0
        Addiu(19, 0, 0),                // s3
        Addiu(4, 0, 4),                 // loop: a0
        Lui(5, kBuffer >> 16),          // a1
        Lui(6, kBlock >> 16),           // a2 = 64 KiB
        call,                           //
        Lui(8, kBlock >> 16),           // t0 = 64 KiB
        Beq(2, 8, 2),                   // a whole block: skip the count
        Addiu(16, 16, -1),              // (delay slot) s0--
        Addiu(19, 19, 1),               // s3++
        Bgtz(16, -9),                   // back to loop
        0,                              // nop
        finish,                         //
        Beq(0, 0, -1),                  // stay
        0,
    };
    for (size_t i = 0; i < ops.size(); i++)
        WriteGuestU32(ops[i], kCode + 4 * static_cast<uint32_t>(i));
    CurrentCpuState->pc = kCode;
    __KernelStartRootThread(0, 0, nullptr, 30, 0x4000, 0);
    __KernelActivateIdleThreads(0);

    done = false;
    const auto start = std::chrono::steady_clock::now();
    guest_test::RunGuestScheduled(1 << 30, [] { return done; });
    const double seconds = Seconds(start);
    shortCalls = static_cast<int>(CurrentCpuState->r[19]);

    __KernelThreadingTeardown();
    kernelObjects.Clear();  // closes the file
    HLETeardown();
    pspFileSystem.Reset();
    delete card;
    card = nullptr;
    KernelPartitionAllocator.ReleaseAllBlocks();
    UserPartitionAllocator.ReleaseAllBlocks();
    return done ? seconds : -1.0;
}

void Report(benchmark::State &state, const char *name, const std::vector<double> &guest,
            const std::vector<double> &dd) {
    std::vector<double> ratios;
    for (size_t i = 0; i < guest.size(); i++)
        ratios.push_back(guest[i] / dd[i]);
    const double mib = static_cast<double>(kBlock) * kBlocks / (1024.0 * 1024.0);
    state.counters[std::string(name) + "_guest_MiBps"] = mib / bench::Median(guest);
    state.counters[std::string(name) + "_dd_MiBps"] = mib / bench::Median(dd);
    state.counters[std::string(name) + "_ratio_median"] = bench::Median(ratios);
    state.counters[std::string(name) + "_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters[std::string(name) + "_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

void BM_GuestFileThroughput(benchmark::State &state) {
    static bool memory = InitGuestMemory(kGuestMinRamSize);
    char pattern[] = "/tmp/bench-io-XXXXXX";
    if (!memory || !mkdtemp(pattern)) {
        state.SkipWithError("guest memory or the scratch folder could not be set up");
        return;
    }
    const std::string root = pattern;
    const std::string file = root + "/data.bin";
    const std::string dd = "dd bs=65536 count=1024 status=none ";
    DirectoryFileSystem *card = nullptr;
    std::vector<double> readGuest, readDd, writeGuest, writeDd;
    bool ok = TimeShell(dd + "if=/dev/urandom of=" + Quote(file)) >= 0;
    for (auto _ : state) {
        for (int round = 0; ok && round < kRounds; round++) {
            int shortCalls = 0;
            readGuest.push_back(GuestPass(card, root, true, shortCalls));
            ok = ok && shortCalls == 0;
            readDd.push_back(TimeShell(dd + "if=" + Quote(file) + " of=/dev/null"));
            writeGuest.push_back(GuestPass(card, root, false, shortCalls));
            ok = ok && shortCalls == 0;
            writeDd.push_back(TimeShell(dd + "conv=notrunc if=/dev/zero of=" + Quote(file)));
        }
    }
    for (const auto *v : {&readGuest, &readDd, &writeGuest, &writeDd})
        ok = ok && std::all_of(v->begin(), v->end(), [](double s) { return s > 0; });
    std::system(("rm -rf " + Quote(root)).c_str());
    if (!ok) {
        state.SkipWithError("a pass failed or moved less than every block");
        return;
    }
    Report(state, "read", readGuest, readDd);
    Report(state, "write", writeGuest, writeDd);
}
BENCHMARK(BM_GuestFileThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
