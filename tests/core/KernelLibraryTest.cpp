// The kernel's memory copy and fill and the system C library, against glibc on the same bytes,
// and how every guest copy and fill takes a range that leaves memory.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/ModuleLifecycle.h"
#include "Core/HLE/sceDmac.h"
#include "Core/HLE/sceKernelLibrary.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "HLETestSupport.h"
#include "KernelTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr uint32_t kA = 0x08900000;
constexpr uint32_t kB = 0x08910000;
constexpr uint32_t kRamEnd = 0x0A000000;

class KernelLibraryTest : public hle_test::HLETest {
protected:
    void SetUp() override {
        hle_test::HLETest::SetUp();
        log_ = std::make_unique<test_support::LogCapture>(test_support::Alerts::Silenced);
        ClearMemoryWatches();
    }
    void TearDown() override {
        ClearMemoryWatches();
        log_.reset();
        hle_test::HLETest::TearDown();
    }
    static void Put(uint32_t address, const std::string &bytes) {
        memcpy(GuestMemoryBase + address, bytes.data(), bytes.size());
    }
    static std::string Get(uint32_t address, size_t size) {
        return std::string(reinterpret_cast<const char *>(GuestMemoryBase + address), size);
    }
    // Watches [address, address + 1) for reads and writes; the hit count after the call.
    static void Watch(uint32_t address) { AddMemoryWatch({address, address + 1, kWatchRead | kWatchWrite, kWatchLog, 0}); }
    static uint32_t Hits() {
        uint32_t hits = 0;
        for (const MemoryWatch &w : ListMemoryWatches())
            hits += w.hits;
        return hits;
    }
    std::unique_ptr<test_support::LogCapture> log_;
};

int Sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

TEST_F(KernelLibraryTest, OverlappingKernelCopiesRunInEightByteUnitsFrontToBack) {
    struct Case {
        uint32_t destination, source, size;
    };
    // Apart, overlapping forwards by 1 and by 9, backwards, and a tail shorter than a unit.
    const Case cases[] = {{kB, kA, 40}, {kA + 1, kA, 16}, {kA + 9, kA, 27}, {kA, kA + 3, 21}, {kA + 2, kA, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.destination << " " << c.source << " " << c.size);
        std::string bytes(64, 0);
        for (int i = 0; i < 64; i++)
            bytes[i] = static_cast<char>(i);
        Put(kA, bytes);
        Put(kB, std::string(64, '\xEE'));
        // The reference: the unit copy on a host copy of the same memory.
        std::vector<uint8_t> ref(GuestMemoryBase + kA - 0x100, GuestMemoryBase + kB + 0x100);
        uint8_t *base = ref.data() - (kA - 0x100);
        uint32_t at = 0;
        for (; at + 8 <= c.size; at += 8) {
            uint8_t unit[8];
            memcpy(unit, base + c.source + at, 8);
            memcpy(base + c.destination + at, unit, 8);
        }
        for (; at < c.size; ++at)
            base[c.destination + at] = base[c.source + at];
        EXPECT_EQ(sceKernelMemcpy(c.destination, c.source, c.size), c.destination);
        EXPECT_EQ(0, memcmp(ref.data(), GuestMemoryBase + kA - 0x100, ref.size()));
    }
    // The unit that reads what the unit before it wrote.
    std::string bytes;
    for (int i = 0; i <= 16; i++)
        bytes += static_cast<char>(i);
    Put(kA, bytes);
    sceKernelMemcpy(kA + 1, kA, 16);
    EXPECT_EQ(Get(kA + 1, 16), std::string("\0\1\2\3\4\5\6\7\7\x9\xA\xB\xC\xD\xE\xF", 16));
}

TEST_F(KernelLibraryTest, KernelCopyAndFillRefuseRangesOutsideMemoryAndReportToTheWatches) {
    Put(kRamEnd - 8, "ABCDEFGH");
    // A range running past the end of RAM copies nothing.
    sceKernelMemcpy(kRamEnd - 8, kA, 16);
    sceKernelMemcpy(kA, kRamEnd - 8, 16);
    EXPECT_EQ(Get(kRamEnd - 8, 8), "ABCDEFGH");
    // A copy reports a read of the source and a write of the destination.
    Watch(kA);
    Watch(kB);
    sceKernelMemcpy(kB, kA, 4);
    EXPECT_EQ(Hits(), 2u);
    // A fill of 0 bytes reports nothing; a real one fills and reports its write.
    EXPECT_EQ(sceKernelMemset(kA, 0x1234, 0), kA);
    EXPECT_EQ(Hits(), 2u);
    EXPECT_EQ(sceKernelMemset(kA, 0x1234, 5), kA);
    EXPECT_EQ(Hits(), 3u);
    EXPECT_EQ(Get(kA, 6), std::string("\x34\x34\x34\x34\x34", 5) + Get(kA + 5, 1));
}

// Every guest call that fills or copies, over 1 MiB at the start of the address space (which
// holds the scratchpad), across the end of RAM and outside memory (at 0xC8A00000, which would be
// kData if both mirror bits counted), with the bad range as destination and as source: the
// result comes back at once, the range costs at most one line, and only a fill touches the bytes
// of it that lie in memory.
constexpr uint32_t kBad = 0xFFFFFFFF;  // stands for the start under test
constexpr uint32_t kData = 0x08A00000;
constexpr uint32_t kBadStarts[] = {0x00000000, 0x09FFFFF0, 0xC8A00000};
const char *const kBadRangeLines[] = {"Unknown GetPointer 00000000",
                                      "GetPointer range 09fffff0 size 00100000 leaves its view",
                                      "Unknown GetPointer c8a00000"};

struct BadRangeCall {
    const char *call;  // Module.name
    uint32_t a0, a1;
    uint32_t result;          // kBad: the start
    bool logsRange;           // the bad-pointer line, once per range
    const char *ownLine;      // the function's own line, once per call
    bool fillsBytesInMemory;  // with 0x34
};

void PrintTo(const BadRangeCall &c, std::ostream *os) {
    *os << c.call << "(" << std::hex << c.a0 << ", " << c.a1 << ")";
}

using kernel_test::Records;

class KernelBadRangeTest : public kernel_test::KernelTest, public testing::WithParamInterface<BadRangeCall> {
protected:
    void SetUp() override {
        kernel_test::KernelTest::SetUp();
        // The root thread's stack stays clear of the bytes at the end of RAM that the calls reach.
        UserPartitionAllocator.InitRange(kUserPartitionStart, 0x1000000);
        RegisterAllModules();
    }
};

TEST_P(KernelBadRangeTest, ReturnsAtOnceWithOneLinePerRange) {
    const BadRangeCall &c = GetParam();
    memset(GuestScratchpad, 0x11, kGuestScratchpadSize);
    memset(GuestMemoryBase + kRamEnd - 16, 0x11, 16);
    memset(GuestMemoryBase + kData, 0x22, 0x100000);
    std::string source = "main:\n    li $a0, 0\n    SYS(record)\n";
    for (uint32_t start : kBadStarts) {
        char call[256];
        snprintf(call, sizeof(call),
                 "    li $a0, 0x%x\n    li $a1, 0x%x\n    li $a2, 0x100000\n    CALL(%s)\n"
                 "    move $a0, $v0\n    SYS(record)\n",
                 c.a0 == kBad ? start : c.a0, c.a1 == kBad ? start : c.a1, c.call);
        source += call;
    }
    source += "    SYS(done)\n";
    ASSERT_TRUE(Load(kernel_test::WithCalls(source)));
    StartRoot("main");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Run());
    // Byte by byte the three ranges took seconds and millions of lines.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    ASSERT_EQ(Records().size(), 4u);
    // No result is held back (a 1 MiB DMA copy would be, by 4 ms).
    EXPECT_LT(Records().back().ticks - Records().front().ticks, uint64_t(100 * kCyclesPerUs));
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(testing::Message() << std::hex << kBadStarts[i]);
        EXPECT_EQ(Records()[i + 1].value, c.result == kBad ? kBadStarts[i] : c.result);
        EXPECT_EQ(log_->Count(kBadRangeLines[i]), c.logsRange ? 1 : 0);
    }
    EXPECT_EQ(log_->Count("[MM]"), c.logsRange ? 3 : 0);
    if (c.ownLine) {
        EXPECT_EQ(log_->Count(c.ownLine), 3);
    }

    const char inMemory = c.fillsBytesInMemory ? '\x34' : '\x11';
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(GuestScratchpad), kGuestScratchpadSize),
              std::string(kGuestScratchpadSize, inMemory));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(GuestMemoryBase + kRamEnd - 16), 16),
              std::string(16, inMemory));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(GuestMemoryBase + kData), 0x100000),
              std::string(0x100000, '\x22'));
}

const BadRangeCall kBadRangeCalls[] = {
    {"Kernel_Library.sceKernelMemset", kBad, 0x1234, kBad, true, nullptr, true},
    // The kernel copy tests its ends quietly.
    {"Kernel_Library.sceKernelMemcpy", kBad, kData, kBad, false, nullptr, false},
    {"Kernel_Library.sceKernelMemcpy", kData, kBad, kData, false, nullptr, false},
    {"SysclibForKernel.memcpy", kBad, kData, kBad, true, "Untested sysclib_memcpy", false},
    {"SysclibForKernel.memcpy", kData, kBad, kData, true, "Untested sysclib_memcpy", false},
    {"SysclibForKernel.memset", kBad, 0x1234, 0, false, "Untested sysclib_memset", false},
    {"sceDmac.sceDmacMemcpy", kBad, kData, kDmacErrorBadAddress, false, "invalid address", false},
    {"sceDmac.sceDmacTryMemcpy", kData, kBad, kDmacErrorBadAddress, false, "invalid address", false},
};
INSTANTIATE_TEST_SUITE_P(Calls, KernelBadRangeTest, testing::ValuesIn(kBadRangeCalls));

// Strings as glibc sees them: the same bytes in host memory give the oracle's answer.
TEST_F(KernelLibraryTest, StringFunctionsAgreeWithGlibc) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"abc", "abc"}, {"abc", "abd"}, {"abd", "abc"}, {"ab", "abc"}, {"", ""}, {"", "x"},
        {"a", "\xE9"},  // unsigned bytes: 0x61 < 0xE9
        {"\x80\x01", "\x7F\x02"},
    };
    for (const auto &[a, b] : pairs) {
        SCOPED_TRACE(a + " | " + b);
        Put(kA, a + std::string(1, '\0'));
        Put(kB, b + std::string(1, '\0'));
        EXPECT_EQ(sysclib_strcmp(kA, kB), Sign(strcmp(a.c_str(), b.c_str())));
        EXPECT_EQ(sysclib_strlen(kA), strlen(a.c_str()));
        const size_t n = std::min(a.size(), b.size()) + 1;
        EXPECT_EQ(sysclib_memcmp(kA, kB, static_cast<uint32_t>(n)), Sign(memcmp(a.c_str(), b.c_str(), n)));

        char host[64] = {};
        strcpy(host, a.c_str());
        strcat(host, b.c_str());
        EXPECT_EQ(sysclib_strcat(kA, kB), kA);
        EXPECT_EQ(Get(kA, strlen(host) + 1), std::string(host, strlen(host) + 1));
        EXPECT_EQ(sysclib_strcpy(kA + 0x100, kB), kA + 0x100);
        EXPECT_EQ(Get(kA + 0x100, b.size() + 1), b + std::string(1, '\0'));
    }
    EXPECT_EQ(sysclib_memcmp(kA, kB, 0), 0);
}

TEST_F(KernelLibraryTest, SysclibCopiesFillsAndTheUnformattedPrint) {
    Put(kA, "0123456789");
    // Overlapping copy as through a temporary buffer (memmove).
    char host[16] = "0123456789";
    memmove(host + 2, host, 6);
    EXPECT_EQ(sysclib_memcpy(kA + 2, kA, 6), kA + 2);
    EXPECT_EQ(Get(kA, 10), std::string(host, 10));

    Put(kB, std::string("val=%d!\0", 8));
    EXPECT_EQ(sysclib_sprintf(kA, kB), 7);
    EXPECT_EQ(Get(kA, 8), std::string("val=%d!\0", 8));
    Put(kB, std::string("12345678\0", 9));
    EXPECT_EQ(sysclib_sprintf(kA, kB), 8);

    EXPECT_EQ(sysclib_memset(kA, 0x141, 3), 0u);
    EXPECT_EQ(Get(kA, 4), "AAA4");
}

// None of them reads or writes past the end of guest memory.
TEST_F(KernelLibraryTest, SysclibRangesPastTheEndOfMemoryDoNothing) {
    Put(kRamEnd - 4, "WXYZ");  // no NUL before the end of RAM
    Put(kA, std::string("ab\0", 3));
    EXPECT_EQ(sysclib_strlen(kRamEnd - 4), 0u);
    EXPECT_EQ(sysclib_strcpy(kA, kRamEnd - 4), kA);
    EXPECT_EQ(Get(kA, 3), std::string("ab\0", 3));
    sysclib_strcpy(kRamEnd - 2, kA);  // needs 3 bytes, 2 are left
    sysclib_strcat(kRamEnd - 4, kA);
    sysclib_memcpy(kRamEnd - 4, kA, 8);
    sysclib_memset(kRamEnd - 4, 0, 8);
    EXPECT_EQ(sysclib_sprintf(kA, kRamEnd - 4), 0);
    EXPECT_EQ(Get(kRamEnd - 4, 4), "WXYZ");
    EXPECT_EQ(sysclib_memcmp(kRamEnd - 4, kA, 8), 0);
    EXPECT_EQ(sysclib_strcmp(kRamEnd - 4, kRamEnd - 4), 0);
    EXPECT_EQ(sysclib_strlen(0x1), 0u);
}

// The rows read their arguments from a0 on and answer in V0.
TEST_F(KernelLibraryTest, TheTablesReachTheFunctions) {
    RegisterHleTable_Kernel_Library();
    RegisterHleTable_SysclibForKernel();
    Put(kA, std::string("hello\0", 6));
    struct Case {
        const char *module;
        uint32_t nid;
        uint32_t a0, a1, a2;
        uint32_t v0;
    };
    const Case cases[] = {
        {"SysclibForKernel", 0x52DF196C, kA, 0, 0, 5},           // strlen
        {"SysclibForKernel", 0x10F3BB61, kB, 0x41, 2, 0},        // memset
        {"Kernel_Library", 0x1839852A, kB + 8, kA, 6, kB + 8},   // sceKernelMemcpy
        {"Kernel_Library", 0x47A0B729, 0, 0, 0, 1},              // sceKernelIsCpuIntrSuspended(0)
        {"Kernel_Library", 0xFA835CDE, 0, 0, 0, 0},              // sceKernelGetTlsAddr of no pool
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.nid);
        CurrentCpuState->r[4] = c.a0;
        CurrentCpuState->r[5] = c.a1;
        CurrentCpuState->r[6] = c.a2;
        DispatchSyscall(EncodeSyscallOp(c.module, c.nid));
        EXPECT_EQ(CurrentCpuState->r[2], c.v0);
    }
    EXPECT_EQ(Get(kB, 2), "AA");
    EXPECT_EQ(Get(kB + 8, 6), std::string("hello\0", 6));
}

}  // namespace
