/*
 * Tests processor detection by feeding ProcessorInfo::Probe made-up CPUID and XCR0 values, and by
 * comparing the global g_ProcessorInfo with what Linux reports for the real machine. FakeProcessor
 * holds the register values: a test fills in leaves, calls Probe and checks the resulting flags,
 * names and counts. The highest leaf numbers given to SetVendor matter as much as the leaves
 * themselves, since Probe must not use leaves beyond them. The comparison with the real machine
 * needs an x86 processor and /proc/cpuinfo.
 */
#include "common/CPUDetect.h"

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

// Read by a default-priority initialiser of another unit: the probe must have run already.
const int32_t s_coresSeenByStaticInit = g_ProcessorInfo.numCores;
const bool s_sse2SeenByStaticInit = g_ProcessorInfo.bSSE2;

using Regs = platform::CpuidRegisters;

// A processor made of register values; leaves it does not list answer zero.
struct FakeProcessor {
    // Keyed by leaf and subleaf.
    std::map<std::pair<uint32_t, uint32_t>, Regs> leaves;
    uint64_t xcr0 = 0;
    // Lets a test prove that XGETBV was not executed, which the resulting flags alone cannot show.
    int xgetbvCalls = 0;

    // Creates the entry with zeros when it is missing. The reference stays valid while other
    // leaves are added, because map nodes do not move.
    Regs &Leaf(uint32_t leaf, uint32_t subleaf = 0) { return leaves[{leaf, subleaf}]; }

    // CPUID returns the vendor text in the order EBX, EDX, ECX: "GenuineIntel" is split into
    // "Genu", "ineI" and "ntel". EAX of leaf 0 is the highest standard leaf, EAX of 0x80000000 the
    // highest extended one.
    void SetVendor(const char *id12, uint32_t maxStandard, uint32_t maxExtended) {
        Regs &r = Leaf(0);
        r.eax = maxStandard;
        memcpy(&r.ebx, id12 + 0, 4);
        memcpy(&r.edx, id12 + 4, 4);
        memcpy(&r.ecx, id12 + 8, 4);
        Leaf(0x80000000u).eax = maxExtended;
    }

    // Probes into a new object each time, so earlier results cannot leak in. The lookup uses find
    // and not Leaf, so asking for an unlisted leaf does not add it.
    ProcessorInfo Probe() {
        ProcessorInfo info{};
        info.Probe(
            [this](uint32_t leaf, uint32_t subleaf) {
                auto found = leaves.find({leaf, subleaf});
                return found == leaves.end() ? Regs{0, 0, 0, 0} : found->second;
            },
            [this](uint32_t index) {
                xgetbvCalls++;
                return index == 0 ? xcr0 : 0;
            });
        return info;
    }
};

// Bit 28 of leaf 1 EDX. Without it the Intel cases in CoreCounts keep the plain logical count from
// leaf 1.
constexpr uint32_t kMultithreadingBit = 1u << 28;

// Every flag that starts false (SSE, SSE2 and 64-bit support start true).
bool ProcessorInfo::*const kOptionalFlags[] = {
    &ProcessorInfo::bSSE3,   &ProcessorInfo::bSSSE3, &ProcessorInfo::bSSE4_1,
    &ProcessorInfo::bSSE4_2, &ProcessorInfo::bAVX,   &ProcessorInfo::bAVX2,
    &ProcessorInfo::bFMA,    &ProcessorInfo::bAES,   &ProcessorInfo::bLAHFSAHF64,
    &ProcessorInfo::bAtom,   &ProcessorInfo::bBMI1,  &ProcessorInfo::bBMI2,
    &ProcessorInfo::bFXSR,   &ProcessorInfo::threadsPerCore,
};

// The flags are kept as a set of whole words, so looking up "sse" does not match "sse2".
struct CpuInfoText {
    std::map<std::string, std::string> fields;
    std::set<std::string> flags;
};

// The first processor block of /proc/cpuinfo.
CpuInfoText ReadCpuInfo() {
    CpuInfoText info;
    std::ifstream file("/proc/cpuinfo");
    std::string line;
    // A blank line ends a processor's block, so reading stops after the first one.
    while (std::getline(file, line) && !line.empty()) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        // Drops the tabs before the colon: "vendor_id\t" becomes "vendor_id". For a key of blanks
        // only, find_last_not_of gives npos, adding 1 wraps to 0 and the key becomes empty.
        key.erase(key.find_last_not_of(" \t") + 1);
        // Skips the colon and the space after it. A line that ends at the colon has no such
        // position, and substr would throw beyond the end, so the value is empty then.
        std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        info.fields[key] = value;
    }
    // A missing flags line gives an empty set here, which the caller must check for.
    std::istringstream flags(info.fields["flags"]);
    std::string flag;
    while (flags >> flag)
        info.flags.insert(flag);
    return info;
}

// Makes brand texts comparable: processors may pad them with spaces, which the kernel's copy need
// not keep.
std::string CollapseWhitespace(const std::string &text) {
    std::istringstream words(text);
    std::string word, out;
    while (words >> word)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

}  // namespace

// The order of static initialisers across units is normally unspecified, so the probe needs an
// earlier priority. Storage that is still zeroed would have given 0 cores and no SSE2.
TEST(ProcessorInfo, ProbedBeforeOtherStaticInitialisers) {
    EXPECT_GE(s_coresSeenByStaticInit, 1);
    EXPECT_EQ(s_coresSeenByStaticInit, g_ProcessorInfo.numCores);
    EXPECT_TRUE(s_sse2SeenByStaticInit);
}

TEST(ProcessorInfo, AgreesWithTheKernelsCpuinfo) {
    CpuInfoText cpu = ReadCpuInfo();
    ASSERT_FALSE(cpu.flags.empty()) << "no flags line in /proc/cpuinfo";
    const ProcessorInfo &info = g_ProcessorInfo;

    // The kernel uses its own names for some features: "pni" is SSE3, "lahf_lm" is LAHF/SAHF in
    // 64-bit mode and "lm" is long mode.
    const struct {
        const char *linuxName;
        bool ours;
    } flags[] = {
        {"sse", info.bSSE},         {"sse2", info.bSSE2},       {"pni", info.bSSE3},
        {"ssse3", info.bSSSE3},     {"sse4_1", info.bSSE4_1},   {"sse4_2", info.bSSE4_2},
        {"avx", info.bAVX},         {"avx2", info.bAVX2},       {"fma", info.bFMA},
        {"aes", info.bAES},         {"bmi1", info.bBMI1},       {"bmi2", info.bBMI2},
        {"fxsr", info.bFXSR},       {"lahf_lm", info.bLAHFSAHF64}, {"lm", info.bLongMode},
    };
    for (const auto &flag : flags)
        EXPECT_EQ(flag.ours, cpu.flags.count(flag.linuxName) == 1) << flag.linuxName;

    EXPECT_EQ(std::string(info.vendorId), cpu.fields["vendor_id"]);
    int32_t expectedVendor = cpu.fields["vendor_id"] == "GenuineIntel"   ? VendorIntel
                             : cpu.fields["vendor_id"] == "AuthenticAMD" ? VendorAMD
                                                                         : VendorOther;
    EXPECT_EQ(info.vendor, expectedVendor);
    EXPECT_EQ(CollapseWhitespace(info.brand), CollapseWhitespace(cpu.fields["model name"]));

    // AMD's count is logical processors per package (siblings); Intel's leaf 11 counts cores.
    if (info.vendor == VendorAMD && cpu.fields.count("siblings")) {
        EXPECT_EQ(info.numCores, std::stoi(cpu.fields["siblings"]));
    }
    // The core count comes from leaf 11 only with the multithreading bit set and a highest leaf,
    // shown as "cpuid level", of at least 11. Otherwise another rule applies and the numbers may
    // differ.
    if (info.vendor == VendorIntel && cpu.flags.count("ht") && cpu.fields.count("cpu cores") &&
        std::stoi(cpu.fields["cpuid level"]) >= 11) {
        EXPECT_EQ(info.numCores, std::stoi(cpu.fields["cpu cores"]));
    }
}

// AVX, AVX2 and FMA are left out because one bit is not enough for them; the next test covers
// them.
TEST(ProcessorInfo, EachFeatureBitSetsOnlyItsFlag) {
    const struct {
        const char *name;
        uint32_t leaf;
        char reg;
        int bit;
        bool ProcessorInfo::*flag;
    } bits[] = {
        {"SSE3", 1, 'c', 0, &ProcessorInfo::bSSE3},
        {"SSSE3", 1, 'c', 9, &ProcessorInfo::bSSSE3},
        {"SSE4.1", 1, 'c', 19, &ProcessorInfo::bSSE4_1},
        {"SSE4.2", 1, 'c', 20, &ProcessorInfo::bSSE4_2},
        {"AES", 1, 'c', 25, &ProcessorInfo::bAES},
        {"FXSR", 1, 'd', 24, &ProcessorInfo::bFXSR},
        {"BMI1", 7, 'b', 3, &ProcessorInfo::bBMI1},
        {"BMI2", 7, 'b', 8, &ProcessorInfo::bBMI2},
        {"LAHF", 0x80000001u, 'c', 0, &ProcessorInfo::bLAHFSAHF64},
    };
    for (const auto &b : bits) {
        SCOPED_TRACE(b.name);
        FakeProcessor cpu;
        // The maxima 7 and 0x80000001 are just high enough to reach every leaf in the table.
        cpu.SetVendor("GenuineIntel", 7, 0x80000001u);
        Regs &r = cpu.Leaf(b.leaf);
        uint32_t &reg = b.reg == 'b' ? r.ebx : b.reg == 'c' ? r.ecx : r.edx;
        reg |= 1u << b.bit;
        ProcessorInfo info = cpu.Probe();
        // Checks the other flags as well: comparing member pointers makes the expectation true for
        // the row's own flag and false for the rest.
        for (bool ProcessorInfo::*flag : kOptionalFlags)
            EXPECT_EQ(info.*flag, flag == b.flag);
        EXPECT_TRUE(info.bSSE && info.bSSE2 && info.bLongMode);
    }
}

// AVX is usable only if the system saves both XMM and YMM state, bits 1 and 2 of XCR0. So 0x6 and
// 0x7 pass, 0x3 lacks YMM and 0x4 lacks XMM. FMA and AVX2 depend on AVX and stay off without it,
// even when their own bits are set.
TEST(ProcessorInfo, AvxAndFmaNeedTheStateTheSystemSaves) {
    const uint32_t xsave = 1u << 26, osxsave = 1u << 27, avx = 1u << 28, fma = 1u << 12;
    const struct {
        const char *name;
        uint32_t ecx;
        uint64_t xcr0;
        bool leaf7Avx2;
        bool avx, fma, avx2;
        // False unless XSAVE, OSXSAVE and AVX are all present, so the probe has to test the three
        // bits before it reads the register.
        bool readsXcr0;
    } cases[] = {
        {"enabled", xsave | osxsave | avx | fma, 0x7, true, true, true, true, true},
        {"enabled without FMA", xsave | osxsave | avx, 0x6, false, true, false, false, true},
        {"YMM state off", xsave | osxsave | avx | fma, 0x3, true, false, false, false, true},
        {"XMM state off", xsave | osxsave | avx | fma, 0x4, true, false, false, false, true},
        // XGETBV would fault without OSXSAVE.
        {"no OSXSAVE", xsave | avx | fma, 0x7, true, false, false, false, false},
        {"no XSAVE", osxsave | avx | fma, 0x7, true, false, false, false, false},
        {"no AVX bit", xsave | osxsave | fma, 0x7, true, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessor cpu;
        cpu.SetVendor("GenuineIntel", 7, 0x80000000u);
        cpu.Leaf(1).ecx = c.ecx;
        // Bit 5 of leaf 7 EBX announces AVX2.
        cpu.Leaf(7).ebx = c.leaf7Avx2 ? 1u << 5 : 0;
        cpu.xcr0 = c.xcr0;
        ProcessorInfo info = cpu.Probe();
        EXPECT_EQ(info.bAVX, c.avx);
        EXPECT_EQ(info.bFMA, c.fma);
        EXPECT_EQ(info.bAVX2, c.avx2);
        EXPECT_EQ(cpu.xgetbvCalls > 0, c.readsXcr0);
    }
}

TEST(ProcessorInfo, AtomModels) {
    const int atoms[] = {0x1C, 0x26, 0x27, 0x35, 0x36, 0x37, 0x4A, 0x4D, 0x5A, 0x5D};
    // Packs the numbers as leaf 1 EAX does, with the model's high digit in bits 16 to 19 and its
    // low digit in bits 4 to 7. Family 6 with model 0x1C gives 0x106C0.
    auto signature = [](uint32_t family, uint32_t extFamily, uint32_t model) {
        return ((model >> 4) << 16) | (extFamily << 20) | (family << 8) | ((model & 0xF) << 4);
    };
    auto probe = [](uint32_t eax) {
        FakeProcessor cpu;
        cpu.SetVendor("GenuineIntel", 1, 0x80000000u);
        cpu.Leaf(1).eax = eax;
        return cpu.Probe().bAtom;
    };
    for (int model : atoms)
        EXPECT_TRUE(probe(signature(6, 0, model))) << std::hex << model;
    // Models outside the list are no Atom, and a listed model counts only in family 6. The last
    // case has extended family 1, so its full family is 0xF + 1 = 0x10.
    EXPECT_FALSE(probe(signature(6, 0, 0x3C)));
    EXPECT_FALSE(probe(signature(6, 0, 0x1D)));
    EXPECT_FALSE(probe(signature(0xF, 0, 0x1C)));
    EXPECT_FALSE(probe(signature(0xF, 1, 0x4D)));
}

TEST(ProcessorInfo, BrandFromExtendedLeavesOrVendorId) {
    FakeProcessor cpu;
    cpu.SetVendor("GenuineIntel", 1, 0x80000003u);
    // 48 bytes of text and a terminator; the initialiser fills the unused end with zeros.
    const char brandText[49] = "       Intel(R) Imaginary(TM) CPU @ 1.00GHz";
    // Each leaf carries 16 bytes in the order EAX, EBX, ECX, EDX, so leaf 0x80000003 supplies
    // bytes 16 to 31.
    for (uint32_t i = 0; i < 3; i++) {
        Regs &r = cpu.Leaf(0x80000002u + i);
        memcpy(&r.eax, brandText + i * 16 + 0, 4);
        memcpy(&r.ebx, brandText + i * 16 + 4, 4);
        memcpy(&r.ecx, brandText + i * 16 + 8, 4);
        memcpy(&r.edx, brandText + i * 16 + 12, 4);
    }
    // Below 0x80000004 the brand leaves are not read.
    ProcessorInfo info = cpu.Probe();
    EXPECT_STREQ(info.brand, "GenuineIntel");
    EXPECT_STREQ(info.vendorId, "GenuineIntel");

    // The brand leaves were there all along; raising the maximum alone makes the probe use them.
    // The leading spaces are kept.
    cpu.Leaf(0x80000000u).eax = 0x80000004u;
    info = cpu.Probe();
    EXPECT_STREQ(info.brand, brandText);

    // A brand that fills all 48 bytes stays terminated.
    for (uint32_t i = 0; i < 3; i++)
        cpu.Leaf(0x80000002u + i) = Regs{0x41414141, 0x41414141, 0x41414141, 0x41414141};
    info = cpu.Probe();
    // Building the string reads up to the first zero byte, so a length of exactly 48 shows that a
    // terminator follows the text.
    EXPECT_EQ(std::string(info.brand), std::string(48, 'A'));

    FakeProcessor other;
    other.SetVendor("CentaurHauls", 0, 0x80000000u);
    info = other.Probe();
    EXPECT_EQ(info.vendor, VendorOther);
    EXPECT_STREQ(info.brand, "CentaurHauls");
}

// Each row describes a processor by its raw counts and gives the expected result. The vendor and
// the highest leaves decide which source wins over the plain logical count of leaf 1.
TEST(ProcessorInfo, CoreCounts) {
    struct Case {
        const char *name;
        const char *vendor;
        uint32_t maxStandard;
        uint32_t maxExtended;
        uint32_t leaf1Edx;
        uint32_t logicalPerPackage;  // leaf 1 EBX bits 16-23
        uint32_t ext8Ecx;            // leaf 0x80000008
        // EBX of leaf 11: subleaf 0 counts the threads of a core, subleaf 1 the logical processors
        // of the package. With 2 and 16 the result is 16 / 2 = 8 cores.
        uint32_t leaf11Threads, leaf11Logical;
        uint32_t leaf4Eax;
        // What logical means depends on the source: after Intel's leaf 11 or a leaf 4 division it
        // is threads per core (2 in "Intel leaf 11"), otherwise it covers the package (16 in "AMD
        // core-id size set").
        int32_t cores, logical;
        bool threadsPerCore;
    };
    const char *intel = "GenuineIntel", *amd = "AuthenticAMD";
    const uint32_t ht = kMultithreadingBit, e4 = 0x80000004u, e8 = 0x80000008u;
    // The field from bit 26 up holds the count minus one, so 3 means four. Eight logical
    // processors then give 8 / 4 = 2 threads per core, while 6 does not divide by 4 and leaves
    // both counts at 6.
    const uint32_t c4 = 3u << 26;  // leaf 4: four cores share the cache
    // name, vendor, max std, max ext, leaf 1 EDX, logical, 0x80000008 ECX,
    // leaf 11 threads and logical, leaf 4 EAX -> cores, logical, threads-per-core flag
    const Case cases[] = {
        {"no leaf 1", intel, 0, e8, 0, 0, 0, 0, 0, 0, 1, 1, false},
        {"logical count 0 gives 1 core", intel, 1, 0x80000000u, 0, 0, 0, 0, 0, 0, 1, 0, false},
        {"without leaf 0x80000008", intel, 11, e4, ht, 16, 0, 2, 16, 0, 16, 16, false},
        {"Intel leaf 11", intel, 11, e8, ht, 16, 0, 2, 16, 0, 8, 2, false},
        {"Intel leaf 11 without HTT bit", intel, 11, e8, 0, 16, 0, 2, 16, 0, 16, 16, false},
        {"Intel leaf 4", intel, 4, e8, ht, 8, 0, 0, 0, c4, 4, 2, true},
        {"Intel leaf 4, empty leaf 11", intel, 11, e8, ht, 8, 0, 0, 0, c4, 4, 2, true},
        {"Intel leaf 4, count not a multiple", intel, 4, e8, ht, 6, 0, 0, 0, c4, 6, 6, true},
        {"Intel leaf 4, one thread per core", intel, 4, e8, ht, 4, 0, 0, 0, c4, 4, 1, false},
        // One core per cache: the count of step 7 stays, yet the flag is set.
        {"Intel leaf 4, one core per cache", intel, 4, e8, ht, 2, 0, 0, 0, 0, 2, 2, true},
        {"AMD core-id size set", amd, 13, e8, ht, 16, (4u << 12) | 7, 2, 16, 0, 8, 16, false},
        {"AMD legacy count", amd, 13, e8, ht, 12, 7, 2, 16, 0, 12, 12, false},
        {"other vendor", "HygonGenuine", 13, e8, ht, 12, 0, 2, 16, 0, 12, 12, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessor cpu;
        cpu.SetVendor(c.vendor, c.maxStandard, c.maxExtended);
        cpu.Leaf(1).edx = c.leaf1Edx;
        cpu.Leaf(1).ebx = c.logicalPerPackage << 16;
        // For AMD, bits 12 to 15 hold the width of the core id and the low byte the core count
        // minus one. (4 << 12) | 7 means 1 << 4 = 16 logical processors and 7 + 1 = 8 cores; with
        // width 0 the count from leaf 1 stays.
        cpu.Leaf(0x80000008u).ecx = c.ext8Ecx;
        cpu.Leaf(11, 0).ebx = c.leaf11Threads;
        cpu.Leaf(11, 1).ebx = c.leaf11Logical;
        cpu.Leaf(4, 0).eax = c.leaf4Eax;
        ProcessorInfo info = cpu.Probe();
        EXPECT_EQ(info.numCores, c.cores);
        EXPECT_EQ(info.logicalCount, c.logical);
        EXPECT_EQ(info.threadsPerCore, c.threadsPerCore);
    }
}

// Leaf 11 is within the maximum but gives no thread count, and an integer division by zero would
// end the process. Leaf 4 takes over: 3 + 1 = 4 cores and 8 / 4 = 2 threads per core.
TEST(ProcessorInfo, Leaf11ThreadCountZeroFallsBackInsteadOfDividing) {
    FakeProcessor cpu;
    cpu.SetVendor("GenuineIntel", 11, 0x80000008u);
    cpu.Leaf(1).edx = kMultithreadingBit;
    cpu.Leaf(1).ebx = 8u << 16;
    cpu.Leaf(11, 0).ebx = 0x10000;  // only reserved bits: no thread count
    cpu.Leaf(11, 1).ebx = 8;
    cpu.Leaf(4, 0).eax = 3u << 26;
    ProcessorInfo info = cpu.Probe();
    EXPECT_EQ(info.numCores, 4);
    EXPECT_EQ(info.logicalCount, 2);
}

// Probes twice into the same object, first a processor with every feature bit set and then one
// with almost nothing. Anything that survives from the first run is a stale value.
TEST(ProcessorInfo, ProbeStartsFromTheInitialValues) {
    FakeProcessor rich;
    rich.SetVendor("GenuineIntel", 7, 0x80000004u);
    rich.Leaf(1).ecx = ~0u;
    rich.Leaf(1).edx = ~0u;
    rich.Leaf(1).ebx = 4u << 16;
    rich.Leaf(7).ebx = ~0u;
    rich.xcr0 = 7;
    ProcessorInfo info = rich.Probe();
    // Makes sure the first probe really set flags, or their absence later would prove nothing.
    EXPECT_TRUE(info.bAVX2 && info.bSSE4_2 && info.bBMI2);

    FakeProcessor bare;
    bare.SetVendor("AuthenticAMD", 0, 0);
    bare.Leaf(0x80000001u).edx = 0;  // not consulted: the extended maximum is 0
    // Calls the member directly because FakeProcessor::Probe would start from a new object and
    // miss the point of the test.
    info.Probe(
        [&](uint32_t leaf, uint32_t subleaf) {
            auto found = bare.leaves.find({leaf, subleaf});
            return found == bare.leaves.end() ? Regs{0, 0, 0, 0} : found->second;
        },
        [](uint32_t) { return uint64_t(0); });
    EXPECT_EQ(info.vendor, VendorAMD);
    EXPECT_STREQ(info.vendorId, "AuthenticAMD");
    EXPECT_STREQ(info.brand, "AuthenticAMD");
    EXPECT_EQ(info.numCores, 1);
    EXPECT_EQ(info.logicalCount, 1);
    EXPECT_EQ(info.Summary(), "AuthenticAMD, 1 core, SSE, SSE2, 64-bit support");
    for (bool ProcessorInfo::*flag : kOptionalFlags)
        EXPECT_FALSE(info.*flag);
}

// Fills objects by hand, so the texts do not depend on the machine. The brand is set but must not
// appear: the summary starts with the vendor id.
TEST(ProcessorInfo, SummaryTexts) {
    auto make = [](const char *vendorId, int32_t cores, int32_t logical, bool htt) {
        ProcessorInfo info{};
        snprintf(info.vendorId, sizeof(info.vendorId), "%s", vendorId);
        snprintf(info.brand, sizeof(info.brand), "Some Brand");
        info.numCores = cores;
        info.logicalCount = logical;
        info.threadsPerCore = htt;
        return info;
    };
    // With one core the thread count is left out of the text, though HTT is still listed.
    ProcessorInfo single = make("GenuineIntel", 1, 2, true);
    single.bSSE = single.bSSE2 = single.bLongMode = true;
    EXPECT_EQ(single.Summary(), "GenuineIntel, 1 core, SSE, SSE2, HTT, 64-bit support");

    ProcessorInfo everything = make("GenuineIntel", 4, 2, true);
    everything.bSSE = everything.bSSE2 = everything.bLongMode = true;
    // Also sets the flags the summary does not mention, such as AVX2, BMI1 and FXSR, so the exact
    // text proves that they are left out.
    for (bool ProcessorInfo::*flag : kOptionalFlags)
        everything.*flag = true;
    EXPECT_EQ(everything.Summary(),
              "GenuineIntel, 4 cores (2 logical threads per physical core), SSE, SSE2, SSE3, "
              "SSSE3, SSE4.1, SSE4.2, HTT, AVX, FMA, AES, 64-bit support");

    // Without the threads-per-core flag the 16 logical processors are not mentioned, and with no
    // features set the text ends after the core count.
    EXPECT_EQ(make("AuthenticAMD", 8, 16, false).Summary(), "AuthenticAMD, 8 cores");
    ProcessorInfo avxOnly = make("AuthenticAMD", 2, 2, false);
    avxOnly.bAVX = avxOnly.bAES = true;
    EXPECT_EQ(avxOnly.Summary(), "AuthenticAMD, 2 cores, AVX, AES");

    // On the real machine just the prefix is predictable, so the rest is not compared.
    EXPECT_EQ(g_ProcessorInfo.Summary().rfind(std::string(g_ProcessorInfo.vendorId) + ", ", 0), 0u);
}
