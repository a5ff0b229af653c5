/*
 * Drives the framebuffer manager's shared code with a backend that keeps its pixels in memory and
 * logs its operations as strings. Selecting a render target from a request guesses its size, then
 * creates, reuses or resizes an entry in the manager's list. Block transfers later search that
 * list, so tests select their targets first. A transfer has two hooks: the start hook may copy on
 * the GPU or read a target back, and the done hook uploads what the caller has copied in memory.
 * Two further groups check the output rectangle and the limits of guest memory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/HLE/CompatReport.h"
#include "Core/MemMap.h"
#include "Core/System.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/GPUState.h"
#include "tests/gpu/RecordingFramebuffer.h"
#include "tests/support/TestSupport.h"
#include "common/Config.h"

namespace {

using gpu_test::RecordingEngine;
using gpu_test::RecordingFramebuffer;

// At file scope because the observer is a plain function pointer with no context argument. It
// holds format strings, not finished messages, and the fixture empties it before each test.
std::vector<std::string> reports;
void CollectReport(const char *format, const char *) {
    reports.emplace_back(format);
}

// A register word keeps the top 24 bits of a float and leaves its high byte to the command number.
// The lowest eight mantissa bits are lost, which costs nothing for 240.0f: 0x43700000 becomes
// 0x437000.
uint32_t FloatData(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits >> 8;
}

// A request for a draw of w x h (viewport, region and scissor all that size).
RenderTargetRequest Draw(uint32_t address, uint32_t stride, uint32_t format, uint32_t w, uint32_t h) {
    // Zeroed first, so a plain request has no depth buffer, writes no depth and is not in through
    // mode. Tests set those fields afterwards where they matter.
    RenderTargetRequest r{};
    r.fbAddress = address;
    r.fbAddressTagged = address | 0x44000000;
    r.fbStride = stride;
    r.format = format;
    r.isDrawing = 1;
    r.viewportWidth = r.regionWidth = r.scissorWidth = w;
    r.viewportHeight = r.regionHeight = r.scissorHeight = h;
    return r;
}

// Sets up guest memory, the globals and a recording backend, and undoes it all after each test.
// The flip count starts at 100 so that frame stamps can be told from zero.
class FramebufferCommonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before any target is selected, because creating a target may upload its
        // first content from guest memory.
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        savedConfig_ = g_Config;
        g_Config.sReportingHost = "";
        // With this on and the slow-effects switch off, the manager may copy and read back on the
        // GPU. Tests turn one of them round to see the memory-only behaviour.
        g_Config.bMemBlockTransferGPU = true;
        g_Config.bDisableSlowFramebufEffects = false;
        CompatReport::Startup();
        reports.clear();
        // Installed only after Startup and removed before Teardown, so the observer is in place
        // just while reporting runs.
        CompatReport::SetMessageObserver(CollectReport);
        savedEngine_ = CurrentGpuEngine;
        // A borrowed pointer to a fixture member. TearDown puts the old one back before the member
        // is destroyed.
        CurrentGpuEngine = &engine;
        gpuStats.flipCount = 100;
        geRegisters = {};
        geDerived = {};
    }
    void TearDown() override {
        CompatReport::SetMessageObserver(nullptr);
        CompatReport::Teardown();
        CurrentGpuEngine = savedEngine_;
        g_Config = savedConfig_;
        ShutdownGuestMemory();
    }

    uint8_t *Guest(uint32_t address) { return GuestMemoryBase + address; }
    // Names the pixel's own position, so a copied pixel tells where it came from: (10, 20) is
    // 0xFF140A5A. Columns under 256 keep clear of the row bits, and the full alpha makes each
    // value differ from an untouched 0.
    static uint32_t Pattern(int x, int y) { return 0xFF000000u | uint32_t(x) << 8 | uint32_t(y) << 16 | 0x5A; }
    // Writes the host pixels directly, without going through a draw.
    void FillHost(EmulatedFramebuffer *fb) {
        auto *host = RecordingFramebuffer::Host(fb);
        for (int y = 0; y < host->height; ++y)
            for (int x = 0; x < host->width; ++x)
                host->At(x, y) = Pattern(x, y);
    }

    RecordingEngine engine;
    RecordingFramebuffer fbm;
    Config savedConfig_;
    GpuEngine *savedEngine_ = nullptr;
};

TEST_F(FramebufferCommonTest, RequestFollowsTheRegisters) {
    GeRegisterFile regs{};
    // The high byte of each word is the command number and must be masked off when the fields are
    // read.
    regs.cmd[0x9C] = 0x9C000000 | 0x088000;
    // 0xFF0213 masked with 0x7FC is 0x210: the two lowest bits and everything above bit 10 are
    // ignored.
    regs.cmd[0x9D] = 0x9D000000 | 0xFF0213;  // only bits 2-10 are the stride
    regs.cmd[0x9E] = 0x9E000000 | 0x110000;
    regs.cmd[0x9F] = 0x9F000000 | 0x000200;
    // The format is two bits wide, so 7 reads as 3.
    regs.cmd[0xD2] = 0xD2000007;
    regs.cmd[0x12] = 0x12800000;
    // The viewport registers hold half sizes with a sign for direction. 240 doubles to 480, and
    // -136 gives 272 once the sign is dropped.
    regs.cmd[0x42] = 0x42000000 | FloatData(240.0f);
    regs.cmd[0x43] = 0x43000000 | FloatData(-136.0f);
    // The corner is packed with x in the low ten bits and y in the next ten. It names the last
    // pixel inside, so 479 and 271 mean 480 x 272; the scissor's 199 and 99 mean 200 x 100.
    regs.cmd[0x16] = 0x16000000 | (271 << 10) | 479;
    regs.cmd[0xD5] = 0xD5000000 | (99 << 10) | 199;
    RenderTargetRequest r;
    FramebufferCommon::BuildRenderTargetRequest(r, regs);
    EXPECT_EQ(r.fbAddress, 0x088000u);
    EXPECT_EQ(r.fbAddressTagged, 0x44088000u);
    EXPECT_EQ(r.fbStride, 0x210u);
    EXPECT_EQ(r.zAddress, 0x110000u);
    EXPECT_EQ(r.zStride, 0x200u);
    EXPECT_EQ(r.format, 3u);
    EXPECT_EQ(r.isThrough, 1);
    EXPECT_EQ(r.viewportWidth, 480u);
    EXPECT_EQ(r.viewportHeight, 272u);
    EXPECT_EQ(r.regionWidth, 480u);
    EXPECT_EQ(r.regionHeight, 272u);
    EXPECT_EQ(r.scissorWidth, 200u);
    EXPECT_EQ(r.scissorHeight, 100u);

    // Clear-mode word, depth-mask word -> clearsDepth, depthFlag, isDrawing.
    struct Case {
        // Bit 0 turns clear mode on, and without it the other bits have no effect: 0x400 alone
        // clears no depth and still counts as drawing. A clear with both 0x100 and 0x200 set is
        // not counted as drawing, while a clear of depth alone (0x401) is.
        uint32_t clear, zmask;
        int clearsDepth, depthFlag, isDrawing;
    } cases[] = {
        {0x000, 0, 0, 1, 1}, {0x000, 1, 0, 0, 1}, {0x001, 0, 0, 1, 1},
        {0x401, 0, 1, 0, 1},  // the clear's depth bit reads as "no depth write"
        {0x301, 0, 0, 1, 0}, {0x701, 1, 1, 0, 0}, {0x400, 0, 0, 1, 1},
    };
    for (const Case &c : cases) {
        regs.cmd[0xD3] = 0xD3000000 | c.clear;
        regs.cmd[0xE7] = 0xE7000000 | c.zmask;
        FramebufferCommon::BuildRenderTargetRequest(r, regs);
        EXPECT_EQ(r.clearsDepth, c.clearsDepth) << std::hex << c.clear;
        EXPECT_EQ(r.depthFlag, c.depthFlag) << std::hex << c.clear << " " << c.zmask;
        EXPECT_EQ(r.isDrawing, c.isDrawing) << std::hex << c.clear;
    }

    // A NaN or huge viewport scale gives a size without undefined conversions.
    regs.cmd[0x42] = 0x42000000 | 0x7FC000;
    // Shifted back up, the words are 0x7FC00000, a NaN, and 0x7F000000, about 1.7e38. Converting
    // either to an integer directly is undefined in C++, so the NaN must become 0 and the other
    // the largest signed value.
    regs.cmd[0x43] = 0x43000000 | 0x7F0000;
    FramebufferCommon::BuildRenderTargetRequest(r, regs);
    EXPECT_EQ(r.viewportWidth, 0u);
    EXPECT_EQ(r.viewportHeight, 0x7FFFFFFFu);
}

TEST_F(FramebufferCommonTest, GuessesTheDrawingSize) {
    struct Case {
        // The prefixes are v for viewport, r for region and s for scissor, then the stride and the
        // expected size. When the viewport is of no use, width and height are taken separately:
        // region 300 x 100 and scissor 200 x 250 give 300 x 250. The width is then capped at the
        // stride, so 700 becomes 512.
        int vw, vh, rw, rh, sw, sh, stride, w, h;
    } cases[] = {
        {480, 272, 480, 272, 480, 272, 512, 480, 272},
        {481, 273, 480, 272, 480, 272, 512, 480, 272},  // one pixel too large
        {481, 273, 480, 271, 480, 272, 512, 481, 273},
        {256, 128, 480, 272, 480, 272, 512, 480, 272},  // the region is wider
        {480, 100, 480, 272, 480, 272, 512, 480, 272},  // as wide and taller
        {480, 272, 480, 600, 480, 272, 512, 480, 272},  // regions of more than 512 lines are no guide
        {256, 128, 256, 128, 400, 200, 512, 400, 200},  // the scissor is wider
        {256, 128, 256, 128, 256, 300, 512, 256, 128},  // a taller scissor alone is not taken
        {600, 272, 480, 272, 300, 100, 512, 480, 272},  // viewport wider than the stride
        {4, 4, 300, 100, 200, 250, 512, 300, 250},
        {4, 4, 700, 100, 600, 50, 512, 512, 100},
        {4, 4, 480, 600, 480, 520, 512, 480, 600},  // neither height is below 512
        {4, 4, 480, 300, 480, 600, 512, 480, 300},
        {4, 4, 480, 600, 480, 300, 512, 480, 300},
        {4, 4, 1024, 300, 1024, 300, 1024, 1024, 300},
    };
    for (const Case &c : cases) {
        int w = 0, h = 0;
        // No target has been selected here, so there is no neighbouring buffer that could limit
        // the height.
        fbm.GuessDrawingSize(0, 3, c.vw, c.vh, c.rw, c.rh, c.sw, c.sh, c.stride, w, h);
        EXPECT_EQ(w, c.w) << c.vw << "x" << c.vh << " " << c.rw << "x" << c.rh << " " << c.sw << "x" << c.sh;
        EXPECT_EQ(h, c.h) << c.vw << "x" << c.vh << " " << c.rw << "x" << c.rh << " " << c.sw << "x" << c.sh;
    }
}

TEST_F(FramebufferCommonTest, ABufferAboveLimitsTheGuessedHeight) {
    fbm.SelectRenderTarget(Draw(0x000000, 512, 3, 480, 272), 0);
    fbm.SelectRenderTarget(Draw(0x088000, 512, 3, 480, 272), 0);
    // 0x088000 is 0x88000 / (4 x 512) = 272 lines above 0; a 300-line scissor cannot be right.
    int w = 0, h = 0;
    // Region and scissor disagree, 272 x 272 against 480 x 300. The room of 272 lines equals the
    // region's height, so the region wins over the wider and taller scissor.
    fbm.GuessDrawingSize(0, 3, 4, 4, 272, 272, 480, 300, 512, w, h);
    EXPECT_EQ(w, 272);
    EXPECT_EQ(h, 272);
    // The limit counts only when it equals the region height.
    fbm.GuessDrawingSize(0, 3, 4, 4, 272, 200, 480, 300, 512, w, h);
    // Region height 200 is not the 272 lines of room, so the ordinary guess applies again and
    // takes the larger width and height.
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 300);
    // With the viewport as wide as the region nothing is looked up.
    fbm.GuessDrawingSize(0, 3, 272, 272, 272, 272, 480, 300, 512, w, h);
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 300);
    // 16-bit pixels: 544 lines fit below the next buffer.
    fbm.GuessDrawingSize(0, 1, 4, 4, 272, 272, 480, 300, 512, w, h);
    // At two bytes a pixel the distance is 0x88000 / (2 x 512) = 544 lines. That differs from the
    // region's 272, so the scissor height stands.
    EXPECT_EQ(h, 300);
}

TEST_F(FramebufferCommonTest, CreatesATargetForANewAddress) {
    // Twice 480 x 272, so a target is rendered at two host pixels per guest pixel in each
    // direction.
    fbm.renderWidth = 960.0f;
    fbm.renderHeight = 544.0f;
    RenderTargetRequest r = Draw(0x044000, 512, 1, 480, 272);
    r.zAddress = 0x110000;
    r.zStride = 512;
    // Guest memory the new target starts from.
    uint16_t pixel = 0x801F;  // opaque red in 5551
    // Pixel (5, 3) at two bytes each with a stride of 512. The request's address is relative to
    // video memory, which starts at 0x04000000.
    std::memcpy(Guest(0x04044000 + 2 * (3 * 512 + 5)), &pixel, 2);
    EmulatedFramebuffer *fb = fbm.SelectRenderTarget(r, 0);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fbm.currentRenderTarget, fb);
    ASSERT_EQ(fbm.framebuffers.size(), 1u);
    EXPECT_EQ(fb->fbAddress, 0x044000u);
    EXPECT_EQ(fb->zAddress, 0x110000u);
    EXPECT_EQ(fb->zStride, 512u);
    EXPECT_EQ(fb->format, 1u);
    EXPECT_EQ(fb->width, 480);
    EXPECT_EQ(fb->height, 272);
    EXPECT_EQ(fb->newWidth, 480);
    EXPECT_EQ(fb->drawnHeight, 272);
    EXPECT_EQ(fb->renderWidth, 960);
    EXPECT_EQ(fb->renderHeight, 544);
    EXPECT_EQ(fb->usageFlags, FramebufferUsage::RenderTarget);
    EXPECT_EQ(fb->lastFrameUsed, 100u);
    EXPECT_EQ(fb->lastFrameNewSize, 100u);
    EXPECT_EQ(fbm.frameLastFramebufUsed, 100u);
    EXPECT_EQ(fb->dirtySinceDisplay, 1);
    EXPECT_EQ(fb->drawnSinceDisplay, 1);
    // One past the last byte of the highest buffer: 2 x 272 x 512 = 278528 bytes from the start.
    // Transfers use it to rule out addresses quickly.
    EXPECT_EQ(fbm.framebufRangeEnd, 0x04044000u + 2 * 272 * 512);
    // The order matters: the host target must exist at its size before guest pixels can be
    // uploaded into it.
    const std::vector<std::string> expected = {"resize 00044000 480x272 1", "created 00044000",
                                               "upload 04044000 278528 1"};
    EXPECT_EQ(fbm.calls, expected);
    EXPECT_EQ(engine.loads, std::vector<std::string>{std::to_string(0x04044000) + "+278528"});
    // Red is in the low bits of 5551 and in the low byte of the host pixel. 31 expands to 255 and
    // the single alpha bit to 0xFF.
    EXPECT_EQ(RecordingFramebuffer::Host(fb)->At(5, 3), 0xFF0000FFu);
    EXPECT_EQ(geDerived.curRTWidth, 480);
    EXPECT_EQ(geDerived.curRTHeight, 272);
    EXPECT_EQ(geDerived.curRTRenderWidth, 960);
    EXPECT_EQ(geDerived.curRTRenderHeight, 544);
}

TEST_F(FramebufferCommonTest, CreationSkipsTheUploadWhenMemoryIsNotSynced) {
    // Each row has one condition that is enough by itself to stop the upload: no buffered
    // rendering, memory sync skipped, or slow effects disabled.
    struct Case {
        bool buffered, skipSync, disableSlow;
    } cases[] = {{false, false, false}, {true, true, false}, {true, false, true}};
    uint32_t address = 0;
    for (const Case &c : cases) {
        fbm.bufferedRendering = c.buffered;
        fbm.skipMemorySync = c.skipSync;
        g_Config.bDisableSlowFramebufEffects = c.disableSlow;
        fbm.SelectRenderTarget(Draw(address, 512, 3, 480, 272), GeSkipDraw::FrameSkip);
        // The next address is exactly one 480 x 272 buffer further on at four bytes a pixel, so
        // each selection creates a target and does not reuse the last one.
        address += 0x88000;
    }
    EXPECT_EQ(fbm.CountStartingWith("upload"), 0);
    EXPECT_TRUE(engine.loads.empty());
    ASSERT_EQ(fbm.framebuffers.size(), 3u);
    EXPECT_EQ(fbm.framebuffers[0]->drawnSinceDisplay, 0);  // the frame is being skipped
    EXPECT_EQ(fbm.framebuffers[0]->dirtySinceDisplay, 1);
}

TEST_F(FramebufferCommonTest, RenderScaleIsOneAt154000WhenTheBackendAsks) {
    fbm.renderWidth = 1440.0f;
    fbm.renderHeight = 816.0f;
    // 1440 / 480 = 3, so the other target scales 100 x 50 to 300 x 150. The exception depends on
    // the address and this flag, not on the size.
    fbm.fixedScaleAt154000 = true;
    EmulatedFramebuffer *fixed = fbm.SelectRenderTarget(Draw(0x154000, 512, 1, 480, 272), 0);
    EmulatedFramebuffer *scaled = fbm.SelectRenderTarget(Draw(0x000000, 512, 1, 100, 50), 0);
    EXPECT_EQ(fixed->renderWidth, 480);
    EXPECT_EQ(fixed->renderHeight, 272);
    EXPECT_EQ(scaled->renderWidth, 300);
    EXPECT_EQ(scaled->renderHeight, 150);
}

TEST_F(FramebufferCommonTest, ReusesSwitchesAndReselectsTargets) {
    EmulatedFramebuffer *a = fbm.SelectRenderTarget(Draw(0x000000, 512, 3, 480, 272), 0);
    EmulatedFramebuffer *b = fbm.SelectRenderTarget(Draw(0x088000, 512, 3, 480, 272), 0);
    fbm.calls.clear();
    gpuStats.flipCount = 101;
    RenderTargetRequest again = Draw(0x000000, 512, 3, 480, 272);
    // A reused target takes the depth stride from the new request but keeps the depth address it
    // was created with.
    again.clearsDepth = 1;
    again.zStride = 256;
    again.zAddress = 0x123400;
    EXPECT_EQ(fbm.SelectRenderTarget(again, 0), a);
    EXPECT_EQ(fbm.currentRenderTarget, a);
    EXPECT_EQ(a->zStride, 256u);
    EXPECT_EQ(a->zAddress, 0u);  // the depth address stays
    EXPECT_EQ(a->lastFrameUsed, 101u);
    // The target is already current, so the backend hears of a reselection and not of a switch.
    // The last digit in the log tells whether the format changed.
    EXPECT_EQ(fbm.SelectRenderTarget(Draw(0x000000, 512, 3, 480, 272), 0), a);
    // A format change is noted to the backend, in place.
    EXPECT_EQ(fbm.SelectRenderTarget(Draw(0x000000, 512, 1, 480, 272), 0), a);
    EXPECT_EQ(a->format, 1u);
    const std::vector<std::string> expected = {"switched 00088000 -> 00000000 1", "reselected 00000000 0",
                                               "reselected 00000000 1"};
    EXPECT_EQ(fbm.calls, expected);
    // The format change was made in the existing entry, so the list has not grown.
    EXPECT_EQ(fbm.framebuffers.size(), 2u);
    (void)b;
}

TEST_F(FramebufferCommonTest, FastPathOnlyStampsTheCurrentTarget) {
    geRegisters.cmd[0x9C] = 0x9C000000;
    geRegisters.cmd[0x9D] = 0x9D000000 | 512;
    geRegisters.cmd[0xD2] = 0xD2000003;
    geRegisters.cmd[0x42] = 0x42000000 | FloatData(240.0f);
    geRegisters.cmd[0x43] = 0x43000000 | FloatData(-136.0f);
    geRegisters.cmd[0x16] = 0x16000000 | (271 << 10) | 479;
    geRegisters.cmd[0xD5] = 0xD5000000 | (271 << 10) | 479;
    // This flag stands for a change in the registers that describe the target. The first bind
    // below reads the registers in full and clears it.
    geDerived.framebufChanged = 1;
    EmulatedFramebuffer *fb = fbm.BindRenderTargetForDraw(true, 0);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(geDerived.framebufChanged, 0);
    EXPECT_EQ(fb->width, 480);
    EXPECT_EQ(fb->height, 272);
    fbm.calls.clear();
    // Cleared by hand so that the next bind shows which flags it sets itself.
    fb->dirtySinceDisplay = fb->drawnSinceDisplay = 0;
    gpuStats.flipCount = 130;
    // The registers now name another buffer, but the flag says nothing changed.
    geRegisters.cmd[0x9C] = 0x9C000000 | 0x088000;
    // With false for the first argument the registers are not looked at. The bind only stamps the
    // current target, so the flag must be raised whenever a framebuffer register changes, or draws
    // would go to the old buffer.
    EXPECT_EQ(fbm.BindRenderTargetForDraw(false, GeSkipDraw::Framebuffer), fb);
    EXPECT_TRUE(fbm.calls.empty());
    EXPECT_EQ(fb->lastFrameUsed, 130u);
    EXPECT_EQ(fb->dirtySinceDisplay, 1);
    EXPECT_EQ(fb->drawnSinceDisplay, 0);  // any reason at all keeps it clear here
    EXPECT_EQ(fbm.BindRenderTargetForDraw(false, 0), fb);
    EXPECT_EQ(fb->drawnSinceDisplay, 1);
    // Now the registers are read again and the address set earlier takes effect.
    EmulatedFramebuffer *other = fbm.BindRenderTargetForDraw(true, 0);
    EXPECT_NE(other, fb);
    EXPECT_EQ(other->fbAddress, 0x088000u);
}

TEST_F(FramebufferCommonTest, ThroughModeOnlyGrowsANarrowBuffer) {
    EmulatedFramebuffer *fb = fbm.SelectRenderTarget(Draw(0, 512, 3, 480, 272), 0);
    RenderTargetRequest small = Draw(0, 512, 3, 64, 32);
    // Through-mode draws say little about the buffer's real size. While the buffer is narrower
    // than its stride (480 under 512), the guess may enlarge either dimension but not reduce it.
    small.isThrough = 1;
    fbm.SelectRenderTarget(small, 0);
    EXPECT_EQ(fb->width, 480);
    EXPECT_EQ(fb->height, 272);
    RenderTargetRequest wide = Draw(0, 512, 3, 500, 100);
    wide.isThrough = 1;
    fbm.SelectRenderTarget(wide, 0);
    EXPECT_EQ(fb->width, 500);
    EXPECT_EQ(fb->height, 272);
    // Width and height are judged separately: 500 replaces 480, while 100 does not replace 272.
    // The final 0 means the resize is not forced.
    EXPECT_TRUE(fbm.Called("resize 00000000 500x272 0"));
    // No longer narrower than the stride: the guess is taken as it is.
    RenderTargetRequest full = Draw(0, 500, 3, 480, 272);
    // The buffer is 500 wide and the stride is now 500 as well, so the protection ends and the
    // width goes down to 480.
    full.isThrough = 1;
    fbm.SelectRenderTarget(full, 0);
    EXPECT_EQ(fb->width, 480);
}

TEST_F(FramebufferCommonTest, ShrinkingWaitsMoreThanFiveFlips) {
    EmulatedFramebuffer *fb = fbm.SelectRenderTarget(Draw(0, 512, 3, 480, 272), 0);
    // Exactly half: width and height follow at once and the host target stays for good.
    for (uint32_t flip = 100; flip < 120; ++flip) {
        gpuStats.flipCount = flip;
        fbm.SelectRenderTarget(Draw(0, 512, 3, 240, 136), 0);
        EXPECT_EQ(fb->width, 240);
        EXPECT_EQ(fb->height, 136);
    }
    // The one resize is the target's creation.
    EXPECT_EQ(fbm.CountStartingWith("resize"), 1);
    EXPECT_EQ(fb->bufferWidth, 480);
    EXPECT_EQ(fb->bufferHeight, 272);

    // Below half: the target is resized (forced) once the size has been seen for more than 5 flips.
    gpuStats.flipCount = 200;
    // 200 is below half of 480. The new size and the flip at which it was first seen are noted
    // now, but the host target waits.
    fbm.SelectRenderTarget(Draw(0, 512, 3, 200, 100), 0);
    EXPECT_EQ(fb->newWidth, 200);
    EXPECT_EQ(fb->lastFrameNewSize, 200u);
    for (uint32_t flip = 201; flip <= 205; ++flip) {
        gpuStats.flipCount = flip;
        fbm.SelectRenderTarget(Draw(0, 512, 3, 200, 100), 0);
    }
    // At flip 205 the size is 5 flips old, which is not more than 5. At 206 it is 6, and the
    // resize happens.
    EXPECT_EQ(fbm.CountStartingWith("resize"), 1);
    gpuStats.flipCount = 206;
    fbm.SelectRenderTarget(Draw(0, 512, 3, 200, 100), 0);
    EXPECT_TRUE(fbm.Called("resize 00000000 200x100 1"));
    EXPECT_EQ(fb->bufferWidth, 200);
    // Back at the buffer size: the size clock restarts.
    gpuStats.flipCount = 207;
    fbm.SelectRenderTarget(Draw(0, 512, 3, 200, 100), 0);
    EXPECT_EQ(fb->lastFrameNewSize, 207u);
    // Growing resizes at once, without force.
    fbm.SelectRenderTarget(Draw(0, 512, 3, 480, 272), 0);
    EXPECT_TRUE(fbm.Called("resize 00000000 480x272 0"));
    // Creation, the forced shrink and the growth.
    EXPECT_EQ(fbm.CountStartingWith("resize"), 3);
}

TEST_F(FramebufferCommonTest, DrawingAtAnOffsetSelectsTheBufferBelow) {
    test_support::LogCapture log;
    EmulatedFramebuffer *fb = fbm.SelectRenderTarget(Draw(0x000000, 512, 3, 480, 272), 0);
    fbm.calls.clear();
    // 256 bytes in: 64 pixels of four bytes.
    EXPECT_EQ(fbm.SelectRenderTarget(Draw(0x000100, 512, 3, 448, 272), 0), fb);
    // 0x100 / 4 = 64 pixels to the right. The existing buffer has to reach 64 + 448 = 512 pixels,
    // so it is widened instead of a second one being created.
    EXPECT_EQ(geDerived.curRTOffsetX, 64);
    EXPECT_EQ(fb->width, 512);
    EXPECT_EQ(fbm.framebuffers.size(), 1u);
    EXPECT_TRUE(fbm.Called("resize 00000000 512x272 0"));
    EXPECT_EQ(log.Count("Rendering to framebuffer offset: 00000000 +64x0"), 1);
    // The report carries the unformatted string, so reports about different addresses count as the
    // same message.
    EXPECT_EQ(reports, std::vector<std::string>{"Rendering to framebuffer offset: %08x +%dx%d"});
    // Once per run.
    fbm.SelectRenderTarget(Draw(0x000100, 512, 3, 448, 272), 0);
    EXPECT_EQ(log.Count("Rendering to framebuffer offset"), 1);
    // The next selection starts at offset 0 again.
    fbm.SelectRenderTarget(Draw(0x000000, 512, 3, 480, 272), 0);
    // The offset lives in global state, so it must be cleared by each selection, or the next draw
    // would be shifted by the old one.
    EXPECT_EQ(geDerived.curRTOffsetX, 0);

    // Not an offset: another format, another stride, too tall, or past the first four rows.
    const RenderTargetRequest others[] = {Draw(0x000200, 512, 1, 100, 100), Draw(0x000300, 256, 3, 100, 100),
                                          Draw(0x000400, 512, 3, 100, 300), Draw(0x002000, 512, 3, 100, 100)};
    // A new target appears for each of these. The last address is 0x2000 / 2048 = row 4, the first
    // row no longer taken as an offset; the height of 300 exceeds the buffer's 272.
    for (const RenderTargetRequest &r : others)
        EXPECT_NE(fbm.SelectRenderTarget(r, 0), fb) << std::hex << r.fbAddress;
    EXPECT_EQ(fbm.framebuffers.size(), 5u);
}

TEST_F(FramebufferCommonTest, WarnsAboutSharedDepthBuffers) {
    test_support::LogCapture log;
    RenderTargetRequest a = Draw(0x000000, 512, 3, 480, 272);
    a.zAddress = 0x110000;
    a.zStride = 512;
    a.depthFlag = 1;
    fbm.SelectRenderTarget(a, 0);
    // A copy of a with only the colour address changed, so the two share one depth buffer.
    RenderTargetRequest b = a;
    b.fbAddress = 0x088000;
    fbm.SelectRenderTarget(b, 0);
    EXPECT_EQ(log.Count("FBO reusing depthbuffer, 00088000/00110000 and 00000000/00110000"), 1);
    // Three buffers share the depth buffer; the third creation warns once.
    RenderTargetRequest c = a;
    c.fbAddress = 0x154000;
    fbm.SelectRenderTarget(c, 0);
    // Two earlier buffers match, yet the new one is warned about a single time.
    EXPECT_EQ(log.Count("FBO reusing depthbuffer, 00154000/00110000"), 1);
    // The shared depth buffer drawn as colour.
    RenderTargetRequest d = Draw(0x110000, 512, 3, 480, 272);
    d.zAddress = 0x198000;
    fbm.SelectRenderTarget(d, 0);
    // Here the warning comes once for each buffer that uses this address for depth: a, b and the
    // third one.
    EXPECT_EQ(log.Count("FBO created from existing depthbuffer as color, 00110000/00198000"), 3);
    // A buffer's colour used as depth; only when depth is written.
    RenderTargetRequest e = Draw(0x1DC000, 512, 3, 480, 272);
    e.zAddress = 0x000000;
    e.zStride = 512;
    fbm.SelectRenderTarget(e, 0);
    // The depth address is a's colour buffer, but depthFlag is 0, so no depth is written there and
    // no warning is due.
    EXPECT_EQ(log.Count("FBO using existing buffer as depthbuffer"), 0);
    RenderTargetRequest f = e;
    f.fbAddress = 0x220000;
    f.depthFlag = 1;
    fbm.SelectRenderTarget(f, 0);
    EXPECT_EQ(log.Count("FBO using existing buffer as depthbuffer, 00220000/00000000 and 00000000/00110000"), 1);
    // Each warning is reported too.
    EXPECT_EQ(reports.size(), 1u + 1u + 3u + 2u);  // f also reuses e's depth buffer
}

TEST_F(FramebufferCommonTest, FindsTransferTargets) {
    // a and b lie back to back, while the third target begins inside a. An address there belongs
    // to two buffers, and the one in which it falls on the lower row wins.
    EmulatedFramebuffer *a = fbm.SelectRenderTarget(Draw(0x000000, 512, 3, 480, 272), 0);
    EmulatedFramebuffer *b = fbm.SelectRenderTarget(Draw(0x088000, 512, 1, 480, 272), 0);
    // Starts 4 rows into a: at row 0 of c.
    EmulatedFramebuffer *c = fbm.SelectRenderTarget(Draw(0x002000, 512, 3, 64, 64), 0);
    ASSERT_EQ(fbm.framebuffers.size(), 3u);
    struct Case {
        uint32_t address;
        int stride, width, height, bpp;
        EmulatedFramebuffer *target;
        // The address is turned into a row and column of the found buffer, which are added to the
        // transfer's own 1,2. With (100 x 512 + 20) x 4 this gives x = 1 + 20 and y = 2 + 100.
        // Without a match the numbers come back unchanged.
        int x, y, w, h;  // adjusted, for a transfer at 1,2
    } cases[] = {
        {0x04000000 + (100 * 512 + 20) * 4, 512, 16, 8, 4, a, 21, 102, 16, 8},
        {0x44000000 + (100 * 512 + 20) * 4, 512, 16, 8, 4, a, 21, 102, 16, 8},  // a mirror
        {0x04088000 + (3 * 512 + 7) * 2, 512, 16, 8, 2, b, 8, 5, 16, 8},
        {0x04002000 + 4 * 512 * 4, 512, 16, 8, 4, c, 1, 6, 16, 8},  // c's row 4 beats a's row 8
        {0x04000000 + (10 * 512 + 20) * 4, 512, 16, 8, 4, c, 21, 8, 16, 8},
        {0x04088000, 512, 16, 8, 2, b, 1, 2, 16, 8},  // a's end is b's start
        {0x04088000, 512, 16, 8, 4, nullptr, 1, 2, 16, 8},  // rows twice as long as b's
        {0x04000000 + 100, 0, 16, 8, 4, nullptr, 1, 2, 16, 8},  // stride 0 matches nothing
        // Rows of other lengths count when the whole transfer is one row of the buffer.
        {0x04000000 + 90 * 2048, 480, 480, 1, 4, a, 1, 2 + 96, 480, 1},
        {0x04000000 + 90 * 2048, 256, 256, 2, 4, a, 1, 2 + 180, 512, 1},
        {0x04000000 + 90 * 2048, 256, 256, 4, 4, nullptr, 1, 2, 256, 4},
        {0x04000000 + 90 * 2048, 256, 200, 2, 4, nullptr, 1, 2, 200, 2},
        // x takes the start's offset within the transfer's rows.
        {0x04000000 + 90 * 2048 + 1920, 480, 480, 1, 4, a, 1, 2 + 97, 480, 1},
        {0x04000000 + 90 * 2048 + 100 * 4, 480, 480, 1, 4, a, 101, 2 + 96, 480, 1},
        {0x08800000, 512, 16, 8, 4, nullptr, 1, 2, 16, 8},
    };
    for (const Case &k : cases) {
        // Both ends get the same arguments, so each case checks the destination and the source
        // search together.
        const TransferTargets t = fbm.FindTransferTargets(k.address, k.stride, 1, 2, k.address, k.stride, 1, 2,
                                                          k.width, k.height, k.bpp);
        EXPECT_EQ(t.destination, k.target) << std::hex << k.address << " stride " << std::dec << k.stride;
        EXPECT_EQ(t.source, k.target) << std::hex << k.address << " stride " << std::dec << k.stride;
        EXPECT_EQ(t.destinationX, k.x) << std::hex << k.address;
        EXPECT_EQ(t.destinationY, k.y) << std::hex << k.address;
        EXPECT_EQ(t.sourceX, k.x) << std::hex << k.address;
        EXPECT_EQ(t.sourceY, k.y) << std::hex << k.address;
        EXPECT_EQ(t.destinationWidth, k.w) << std::hex << k.address;
        EXPECT_EQ(t.destinationHeight, k.h) << std::hex << k.address;
        EXPECT_EQ(t.sourceWidth, k.w) << std::hex << k.address;
        EXPECT_EQ(t.sourceHeight, k.h) << std::hex << k.address;
    }

    // A buffer marked as a transfer destination takes any stride, but only as a destination.
    a->usageFlags |= FramebufferUsage::TransferDestination;
    const TransferTargets t = fbm.FindTransferTargets(0x04000000 + 8 * 2048, 256, 0, 0, 0x04000000 + 8 * 2048,
                                                      256, 0, 0, 256, 4, 4);
    EXPECT_EQ(t.destination, a);
    EXPECT_EQ(t.source, nullptr);
    EXPECT_EQ(t.destinationY, 16);
    EXPECT_EQ(t.destinationWidth, 1024);
    EXPECT_EQ(t.destinationHeight, 1);
    EXPECT_EQ(t.sourceWidth, 256);
    EXPECT_EQ(t.sourceHeight, 4);
}

// Starts from three targets laid end to end in video memory: a and b with four-byte pixels and c16
// with two-byte pixels. Only a has content, so pixels that turn up in b must have been copied
// there.
class BlockTransferTest : public FramebufferCommonTest {
protected:
    void SetUp() override {
        FramebufferCommonTest::SetUp();
        a = fbm.SelectRenderTarget(Draw(0x000000, 512, 3, 480, 272), 0);
        b = fbm.SelectRenderTarget(Draw(0x088000, 512, 3, 480, 272), 0);
        // Selected last, so it is the current target; the test without buffered rendering depends
        // on that.
        c16 = fbm.SelectRenderTarget(Draw(0x110000, 512, 1, 480, 272), 0);
        FillHost(a);
        // The creations are logged too. Clearing here leaves each test with just the calls of its
        // own transfers.
        fbm.calls.clear();
    }
    // Guest address of a pixel, for naming a position through the base address instead of through
    // the x and y arguments.
    static uint32_t Video(const EmulatedFramebuffer *fb, int x, int y) {
        return FramebufferVideoAddress(*fb) + (y * fb->fbStride + x) * BytesPerPixel(fb->format);
    }
    // True means the work is done and the caller must leave guest memory alone. False means the
    // caller still copies the memory itself and then calls the done hook.
    bool Start(uint32_t dst, int dstStride, int dx, int dy, uint32_t src, int srcStride, int sx, int sy, int w, int h,
               int bpp) {
        return fbm.OnBlockTransferStart(dst, dstStride, dx, dy, src, srcStride, sx, sy, w, h, bpp, 0);
    }
    // Stands for the moment after the caller's memory copy, when a target that covers the
    // destination no longer matches guest memory.
    void Done(uint32_t dst, int dstStride, int dx, int dy, uint32_t src, int srcStride, int sx, int sy, int w, int h,
              int bpp) {
        fbm.OnBlockTransferDone(dst, dstStride, dx, dy, src, srcStride, sx, sy, w, h, bpp, 0);
    }
    EmulatedFramebuffer *a = nullptr, *b = nullptr, *c16 = nullptr;
};

TEST_F(BlockTransferTest, SamePlaceInOneTargetReturnsTheSetting) {
    for (bool gpu : {true, false}) {
        g_Config.bMemBlockTransferGPU = gpu;
        // Source and destination are the same pixels, so there is nothing to draw. The setting
        // alone decides whether the caller copies memory.
        EXPECT_EQ(Start(Video(a, 8, 8), 512, 0, 0, Video(a, 8, 8), 512, 0, 0, 32, 32, 4), gpu);
    }
    EXPECT_TRUE(fbm.calls.empty());
}

TEST_F(BlockTransferTest, CopiesBetweenTargetsOnTheGpu) {
    test_support::LogCapture log;
    // Set as if guest memory already held b's colour. A blit changes the target but not the
    // memory, so both fields must be cleared.
    b->memoryFlag = 1;
    b->memoryWord = 7;
    // Base addresses with the position given as x, y, as the GE passes them.
    EXPECT_TRUE(Start(0x04088000, 512, 100, 50, 0x04000000, 512, 10, 20, 16, 8, 4));
    // The blit disturbs the bound target, so it is framed by a preparation before and a rebind
    // after.
    const std::vector<std::string> expected = {"prepare", "blit 00088000 100,50 <- 00000000 10,20 16x8 bpp4",
                                               "rebind"};
    EXPECT_EQ(fbm.calls, expected);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(RecordingFramebuffer::Host(b)->At(100 + x, 50 + y), Pattern(10 + x, 20 + y));
    // The column just left of the rectangle, still at its initial value: the blit did not spill
    // over.
    EXPECT_EQ(RecordingFramebuffer::Host(b)->At(99, 50), 0u);
    EXPECT_EQ(b->memoryFlag, 0);
    EXPECT_EQ(b->memoryWord, 0u);
    EXPECT_EQ(b->drawnWidth, 480);
    EXPECT_EQ(log.Count("Inter-buffer block transfer 04000000 -> 04088000"), 1);

    // Within one target, at another position.
    fbm.calls.clear();
    // The place in a is given by the address this time, with x and y zero. It still has to come
    // out as row 100.
    EXPECT_TRUE(Start(Video(a, 0, 100), 512, 0, 0, 0x04000000, 512, 0, 0, 4, 4, 4));
    EXPECT_TRUE(fbm.Called("blit 00000000 0,100 <- 00000000 0,0 4x4 bpp4"));
    EXPECT_EQ(RecordingFramebuffer::Host(a)->At(3, 103), Pattern(3, 3));
    EXPECT_EQ(log.Count("Intra-buffer block transfer"), 1);

    // With the setting off the caller copies memory.
    fbm.calls.clear();
    g_Config.bMemBlockTransferGPU = false;
    EXPECT_FALSE(Start(0x04088000, 512, 0, 0, 0x04000000, 512, 0, 0, 16, 8, 4));
    EXPECT_TRUE(fbm.calls.empty());
}

TEST_F(BlockTransferTest, NothingOnTheGpuWithoutBufferedRenderingOrOutsideTheBuffers) {
    fbm.bufferedRendering = false;
    // No target would hold pixels of its own in this mode, so the transfer is left to memory.
    EXPECT_FALSE(Start(0x04088000, 512, 0, 0, 0x04000000, 512, 0, 0, 16, 8, 4));
    fbm.bufferedRendering = true;
    fbm.skipMemorySync = true;
    EXPECT_FALSE(Start(0x04088000, 512, 0, 0, 0x04000000, 512, 0, 0, 16, 8, 4));
    fbm.skipMemorySync = false;
    // Both ends in RAM, or above the highest buffer.
    EXPECT_FALSE(Start(0x08800000, 512, 0, 0, 0x08900000, 512, 0, 0, 16, 8, 4));
    // The range end is exclusive: its own address already lies outside. These transfers stop
    // before the prepare call, so ordinary RAM copies cost the backend nothing.
    EXPECT_FALSE(Start(fbm.framebufRangeEnd, 512, 0, 0, 0x08900000, 512, 0, 0, 16, 8, 4));
    EXPECT_TRUE(fbm.calls.empty());
}

TEST_F(BlockTransferTest, DownloadsReadTheTargetBackIntoMemory) {
    test_support::LogCapture log;
    // The result is false although the GPU took part. The read-back only brings guest memory up to
    // date, and the caller's copy then moves the right pixels on.
    EXPECT_FALSE(Start(0x08800000, 512, 0, 0, 0x04000000, 512, 4, 6, 8, 3, 4));
    const std::vector<std::string> expected = {"prepare", "readback 00000000 1 4,6 8x3"};
    EXPECT_EQ(fbm.calls, expected);
    uint32_t v;
    std::memcpy(&v, Guest(Video(a, 11, 8)), 4);
    // The rectangle covers columns 4 to 11 and rows 6 to 8, so (11, 8) is its last pixel and (12,
    // 8) the first one that must stay untouched.
    EXPECT_EQ(v, Pattern(11, 8));
    std::memcpy(&v, Guest(Video(a, 12, 8)), 4);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(log.Count("Block transfer download 04000000 -> 08800000"), 1);

    // Two-byte transfer pixels out of a four-byte target: x and width halve.
    fbm.calls.clear();
    // 1024 two-byte pixels make a row of 2048 bytes, the same as a's, so the target is found.
    // Column 8 becomes 4 and width 9 becomes 4, rounded down.
    EXPECT_FALSE(Start(0x08800000, 1024, 0, 0, 0x04000000, 1024, 8, 0, 9, 2, 2));
    EXPECT_TRUE(fbm.Called("readback 00000000 1 4,0 4x2"));
    // And the other way round for a 16-bit target.
    fbm.calls.clear();
    // A row of 256 x 4 bytes equals 512 x 2. Column 3 becomes 6 and width 5 becomes 10.
    EXPECT_FALSE(Start(0x08800000, 256, 0, 0, 0x04110000, 256, 3, 1, 5, 2, 4));
    EXPECT_TRUE(fbm.Called("readback 00110000 1 6,1 10x2"));

    // The memory already holds the colour, or the setting is off: no read-back.
    fbm.calls.clear();
    a->memoryFlag = 1;
    EXPECT_FALSE(Start(0x08800000, 512, 0, 0, 0x04000000, 512, 0, 0, 8, 3, 4));
    a->memoryFlag = 0;
    g_Config.bMemBlockTransferGPU = false;
    EXPECT_FALSE(Start(0x08800000, 512, 0, 0, 0x04000000, 512, 0, 0, 8, 3, 4));
    // Both transfers got as far as the preparation, and neither read anything back.
    EXPECT_EQ(fbm.calls, (std::vector<std::string>{"prepare", "prepare"}));
}

TEST_F(BlockTransferTest, DownloadsTallerThanTheTarget) {
    test_support::LogCapture log;
    // From row 200, 100 rows do not fit in 272: skipped.
    EXPECT_FALSE(Start(0x08800000, 512, 0, 0, 0x04000000, 512, 0, 200, 8, 100, 4));
    EXPECT_EQ(fbm.CountStartingWith("readback"), 0);
    EXPECT_EQ(log.Count("Block transfer download 04000000 -> 08800000 skipped, 200+100 is taller than 272"), 1);
    // From row 0 the read-back goes ahead (the warning shares the once-per-run key).
    EXPECT_FALSE(Start(0x08800000, 512, 0, 0, 0x04000000, 512, 0, 0, 8, 300, 4));
    EXPECT_TRUE(fbm.Called("readback 00000000 1 0,0 8x300"));
    // Skipped and dangerous downloads use one message key. The skip above has already spent it, so
    // this one stays silent although the read-back takes place.
    EXPECT_EQ(log.Count("dangerous"), 0);
    // No rows at all: skipped.
    fbm.calls.clear();
    EXPECT_FALSE(Start(0x08800000, 512, 0, 0, 0x04000000, 512, 0, 0, 8, 0, 4));
    EXPECT_EQ(fbm.CountStartingWith("readback"), 0);
}

// Separate from the test before it because the shared message key must still be unused for the
// dangerous wording to appear.
TEST_F(BlockTransferTest, DangerousDownloadIsLoggedWhenFirst) {
    test_support::LogCapture log;
    EXPECT_FALSE(Start(0x08800000, 512, 0, 0, 0x04000000, 512, 0, 0, 8, 300, 4));
    EXPECT_EQ(log.Count("Block transfer download 04000000 -> 08800000 dangerous, 0+300 is taller than 272"), 1);
    EXPECT_TRUE(fbm.Called("readback 00000000 1 0,0 8x300"));
}

TEST_F(BlockTransferTest, UploadsDrawGuestPixelsIntoTheTarget) {
    test_support::LogCapture log;
    // 16 x 4 pixels at (2, 1) of a RAM image of stride 64.
    const uint32_t src = 0x08800000;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 64; ++x) {
            // Column in the low byte and row in the next, so a wrong source offset or stride gives
            // a different value.
            const uint32_t v = 0xFF000000u | uint32_t(x) | uint32_t(y) << 8;
            std::memcpy(Guest(src + (y * 64 + x) * 4), &v, 4);
        }
    // After an upload the target no longer counts as being held in memory, so the flag must be
    // cleared here as it is after a blit.
    b->memoryFlag = 1;
    Done(0x04088000, 512, 30, 40, src, 64, 2, 1, 16, 4, 4);
    const std::vector<std::string> expected = {"prepare", "drawpixels 00088000 30,40 fmt3 stride64 16x4",
                                               "rebind"};
    EXPECT_EQ(fbm.calls, expected);
    auto *host = RecordingFramebuffer::Host(b);
    // Source pixel (2, 1) lands on target pixel (30, 40), hence the added 2 and 1 in the expected
    // value.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(host->At(30 + x, 40 + y), 0xFF000000u | uint32_t(2 + x) | uint32_t(1 + y) << 8);
    // Column 30 + 16 = 46 is the first one right of the upload.
    EXPECT_EQ(host->At(46, 40), 0u);
    EXPECT_EQ(b->memoryFlag, 0);
    EXPECT_EQ(log.Count("Block transfer upload 08800000 -> 04088000"), 1);

    // Two-byte pixels into a 16-bit target keep their counts.
    fbm.calls.clear();
    Done(0x04110000, 512, 0, 0, src, 64, 0, 0, 8, 2, 2);
    EXPECT_TRUE(fbm.Called("drawpixels 00110000 0,0 fmt1 stride64 8x2"));

    // Between targets or from a target there is nothing to upload.
    fbm.calls.clear();
    // When the source is a target, the start hook has already dealt with the pixels. Uploading
    // from memory here could put stale data over them.
    Done(0x04088000, 512, 0, 0, 0x04000000, 512, 0, 0, 16, 4, 4);
    Done(0x08900000, 512, 0, 0, 0x04000000, 512, 0, 0, 16, 4, 4);
    EXPECT_TRUE(fbm.calls.empty());
}

TEST_F(BlockTransferTest, UploadsRefuseASourceBeyondGuestMemory) {
    test_support::LogCapture log;
    // The last rows of RAM: the rectangle's end passes it by 4 bytes.
    const uint32_t ramEnd = 0x08000000 + GuestRamSize;
    // The last row counts with its 16 pixels, not the whole stride: 3 x 64 + 16 = 208 pixels, or
    // 832 bytes. Starting 828 bytes before the end therefore runs 4 bytes over.
    const uint32_t src = ramEnd - (3 * 64 + 16) * 4 + 4;
    Done(0x04088000, 512, 0, 0, src, 64, 0, 0, 16, 4, 4);
    EXPECT_EQ(fbm.CountStartingWith("drawpixels"), 0);
    EXPECT_TRUE(log.Contains("source outside guest memory"));
    // Exactly up to the end is fine.
    Done(0x04088000, 512, 0, 0, src - 4, 64, 0, 0, 16, 4, 4);
    EXPECT_EQ(fbm.CountStartingWith("drawpixels"), 1);
    // Unmapped memory is refused.
    Done(0x04088000, 512, 0, 0, 0x00000000, 64, 0, 0, 16, 4, 4);
    // The start is mapped here, but only 16 bytes are left before the area ends at 0x14000. A
    // partly valid source is refused like an unmapped one.
    Done(0x04088000, 512, 0, 0, 0x00013FF0, 64, 0, 0, 16, 4, 4);
    EXPECT_EQ(fbm.CountStartingWith("drawpixels"), 1);
}

TEST_F(BlockTransferTest, WithoutBufferedRenderingOnlyTheCurrentTargetTakesUploads) {
    fbm.bufferedRendering = false;
    // States the order the test needs: the first upload goes to b, which is not current, and the
    // second to the current target.
    ASSERT_EQ(fbm.currentRenderTarget, c16);
    Done(0x04088000, 512, 0, 0, 0x08800000, 64, 0, 0, 16, 4, 4);
    EXPECT_TRUE(fbm.calls.empty());
    Done(0x04110000, 512, 0, 0, 0x08800000, 64, 0, 0, 16, 4, 2);
    EXPECT_TRUE(fbm.Called("drawpixels 00110000 0,0 fmt1 stride64 16x4"));
}

TEST_F(BlockTransferTest, FullScreenCopyToTheDisplayGoesToTheOutput) {
    fbm.bufferedRendering = false;
    // Either the displayed or the previously displayed buffer counts. The first copy goes to a,
    // the previous one.
    fbm.displayFramebuf = b;
    fbm.prevDisplayFramebuf = a;
    fbm.displayFormat = 3;
    const uint32_t v = 0xFF00FF00u;
    // Written to the destination, as the caller's memory copy would have done. Using the very last
    // pixel shows that all 272 rows of 512 are passed on.
    std::memcpy(Guest(0x04000000 + (271 * 512 + 511) * 4), &v, 4);
    Done(0x04000000, 512, 0, 0, 0x08800000, 512, 0, 0, 480, 272, 4);
    ASSERT_TRUE(fbm.Called("output fmt3 stride512 0"));
    EXPECT_EQ(fbm.output[271 * 512 + 511], v);
    // Other heights or strides, or with buffered rendering: no output draw.
    fbm.calls.clear();
    // Each of these misses one condition: 271 lines instead of 272, a stride of 480 instead of
    // 512, and a target that is neither displayed nor was displayed before.
    Done(0x04000000, 512, 0, 0, 0x08800000, 512, 0, 0, 480, 271, 4);
    Done(0x04088000, 480, 0, 0, 0x08800000, 512, 0, 0, 480, 272, 4);
    Done(0x04110000, 512, 0, 0, 0x08800000, 512, 0, 0, 480, 272, 4);
    EXPECT_EQ(fbm.CountStartingWith("output"), 0);
    fbm.bufferedRendering = true;
    Done(0x04088000, 512, 0, 0, 0x08800000, 512, 0, 0, 480, 272, 4);
    EXPECT_EQ(fbm.CountStartingWith("output"), 0);
}

TEST_F(FramebufferCommonTest, FitsTheOutputRectangle) {
    struct Case {
        // Type 0 fills the frame, 2 keeps the picture's shape, 1 goes half way towards filling and
        // 3 places it by offset and zoom. For type 2 in a 1920 x 1000 frame the width is 1000 x
        // 480 / 272 = 1764.7, and half of what remains is 77.6; both drop their fractions. A frame
        // of 270 lines or a multiple is overfilled slightly: 272 x 4 = 1088, starting at -4.
        int zoomType;
        float offsetX, offsetY, zoom;
        int uiState;
        float frameW, frameH;
        int rotation;
        float x, y, w, h;
    } cases[] = {
        {0, 0.5f, 0.5f, 1, 0, 1920, 1080, 0, 0, 0, 1920, 1080},
        {2, 0.5f, 0.5f, 1, 0, 1920, 1080, 0, 0, -4, 1920, 1088},  // 1080 = 4 x 270 lines
        {2, 0.5f, 0.5f, 1, 0, 960, 270, 0, 0, -1, 960, 272},
        {2, 0.5f, 0.5f, 1, 0, 1920, 1000, 0, 77, 0, 1764, 1000},
        {2, 0.5f, 0.5f, 1, 0, 1920, 1080, 2, 654, 0, 612, 1080},
        {2, 0.5f, 0.5f, 1, 0, 800, 800, 0, 0, 173, 800, 453},
        {1, 0.5f, 0.5f, 1, 0, 1920, 1080, 0, 7, 0, 1905, 1080},
        {1, 0.5f, 0.5f, 1, 0, 800, 800, 0, 0, 86, 800, 626},  // half way between fit and fill
        {1, 0.5f, 0.5f, 1, 0, 1920, 1080, 4, 420, 0, 1080, 1080},
        {1, 0.5f, 0.5f, 1, 0, 500, 1080, 2, 0, 98, 500, 882},  // rotated, wider than the frame
        {3, 0.75f, 0.5f, 2, 0, 1920, 1080, 0, -480, 268, 960, 544},
        {3, 0.75f, 0.5f, 2, 1, 1920, 1080, 0, 1440, 268, 960, 544},
        {3, 0.5f, 0.25f, 1, 1, 1920, 1080, 4, 824, -240, 272, 480},
    };
    // In the type 3 rows an offset of 0.5 is the centre. At zoom 2 the centred x is (1920 - 960) /
    // 2 = 480, and 0.75 moves it by 0.25 x 2 x 1920 = 960: to the left in state 0 and to the right
    // in state 1.
    for (const Case &c : cases) {
        g_Config.iSmallDisplayZoomType = c.zoomType;
        g_Config.fSmallDisplayOffsetX = c.offsetX;
        g_Config.fSmallDisplayOffsetY = c.offsetY;
        g_Config.fSmallDisplayZoomLevel = c.zoom;
        SetCurrentUIState(c.uiState);
        float x, y, w, h;
        FitOutputRectangle(x, y, w, h, 480, 272, c.frameW, c.frameH, c.rotation);
        const std::string what = "type " + std::to_string(c.zoomType) + " frame " + std::to_string(int(c.frameW)) +
                                 "x" + std::to_string(int(c.frameH)) + " rotation " + std::to_string(c.rotation);
        EXPECT_EQ(x, c.x) << what;
        EXPECT_EQ(y, c.y) << what;
        EXPECT_EQ(w, c.w) << what;
        EXPECT_EQ(h, c.h) << what;
    }
    // The UI state is global and the fixture does not restore it, so the test has to.
    SetCurrentUIState(0);
}

// The smallest RAM size puts the end at 0x0A000000. From 0x09FFFFF0 a request for 64 bytes gets
// the 16 that are left, and an address outside every area gets 0. The mirrors in the table give
// the same answers as the plain addresses. The last row asks for so much that address plus size
// would wrap in 32 bits, and must still get just the 32 MiB of RAM.
TEST_F(FramebufferCommonTest, GuestValidSizeStopsAtTheAreaEnd) {
    struct Case {
        uint32_t address, size, valid;
    } cases[] = {
        {0x08000000, 16, 16},
        {0x09FFFFF0, 64, 16},
        {0x49FFFFF0, 64, 16},  // RAM mirror
        {0x89FFFFF0, 64, 16},
        {0xC8000000, 4, 0},
        {0x0A000000, 4, 0},  // past the end of RAM
        {0x047FFFF0, 64, 16},
        {0x447FFFF0, 64, 16},
        {0x04800000, 4, 0},
        {0x00013FF0, 64, 16},
        {0x40013FF0, 64, 16},
        {0x00014000, 4, 0},
        {0x00000000, 4, 0},
        {0x08000000, 0xFFFFFFFF, 0x02000000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GuestValidSize(c.address, c.size), c.valid) << std::hex << c.address;
}

// Not on the fixture, because that sets up the smallest RAM. This test makes its own 64 MiB and
// frees it again.
TEST(GuestValidSizeLargeRam, RamBeyondTheFirst32MiB) {
    ASSERT_TRUE(InitGuestMemory(0x04000000));
    EXPECT_EQ(GuestValidSize(0x0BFFFFF0, 64), 16u);
    EXPECT_EQ(GuestValidSize(0x4BFFFFF0, 64), 16u);
    // The address refused in the table above is valid here: the limit follows the configured RAM
    // size, and the end is now 0x0C000000.
    EXPECT_EQ(GuestValidSize(0x0A000000, 64), 64u);
    EXPECT_EQ(GuestValidSize(0x0C000000, 64), 0u);
    ShutdownGuestMemory();
}

}  // namespace
