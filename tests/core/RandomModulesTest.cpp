// Guest MT19937 against libstdc++'s std::mt19937 and numpy's legacy seeding; SFMT-19937 against the
// published first outputs, its array generation against its single draws, its index word and the
// refusals of blocks and counts it cannot serve.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Core/HLE/sceKernel.h"
#include "Core/HLE/sceMt19937.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using device_test::DeviceTest;

constexpr uint32_t kState = 0x08A10000;
constexpr uint32_t kOther = 0x08A20001;  // unaligned on purpose
constexpr uint32_t kArray = 0x08A40000;
constexpr uint32_t kFailed = 0xFFFFFFFF;

std::string Li(const char *reg, uint32_t value) {
    char text[64];
    snprintf(text, sizeof(text), "    li %s, 0x%x\n", reg, value);
    return text;
}

std::string Call(const std::string &function, std::vector<uint32_t> args) {
    std::string text;
    const char *regs[] = {"$a0", "$a1", "$a2"};
    for (size_t i = 0; i < args.size(); i++)
        text += Li(regs[i], args[i]);
    return text + "    CALL(" + function + ")\n    move $a0, $v0\n    SYS(record)\n";
}

// The same, recording V1 as well.
std::string Call64(const std::string &function, std::vector<uint32_t> args) {
    return Call(function, std::move(args)) + "    move $a0, $v1\n    SYS(record)\n";
}

uint32_t Word(uint32_t address) {
    uint32_t value;
    memcpy(&value, GuestMemoryBase + address, 4);
    return value;
}

class RandomTest : public DeviceTest {
protected:
    // The scratchpad's end: the top of RAM holds the guest thread's stack.
    static uint32_t MemoryEnd() { return 0x00014000; }
};

TEST_F(RandomTest, Mt19937FollowsTheReferenceSequenceThroughTheGuestCalls) {
    std::string source = "main:\n";
    source += Call("sceMt19937.sceMt19937Init", {kState, 5489});
    source += Call("sceMt19937.sceMt19937UInt", {kState});
    source += Call("sceMt19937.sceMt19937UInt", {kState});
    source += Call("UtilsForUser.sceKernelUtilsMt19937Init", {kOther, 5489});
    source += Call("UtilsForUser.sceKernelUtilsMt19937UInt", {kOther});
    source += Call("sceMt19937.sceMt19937UInt", {0});
    source += Call("UtilsForUser.sceKernelUtilsMt19937UInt", {MemoryEnd() - 2499});
    source += Call("UtilsForUser.sceKernelUtilsMt19937Init", {MemoryEnd() - 2499, 1});
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 3499211612u, 581869302u, 0, 3499211612u, kFailed, kFailed, kFailed}));
    EXPECT_EQ(Word(kState), 2u) << "the index word";
    // The block holds the regenerated words: the first, tempered, is the first output.
    uint32_t y = Word(kState + 4);
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    EXPECT_EQ(y, 3499211612u);
    // The refused block at the end of the mapping kept its zeros.
    for (uint32_t a = MemoryEnd() - 2499; a < MemoryEnd(); a++)
        ASSERT_EQ(ReadGuestU8(a), 0u) << std::hex << a;
}

// Over several regenerations, with seeds of every size.
TEST_F(RandomTest, Mt19937MatchesStdMt19937) {
    for (uint32_t seed : {5489u, 0u, 1u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seed);
        std::mt19937 reference(seed);
        ASSERT_EQ(sceKernelUtilsMt19937Init(kOther, seed), 0u);
        for (int i = 1; i <= 10000; i++) {
            const uint32_t value = sceKernelUtilsMt19937UInt(kOther);
            ASSERT_EQ(value, reference()) << i;
            if (seed == 5489 && i == 10000) {
                EXPECT_EQ(value, 4123659995u);
            }
        }
    }
}

// numpy's legacy generator seeds its 624 words by the same rule.
TEST_F(RandomTest, Mt19937SeedingMatchesNumpy) {
    const std::vector<uint32_t> seeds = {0, 1, 5489, 0x80000000u, 4294967295u};
    std::string list;
    for (uint32_t seed : seeds)
        list += std::to_string(seed) + ",";
    int status = -1;
    // Debian's interpreter, which python3-numpy serves.
    const std::string out = test_support::RunShell(
        "/usr/bin/python3 -c 'import numpy\nfor s in [" + list +
            "]: print(\" \".join(str(w) for w in numpy.random.RandomState(s).get_state()[1]))'",
        &status);
    ASSERT_EQ(status, 0) << "python3-numpy must be installed: " << out;
    std::istringstream lines(out);
    for (uint32_t seed : seeds) {
        SCOPED_TRACE(seed);
        ASSERT_EQ(sceMt19937Init(kState, seed), 0u);
        EXPECT_EQ(Word(kState), 0u);
        for (uint32_t i = 0; i < 624; i++) {
            uint64_t word = 0;
            ASSERT_TRUE(lines >> word);
            ASSERT_EQ(Word(kState + 4 + 4 * i), static_cast<uint32_t>(word)) << i;
        }
    }
}

// The first outputs that the published SFMT-19937 test lists for init_gen_rand(1234) and for
// init_by_array {0x1234, 0x5678, 0x9abc, 0xdef0}.
TEST_F(RandomTest, SfmtGivesThePublishedFirstOutputs) {
    const uint32_t seeds = kArray;
    const uint32_t key[] = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
    memcpy(GuestMemoryBase + seeds, key, sizeof(key));
    // A sentinel just past the block: initialisation writes exactly the block.
    WriteGuestU32(0x5A5A5A5A, kOther + kRandomStateBytes);
    std::string source = "main:\n";
    source += Call("sceSfmt19937.sceSfmt19937InitGenRand", {kState, 1234});
    for (int i = 0; i < 5; i++)
        source += Call("sceSfmt19937.sceSfmt19937GenRand32", {kState});
    source += Call("sceSfmt19937.sceSfmt19937InitByArray", {kOther, seeds, 4});
    for (int i = 0; i < 5; i++)
        source += Call("sceSfmt19937.sceSfmt19937GenRand32", {kOther});
    source += "    SYS(done)\n";
    RunMain(source);
    EXPECT_EQ(Results(), (std::vector<uint32_t>{0, 3440181298u, 1564997079u, 1510669302u, 2930277156u, 1452439940u, 0,
                                                2920711183u, 3885745737u, 3501893680u, 856470934u, 1421864068u}));
    EXPECT_EQ(Word(kOther + kRandomStateBytes), 0x5A5A5A5Au);
}

// After an init the index word says "regenerate first"; a 64-bit draw at an odd index takes the
// pair that holds it and moves the index by two.
TEST_F(RandomTest, SfmtIndexWord) {
    std::string source = "main:\n";
    source += Call("sceSfmt19937.sceSfmt19937InitGenRand", {kState, 4321});
    source += Call("sceSfmt19937.sceSfmt19937GenRand32", {kState});
    source += Call64("sceSfmt19937.sceSfmt19937GenRand64", {kState});
    source += Call64("sceSfmt19937.sceSfmt19937GenRand64", {0});
    source += "    SYS(done)\n";
    ASSERT_TRUE(Load(device_test::WithCalls(source)));
    StartRoot("main");
    // Stop after the init to read the index word.
    guest_test::RunGuestScheduled(1000000, [] { return kernel_test::Records().size() == 1; });
    EXPECT_EQ(Word(kState + 2496), 624u);
    ASSERT_TRUE(Run());
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[1], Word(kState));
    EXPECT_EQ(r[2], Word(kState)) << "words 0 and 1 again";
    EXPECT_EQ(r[3], Word(kState + 4));
    EXPECT_EQ(Word(kState + 2496), 3u);
    EXPECT_EQ(r[4], kFailed);
    EXPECT_EQ(r[5], kFailed);
    EXPECT_TRUE(log_->Contains("sceSfmt19937GenRand64(sfmt=00000000)  - bad address(es)"));
}

// The array calls run the same sequence as single draws, and the state they leave continues it.
TEST_F(RandomTest, SfmtArraysContinueTheSequenceOfSingleDraws) {
    struct Case {
        uint32_t count;
        bool wide;
    };
    for (const Case c : {Case{624, false}, Case{1000, false}, Case{312, true}, Case{1002, true}}) {
        SCOPED_TRACE(c.count);
        ASSERT_EQ(sceSfmt19937InitGenRand(kState, 99), 0);
        ASSERT_EQ(sceSfmt19937InitGenRand(kOther, 99), 0);
        const uint32_t words = c.wide ? 2 * c.count : c.count;
        WriteGuestU32(0x5A5A5A5A, kArray + 4 * words);
        ASSERT_EQ(c.wide ? sceSfmt19937FillArray64(kState, kArray, c.count)
                         : sceSfmt19937FillArray32(kState, kArray, c.count),
                  0);
        EXPECT_EQ(Word(kState + 2496), 624u);
        EXPECT_EQ(Word(kArray + 4 * words), 0x5A5A5A5Au) << "written past the array";
        for (uint32_t i = 0; i < words; i += c.wide ? 2 : 1) {
            if (c.wide) {
                const uint64_t value = sceSfmt19937GenRand64(kOther);
                ASSERT_EQ(static_cast<uint32_t>(value), Word(kArray + 4 * i)) << i;
                ASSERT_EQ(static_cast<uint32_t>(value >> 32), Word(kArray + 4 * i + 4)) << i;
            } else {
                ASSERT_EQ(sceSfmt19937GenRand32(kOther), Word(kArray + 4 * i)) << i;
            }
        }
        for (int i = 0; i < 700; i++)
            ASSERT_EQ(sceSfmt19937GenRand32(kState), sceSfmt19937GenRand32(kOther)) << "after the array " << i;
    }
}

// Counts the generation cannot serve and ranges that leave guest memory change nothing.
TEST_F(RandomTest, SfmtRefusesShortOrUnalignedCountsAndRangesOutsideMemory) {
    ASSERT_EQ(sceSfmt19937InitGenRand(kState, 7), 0);
    std::vector<uint8_t> before(GuestMemoryBase + kState, GuestMemoryBase + kState + kRandomStateBytes);
    const uint32_t end = MemoryEnd();
    std::string source = "main:\n";
    source += Call("sceSfmt19937.sceSfmt19937FillArray32", {kState, kArray, 620});
    source += Call("sceSfmt19937.sceSfmt19937FillArray32", {kState, kArray, 626});
    source += Call("sceSfmt19937.sceSfmt19937FillArray32", {kState, kArray, 0});
    source += Call("sceSfmt19937.sceSfmt19937FillArray32", {kState, end - 4 * 624 + 4, 624});
    source += Call("sceSfmt19937.sceSfmt19937FillArray32", {kState, kArray, 0x40000001});
    source += Call("sceSfmt19937.sceSfmt19937FillArray64", {kState, kArray, 310});
    source += Call("sceSfmt19937.sceSfmt19937FillArray64", {kState, kArray, 313});
    source += Call("sceSfmt19937.sceSfmt19937FillArray64", {kState, end - 8 * 312 + 8, 312});
    source += Call("sceSfmt19937.sceSfmt19937FillArray32", {end - 2499, kArray, 624});
    source += Call("sceSfmt19937.sceSfmt19937InitGenRand", {end - 2499, 1});
    source += Call("sceSfmt19937.sceSfmt19937InitByArray", {kState, end - 8, 3});
    source += Call("sceSfmt19937.sceSfmt19937GenRand32", {end - 2499});
    // What still fits: an array that ends at the last byte of the mapping.
    source += Call("sceSfmt19937.sceSfmt19937FillArray32", {kOther, end - 4 * 624, 624});
    source += "    SYS(done)\n";
    ASSERT_EQ(sceSfmt19937InitGenRand(kOther, 7), 0);
    RunMain(source);
    std::vector<uint32_t> expected(12, kFailed);
    expected.push_back(0);
    EXPECT_EQ(Results(), expected);
    EXPECT_EQ(std::vector<uint8_t>(GuestMemoryBase + kState, GuestMemoryBase + kState + kRandomStateBytes), before);
    for (uint32_t a = kArray; a < kArray + 8 * 313; a++)
        ASSERT_EQ(ReadGuestU8(a), 0u) << std::hex << a;
    for (uint32_t a = end - 2499; a < end - 4 * 624; a++)
        ASSERT_EQ(ReadGuestU8(a), 0u) << std::hex << a;
    EXPECT_EQ(Word(end - 4), Word(kOther + 2492));
    EXPECT_TRUE(log_->Contains("sceSfmt19937InitGenRand(sfmt=0001363d, seed=00000001) - bad address(es)"));
}

}  // namespace
