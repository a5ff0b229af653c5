// Guest ops per second of the interpreter: a plain fetch-and-interpret loop (the handlers'
// delay-slot protocol, one cycle per op) over guest code in guest RAM. Two synthetic loops, and
// three programs, each run side by side with a loop that walks the decode tables for every op,
// as the interpreter did before it cached decoded ops: heap sort and CRC-32 over 256 KiB
// (guest_sort_crc.c) and n-body steps with vertex transforms in single precision
// (guest_float.c), both checked against the same C code built for the host, and a loop of VFPU
// vector and matrix ops (guest_vfpu.s) checked against the same arithmetic done here.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "Core/MIPS/MIPS.h"
#include "Core/MIPS/MIPSTables.h"
#include "Core/MIPS/MIPSVFPUUtils.h"
#include "Core/MemMap.h"
#include "tests/core/GuestRunLoop.h"

extern "C" uint32_t GuestSortCrc(uint32_t *work, uint32_t words, uint32_t rounds);
extern "C" uint32_t GuestFloat(float *work, uint32_t frames);

namespace {

constexpr uint32_t kCode = 0x08800000;
constexpr uint32_t kData = 0x08900000;
constexpr int kOpsPerIteration = 100000;

enum : uint32_t { zero = 0, v0 = 2, a0 = 4, t0 = 8, t1, t2, t3, t4, t5, t6, t7, s0 = 16, s1, ra = 31 };

constexpr uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr uint32_t I(uint32_t opcode, uint32_t rs, uint32_t rt, int32_t imm) {
    return (opcode << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(imm) & 0xFFFF);
}
constexpr uint32_t J(uint32_t opcode, uint32_t target) { return (opcode << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t kNop = 0;

bool PrepareMemory() {
    static const bool ready = InitGuestMemory(kGuestMinRamSize);
    return ready;
}

uint32_t codeEnd = kCode;

void Place(std::initializer_list<uint32_t> ops) {
    uint32_t address = kCode;
    for (uint32_t op : ops) {
        WriteGuestU32(op, address);
        address += 4;
    }
    codeEnd = address;
}

void ResetCpu() {
    CpuState *c = CurrentCpuState;
    for (uint32_t &r : c->r)
        r = 0;
    c->pc = kCode;
    c->inDelaySlot = false;
    c->r[a0] = kData;
    c->r[t1] = 12345;
    c->r[v0] = 0x7FFFFFFF;
}

void RunBenchmark(benchmark::State &state) {
    int64_t ops = 0;
    for (auto _ : state)
        ops += guest_test::RunGuestOps(kOpsPerIteration);
    state.SetItemsProcessed(ops);
    benchmark::DoNotOptimize(CurrentCpuState->r[t7]);
    // A wrong encoding would send the loop off into empty memory.
    if (CurrentCpuState->pc < kCode || CurrentCpuState->pc >= codeEnd)
        state.SkipWithError("the guest loop left its code");
}

// A counted loop of ALU, shift, multiply and memory ops with one branch per 16 ops.
void BM_MixedIntegerLoop(benchmark::State &state) {
    if (!PrepareMemory()) {
        state.SkipWithError("no guest memory");
        return;
    }
    Place({
        R(33, t0, t1, t2),        // addu
        R(38, t2, t0, t3),        // xor
        R(0, 0, t3, t4, 3),       // sll
        R(2, 0, t4, t5, 2),       // srl
        R(43, t5, t0, t6),        // sltu
        R(37, t6, t5, t7),        // or
        I(35, a0, s0, 0),         // lw
        I(9, t0, t0, 1),          // addiu
        I(43, a0, t7, 4),         // sw
        R(24, t0, t1, 0),         // mult
        R(18, 0, 0, t1),          // mflo
        I(12, t7, s1, 0xFF),      // andi
        R(35, t1, s1, t1),        // subu
        I(9, v0, v0, -1),         // addiu
        I(5, v0, zero, -15),      // bne v0, zero, loop
        kNop,
    });
    ResetCpu();
    RunBenchmark(state);
}

// Taken and not-taken branches, an annulled likely branch, a call and a return.
void BM_BranchHeavyLoop(benchmark::State &state) {
    if (!PrepareMemory()) {
        state.SkipWithError("no guest memory");
        return;
    }
    constexpr uint32_t kSub = kCode + 15 * 4;
    Place({
        I(12, t0, t1, 1),       // 0: andi t1, t0, 1
        I(4, t1, zero, 2),      // 1: beq t1, zero, 4
        I(9, t0, t0, 1),        // 2: addiu (delay slot)
        I(9, t2, t2, 1),        // 3: addiu
        I(1, t0, 1, 2),         // 4: bgez t0, 7
        kNop,                   // 5
        I(9, t3, t3, 1),        // 6
        I(21, t1, zero, 2),     // 7: bnel t1, zero, 10
        I(9, t4, t4, 1),        // 8: (annulled when not taken)
        I(9, t6, t6, 1),        // 9
        J(3, kSub),             // 10: jal sub
        kNop,                   // 11
        J(2, kCode),            // 12: j loop
        kNop,                   // 13
        kNop,                   // 14
        R(8, ra, 0, 0),         // 15: sub: jr ra
        I(9, t5, t5, 1),        // 16: (delay slot)
    });
    ResetCpu();
    RunBenchmark(state);
}

#if defined(GUEST_SORT_CRC_BIN) && defined(GUEST_FLOAT_BIN) && defined(GUEST_VFPU_BIN)
#define GUEST_PROGRAMS 1

constexpr uint32_t kProgram = 0x08804000;  // the link address in guest_program.ld
constexpr uint32_t kReturn = 0x08800000;   // ra: the run stops when the program returns here
constexpr uint32_t kStackTop = 0x087F0000;
constexpr uint32_t kWork = 0x08A00000;

// The old dispatch: a walk of the decode tables for every op, kept as the reference figure.
int RunWithTableWalk(uint32_t stopPc) {
    CpuState *cpu = CurrentCpuState;
    int executed = 0;
    while (cpu->pc != stopPc) {
        const bool wasDelaySlot = cpu->inDelaySlot;
        const uint32_t op = ReadGuestInstruction(cpu->pc, false);
        const OpcodeEntry *entry = LookupOpcodeEntry(op);
        if (entry && entry->interpret)
            entry->interpret(op);
        else
            InterpretOpcode(op);
        cpu->downcount -= 1;
        if (wasDelaySlot && cpu->inDelaySlot) {
            cpu->pc = cpu->nextPC;
            cpu->inDelaySlot = false;
        }
        executed++;
    }
    return executed;
}

int RunWithTestLoop(uint32_t stopPc) {
    return guest_test::RunGuestOps(0x7FFFFFFF, stopPc);
}

std::vector<char> ReadImage(const char *path) {
    std::vector<char> image;
    if (FILE *file = fopen(path, "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
            image.insert(image.end(), buffer, buffer + n);
        fclose(file);
    }
    return image;
}

// A guest program: its image, what it is called with (a0-a3, filled in guest memory by
// prepare) and a check of what it left against the host's result.
struct GuestProgram {
    const char *image;
    void (*prepare)(uint32_t args[4]);
    bool (*check)(const CpuState &cpu);
};

// Heap sort and CRC-32 over 256 KiB: integer code.
constexpr uint32_t kSortWords = 256 * 1024 / 4;
constexpr uint32_t kSortRounds = 6;

uint32_t SortHostResult() {
    static const uint32_t result = [] {
        std::vector<uint32_t> work(kSortWords + 256);
        return GuestSortCrc(work.data(), kSortWords, kSortRounds);
    }();
    return result;
}

const GuestProgram kSortCrc = {
    GUEST_SORT_CRC_BIN,
    [](uint32_t args[4]) {
        args[0] = kWork;
        args[1] = kSortWords;
        args[2] = kSortRounds;
    },
    [](const CpuState &cpu) { return cpu.r[v0] == SortHostResult(); },
};

// N-body steps and vertex transforms: single-precision float code.
constexpr uint32_t kFloatFrames = 1600;
constexpr uint32_t kFloatWorkBytes = 64 * 1024;  // more than guest_float.c uses

uint32_t FloatHostResult() {
    static const uint32_t result = [] {
        std::vector<float> work(kFloatWorkBytes / 4);
        return GuestFloat(work.data(), kFloatFrames);
    }();
    return result;
}

const GuestProgram kFloat = {
    GUEST_FLOAT_BIN,
    [](uint32_t args[4]) {
        args[0] = kWork;
        args[1] = kFloatFrames;
    },
    [](const CpuState &cpu) { return cpu.r[v0] == FloatHostResult(); },
};

// VFPU vector and matrix ops over a vertex list (guest_vfpu.s), against the same arithmetic
// done here in the interpreter's order of operations.
constexpr uint32_t kVfpuVertices = 16384;
constexpr uint32_t kVfpuMatrices = kWork;
constexpr uint32_t kVfpuIn = kWork + 0x100;
constexpr uint32_t kVfpuOut = kVfpuIn + kVfpuVertices * 16;

struct VfpuData {
    float a[16], b[16];  // column by column, as the quad loads fill a matrix
    std::vector<float> in, expected;
};

const VfpuData &Vfpu() {
    static const VfpuData data = [] {
        VfpuData d;
        uint32_t seed = 0x9E3779B9;
        auto next = [&seed] {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            return static_cast<float>(static_cast<int32_t>(seed >> 8)) * (1.0f / 8388608.0f) - 1.0f;
        };
        for (int i = 0; i < 16; i++) {
            d.a[i] = next() * 0.75f;
            d.b[i] = next() * 0.75f;
        }
        d.in.resize(kVfpuVertices * 4);
        for (float &f : d.in)
            f = next() * 2.0f;
        // vmmul: m[col i][row j] = sum over k of a[col j][row k] * b[col i][row k].
        float m[16];
        for (int i = 0; i < 4; i++) {
            for (int j = 0; j < 4; j++) {
                float sum = 0.0f;
                for (int k = 0; k < 4; k++)
                    sum += d.a[4 * j + k] * d.b[4 * i + k];
                m[4 * i + j] = sum;
            }
        }
        auto clamp = [](float x) { return x > 1.0f ? 1.0f : !(x >= -1.0f) ? -1.0f : x; };
        for (uint32_t n = 0; n < kVfpuVertices; n++) {
            const float *v = &d.in[4 * n];
            float t[4], a[4], b[4], c[4], e[4];
            for (int i = 0; i < 4; i++) {  // vtfm4: t[i] = sum over j of m[col i][row j] * v[j]
                float sum = 0.0f;
                for (int j = 0; j < 4; j++)
                    sum += m[4 * i + j] * v[j];
                t[i] = sum;
            }
            for (int i = 0; i < 4; i++)
                a[i] = (i == 3 ? 1.0f : t[i]) + v[i];
            for (int i = 0; i < 4; i++)
                b[i] = a[i] * -t[i];
            float dot = 0.0f;
            for (int i = 0; i < 4; i++)
                dot += b[i] * a[i];
            for (int i = 0; i < 4; i++)
                c[i] = clamp(b[i] * dot);
            for (int i = 0; i < 4; i++)
                e[i] = (i == 0 ? std::fabs(c[i]) : c[i]) + a[i];
            d.expected.insert(d.expected.end(), e, e + 4);
            d.expected.insert(d.expected.end(), c, c + 4);
        }
        return d;
    }();
    return data;
}

const GuestProgram kVfpu = {
    GUEST_VFPU_BIN,
    [](uint32_t args[4]) {
        const VfpuData &d = Vfpu();
        CopyHostToGuestChecked(kVfpuMatrices, d.a, sizeof(d.a));
        CopyHostToGuestChecked(kVfpuMatrices + sizeof(d.a), d.b, sizeof(d.b));
        CopyHostToGuestChecked(kVfpuIn, d.in.data(), static_cast<uint32_t>(d.in.size() * 4));
        std::vector<float> clear(d.expected.size());
        CopyHostToGuestChecked(kVfpuOut, clear.data(), static_cast<uint32_t>(clear.size() * 4));
        args[0] = kVfpuIn;
        args[1] = kVfpuOut;
        args[2] = kVfpuVertices;
        args[3] = kVfpuMatrices;
    },
    [](const CpuState &) {
        const std::vector<float> &expected = Vfpu().expected;
        return memcmp(GuestMemoryBase + kVfpuOut, expected.data(), expected.size() * 4) == 0;
    },
};

struct GuestRun {
    int ops;
    double seconds;
    bool right;
};

GuestRun RunProgram(const GuestProgram &program, int (*runLoop)(uint32_t)) {
    CpuState *c = CurrentCpuState;
    for (uint32_t &r : c->r)
        r = 0;
    for (uint32_t &f : c->fi)
        f = 0;
    c->fcr31 = 0;
    c->fpcond = 0;
    ResetVfpuPrefixes();
    uint32_t args[4] = {};
    program.prepare(args);
    for (int i = 0; i < 4; i++)
        c->r[a0 + i] = args[i];
    c->r[29] = kStackTop;
    c->r[ra] = kReturn;
    c->pc = kProgram;
    c->inDelaySlot = false;
    const auto start = std::chrono::steady_clock::now();
    const int ops = runLoop(kReturn);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return {ops, elapsed.count(), program.check(*c)};
}

// Each iteration runs the program through the tests' run loop, then (with argument 1) through
// the table walk; the time is the first one's, the ratio compares the two runs of the same
// iteration. Argument 0 runs the tests' loop alone, for a profiler.
void RunGuestProgram(benchmark::State &state, const GuestProgram &program) {
    const bool withReference = state.range(0) != 0;
    const std::vector<char> image = ReadImage(program.image);
    if (image.empty() || !PrepareMemory()) {
        state.SkipWithError("cannot load the guest image");
        return;
    }
    CopyHostToGuestChecked(kProgram, image.data(), static_cast<uint32_t>(image.size()));
    int64_t ops = 0;
    double walkRate = 0, ratio = 0;
    int runs = 0;
    for (auto _ : state) {
        const GuestRun fast = RunProgram(program, RunWithTestLoop);
        const GuestRun walk = withReference ? RunProgram(program, RunWithTableWalk) : fast;
        if (!fast.right || !walk.right || fast.ops != walk.ops) {
            state.SkipWithError("the guest result differs from the host's");
            return;
        }
        state.SetIterationTime(fast.seconds);
        ops += fast.ops;
        walkRate += walk.ops / walk.seconds;
        ratio += walk.seconds / fast.seconds;
        runs++;
    }
    state.SetItemsProcessed(ops);
    if (withReference) {
        state.counters["walk_items/s"] = walkRate / runs;
        state.counters["x_walk"] = ratio / runs;
    }
    state.SetLabel(std::to_string(ops / runs) + " guest ops per run");
}

void BM_SortCrcProgram(benchmark::State &state) {
    RunGuestProgram(state, kSortCrc);
}
void BM_FloatProgram(benchmark::State &state) {
    RunGuestProgram(state, kFloat);
}
void BM_VfpuProgram(benchmark::State &state) {
    RunGuestProgram(state, kVfpu);
}

#endif

double Min(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_MixedIntegerLoop);
BENCHMARK(BM_BranchHeavyLoop);
#ifdef GUEST_PROGRAMS
// Five repetitions by default: the machine is shared, so the spread is part of the figure.
#define GUEST_PROGRAM_BENCHMARK(name)                   \
    BENCHMARK(name)                                     \
        ->Arg(1)                                        \
        ->UseManualTime()                               \
        ->Unit(benchmark::kMillisecond)                 \
        ->Repetitions(5)                                \
        ->ComputeStatistics("min", Min)                 \
        ->ComputeStatistics("max", Max);                \
    BENCHMARK(name)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)
GUEST_PROGRAM_BENCHMARK(BM_SortCrcProgram);
GUEST_PROGRAM_BENCHMARK(BM_FloatProgram);
GUEST_PROGRAM_BENCHMARK(BM_VfpuProgram);
#endif

}  // namespace

BENCHMARK_MAIN();
