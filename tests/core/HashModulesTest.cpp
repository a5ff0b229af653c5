// Guest MD5, SHA-1, SHA-256 and Adler-32: digests against coreutils and Python's zlib, block
// contexts that keep their own running state, and the refusals of ranges that leave guest memory.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/sceMd5.h"
#include "Core/MemMap.h"
#include "DeviceTestSupport.h"
#include "TableListingSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using device_test::DeviceTest;

// Runs small guest programs that call the hash functions and compares what they leave in guest
// memory with md5sum, sha1sum, sha256sum and Python's zlib. A test puts its input into guest
// memory, builds the assembly text with Li and Call, runs it with RunMain, and then reads the
// recorded return values from Results and the digests with Hex. Return values are recorded in call
// order, so the positions in the result list follow the order of the source lines. The addresses
// here keep input and output apart, and kFailed is the value a refused call returns.
constexpr uint32_t kData = 0x08A10000;
constexpr uint32_t kOut = 0x08A20000;
constexpr uint32_t kFailed = 0xFFFFFFFF;

// Writes two lower-case digits for each byte, high half first, which is the form the coreutils
// tools print and so can be compared as text.
std::string Hex(uint32_t address, uint32_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t i = 0; i < bytes; i++) {
        const uint8_t b = ReadGuestU8(address + i);
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// What coreutils' tool says of the bytes.
std::string ToolDigest(const std::string &tool, const std::string &bytes) {
    test_support::TempDir dir;
    const std::string path = dir.Write("data", bytes);
    const std::string out = test_support::RunShell(tool + " " + test_support::ShellQuote(path));
    // The tools print the digest, then spaces and the file name, so the text up to the first space
    // is the digest. Output without a space is returned whole and then fails the comparison.
    return out.substr(0, out.find(' '));
}

// Bytes that are the same on each run. The i / 7 term keeps the sequence from repeating after 256
// bytes, so a block taken from the wrong offset changes the digest. Byte 8 is (1048 + 1) & 0xFF =
// 0x19. A shorter pattern is a prefix of a longer one.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

// Copies straight into the host mapping without a range check, so the caller must keep the whole
// range inside guest memory.
void Put(uint32_t address, const std::string &bytes) {
    memcpy(GuestMemoryBase + address, bytes.data(), bytes.size());
}

std::string Li(const char *reg, uint32_t value) {
    char text[64];
    snprintf(text, sizeof(text), "    li %s, 0x%x\n", reg, value);
    return text;
}

// One call with up to three arguments, its result recorded.
std::string Call(const std::string &function, std::vector<uint32_t> args) {
    std::string text;
    // Only three argument registers are listed, so args must not hold more than three values.
    const char *regs[] = {"$a0", "$a1", "$a2"};
    for (size_t i = 0; i < args.size(); i++)
        text += Li(regs[i], args[i]);
    // The return value arrives in $v0 and is moved to $a0, where the record call takes its
    // argument.
    return text + "    CALL(" + function + ")\n    move $a0, $v0\n    SYS(record)\n";
}

class HashTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // Block contexts are found by their guest address, and the tests reuse the same addresses,
        // so running state from one test must not reach the next.
        __HashResetContexts();
    }
    void TearDown() override {
        __HashResetContexts();
        DeviceTest::TearDown();
    }
    // The scratchpad's end: the top of RAM holds the guest thread's stack.
    static uint32_t MemoryEnd() { return 0x00014000; }
};

TEST_F(HashTest, TablesMatchTheirListing) {
    const std::map<std::string, int> rows = hle_test::ExpectTablesMatchListing("devices/hash_random_tables.txt");
    // The number of rows for each module. Comparing whole maps also fails on a module that is
    // missing or additional.
    const std::map<std::string, int> expected = {
        {"sceMd5", 4}, {"sceSha256", 1}, {"sceAdler", 1}, {"sceMt19937", 2}, {"sceSfmt19937", 6}};
    EXPECT_EQ(rows, expected);
}

// Sizes around the 64-byte block and its 56-byte padding limit, and an empty input.
TEST_F(HashTest, OneShotDigestsAgreeWithCoreutils) {
    // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block, while 56
    // needs a second. Size 64 fills a block exactly, so its padding goes into a block of its own.
    for (size_t size : {size_t(0), size_t(3), size_t(55), size_t(56), size_t(64), size_t(1000)}) {
        SCOPED_TRACE(size);
        // Starts each size with a fresh fixture by hand. The order matters: gtest has already
        // called SetUp, and it will call TearDown after the last pass, so each pass has to end
        // with the fixture set up.
        TearDown();
        SetUp();
        const std::string bytes = size == 3 ? std::string("abc") : Pattern(size);
        Put(kData, bytes);
        const uint32_t n = static_cast<uint32_t>(size);
        std::string source = "main:\n";
        // The outputs lie 0x20 apart, the length of the longest digest here, so no result overlaps
        // the next.
        source += Call("sceMd5.sceMd5Digest", {kData, n, kOut});
        source += Call("UtilsForUser.sceKernelUtilsMd5Digest", {kData, n, kOut + 0x20});
        source += Call("UtilsForUser.sceKernelUtilsSha1Digest", {kData, n, kOut + 0x40});
        source += Call("sceSha256.sceSha256Digest", {kData, n, kOut + 0x60});
        source += "    SYS(done)\n";
        RunMain(source);
        EXPECT_EQ(Results(), std::vector<uint32_t>(4, 0));
        EXPECT_EQ(Hex(kOut, 16), ToolDigest("md5sum", bytes));
        EXPECT_EQ(Hex(kOut + 0x20, 16), ToolDigest("md5sum", bytes));
        EXPECT_EQ(Hex(kOut + 0x40, 20), ToolDigest("sha1sum", bytes));
        EXPECT_EQ(Hex(kOut + 0x60, 32), ToolDigest("sha256sum", bytes));
        // The published MD5 of "abc", a check that does not depend on the installed tool.
        if (size == 3) {
            EXPECT_EQ(Hex(kOut, 16), "900150983cd24fb0d6963f7d28e17f72");
        }
    }
}

// Two contexts fed alternately, in pieces that straddle block boundaries, each end with the
// digest of its own data; the module's and the kernel's MD5 calls share a context by address.
TEST_F(HashTest, InterleavedBlockContextsEachGiveTheirOwnDigest) {
    const std::string first = Pattern(300);
    // Skips the first 100 bytes so that the two inputs do not begin alike; 677 bytes remain. With
    // a common beginning, mixed-up contexts could go unnoticed for the first pieces.
    const std::string second = Pattern(777).substr(100);
    Put(kData, first);
    Put(kData + 0x1000, second);
    const uint32_t ctxA = 0x08A30000, ctxB = 0x08A30100;
    const uint32_t secondSize = static_cast<uint32_t>(second.size());
    std::string source = "main:\n";
    source += Call("sceMd5.sceMd5BlockInit", {ctxA});
    source += Call("UtilsForUser.sceKernelUtilsMd5BlockInit", {ctxB});
    // The same address now holds an MD5 and a SHA-1 context. The two kinds must not disturb each
    // other, or one of the digests below comes out wrong.
    source += Call("UtilsForUser.sceKernelUtilsSha1BlockInit", {ctxA});
    source += Call("UtilsForUser.sceKernelUtilsSha1BlockInit", {ctxB});
    // 70 bytes fill one block and leave 6 waiting; the kernel's MD5 call below adds the other 230
    // to the same context, making 300 in all.
    source += Call("sceMd5.sceMd5BlockUpdate", {ctxA, kData, 70});
    source += Call("sceMd5.sceMd5BlockUpdate", {ctxB, kData + 0x1000, 1});
    source += Call("UtilsForUser.sceKernelUtilsSha1BlockUpdate", {ctxB, kData + 0x1000, 200});
    source += Call("UtilsForUser.sceKernelUtilsSha1BlockUpdate", {ctxA, kData, 300});
    source += Call("UtilsForUser.sceKernelUtilsMd5BlockUpdate", {ctxA, kData + 70, 230});
    // Continues after the single byte given above, so 676 bytes follow from offset 1.
    source += Call("UtilsForUser.sceKernelUtilsMd5BlockUpdate", {ctxB, kData + 0x1001, secondSize - 1});
    source += Call("UtilsForUser.sceKernelUtilsSha1BlockUpdate", {ctxB, kData + 0x1000 + 200, secondSize - 200});
    source += Call("sceMd5.sceMd5BlockResult", {ctxB, kOut + 0x20});
    source += Call("UtilsForUser.sceKernelUtilsMd5BlockResult", {ctxA, kOut});
    source += Call("UtilsForUser.sceKernelUtilsSha1BlockResult", {ctxA, kOut + 0x40});
    source += Call("UtilsForUser.sceKernelUtilsSha1BlockResult", {ctxB, kOut + 0x60});
    // A finished context starts again from nothing.
    source += Call("sceMd5.sceMd5BlockUpdate", {ctxA, kData, 3});
    source += Call("sceMd5.sceMd5BlockResult", {ctxA, kOut + 0x80});
    source += "    SYS(done)\n";
    RunMain(source);
    // One zero for each of the 17 calls: 4 inits, 7 updates, 4 results, then one more update and
    // result.
    EXPECT_EQ(Results(), std::vector<uint32_t>(17, 0));
    EXPECT_EQ(Hex(kOut, 16), ToolDigest("md5sum", first));
    EXPECT_EQ(Hex(kOut + 0x20, 16), ToolDigest("md5sum", second));
    EXPECT_EQ(Hex(kOut + 0x40, 20), ToolDigest("sha1sum", first));
    EXPECT_EQ(Hex(kOut + 0x60, 20), ToolDigest("sha1sum", second));
    EXPECT_EQ(Hex(kOut + 0x80, 16), ToolDigest("md5sum", first.substr(0, 3)));
}

// Every range that leaves guest memory is refused whole; nothing is written and a refused update
// leaves the running context as it was.
TEST_F(HashTest, RangesThatLeaveGuestMemoryAreRefusedAndNothingIsWritten) {
    // An exclusive end: end - 1 is the last valid byte. The cases below therefore miss by a single
    // byte: 0x11 bytes from end - 0x10, or a 16-byte digest at end - 15.
    const uint32_t end = MemoryEnd();
    Put(end - 0x100, Pattern(0x100));
    const uint32_t ctx = 0x08A30000;
    std::string source = "main:\n";
    source += Call("sceMd5.sceMd5Digest", {end - 0x10, 0x11, kOut});                      // 0
    source += Call("sceMd5.sceMd5Digest", {kData, 16, end - 15});                          // 1
    source += Call("UtilsForUser.sceKernelUtilsSha1Digest", {kData, 16, end - 19});        // 2
    source += Call("UtilsForUser.sceKernelUtilsSha1Digest", {0, 16, kOut});                // 3
    source += Call("sceSha256.sceSha256Digest", {end - 0x10, 0x11, kOut});                 // 4
    source += Call("sceSha256.sceSha256Digest", {kData, 16, end - 31});                    // 5
    // The start plus this length wraps around 32 bits to 0x08A0FFFF, below the start. A test that
    // only compares the computed end address would accept it.
    source += Call("sceSha256.sceSha256Digest", {kData, 0xFFFFFFFF, kOut});                        // 6
    source += Call("sceMd5.sceMd5BlockInit", {0});                                         // 7
    source += Call("sceMd5.sceMd5BlockInit", {ctx});                                       // 8
    source += Call("sceMd5.sceMd5BlockUpdate", {ctx, end - 0x10, 0x11});                   // 9
    source += Call("sceMd5.sceMd5BlockUpdate", {0, kData, 3});                             // 10
    source += Call("sceMd5.sceMd5BlockResult", {ctx, end - 15});                           // 11
    source += Call("UtilsForUser.sceKernelUtilsSha1BlockResult", {ctx, end - 19});         // 12
    source += Call("sceAdler.sceAdler32", {1, end - 0x10, 0x11});                          // 13
    source += Call("sceAdler.sceAdler32", {1, 0, 1});                                      // 14
    // What still fits: ranges that end at the last byte of the mapping.
    source += Call("sceSha256.sceSha256Digest", {end - 0x40, 0x40, kOut + 0x60});          // 15
    source += Call("sceAdler.sceAdler32", {1, end - 0x10, 0x10});                          // 16
    // Has to come after the two calls that read the end of the scratchpad, because it overwrites
    // the last 16 bytes with its digest.
    source += Call("sceMd5.sceMd5Digest", {kData, 16, end - 16});                          // 17
    source += Call("sceMd5.sceMd5BlockResult", {ctx, kOut + 0x40});                        // 18
    source += "    SYS(done)\n";
    // The pattern as it was before the program ran; the memory itself no longer matches it
    // afterwards.
    const std::string tail = Pattern(0x100);
    Put(kData, "0123456789abcdef");
    RunMain(source);
    std::vector<uint32_t> results = Results();
    ASSERT_EQ(results.size(), 19u);
    // Among the first fifteen calls only number 8, the init of a valid context, succeeds.
    for (int i = 0; i <= 14; i++)
        EXPECT_EQ(results[i], (i == 8) ? 0u : kFailed) << i;
    EXPECT_EQ(results[15], 0u);
    // Both halves of an Adler-32 value stay below 65521, so a real checksum cannot equal the
    // failure value.
    EXPECT_NE(results[16], kFailed);
    EXPECT_EQ(results[17], 0u);
    EXPECT_EQ(results[18], 0u);
    // Relies on guest memory starting as zeros. 32 bytes cover the longest digest that the refused
    // calls aimed at kOut.
    EXPECT_EQ(Hex(kOut, 32), std::string(64, '0')) << "a refused digest was written";
    // Offset 0xC0 of the 0x100-byte pattern leaves its last 0x40 bytes, the range that call 15
    // hashed.
    EXPECT_EQ(Hex(kOut + 0x60, 32), ToolDigest("sha256sum", tail.substr(0xC0)));
    EXPECT_EQ(Hex(end - 16, 16), ToolDigest("md5sum", "0123456789abcdef"));
    // The refused update left the context empty.
    EXPECT_EQ(Hex(kOut + 0x40, 16), ToolDigest("md5sum", ""));
    // The message for call 4: the length appears in decimal, so 0x11 reads as 17.
    char line[128];
    snprintf(line, sizeof(line), "sceSha256Digest(data=%08x, len=17, digest=%08x) - bad address(es)", end - 0x10, kOut);
    EXPECT_TRUE(log_->Contains(line));
}

// Against Python's zlib: the seed carries through, so two halves chain into the whole.
TEST_F(HashTest, Adler32AgreesWithZlib) {
    Put(kData, "abc");
    // Long enough for both running sums to pass 65521, so the reduction by that modulus is
    // exercised, which "abc" alone would not do.
    const std::string bytes = Pattern(6000);
    Put(kData + 0x100, bytes);
    std::string source = "main:\n";
    source += Call("sceAdler.sceAdler32", {1, kData, 3});
    source += Call("sceAdler.sceAdler32", {1, kData + 0x100, 6000});
    // Written out instead of using Call because the result is needed again: $s0 keeps the checksum
    // of the first 2500 bytes across the record call.
    source += Li("$a0", 1) + Li("$a1", kData + 0x100) + Li("$a2", 2500) +
              "    CALL(sceAdler.sceAdler32)\n    move $s0, $v0\n    move $a0, $v0\n    SYS(record)\n";
    // Passes the first part's checksum as the seed and goes on at offset 2500 with the remaining
    // 3500 bytes.
    source += "    move $a0, $s0\n" + Li("$a1", kData + 0x100 + 2500) + Li("$a2", 3500) +
              "    CALL(sceAdler.sceAdler32)\n    move $a0, $v0\n    SYS(record)\n";
    // With no bytes to add, the seed comes back unchanged.
    source += Call("sceAdler.sceAdler32", {1, kData, 0});
    source += "    SYS(done)\n";
    RunMain(source);
    test_support::TempDir dir;
    const std::string path = dir.Write("data", bytes);
    int status = -1;
    const std::string zlib = test_support::RunShell(
        "python3 -c 'import sys, zlib; print(zlib.adler32(open(sys.argv[1], \"rb\").read(), 1))' " +
            test_support::ShellQuote(path),
        &status);
    // Stops before the conversion below, since std::stoul throws when the output is an error
    // message and not a number.
    ASSERT_EQ(status, 0) << zlib;
    const uint32_t expected = static_cast<uint32_t>(std::stoul(zlib));
    std::vector<uint32_t> results = Results();
    ASSERT_EQ(results.size(), 5u);
    // Worked by hand from seed 1: the low half is 1 + 97 + 98 + 99 = 295 = 0x127, and the high
    // half adds up the steps 98 + 196 + 295 = 589 = 0x24D.
    EXPECT_EQ(results[0], 0x024D0127u);
    EXPECT_EQ(results[1], expected);
    // Index 3 is the chained checksum. Index 2 holds the first part's value, which is only the
    // seed for it and is not checked by itself.
    EXPECT_EQ(results[3], expected);
    EXPECT_EQ(results[4], 1u);
}

}  // namespace
