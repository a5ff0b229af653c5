/*
 * Runs block transfers from register words through PerformBlockTransfer and checks their effects:
 * guest memory, cycles, texture invalidations, memory watches, log lines, reports and render
 * targets. A test describes a copy as a Transfer, Load packs it into the GE registers and Run
 * performs it with a recording texture cache and, if given, a framebuffer manager. Expected pixels
 * come from ImageMagick's convert or from bytes saved before the copy. The fixture swaps the
 * global engine, CPU state and configuration for its own and puts them back afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/HLE/CompatReport.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "GPU/Common/BlockTransfer.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/GPUState.h"
#include "tests/gpu/RecordingFramebuffer.h"
#include "tests/support/TestSupport.h"
#include "common/Config.h"

namespace {

using gpu_test::RecordingEngine;
using gpu_test::RecordingFramebuffer;
using test_support::ShellQuote;

// Global because the report observer is a plain function pointer and cannot carry the fixture
// along. SetUp empties it for each test.
std::vector<std::string> reports;
void CollectReport(const char *, const char *text) {
    reports.emplace_back(text);
}

// Positions, sizes and strides count pixels, not bytes. w and h are the real sizes, 1 to 1024;
// Load subtracts the one that the registers leave out. bpp is the number of bytes per pixel, 2 or
// 4.
struct Transfer {
    uint32_t src;
    uint32_t srcStride;  // the register field, 0-2040
    uint32_t dst;
    uint32_t dstStride;
    int sx, sy, dx, dy, w, h, bpp;
};

// Keeps each invalidation as text, with address and size in hexadecimal: 1024 bytes at 0x08200000
// read "08200000+400 type1".
struct RecordingTextures : TransferTextureCache {
    void InvalidateRange(uint32_t address, uint32_t size, int type) override {
        char text[64];
        std::snprintf(text, sizeof(text), "%08x+%x type%d", address, size, type);
        calls.emplace_back(text);
    }
    std::vector<std::string> calls;
};

// GoogleTest builds a new fixture for each test, so the cycle count starts at 0 and the list of
// invalidations empty. Within a test both carry over from one Run to the next unless the test
// resets them.
class GeBlockTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        savedConfig_ = g_Config;
        g_Config.sReportingHost = "";
        g_Config.bMemBlockTransferGPU = true;
        g_Config.bDisableSlowFramebufEffects = false;
        CompatReport::Startup();
        reports.clear();
        CompatReport::SetMessageObserver(CollectReport);
        savedEngine_ = CurrentGpuEngine;
        CurrentGpuEngine = &engine;
        savedCpu_ = CurrentCpuState;
        CurrentCpuState = &cpu;
        // A recognisable program counter, which the watch test looks for in the log.
        cpu.pc = 0x0880ABC0;
        ClearMemoryWatches();
        gpuStats.flipCount = 100;
        geRegisters = {};
        geDerived = {};
    }
    // The saved globals go back before the fixture's engine and cpu members are destroyed, so no
    // global is left pointing at them.
    void TearDown() override {
        ClearMemoryWatches();
        CurrentCpuState = savedCpu_;
        CompatReport::SetMessageObserver(nullptr);
        CompatReport::Teardown();
        CurrentGpuEngine = savedEngine_;
        g_Config = savedConfig_;
        ShutdownGuestMemory();
    }

    // An address is split over two registers: bits 4 to 23 go in the address word, bits 24 to 31
    // in bits 16 to 23 of the stride word. For 0x44010020 with stride 40 that makes 0xB4010020 and
    // 0xB5440028.
    static void Load(const Transfer &t) {
        uint32_t *cmd = geRegisters.cmd;
        cmd[0xB2] = 0xB2000000 | (t.src & 0xFFFFF0);
        cmd[0xB3] = 0xB3000000 | ((t.src >> 8) & 0xFF0000) | t.srcStride;
        cmd[0xB4] = 0xB4000000 | (t.dst & 0xFFFFF0);
        cmd[0xB5] = 0xB5000000 | ((t.dst >> 8) & 0xFF0000) | t.dstStride;
        // x takes the low ten bits and y the bits above, so coordinates must stay within 0 to
        // 1023.
        cmd[0xEB] = 0xEB000000 | uint32_t(t.sy << 10 | t.sx);
        cmd[0xEC] = 0xEC000000 | uint32_t(t.dy << 10 | t.dx);
        // Sizes are stored less one, which lets 1024 fit in ten bits; 480x272 is packed as 271 <<
        // 10 | 479.
        cmd[0xEE] = 0xEE000000 | uint32_t((t.h - 1) << 10 | (t.w - 1));
        cmd[0xEA] = 0xEA000000 | (t.bpp == 4 ? 1u : 0u);
    }
    // Without a framebuffer manager the transfer is a plain copy in guest memory.
    void Run(const Transfer &t, FramebufferCommon *framebuffers = nullptr) {
        Load(t);
        PerformBlockTransfer(geRegisters, framebuffers, &textures, cycles, 0);
    }

    // Returns a copy, so a result taken before a transfer still holds the old bytes after it.
    static std::string Bytes(uint32_t address, size_t size) {
        return std::string(reinterpret_cast<const char *>(GuestMemoryBase + address), size);
    }
    // A fixed seed gives the same bytes on each run, which makes a failure repeatable.
    static void Noise(uint32_t address, size_t size, uint32_t seed) {
        std::mt19937 rng(seed);
        for (size_t i = 0; i < size; ++i)
            GuestMemoryBase[address + i] = uint8_t(rng());
    }

    RecordingEngine engine;
    RecordingTextures textures;
    CpuState cpu;
    int32_t cycles = 0;
    Config savedConfig_;
    GpuEngine *savedEngine_ = nullptr;
    CpuState *savedCpu_ = nullptr;
};

// The rectangle's bytes as ImageMagick copies them: 2-byte pixels as 16-bit grey, 4-byte ones
// as RGBA, the source cropped and put over the destination image unblended.
std::string OracleCopy(const test_support::TempDir &dir, const Transfer &t, const std::string &srcImage,
                       int srcRows, const std::string &dstImage, int dstRows) {
    // A 2-byte pixel is treated as one little-endian grey sample, so its 16 bits pass through
    // whatever colour layout they hold.
    const std::string format = t.bpp == 2 ? "-depth 16 -endian LSB gray:" : "-depth 8 rgba:";
    const std::string src = dir.Write("src.raw", srcImage), dst = dir.Write("dst.raw", dstImage);
    const std::string out = dir / "out.raw";
    char geometry[160];
    // The +repage drops the offset that cropping leaves on the image; otherwise it would add to
    // the position given by -geometry. The first case becomes "-crop 20x9+3+5 +repage" placed at
    // "+7+2".
    std::snprintf(geometry, sizeof(geometry), " -crop %dx%d+%d+%d +repage \\) -geometry +%d+%d", t.w, t.h, t.sx, t.sy,
                  t.dx, t.dy);
    // The strides serve as image widths, so the pixels between the rectangle and the end of a row
    // are part of the comparison too.
    const std::string command = "convert -size " + std::to_string(t.dstStride) + "x" + std::to_string(dstRows) +
                                " " + format + ShellQuote(dst) + " \\( -size " + std::to_string(t.srcStride) + "x" +
                                std::to_string(srcRows) + " " + format + ShellQuote(src) + geometry +
                                " -compose Copy -composite " + format + ShellQuote(out);
    int status = -1;
    const std::string output = test_support::RunShell(command + " 2>&1", &status);
    // ASSERT needs a function returning void, so a failing command is only recorded here; the
    // caller's check of the size can then end the test.
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return test_support::ReadFile(out);
}

TEST_F(GeBlockTransferTest, CopiesLikeImageMagickInBothPixelSizes) {
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const Transfer cases[] = {
        {0x08100000, 64, 0x08200000, 128, 3, 5, 7, 2, 20, 9, 0},
        // Strides equal to the width: one block.
        {0x08100000, 16, 0x08200000, 16, 0, 2, 0, 3, 16, 8, 0},
        // Equal strides wider than the rectangle.
        {0x08100000, 256, 0x08200000, 256, 40, 1, 9, 30, 100, 17, 0},
        // A whole screen into video memory, and the widest rectangle.
        {0x08100000, 480, 0x04000000, 512, 0, 0, 0, 0, 480, 272, 0},
        {0x09000000, 1024, 0x08300000, 1024, 0, 1, 0, 0, 1024, 3, 0},
        // A destination image with the address bits above 24 in the high register.
        {0x08100010, 32, 0x44010020, 40, 31, 0, 0, 7, 1, 1, 0},
    };
    // A new seed for each fill keeps source and destination different, so a transfer that copies
    // nothing cannot pass.
    uint32_t seed = 1;
    for (Transfer t : cases) {
        for (int bpp : {2, 4}) {
            t.bpp = bpp;
            SCOPED_TRACE(testing::Message() << std::hex << t.src << " -> " << t.dst << std::dec << " " << t.w << "x"
                                            << t.h << " bpp" << bpp);
            // Each image ends with the rectangle's last row, counted from the image's own top.
            const int srcRows = t.sy + t.h, dstRows = t.dy + t.h;
            const size_t srcSize = size_t(t.srcStride) * srcRows * bpp;
            const size_t dstSize = size_t(t.dstStride) * dstRows * bpp;
            Noise(t.src, srcSize, seed++);
            // The 64 bytes past the destination image are a guard that shows writes running over
            // its end.
            Noise(t.dst, dstSize + 64, seed++);
            const std::string srcBefore = Bytes(t.src, srcSize);
            const std::string after = Bytes(t.dst + uint32_t(dstSize), 64);
            // Has to come before Run, because ImageMagick needs the destination as it was before
            // the transfer.
            const std::string expected = OracleCopy(dir, t, srcBefore, srcRows, Bytes(t.dst, dstSize), dstRows);
            ASSERT_EQ(expected.size(), dstSize);

            cycles = 0;
            textures.calls.clear();
            Run(t);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole images of binary
            // data.
            EXPECT_TRUE(Bytes(t.dst, dstSize) == expected);
            EXPECT_EQ(Bytes(t.dst + uint32_t(dstSize), 64), after);
            EXPECT_EQ(Bytes(t.src, srcSize), srcBefore);
            // The charge is 1.6 cycles per byte, rounded down: 20 x 9 pixels of 2 bytes are 360
            // bytes and cost 576.
            EXPECT_EQ(cycles, t.w * t.h * bpp * 16 / 10);
            char invalidation[64];
            // The range starts at the first pixel written but spans whole strides. In the first
            // case with 2-byte pixels the offset is (2*128 + 7)*2 = 0x20e and the size 9*128*2 =
            // 0x900.
            std::snprintf(invalidation, sizeof(invalidation), "%08x+%x type1",
                          t.dst + uint32_t((t.dy * t.dstStride + t.dx) * bpp), unsigned(t.h * t.dstStride * bpp));
            EXPECT_EQ(textures.calls, std::vector<std::string>{invalidation});
        }
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(GeBlockTransferTest, DecodesTheRegistersIntoTheDebugLine) {
    test_support::LogCapture log;
    geRegisters.cmd[0xB2] = 0xB212345F;  // the low 4 bits of the address are dropped
    geRegisters.cmd[0xB3] = 0xB3080200;  // bits 24-31 0x08, stride 512
    geRegisters.cmd[0xB4] = 0xB4000000;
    geRegisters.cmd[0xB5] = 0xB5440408;  // stride field 1032: none
    geRegisters.cmd[0xEB] = 0xEB000000 | (5 << 10) | 3;
    geRegisters.cmd[0xEC] = 0xEC000000 | (1023 << 10) | 1023;
    geRegisters.cmd[0xEE] = 0xEE000000 | (0 << 10) | 1;
    geRegisters.cmd[0xEA] = 0xEA000001;
    PerformBlockTransfer(geRegisters, nullptr, nullptr, cycles, 0);
    // The line prints strides in hexadecimal, so 200 is 512 pixels, while sizes and positions are
    // decimal.
    EXPECT_EQ(log.Count("Block transfer: 08123450/200 -> 44000000/0, 2x1x4 (3,5)->(1023,1023)"), 1)
        << testing::PrintToString(log.Bodies());

    // 1024 is the largest stride kept; only bit 0 of the start word picks the pixel size.
    geRegisters.cmd[0xB5] = 0xB5440400;
    geRegisters.cmd[0xEA] = 0xEA000002;
    geRegisters.cmd[0xEE] = 0xEE000000 | (1023 << 10) | 1023;
    // Decoding alone is enough here, so no copy of this size is made.
    const BlockTransferParams p = DecodeBlockTransfer(geRegisters);
    EXPECT_EQ(p.dstStride, 1024);
    EXPECT_EQ(p.bytesPerPixel, 2);
    EXPECT_EQ(p.width, 1024);
    EXPECT_EQ(p.height, 1024);
}

TEST_F(GeBlockTransferTest, StrideZeroRepeatsOneLine) {
    // Source stride field 1032: every row reads the first line.
    Noise(0x08100000, 0x1000, 7);
    // Cleared first so that the rows can match the source only if they were copied.
    std::memset(GuestMemoryBase + 0x08200000, 0, 0x1000);
    // The first pixel is at 2*4 = 8 bytes into the line, and the destination rows lie 64*4 = 256
    // bytes apart.
    Run({0x08100000, 1032, 0x08200000, 64, 2, 0, 0, 0, 8, 4, 4});
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(Bytes(0x08200000 + y * 256, 32), Bytes(0x08100008, 32)) << y;
    EXPECT_EQ(textures.calls, std::vector<std::string>{"08200000+400 type1"});

    // Destination stride 0: every row lands on the same line, the last one stays.
    Run({0x08100000, 64, 0x08300000, 2040, 0, 0, 0, 0, 8, 4, 2});
    // The last of four rows starts 3*128 bytes into the source, at 64 pixels of 2 bytes per row.
    EXPECT_EQ(Bytes(0x08300000, 16), Bytes(0x08100000 + 3 * 128, 16));
    // The size is rows times stride, so a stride of 0 yields an empty range even though a line was
    // written.
    EXPECT_EQ(textures.calls.back(), "08300000+0 type1");
}

TEST_F(GeBlockTransferTest, CopiesAreMovesRowByRowTopFirst) {
    // One block (strides equal the width) moved down a row in its own image: the old rows.
    for (int i = 0; i < 16 * 9; ++i)
        GuestMemoryBase[0x08100000 + i] = uint8_t(i);
    // Saved beforehand because the move overwrites most of its own source.
    const std::string before = Bytes(0x08100000, 16 * 8);
    // Eight pixels of 2 bytes fill the 16-byte stride, so the rows are contiguous and the
    // overlapping block has to arrive as if it had been buffered.
    Run({0x08100000, 8, 0x08100000, 8, 0, 0, 0, 1, 8, 8, 2});
    EXPECT_EQ(Bytes(0x08100010, 16 * 8), before);

    // Rows narrower than the stride are moved one at a time: each reads the row written before,
    // so the first row fills the whole rectangle.
    for (int i = 0; i < 32 * 9; ++i)
        GuestMemoryBase[0x08200000 + i] = uint8_t(i);
    const std::string first = Bytes(0x08200000, 8);
    // Here 8 bytes are moved per 32-byte row. A single move of the whole area would give a
    // different result, so the order of the rows is part of the behaviour being checked.
    Run({0x08200000, 16, 0x08200000, 16, 0, 0, 0, 1, 4, 8, 2});
    for (int y = 1; y <= 8; ++y)
        EXPECT_EQ(Bytes(0x08200000 + y * 32, 8), first) << y;

    // Overlap within a row: the bytes the source held before.
    for (int i = 0; i < 64; ++i)
        GuestMemoryBase[0x08300000 + i] = uint8_t(i);
    const std::string row = Bytes(0x08300000, 40);
    // Forty bytes shift by three pixels, 12 bytes. A simple forward byte copy would repeat the
    // first 12 bytes instead of keeping the row.
    Run({0x08300000, 64, 0x08300000, 64, 0, 0, 3, 0, 10, 1, 4});
    EXPECT_EQ(Bytes(0x0830000C, 40), row);
}

TEST_F(GeBlockTransferTest, ChargesCycles) {
    struct Case {
        // The fraction is dropped: one 2-byte pixel comes to 3.2 and costs 3, one 4-byte pixel
        // comes to 6.4 and costs 6.
        int w, h, bpp, cycles;
    } cases[] = {{480, 272, 2, 417792}, {1, 1, 2, 3}, {1, 1, 4, 6}, {1024, 1024, 4, 6710886}};
    for (const Case &c : cases) {
        // Starting from 100 shows that the charge is added to the count and does not replace it.
        cycles = 100;
        // The largest case is 4 MiB, exactly the distance between the two addresses, so source and
        // destination meet without overlapping.
        Run({0x08000000, 1024, 0x08400000, 1024, 0, 0, 0, 0, c.w, c.h, c.bpp});
        EXPECT_EQ(cycles, 100 + c.cycles) << c.w << "x" << c.h << "x" << c.bpp;
    }
}

TEST_F(GeBlockTransferTest, TellsTheWatchesWithTheCpuPc) {
    test_support::LogCapture log;
    AddMemoryWatch({0x08100000, 0x08200000, kWatchRead, kWatchLog, 0});
    AddMemoryWatch({0x08200000, 0x08300000, kWatchWrite, kWatchLog, 0});
    Run({0x08100000, 64, 0x08200000, 128, 4, 2, 1, 1, 8, 3, 4});
    // Whole strides of every row, from the first pixel.
    EXPECT_EQ(log.Count("CHK Read6144 at 08100210"), 1) << testing::PrintToString(log.Bodies());
    // The logged sizes are in bits. The read covers 3 rows of 64*4 bytes, 768 bytes or 6144 bits;
    // the write covers 3*128*4 = 1536 bytes or 12288 bits. It starts at (1*128 + 1)*4 = 0x204.
    EXPECT_EQ(log.Count("CHK Write12288 at 08200204"), 1);
    EXPECT_EQ(log.Count("PC=0880abc0"), 2);
    const std::vector<MemoryWatch> watches = ListMemoryWatches();
    // A transfer counts as one access per side, not one per row.
    EXPECT_EQ(watches[0].hits, 1u);
    EXPECT_EQ(watches[1].hits, 1u);
}

TEST_F(GeBlockTransferTest, BadAddressesEndTheTransfer) {
    // The corner is the last pixel copied, not the one after it. In the destination case it lies
    // (8*32 + 31)*2 = 0x23e bytes past 0x047fff00, which gives 0x0480013e.
    struct Case {
        Transfer t;
        const char *message;
    } cases[] = {
        {{0x00000000, 64, 0x08200000, 64, 0, 0, 0, 0, 8, 8, 4}, "BlockTransfer: Bad source transfer address 00000000!"},
        {{0x08100000, 64, 0x06000000, 64, 0, 0, 0, 0, 8, 8, 4},
         "BlockTransfer: Bad destination transfer address 06000000!"},
        // The last source pixel just past the end of RAM.
        {{0x09FFFC00, 64, 0x08200000, 64, 0, 3, 0, 0, 1, 2, 4},
         "Bottom-right corner of source of block transfer is at an invalid address: 0a000000"},
        {{0x08100000, 64, 0x047FFF00, 32, 0, 0, 0, 1, 32, 8, 2},
         "Bottom-right corner of destination of block transfer is at an invalid address: 0480013e"},
        // The source is checked first.
        {{0x12000000, 64, 0x13000000, 64, 0, 0, 0, 0, 8, 8, 4}, "BlockTransfer: Bad source transfer address 12000000!"},
    };
    // Covers the whole address range without logging; its hit count shows at the end whether a
    // rejected transfer reached the watches.
    AddMemoryWatch({0x00000000, 0xFFFFFFFF, kWatchRead | kWatchWrite, 0, 0});
    gpu_test::RecordingFramebuffer fbm;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        test_support::LogCapture log;
        reports.clear();
        Noise(0x08100000, 0x4000, 3);
        Noise(0x08200000, 0x4000, 4);
        const std::string before = Bytes(0x08200000, 0x4000);
        // A value other than 0 would reveal a reset of the count as well as a charge.
        cycles = 5;
        Run(c.t, &fbm);
        EXPECT_EQ(log.Count(c.message), 1) << testing::PrintToString(log.Bodies());
        EXPECT_TRUE(log.Contains("E[G3D]"));
        EXPECT_EQ(reports, std::vector<std::string>{c.message});
        EXPECT_EQ(Bytes(0x08200000, 0x4000), before);
        EXPECT_EQ(cycles, 5);
    }
    // These lists are not cleared between cases, so one check after the loop covers them all.
    EXPECT_TRUE(textures.calls.empty());
    EXPECT_TRUE(fbm.calls.empty());
    EXPECT_EQ(ListMemoryWatches()[0].hits, 0u);
}

TEST_F(GeBlockTransferTest, RenderTargetsCopiedByTheFramebufferManager) {
    RecordingFramebuffer fbm;
    // Has the manager create or select a 480x272 target with 4-byte pixels and a stride of 512 at
    // the given offset in video memory.
    auto draw = [&](uint32_t address) {
        RenderTargetRequest r{};
        r.fbAddress = address;
        r.fbAddressTagged = address | 0x44000000;
        r.fbStride = 512;
        r.format = GeBufferFormat::Rgba8888;
        r.isDrawing = 1;
        r.viewportWidth = r.regionWidth = r.scissorWidth = 480;
        r.viewportHeight = r.regionHeight = r.scissorHeight = 272;
        return fbm.SelectRenderTarget(r, 0);
    };
    EmulatedFramebuffer *a = draw(0x000000);
    // 512*272*4 is 0x88000, so the second target begins right where the first one ends.
    EmulatedFramebuffer *b = draw(0x088000);
    ASSERT_TRUE(a && b);
    auto *hostA = RecordingFramebuffer::Host(a);
    for (int y = 0; y < hostA->height; ++y)
        for (int x = 0; x < hostA->width; ++x)
            hostA->At(x, y) = 0xFF000000u | uint32_t(x << 8 | y);
    fbm.calls.clear();

    AddMemoryWatch({0x04000000, 0x04200000, kWatchRead | kWatchWrite, 0, 0});
    Noise(0x04088000, 512 * 64 * 4, 9);
    const std::string guestBefore = Bytes(0x04088000, 512 * 64 * 4);
    Run({0x04000000, 512, 0x04088000, 512, 10, 20, 100, 50, 16, 8, 4}, &fbm);
    // The manager's addresses are offsets into video memory, without the 0x04000000 base used in
    // the registers.
    EXPECT_TRUE(fbm.Called("blit 00088000 100,50 <- 00000000 10,20 16x8 bpp4"));
    EXPECT_EQ(RecordingFramebuffer::Host(b)->At(100, 50), hostA->At(10, 20));
    // On the GPU: guest memory and the texture cache are left alone; watches and cycles still.
    EXPECT_EQ(Bytes(0x04088000, 512 * 64 * 4), guestBefore);
    EXPECT_TRUE(textures.calls.empty());
    // One hit is for the read and one for the write, as both ranges lie inside this watch.
    EXPECT_EQ(ListMemoryWatches()[0].hits, 2u);
    EXPECT_EQ(cycles, 16 * 8 * 4 * 16 / 10);

    // An upload from RAM: memory is copied first, then the copied pixels go into the target.
    fbm.calls.clear();
    for (int i = 0; i < 64; ++i)
        GuestMemoryBase[0x08100000 + i] = uint8_t(0x40 + i);
    Run({0x08100000, 16, 0x04088000, 512, 0, 0, 4, 2, 16, 1, 4}, &fbm);
    EXPECT_EQ(Bytes(0x04088000 + (2 * 512 + 4) * 4, 64), Bytes(0x08100000, 64));
    // A prefix match, so the test ties down the target's address but not the rest of the call.
    EXPECT_EQ(fbm.CountStartingWith("drawpixels 00088000"), 1) << testing::PrintToString(fbm.calls);
    uint32_t firstPixel;
    std::memcpy(&firstPixel, GuestMemoryBase + 0x08100000, 4);
    // The host pixel has to equal the four guest bytes read as one word; memcpy reads them without
    // an alignment or aliasing problem.
    EXPECT_EQ(RecordingFramebuffer::Host(b)->At(4, 2), firstPixel);
    // The list holds this one entry because the blit before it added none. The offset is (2*512 +
    // 4)*4 = 0x1010 into the target, and the size is one stride of 512*4 = 0x800 bytes.
    EXPECT_EQ(textures.calls, std::vector<std::string>{"04089010+800 type1"});
}

}  // namespace
