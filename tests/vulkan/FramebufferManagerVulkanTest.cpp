// The Vulkan framebuffer manager on lavapipe with validation: targets made, switched, resized and
// carried across frames through the common selection code, pixels read back into guest memory in
// the GE layouts and uploaded from there, copies between and within targets, the output image's
// passes, what the texture cache is told, and that destruction leaves no Vulkan object behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/TextureCacheCommon.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "GPU/Vulkan/FramebufferManagerVulkan.h"
#include "tests/support/TestSupport.h"
#include "tests/vulkan/VulkanTestContext.h"

namespace {

// The format tests give these layouts consecutive addresses 0x8000 apart. The largest buffer used
// there, 64 * 16 pixels of 4 bytes, takes 0x1000 bytes, so the targets never share guest memory.
constexpr uint32_t kFormats[] = {GeBufferFormat::Rgb565, GeBufferFormat::Rgba5551, GeBufferFormat::Rgba4444,
                                 GeBufferFormat::Rgba8888};
constexpr int kStride = 64;  // wider than the buffers, so that rows do not touch
// Half of kW is 24, the column where the two-colour tests change from one colour to the other. It
// must stay even for the halves to come out equal.
constexpr int kW = 48, kH = 16;

// The using-declarations stand in a public section so that tests can call BlitTargets and
// ResizeTarget directly. The middle one inherits the constructors, which lets the fixture build a
// Manager straight from its context.
class Manager : public FramebufferManagerVulkan {
public:
    using FramebufferManagerVulkan::BlitTargets;
    using FramebufferManagerVulkan::FramebufferManagerVulkan;
    using FramebufferManagerVulkan::ResizeTarget;
};

// Notes what the manager announces and then lets the base class act on it, so a test can check
// both the sequence of notices and the base's own renderTargets list. The stored pointers are not
// owned and may outlive their framebuffers; after a Destroyed notice only the change value may be
// looked at.
class RecordingTextureCache : public TextureCacheBase {
public:
    void DownloadRenderTargetForPalette(uint32_t, uint32_t) override {}
    void NotifyRenderTarget(EmulatedFramebuffer *fb, RenderTargetChange change) override {
        notices.push_back({fb, change});
        TextureCacheBase::NotifyRenderTarget(fb, change);
    }
    std::vector<std::pair<EmulatedFramebuffer *, RenderTargetChange>> notices;
};

// Viewport, region and scissor get the same size, so the selection code has no conflicting hints
// and the buffer comes out as width by height. Fields not set here, clearsDepth among them, stay
// zero until a test sets them. Every request names the same depth address.
RenderTargetRequest Request(uint32_t address, uint32_t format, int width, int height, int stride = kStride) {
    RenderTargetRequest r{};
    r.fbAddress = address;
    r.fbAddressTagged = address | 0x44000000;
    r.fbStride = uint32_t(stride);
    r.zAddress = 0x110000;
    r.zStride = uint32_t(stride);
    r.format = format;
    r.isDrawing = 1;
    r.depthFlag = 1;
    r.viewportWidth = r.regionWidth = r.scissorWidth = uint32_t(width);
    r.viewportHeight = r.regionHeight = r.scissorHeight = uint32_t(height);
    return r;
}

// RGBA bytes, red lowest. Channel values whose 4-, 5- and 6-bit levels are the same whether the
// conversion rounds or drops bits, and alphas on both sides of the 1-bit halfway point.
constexpr uint32_t kLeft = 0xFF4484FFu;   // R FF, G 84, B 44, A FF
constexpr uint32_t kRight = 0x00844400u;  // R 00, G 44, B 84, A 00
// R 44, G 00, B FF, A 80. The alpha of 128 lies just above half of 255, so it becomes 1 in a 1-bit
// alpha and 8 in a 4-bit one.
constexpr uint32_t kThird = 0x80FF0044u;

// The GE pixel of an RGBA8 colour, by the GE's bit layouts.
uint32_t GuestPixel(uint32_t format, uint32_t rgba) {
    const uint32_t r = rgba & 0xFF, g = rgba >> 8 & 0xFF, b = rgba >> 16 & 0xFF, a = rgba >> 24;
    // Scales 0..255 to 0..2^bits-1, rounding to nearest by adding 127 before the division. For
    // 0x84 in 6 bits: (132 * 63 + 127) / 255 = 33, the same as 132 >> 2.
    auto level = [](uint32_t v, uint32_t bits) { return (v * ((1u << bits) - 1) + 127) / 255; };
    switch (format) {
    // Red sits in the lowest bits. kLeft gives levels 31, 33 and 8, so 0x1F | 0x420 | 0x4000 =
    // 0x443F; its alpha is dropped.
    case GeBufferFormat::Rgb565: return level(r, 5) | level(g, 6) << 5 | level(b, 5) << 11;
    // kLeft gives 31, 16, 8 and alpha 1, which pack to 0xA21F.
    case GeBufferFormat::Rgba5551: return level(r, 5) | level(g, 5) << 5 | level(b, 5) << 10 | level(a, 1) << 15;
    // kLeft gives 15, 8, 4 and 15, which pack to 0xF48F.
    case GeBufferFormat::Rgba4444: return level(r, 4) | level(g, 4) << 4 | level(b, 4) << 8 | level(a, 4) << 12;
    default: return rgba;
    }
}

// Turns an offset within video memory into the guest address the CPU side uses, so 0x020000
// becomes 0x04020000. An address that already has the bit set is unchanged.
uint32_t BufferAddress(uint32_t fbAddress) {
    return fbAddress | 0x04000000;
}
// Starting from 0 keeps the upper half clear when only 2 bytes are read, so the result compares
// directly with GuestPixel. Bytes must not exceed 4, the size of v.
uint32_t ReadGuest(uint32_t address, uint32_t bytes) {
    uint32_t v = 0;
    std::memcpy(&v, GuestMemoryBase + address, bytes);
    return v;
}
// Rows are fbStride pixels apart, not bufferWidth, so x may also run into the padding behind a
// row. Pixel 22,3 of a 4-byte buffer with stride 64 lies (3 * 64 + 22) * 4 = 856 bytes in.
uint32_t GuestAt(const EmulatedFramebuffer *fb, int x, int y) {
    const uint32_t bpp = BytesPerPixel(fb->format);
    return ReadGuest(BufferAddress(fb->fbAddress) + (uint32_t(y) * fb->fbStride + uint32_t(x)) * bpp, bpp);
}
// Covers whole rows including their padding, for the buffer's current height. The entire span must
// lie in guest memory, so this does not suit a buffer that runs past the end of video memory.
void FillGuest(const EmulatedFramebuffer *fb, uint8_t value) {
    std::memset(GuestMemoryBase + BufferAddress(fb->fbAddress), value,
                size_t(fb->fbStride) * BytesPerPixel(fb->format) * fb->bufferHeight);
}

// Sets up guest memory and a manager on the Vulkan context, and puts the global GE state and
// statistics back afterwards. A test selects a target, draws with Fill and checks with
// ExpectPixels, which goes through guest memory.
class FramebufferManagerVulkanTest : public VulkanTestContext {
protected:
    void SetUp() override {
        VulkanTestContext::SetUp();
        // Returning here leaves manager_ null, which TearDown takes as the sign that there is
        // nothing of this fixture's to undo.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        // Both globals are copied before the manager exists, so whatever it or the selection code
        // changes can be restored.
        savedDerived_ = geDerived;
        savedStats_ = gpuStats;
        manager_ = std::make_unique<Manager>(&context);
        ASSERT_TRUE(manager_->Valid());
        manager_->SetTextureCache(&textures_);
        // Creation would load guest memory through the GPU object; tests upload by hand.
        manager_->skipMemorySync = true;
    }
    void TearDown() override {
        if (manager_) {
            // The manager must go before the base class tears the context down, because its images
            // and passes belong to that device. A test that has already reset it must also restore
            // the globals and shut guest memory down itself.
            manager_.reset();
            geDerived = savedDerived_;
            gpuStats = savedStats_;
            ShutdownGuestMemory();
        }
        VulkanTestContext::TearDown();
    }

    // Sets the host size of the 480x272 screen. It has to precede Select, since a target takes its
    // scale from these values when it is made: at scale 2 a 48-wide buffer gets a renderWidth of
    // 96.
    void SetScale(int scale) {
        manager_->renderWidth = 480.0f * float(scale);
        manager_->renderHeight = 272.0f * float(scale);
    }
    EmulatedFramebuffer *Select(const RenderTargetRequest &request) {
        return manager_->SelectRenderTarget(request, 0);
    }
    // Draws a colour into host pixels of whatever the open pass draws into.
    void Fill(int x, int y, int w, int h, uint32_t rgba) {
        // Asking for the command buffer also opens a pass if none is open, which the clear below
        // needs: vkCmdClearAttachments is valid only inside a render pass. The result is null when
        // the current target has no images.
        VkCommandBuffer cmd = manager_->CurrentCommandBuffer();
        ASSERT_NE(cmd, VK_NULL_HANDLE);
        VkClearAttachment a{};
        a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        // Component i comes from byte i, so red is the lowest byte. Dividing by 255 lets an 8-bit
        // UNORM image store exactly the byte that was asked for.
        for (int i = 0; i < 4; ++i)
            a.clearValue.color.float32[i] = float(rgba >> (8 * i) & 0xFF) / 255.0f;
        // The rectangle is in host pixels, so callers multiply guest coordinates by the scale. The
        // last two values select layer 0 and one layer.
        VkClearRect rect{{{x, y}, {uint32_t(w), uint32_t(h)}}, 0, 1};
        vkCmdClearAttachments(cmd, 1, &a, 1, &rect);
    }
    // Reads the whole buffer back and checks each pixel against expected(x, y) (RGBA8).
    template <typename Expected>
    void ExpectPixels(EmulatedFramebuffer *fb, Expected expected) {
        // A known filler goes in first, so that pixels the readback fails to write show up as
        // wrong instead of passing on old contents.
        FillGuest(fb, 0xEE);
        manager_->ReadbackRegion(fb, true, 0, 0, fb->bufferWidth, fb->bufferHeight);
        // Counts all mismatches but prints just the first four: the increment runs for each wrong
        // pixel, whether or not the message is still wanted.
        int wrong = 0;
        for (int y = 0; y < fb->bufferHeight; ++y)
            for (int x = 0; x < fb->bufferWidth; ++x)
                if (GuestAt(fb, x, y) != GuestPixel(fb->format, expected(x, y)) && wrong++ < 4)
                    ADD_FAILURE() << "pixel " << x << "," << y << " of " << std::hex << fb->fbAddress << ": "
                                  << GuestAt(fb, x, y) << " not " << GuestPixel(fb->format, expected(x, y));
        EXPECT_EQ(wrong, 0);
    }
    // The open pass has to end before the command buffer is submitted, hence EndFrame first.
    void NextFrame() {
        manager_->EndFrame();
        ASSERT_TRUE(context.SubmitFrame());
    }

    // Declared before manager_ and so destroyed after it. The manager sends Destroyed notices from
    // its destructor and needs this object alive then.
    RecordingTextureCache textures_;
    std::unique_ptr<Manager> manager_;
    GeDerivedState savedDerived_;
    GpuStatistics savedStats_;
};

TEST_F(FramebufferManagerVulkanTest, SwitchingTargetsKeepsEachOnesPixelsAcrossFrames) {
    EmulatedFramebuffer *a = Select(Request(0x000000, GeBufferFormat::Rgba8888, kW, kH));
    ASSERT_NE(FramebufferManagerVulkan::TargetImagesOf(a), nullptr);
    EXPECT_EQ(manager_->PassTarget(), a);
    Fill(0, 0, kW, kH, kLeft);
    EmulatedFramebuffer *b = Select(Request(0x020000, GeBufferFormat::Rgba8888, kW, kH));
    ASSERT_NE(b, a);
    EXPECT_EQ(manager_->PassTarget(), b);
    // Left alone, a new target is cleared to 0.
    Fill(0, 0, kW / 2, kH, kRight);
    NextFrame();

    // Back to the first, clearing depth: its colour is loaded, not cleared.
    RenderTargetRequest again = Request(0x000000, GeBufferFormat::Rgba8888, kW, kH);
    // A depth clear could tempt the manager into a pass that clears everything; the kLeft pixels
    // expected below would then be lost.
    again.clearsDepth = 1;
    EXPECT_EQ(Select(again), a);
    EXPECT_EQ(manager_->PassTarget(), a);
    Fill(4, 4, 2, 2, kThird);
    NextFrame();
    // A new frame begins the pass again on the current target.
    EXPECT_FALSE(manager_->InRenderPass());
    Fill(10, 10, 1, 1, kRight);
    EXPECT_EQ(manager_->PassTarget(), a);

    // Tests the latest drawing first: the single pixel from the third frame, then the 2x2 block
    // from the second, then the fill from the first. Each layer must have survived the frame
    // changes after it.
    ExpectPixels(a, [](int x, int y) {
        if (x == 10 && y == 10)
            return kRight;
        return (x >= 4 && x < 6 && y >= 4 && y < 6) ? kThird : kLeft;
    });
    ExpectPixels(b, [](int x, int) { return x < kW / 2 ? kRight : 0u; });
}

TEST_F(FramebufferManagerVulkanTest, ReadbackWritesEachGeLayoutAtEveryScale) {
    for (int scale : {1, 2}) {
        SetScale(scale);
        // Scale 2 starts at 0x40000, past the four targets of scale 1, so its requests make new
        // targets instead of finding ones with the old scale.
        uint32_t address = 0x000000 + uint32_t(scale - 1) * 0x40000;
        for (uint32_t format : kFormats) {
            SCOPED_TRACE(testing::Message() << "format " << format << " scale " << scale);
            EmulatedFramebuffer *fb = Select(Request(address, format, kW, kH));
            address += 0x8000;
            ASSERT_NE(FramebufferManagerVulkan::TargetImagesOf(fb), nullptr);
            ASSERT_EQ(fb->renderWidth, kW * scale);
            // At scale 2 this covers host columns 0 to 47, which are guest columns 0 to 23. The
            // colour edge falls between guest pixels, so scaling down has nothing to blend.
            Fill(0, 0, kW * scale / 2, kH * scale, kLeft);
            Fill(kW * scale / 2, 0, kW * scale / 2, kH * scale, kRight);
            ExpectPixels(fb, [](int x, int) { return x < kW / 2 ? kLeft : kRight; });

            // Only the rectangle's pixels are written; the row padding past the buffer stays.
            const uint32_t bpp = BytesPerPixel(format);
            FillGuest(fb, 0xEE);
            // Columns 22 to 25 straddle the edge at 24: two pixels of kLeft, then two of kRight.
            // An offset error in x would therefore show as a wrong colour as well as a wrong
            // position.
            manager_->ReadbackRegion(fb, true, 22, 3, 4, 2);
            const uint32_t sentinel = bpp == 4 ? 0xEEEEEEEEu : 0xEEEEu;
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kStride; ++x) {
                    const bool inside = x >= 22 && x < 26 && y >= 3 && y < 5;
                    const uint32_t want = inside ? GuestPixel(format, x < kW / 2 ? kLeft : kRight) : sentinel;
                    ASSERT_EQ(GuestAt(fb, x, y), want) << x << "," << y;
                }
        }
    }
}

TEST_F(FramebufferManagerVulkanTest, GuestPixelsUploadedReadBackUnchanged) {
    // A fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    for (int scale : {1, 2}) {
        SetScale(scale);
        uint32_t address = uint32_t(scale - 1) * 0x40000;
        for (uint32_t format : kFormats) {
            SCOPED_TRACE(testing::Message() << "format " << format << " scale " << scale);
            EmulatedFramebuffer *fb = Select(Request(address, format, kW, kH));
            address += 0x8000;
            ASSERT_NE(FramebufferManagerVulkan::TargetImagesOf(fb), nullptr);
            // Counts the padding too, because the upload takes a contiguous memory range: 2048
            // bytes for the 16-bit formats and 4096 for Rgba8888.
            const uint32_t bytes = kStride * kH * BytesPerPixel(format);
            std::vector<uint8_t> pattern(bytes);
            for (uint8_t &byte : pattern)
                byte = uint8_t(random());
            std::memcpy(GuestMemoryBase + BufferAddress(fb->fbAddress), pattern.data(), bytes);
            manager_->UploadMemoryRange(BufferAddress(fb->fbAddress), bytes, false);
            manager_->RebindRenderTarget();

            // Wipes the uploaded pattern from guest memory; otherwise the comparison would succeed
            // even if the readback wrote nothing.
            FillGuest(fb, 0);
            manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
            const uint32_t bpp = BytesPerPixel(format);
            // Compares the first 48 pixels of each row only. The padding was zeroed above and is
            // not read back, so it no longer matches the pattern.
            for (int y = 0; y < kH; ++y)
                ASSERT_EQ(std::memcmp(GuestMemoryBase + BufferAddress(fb->fbAddress) + size_t(y) * kStride * bpp,
                                      pattern.data() + size_t(y) * kStride * bpp, size_t(kW) * bpp),
                          0)
                    << "row " << y;
        }
    }
}

TEST_F(FramebufferManagerVulkanTest, ReadbackThatWouldLeaveGuestMemoryIsRefused) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    // 4 KiB below the end of video memory: row 0 fits, the buffer does not.
    constexpr uint32_t kAddress = 0x7FF000;
    EmulatedFramebuffer *fb = Select(Request(kAddress, GeBufferFormat::Rgba8888, kW, kH, 512));
    ASSERT_NE(FramebufferManagerVulkan::TargetImagesOf(fb), nullptr);
    Fill(0, 0, kW, kH, kLeft);
    const uint32_t base = BufferAddress(kAddress);
    // Confirms the premise of the cases: of 0x2000 bytes from here just the first 0x1000 are
    // valid.
    ASSERT_EQ(GuestValidSize(base, 0x2000), 0x1000u);
    struct Case {
        int y, height;
        bool done;
    };
    // Rows are 2 KiB apart: rows 0 and 1 lie in video memory, row 2 does not.
    const Case cases[] = {{0, 2, true}, {0, 3, false}, {2, 1, false}, {0, kH, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "+" << c.height);
        log.Clear();
        // Fills just the valid 4 KiB. FillGuest would write 512 * 4 * 16 = 32 KiB and run past
        // video memory.
        std::memset(GuestMemoryBase + base, 0xCD, 0x1000);
        manager_->ReadbackRegion(fb, true, 0, c.y, kW, c.height);
        EXPECT_EQ(ReadGuest(base, 4), c.done ? kLeft : 0xCDCDCDCDu);
        // For the case that starts at row 2 the first pixel would stay untouched either way, so
        // there the log message is what proves the refusal.
        EXPECT_EQ(log.Contains("leaves guest memory"), !c.done);
    }
}

TEST_F(FramebufferManagerVulkanTest, ResizingKeepsTheOverlapAndTellsTheTextureCache) {
    EmulatedFramebuffer *fb = Select(Request(0x000000, GeBufferFormat::Rgba8888, kW, kH));
    ASSERT_NE(FramebufferManagerVulkan::TargetImagesOf(fb), nullptr);
    ASSERT_EQ(textures_.notices.size(), 1u);
    EXPECT_EQ(textures_.notices[0].second, RenderTargetChange::Created);
    Fill(0, 0, kW, kH, kLeft);
    Fill(0, 0, 8, 4, kThird);

    struct Case {
        int width, height;
        bool force;
        int expectWidth, expectHeight;
    };
    // Without force the buffer only grows.
    const Case cases[] = {{64, 32, false, 64, 32}, {32, 8, false, 64, 32}, {32, 8, true, 32, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.force ? " forced" : ""));
        // The readback at the end of the previous round may have closed the pass. Binding again
        // makes sure the resize happens to a target that is being drawn into.
        manager_->RebindRenderTarget();
        textures_.notices.clear();
        // Worked out before the call, since ResizeTarget overwrites the dimensions it compares.
        const bool changes = fb->bufferWidth != c.expectWidth || fb->bufferHeight != c.expectHeight;
        manager_->ResizeTarget(fb, c.width, c.height, c.force);
        EXPECT_EQ(fb->bufferWidth, c.expectWidth);
        EXPECT_EQ(fb->bufferHeight, c.expectHeight);
        VulkanTargetImages *images = FramebufferManagerVulkan::TargetImagesOf(fb);
        ASSERT_NE(images, nullptr);
        EXPECT_EQ(images->width, uint32_t(c.expectWidth));
        EXPECT_EQ(images->height, uint32_t(c.expectHeight));
        EXPECT_EQ(textures_.notices.size(), changes ? 1u : 0u);
        if (changes) {
            EXPECT_EQ(textures_.notices[0].second, RenderTargetChange::Changed);
        }
        // The pass that drew into it goes on in the new images.
        EXPECT_EQ(manager_->PassTarget(), fb);
        // Area gained by growing reads as 0, and what was drawn in the old 48x16 stays in place.
        // After the shrink x and y stay below 32 and 8, so the 0 case no longer occurs.
        ExpectPixels(fb, [](int x, int y) {
            if (x < 8 && y < 4)
                return kThird;
            return x < kW && y < kH ? kLeft : 0u;
        });
    }
}

TEST_F(FramebufferManagerVulkanTest, BlitsCopyBetweenAndWithinTargetsAtEachScale) {
    for (int scale : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        SetScale(scale);
        const uint32_t base = uint32_t(scale - 1) * 0x40000;
        EmulatedFramebuffer *src = Select(Request(base, GeBufferFormat::Rgba8888, kW, kH));
        Fill(0, 0, kW * scale, kH * scale, kLeft);
        Fill(0, 0, 4 * scale, 4 * scale, kThird);
        EmulatedFramebuffer *dst = Select(Request(base + 0x8000, GeBufferFormat::Rgba8888, kW, kH));
        ASSERT_NE(src, dst);
        // The 8x8 source block lands at 10,6, and its 4x4 corner of kThird at columns 10 to 13,
        // rows 6 to 9. Coordinates are guest pixels at both scales.
        manager_->BlitTargets(dst, 10, 6, src, 0, 0, 8, 8, 4);
        // Overlapping rectangles inside one target.
        manager_->BlitTargets(src, 2, 2, src, 0, 0, 8, 8, 4);
        // The blits also wrote to src, but the selected target is still dst, and the pass has to
        // return to it.
        manager_->RebindRenderTarget();
        EXPECT_EQ(manager_->PassTarget(), dst);

        ExpectPixels(dst, [](int x, int y) {
            if (x >= 10 && x < 18 && y >= 6 && y < 14)
                return (x < 14 && y < 10) ? kThird : kLeft;
            return 0u;
        });
        ExpectPixels(src, [](int x, int y) {
            if (x >= 2 && x < 10 && y >= 2 && y < 10)
                return (x < 6 && y < 6) ? kThird : kLeft;
            return (x < 4 && y < 4) ? kThird : kLeft;
        });
    }
}

TEST_F(FramebufferManagerVulkanTest, SampledColourIsACopyOnlyForTheTargetBeingDrawn) {
    EmulatedFramebuffer *a = Select(Request(0x000000, GeBufferFormat::Rgba8888, kW, kH));
    Fill(0, 0, kW, kH, kLeft);
    EmulatedFramebuffer *b = Select(Request(0x020000, GeBufferFormat::Rgba8888, kW, kH));
    VulkanTargetImages *imagesA = FramebufferManagerVulkan::TargetImagesOf(a);
    VulkanTargetImages *imagesB = FramebufferManagerVulkan::TargetImagesOf(b);

    // Target a is not being drawn into, so its own view can be sampled even though a copy is
    // permitted.
    EXPECT_EQ(manager_->BindFramebufferColor(a, BindFramebufferColorFlags::MayCopy), imagesA->colour.View());
    EXPECT_EQ(manager_->PassTarget(), b);
    // A null framebuffer stands for the current target. An image cannot be sampled plainly while
    // it is the pass's attachment, so a view of a separate image is expected.
    const VkImageView copy = manager_->BindFramebufferColor(nullptr, 0);
    EXPECT_NE(copy, VK_NULL_HANDLE);
    EXPECT_NE(copy, imagesB->colour.View());
    // The pass is open again on the target, contents kept.
    EXPECT_EQ(manager_->PassTarget(), b);
    Fill(0, 0, 2, 2, kThird);
    ExpectPixels(b, [](int x, int y) { return x < 2 && y < 2 ? kThird : 0u; });

    manager_->bufferedRendering = false;
    EXPECT_EQ(manager_->BindFramebufferColor(a, 0), VkImageView(VK_NULL_HANDLE));
}

TEST_F(FramebufferManagerVulkanTest, ReleasedImagesLeaveTheTargetWithoutPassOrPixels) {
    EmulatedFramebuffer *a = Select(Request(0x000000, GeBufferFormat::Rgba8888, kW, kH));
    EmulatedFramebuffer *b = Select(Request(0x020000, GeBufferFormat::Rgba8888, kW, kH));
    // Releasing a target that is not drawn into leaves the open pass alone.
    manager_->ReleaseRenderTargetImages(a);
    EXPECT_EQ(a->backendObject, nullptr);
    EXPECT_EQ(manager_->PassTarget(), b);
    EXPECT_EQ(manager_->RenderTargetColourView(a), VkImageView(VK_NULL_HANDLE));

    // The current one: its pass ends and nothing can be drawn until it has images again.
    manager_->ReleaseRenderTargetImages(b);
    EXPECT_FALSE(manager_->InRenderPass());
    EXPECT_EQ(manager_->CurrentCommandBuffer(), VkCommandBuffer(VK_NULL_HANDLE));
    FillGuest(b, 0xEE);
    // Without images there is nothing to read, and the filler in guest memory must stay as it was.
    manager_->ReadbackRegion(b, true, 0, 0, kW, kH);
    EXPECT_EQ(GuestAt(b, 0, 0), 0xEEEEEEEEu);
    manager_->ResizeTarget(b, 64, 32, true);
    EXPECT_EQ(b->bufferWidth, 64);
    NextFrame();
}

TEST_F(FramebufferManagerVulkanTest, OutputImageIsClearedOncePerFrameAndClearedOnlyInThePicture) {
    manager_->bufferedRendering = false;
    // With no target selected and buffered rendering off, Fill draws into the output image.
    ASSERT_EQ(manager_->currentRenderTarget, nullptr);
    Fill(0, 0, context.width, context.height, kLeft);
    EXPECT_TRUE(manager_->InRenderPass());
    // The output image has no EmulatedFramebuffer, so a null PassTarget does not mean that no pass
    // is open; InRenderPass tells the two apart.
    EXPECT_EQ(manager_->PassTarget(), nullptr);
    // A second pass in the frame keeps what the first drew.
    manager_->EndFrame();
    Fill(0, 0, 4, 4, kThird);
    manager_->ClearOutputArea(false, false, true, 0, 0.0f, 0);  // depth only: colour untouched
    manager_->EndFrame();
    ASSERT_TRUE(context.SubmitFrame());
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(context.ReadColourTarget(&pixels));
    ASSERT_EQ(pixels.size(), size_t(context.width) * context.height);
    EXPECT_EQ(pixels[0], kThird);
    EXPECT_EQ(pixels[5 * context.width + 5], kLeft);

    // The next frame starts cleared; a colour clear covers the picture.
    manager_->ClearOutputArea(true, true, false, kRight, 0.0f, 0);
    manager_->EndFrame();
    ASSERT_TRUE(context.SubmitFrame());
    ASSERT_TRUE(context.ReadColourTarget(&pixels));
    EXPECT_EQ(pixels[0], kRight);
    // The last pixel is the far corner, which together with the first shows that the clear spans
    // the picture in both directions.
    EXPECT_EQ(pixels[pixels.size() - 1], kRight);
}

TEST_F(FramebufferManagerVulkanTest, DestructionReleasesEveryObjectAndTellsTheTextureCache) {
    SetScale(2);
    EmulatedFramebuffer *a = Select(Request(0x000000, GeBufferFormat::Rgb565, kW, kH));
    EmulatedFramebuffer *b = Select(Request(0x020000, GeBufferFormat::Rgba8888, kW, kH));
    // Replaces images that commands of this frame may still use, so the old ones must also be
    // released by the end.
    manager_->ResizeTarget(b, 64, 32, true);
    manager_->BlitTargets(a, 0, 0, b, 0, 0, 8, 8, 4);
    manager_->ReadbackRegion(a, true, 0, 0, 4, 4);  // through a temporary image
    (void)manager_->BindFramebufferColor(b, 0);
    ASSERT_EQ(textures_.renderTargets.size(), 2u);
    NextFrame();
    // Drops the Created and Changed notices, leaving the list to what the destructor sends.
    textures_.notices.clear();
    manager_.reset();
    EXPECT_TRUE(textures_.renderTargets.empty());
    ASSERT_EQ(textures_.notices.size(), 2u);
    for (const auto &notice : textures_.notices)
        EXPECT_EQ(notice.second, RenderTargetChange::Destroyed);
    // Any image, view, memory, framebuffer or render pass left is reported when the device goes.
    context.Destroy();
    EXPECT_TRUE(TakeMessages().empty());
    // TearDown skips its own restoring once manager_ is null, so the same steps are done here.
    geDerived = savedDerived_;
    gpuStats = savedStats_;
    ShutdownGuestMemory();
}

}  // namespace
