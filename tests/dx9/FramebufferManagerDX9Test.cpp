// The D3D9 framebuffer manager's own operations on the recording device: targets made, resized
// and switched through the common selection code, pixels read back into guest memory in the GE
// layouts and drawn from there, refusals, refused creations and what destruction leaves.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/FramebufferManagerDX9.h"
#include "GPU/Directx9/TextureCacheDX9.h"
#include "GPU/Directx9/TextureCacheDX9Seams.h"
#include "GPU/Directx9/helper/dx_fbo.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

// Selects render targets on the manager as draws would, then moves pixels between those targets
// and guest memory and compares both sides. Request describes a draw's buffer and Select hands it
// to the manager; FillHost and HostAt work on surface memory, FillGuest and GuestAt on guest
// memory, and GuestPixel gives the value that one should become in the other. Guest memory is
// usually filled with a pattern before a read-back, so that pixels left alone can be told from
// pixels written. The fixture owns device and manager, and destroys the manager while the device
// and guest memory still exist.
constexpr uint32_t kFormats[] = {GeBufferFormat::Rgb565, GeBufferFormat::Rgba5551, GeBufferFormat::Rgba4444,
                                 GeBufferFormat::Rgba8888};
constexpr int kStride = 64;  // wider than the buffers, so that rows do not touch
// With a stride of 64 each row leaves 16 pixels that belong to no buffer, where a write past the
// width shows.
constexpr int kW = 48, kH = 16;

// The using-declarations bring the inherited operations into the public section, so that tests can
// call them without going through a draw.
class Manager : public FramebufferManagerDX9 {
public:
    using FramebufferManagerDX9::DrawPixelsToOutput;
    using FramebufferManagerDX9::DrawPixelsToTarget;
    using FramebufferManagerDX9::ReadbackRegion;
    using FramebufferManagerDX9::ResizeTarget;
    using FramebufferManagerDX9::UploadMemoryRange;
};

// Null when the target could not be created; tests assert on it before looking at pixels.
FramebufferObjectDX9 *Target(const EmulatedFramebuffer *fb) {
    return static_cast<FramebufferObjectDX9 *>(fb->backendObject);
}

// Makes a drawing request whose viewport, region and scissor all have the same size, so the
// manager's size estimate has one possible answer. The stride is in pixels and is shared by colour
// and depth.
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

// A 32-bit pixel of a surface: A8R8G8B8 is B, G, R, A in memory, a little-endian 0xAARRGGBB.
uint32_t *Pixel(IDirect3DSurface9 *surface, int x, int y) {
    // The pitch is in bytes, so the row is added before the cast and x after it, where it counts
    // whole pixels.
    return reinterpret_cast<uint32_t *>(surface->memory->bytes.data() + size_t(y) * surface->pitch) + x;
}
uint32_t HostAt(const FramebufferObjectDX9 *fbo, int x, int y) {
    return *Pixel(fbo->surface, x, y);
}
// Takes host pixels, so callers multiply guest positions by the scale. It writes straight to
// surface memory and needs no device call.
void FillHost(const FramebufferObjectDX9 *fbo, int x, int y, int w, int h, uint32_t argb) {
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col)
            *Pixel(fbo->surface, col, row) = argb;
}

// The GE pixel an A8R8G8B8 colour is stored as: the top bits of each channel.
uint32_t GuestPixel(uint32_t format, uint32_t argb) {
    // Red ends up in the lowest bits, whereas A8R8G8B8 has blue there. For 0xCC336699 the 565
    // parts are r 0x33 >> 3 = 6, g 0x66 >> 2 = 25 and b 0x99 >> 3 = 19, which gives 0x9B26; the
    // 4444 value is 0xC963.
    const uint32_t a = argb >> 24, r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    switch (format) {
    case GeBufferFormat::Rgb565: return (r >> 3) | (g >> 2) << 5 | (b >> 3) << 11;
    case GeBufferFormat::Rgba5551: return (r >> 3) | (g >> 3) << 5 | (b >> 3) << 10 | (a >> 7) << 15;
    case GeBufferFormat::Rgba4444: return (r >> 4) | (g >> 4) << 4 | (b >> 4) << 8 | (a >> 4) << 12;
    default: return r | g << 8 | b << 16 | a << 24;
    }
}

// Red and blue differ in both colours, so exchanged channels are noticed. Alpha 0xCC sets the
// single alpha bit of 5551 and 0x59 leaves it clear, which tests both of its values.
constexpr uint32_t kLeft = 0xCC336699;   // A, R, G, B
constexpr uint32_t kRight = 0x59FF0059;

// Requests carry a bare offset such as 0x88000; guest memory is reached at 0x04088000.
uint32_t BufferAddress(uint32_t fbAddress) {
    return fbAddress | 0x04000000;
}
// Copies two or four bytes into a zeroed word, so a 16-bit pixel comes back with its upper half 0.
uint32_t ReadGuest(uint32_t address, uint32_t format) {
    uint32_t v = 0;
    std::memcpy(&v, GuestMemoryBase + address, BytesPerPixel(format));
    return v;
}
// Goes by the buffer's present format and stride, so after a format change it reads with the new
// pixel size. At 32 bits and stride 64, pixel (20, 4) is (4 * 64 + 20) * 4 = 1104 bytes in.
uint32_t GuestAt(const EmulatedFramebuffer *fb, int x, int y) {
    const uint32_t bpp = BytesPerPixel(fb->format);
    return ReadGuest(BufferAddress(fb->fbAddress) + (uint32_t(y) * fb->fbStride + uint32_t(x)) * bpp, fb->format);
}
void FillGuest(uint32_t address, uint32_t bytes, uint8_t value) {
    std::memset(GuestMemoryBase + address, value, bytes);
}

// Depth in the top 24 bits of a D24S8 word, stencil in the low 8.
uint32_t DepthWordAt(const FramebufferObjectDX9 *fbo, int x, int y) {
    return *Pixel(fbo->depthStencil, x, y);
}

class FramebufferManagerDX9Test : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the test framework skip the test body, which would otherwise
        // write through GuestMemoryBase without memory behind it.
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        d3dDevice = &device_;
        supportsIntz = false;
        dxstate = D3DRenderStateCache();
        savedConfig_ = g_Config;
        savedDerived_ = geDerived;
        savedStats_ = gpuStats;
        g_Config.bDisableSlowFramebufEffects = false;
        dxstate.viewport.set(0, 0, kW, kH, 0.0f, 1.0f);
        dxstate.scissorTest.disable();
        NewManager(1);
    }
    void TearDown() override {
        // The manager goes first, because its destructor releases device objects and may still use
        // the globals put back below.
        manager_.reset();
        g_Config = savedConfig_;
        geDerived = savedDerived_;
        gpuStats = savedStats_;
        d3dDevice = nullptr;
        ShutdownGuestMemory();
    }

    // Replaces the manager, and with it all buffers known so far, so pointers from an earlier
    // Select must not be used afterwards. The assignment destroys the old manager after the new
    // one has been built.
    void NewManager(int scale) {
        manager_ = std::make_unique<Manager>();
        // Creation would load guest memory through the GPU object; tests upload by hand.
        manager_->skipMemorySync = true;
        // The scale follows from the render size against the 480 x 272 screen: at scale 2 a buffer
        // 48 pixels wide gets a target 96 wide.
        manager_->renderWidth = 480.0f * float(scale);
        manager_->renderHeight = 272.0f * float(scale);
    }
    EmulatedFramebuffer *Select(const RenderTargetRequest &request) {
        return manager_->SelectRenderTarget(request, 0);
    }

    // Declared before the manager and so destroyed after it.
    IDirect3DDevice9 device_;
    std::unique_ptr<Manager> manager_;
    Config savedConfig_;
    GeDerivedState savedDerived_;
    GpuStatistics savedStats_;
};

TEST_F(FramebufferManagerDX9Test, TargetsOfEachFormatAreReadBackInTheGeLayout) {
    for (int scale : {1, 2}) {
        for (uint32_t format : kFormats) {
            SCOPED_TRACE(testing::Message() << "format " << format << " scale " << scale);
            NewManager(scale);
            // A separate address for each format keeps one buffer's memory from being mistaken for
            // another's.
            const uint32_t address = 0x40000 * (format + 1);
            EmulatedFramebuffer *fb = Select(Request(address, format, kW, kH));
            ASSERT_NE(Target(fb), nullptr);
            const FramebufferObjectDX9 *fbo = Target(fb);
            EXPECT_EQ(fbo->colorDepth, FboColorDepthForFormat(format));
            EXPECT_EQ(fbo->width, kW * scale);
            EXPECT_EQ(fbo->height, kH * scale);
            EXPECT_EQ(fb->renderWidth, kW * scale);
            EXPECT_EQ(manager_->currentRenderTarget, fb);
            EXPECT_EQ(device_.BoundRenderTarget(), fbo->surface);
            EXPECT_EQ(device_.BoundDepthStencil(), fbo->depthStencil);
            // Created clear.
            EXPECT_EQ(HostAt(fbo, kW * scale - 1, kH * scale - 1), 0u);
            EXPECT_EQ(DepthWordAt(fbo, kW * scale - 1, kH * scale - 1), 0u);

            // Random colours, half the buffer each: the conversion must hold for any channel value.
            std::mt19937 rng(format * 10 + scale);
            // The generator is seeded from format and scale, so a failing colour comes back on the
            // next run.
            const uint32_t left = rng(), right = rng();
            // The halves meet at a guest pixel boundary. At scale 2 each guest pixel is therefore
            // a 2 x 2 block of one colour, and scaling down cannot mix the two.
            FillHost(fbo, 0, 0, kW / 2 * scale, kH * scale, left);
            FillHost(fbo, kW / 2 * scale, 0, kW / 2 * scale, kH * scale, right);
            const uint32_t bpp = BytesPerPixel(format);
            const uint32_t base = BufferAddress(address);
            FillGuest(base, kStride * kH * bpp, 0xCD);
            // Read through the format, which makes it 0xCDCD for 16-bit pixels and 0xCDCDCDCD for
            // 32-bit ones.
            const uint32_t untouched = ReadGuest(base, format);

            // A part first: only its pixels change.
            manager_->ReadbackRegion(fb, true, 20, 4, 8, 3);
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kStride; ++x) {
                    // The part spans columns 20 to 27 and so crosses the colour change at 24,
                    // which catches a source offset that was dropped or not scaled.
                    const bool inside = x >= 20 && x < 28 && y >= 4 && y < 7;
                    const uint32_t want = inside ? GuestPixel(format, x < kW / 2 ? left : right) : untouched;
                    ASSERT_EQ(GuestAt(fb, x, y), want) << x << "," << y;
                }
            }
            // The whole buffer: the stride's pixels past its width stay as they were.
            manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kStride; ++x) {
                    const uint32_t want =
                        x < kW / 2 ? GuestPixel(format, left) : x < kW ? GuestPixel(format, right) : untouched;
                    ASSERT_EQ(GuestAt(fb, x, y), want) << x << "," << y;
                }
            }
            EXPECT_EQ(device_.BoundRenderTarget(), fbo->surface);  // still the draw's target
        }
    }
}

TEST_F(FramebufferManagerDX9Test, GuestPixelsDrawnIntoTargetsReadBackUnchanged) {
    // One generator runs through all passes, so every format and scale gets different bytes, and
    // the fixed seed keeps them repeatable.
    std::mt19937 rng(7);
    for (int scale : {1, 3}) {
        for (uint32_t format : kFormats) {
            SCOPED_TRACE(testing::Message() << "format " << format << " scale " << scale);
            NewManager(scale);
            const uint32_t address = 0x40000 * (format + 1);
            const uint32_t base = BufferAddress(address);
            const uint32_t bpp = BytesPerPixel(format);
            const uint32_t bytes = kStride * kH * bpp;
            EmulatedFramebuffer *fb = Select(Request(address, format, kW, kH));
            ASSERT_NE(Target(fb), nullptr);

            // Covers whole strides, including the 16 pixels per row that never reach the target.
            std::vector<uint8_t> memory(bytes);
            for (uint8_t &b : memory)
                b = uint8_t(rng());
            std::memcpy(GuestMemoryBase + base, memory.data(), bytes);
            manager_->UploadMemoryRange(base, bytes, false);
            // Guest memory is wiped after the upload; whatever the read-back finds there must have
            // come from the target.
            FillGuest(base, bytes, 0);
            manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
            // Compares 48 pixels of a row and leaves out the rest of the stride, which was wiped
            // and is not written back.
            for (int y = 0; y < kH; ++y)
                ASSERT_EQ(std::memcmp(GuestMemoryBase + base + y * kStride * bpp, memory.data() + y * kStride * bpp,
                                      kW * bpp),
                          0)
                    << "row " << y;

            // Pixels from elsewhere, with a stride of their own and an odd start, into a part.
            constexpr int kPx = 5, kPy = 3, kPw = 10, kPh = 6, kPStride = 13;
            // One byte more than the pixels need, to make room for the shifted start.
            std::vector<uint8_t> pixels(kPStride * kPh * bpp + 1);
            for (uint8_t &b : pixels)
                b = uint8_t(rng());
            // The odd address shows that pixels are not assumed to be aligned to their size. The
            // source stride of 13 against a width of 10 also catches a mix-up of the two.
            const uint8_t *odd = pixels.data() + 1;
            manager_->DrawPixelsToTarget(fb, kPx, kPy, odd, format, kPStride, kPw, kPh);
            manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kW; ++x) {
                    const bool inside = x >= kPx && x < kPx + kPw && y >= kPy && y < kPy + kPh;
                    // Inside the drawn part the expected bytes come from the new pixels, elsewhere
                    // from the earlier upload, which the draw must leave alone.
                    const uint8_t *want = inside ? &odd[((y - kPy) * kPStride + (x - kPx)) * bpp]
                                                 : &memory[(y * kStride + x) * bpp];
                    uint32_t w = 0;
                    std::memcpy(&w, want, bpp);
                    ASSERT_EQ(GuestAt(fb, x, y), w) << x << "," << y;
                }
            }

            // Past the buffer's edges only the part inside is drawn, at its own scale.
            auto partPixel = [&](int px, int py) {
                // Fetches pixel (px, py) of the source picture in the same zero-extended form as
                // GuestAt.
                uint32_t w = 0;
                std::memcpy(&w, &odd[(py * kPStride + px) * bpp], bpp);
                return w;
            };
            // At (44, 14) just 4 x 2 of the 10 x 6 pixels fit, source columns 0 to 3 and rows 0 to
            // 1.
            manager_->DrawPixelsToTarget(fb, kW - 4, kH - 2, odd, format, kPStride, kPw, kPh);
            // At (-2, -1) the first two columns and the first row fall away: source pixel (2, 1)
            // lands at (0, 0) and the last one, (9, 5), at (7, 4).
            manager_->DrawPixelsToTarget(fb, -2, -1, odd, format, kPStride, kPw, kPh);
            manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
            EXPECT_EQ(GuestAt(fb, kW - 4, kH - 2), partPixel(0, 0));
            EXPECT_EQ(GuestAt(fb, kW - 1, kH - 1), partPixel(3, 1));
            EXPECT_EQ(GuestAt(fb, 0, 0), partPixel(2, 1));
            EXPECT_EQ(GuestAt(fb, kPw - 3, kPh - 2), partPixel(kPw - 1, kPh - 1));
            // Pixel (43, 13) touches the clipped part's corner from outside and lies in none of
            // the drawn parts, so it must still hold the first upload.
            uint32_t before = 0;
            std::memcpy(&before, &memory[((kH - 3) * kStride + kW - 5) * bpp], bpp);
            EXPECT_EQ(GuestAt(fb, kW - 5, kH - 3), before);
        }
    }
    // Uploads and read-backs bind other targets on the way, and the current one has to be bound
    // again at the end.
    EXPECT_EQ(device_.BoundRenderTarget(), Target(manager_->currentRenderTarget)->surface);
}

TEST_F(FramebufferManagerDX9Test, UploadTouchesOnlyTheRowsOfItsRangeAndSkipsZeroMemoryWhenAsked) {
    const uint32_t format = GeBufferFormat::Rgba8888;
    EmulatedFramebuffer *fb = Select(Request(0x0, format, kW, kH));
    ASSERT_NE(Target(fb), nullptr);
    const uint32_t base = BufferAddress(0);
    const uint32_t rowBytes = kStride * 4;
    struct Case {
        uint32_t offset, bytes;
        bool skipZero;
        int firstRow, endRow;  // rows drawn from memory
    };
    // Row bytes are 256. The third range starts at byte 776 and ends at 1288, eight bytes into row
    // 5, so three rows are touched.
    const Case cases[] = {
        {0, rowBytes * kH, false, 0, kH},
        {0, rowBytes * kH, true, 0, 0},                           // all zero: nothing drawn
        {rowBytes * 3 + 8, rowBytes * 2, false, 3, 6},            // touches rows 3, 4 and 5
        {rowBytes * (kH - 1), rowBytes * 10, false, kH - 1, kH},  // past the buffer: its last row
        {rowBytes * 2, 0, false, 0, 0},                           // nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        // The target starts coloured and memory starts as zero, so a row drawn from memory reads 0
        // and a row left alone reads kLeft.
        FillHost(Target(fb), 0, 0, kW, kH, kLeft);
        FillGuest(base, rowBytes * kH, 0);
        manager_->UploadMemoryRange(base + c.offset, c.bytes, c.skipZero);
        for (int y = 0; y < kH; ++y) {
            const bool drawn = y >= c.firstRow && y < c.endRow;
            // Column 7 also shows that whole rows are drawn: in row 5 the range holds just the
            // first two pixels, yet this one is expected to change.
            EXPECT_EQ(HostAt(Target(fb), 7, y), drawn ? 0u : kLeft) << "row " << y;
        }
    }
}

TEST_F(FramebufferManagerDX9Test, GrowingAndShrinkingKeepTheColour) {
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        NewManager(scale);
        const uint32_t format = GeBufferFormat::Rgba5551;
        EmulatedFramebuffer *fb = Select(Request(0x8000, format, 32, 8));
        ASSERT_NE(Target(fb), nullptr);
        // Two colours of 16 columns each, so that content stretched or shifted by the resize would
        // move their border.
        FillHost(Target(fb), 0, 0, 16 * scale, 8 * scale, kLeft);
        FillHost(Target(fb), 16 * scale, 0, 16 * scale, 8 * scale, kRight);
        const int liveBefore = device_.LiveObjects();

        // A taller and wider draw to the same buffer.
        EXPECT_EQ(Select(Request(0x8000, format, kW, kH)), fb);
        // Growing gives the same EmulatedFramebuffer a new target object, so a target pointer
        // taken before the call is no longer valid.
        FramebufferObjectDX9 *grown = Target(fb);
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(device_.LiveObjects(), liveBefore);  // the old target was released
        EXPECT_EQ(grown->width, kW * scale);
        EXPECT_EQ(grown->height, kH * scale);
        EXPECT_EQ(fb->bufferWidth, kW);
        EXPECT_EQ(fb->bufferHeight, kH);
        EXPECT_EQ(fb->renderWidth, kW * scale);
        EXPECT_EQ(grown->colorDepth, Fbo5551);
        EXPECT_EQ(device_.BoundRenderTarget(), grown->surface);
        // The pattern is not zero, so the zeros expected in the added area must come from a
        // cleared target.
        FillGuest(BufferAddress(0x8000), kStride * kH * 2, 0xCD);
        manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                // The old 32 x 8 area keeps its colours at their old positions; the added columns
                // and rows are clear.
                const uint32_t want = y >= 8 || x >= 32 ? 0u : GuestPixel(format, x < 16 ? kLeft : kRight);
                ASSERT_EQ(GuestAt(fb, x, y), want) << x << "," << y;
            }
        }

        // Forced down to a smaller size: the part that fits stays.
        manager_->ResizeTarget(fb, 20, 4, true);
        ASSERT_NE(Target(fb), nullptr);
        EXPECT_EQ(Target(fb)->width, 20 * scale);
        EXPECT_EQ(fb->bufferWidth, 20);
        EXPECT_EQ(fb->bufferHeight, 4);
        FillGuest(BufferAddress(0x8000), kStride * kH * 2, 0xCD);
        manager_->ReadbackRegion(fb, true, 0, 0, 20, 4);
        // Columns 15 and 16 lie on the two sides of the colour border, in the last row that is
        // kept.
        EXPECT_EQ(GuestAt(fb, 15, 3), GuestPixel(format, kLeft));
        EXPECT_EQ(GuestAt(fb, 16, 3), GuestPixel(format, kRight));
        EXPECT_EQ(GuestAt(fb, 20, 3), 0xCDCDu);  // outside the buffer now

        // Without force a smaller request keeps the bigger buffer.
        manager_->ResizeTarget(fb, 8, 2, false);
        EXPECT_EQ(fb->bufferWidth, 20);
        EXPECT_EQ(Target(fb)->width, 20 * scale);
    }
}

TEST_F(FramebufferManagerDX9Test, SwitchingBindsTheTargetAndClearsDepthOnlyWhenAsked) {
    EmulatedFramebuffer *a = Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH));
    EmulatedFramebuffer *b = Select(Request(0x44000, GeBufferFormat::Rgb565, kW, kH));
    ASSERT_NE(Target(a), nullptr);
    ASSERT_NE(Target(b), nullptr);
    EXPECT_EQ(manager_->currentRenderTarget, b);
    EXPECT_EQ(device_.BoundRenderTarget(), Target(b)->surface);

    for (bool clearsDepth : {false, true}) {
        SCOPED_TRACE(clearsDepth);
        // Written directly into the depth surface, because nothing in this test draws.
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                *Pixel(Target(a)->depthStencil, x, y) = 0x80000042;  // depth 0.5, stencil 0x42
        FillHost(Target(a), 0, 0, kW, kH, kLeft);
        // The draw's own state: a scissor and a viewport away from the pixels looked at.
        dxstate.scissorTest.enable();
        dxstate.scissorRect.set(0, 0, 1, 1);
        dxstate.viewport.set(0, 0, 30, 10, 0.0f, 1.0f);

        RenderTargetRequest request = Request(0x0, GeBufferFormat::Rgba8888, kW, kH);
        request.clearsDepth = clearsDepth;
        EXPECT_EQ(Select(request), a);
        EXPECT_EQ(manager_->currentRenderTarget, a);
        EXPECT_EQ(device_.BoundRenderTarget(), Target(a)->surface);
        EXPECT_EQ(device_.BoundDepthStencil(), Target(a)->depthStencil);
        // Pixel (47, 15) lies outside both the 1 x 1 scissor rectangle and the 30 x 10 viewport,
        // so it is cleared only if the clear puts the draw's state aside. Stencil goes with depth:
        // the whole word becomes 0.
        EXPECT_EQ(DepthWordAt(Target(a), kW - 1, kH - 1), clearsDepth ? 0u : 0x80000042u);
        EXPECT_EQ(HostAt(Target(a), kW - 1, kH - 1), kLeft);  // colour kept either way
        // The device holds what the cache says.
        D3DVIEWPORT9 viewport{};
        device_.GetViewport(&viewport);
        EXPECT_EQ(viewport.Width, 30u);
        EXPECT_EQ(viewport.Height, 10u);
        // Checks the device itself rather than the cache, which would still say enabled if the
        // clear had switched the test off behind its back.
        DWORD scissor = 0;
        device_.GetRenderState(D3DRS_SCISSORTESTENABLE, &scissor);
        EXPECT_EQ(scissor, DWORD(TRUE));

        dxstate.scissorTest.disable();
        EXPECT_EQ(Select(Request(0x44000, GeBufferFormat::Rgb565, kW, kH)), b);
        EXPECT_EQ(device_.BoundRenderTarget(), Target(b)->surface);
    }

    // The same buffer selected again after something else was bound is bound again.
    FboBindAsRenderTargetDX9(Target(a));
    Select(Request(0x44000, GeBufferFormat::Rgb565, kW, kH));
    EXPECT_EQ(device_.BoundRenderTarget(), Target(b)->surface);

    // A format change keeps the target (every depth is stored as 8888) and its colour.
    FillHost(Target(b), 0, 0, kW, kH, kRight);
    FramebufferObjectDX9 *kept = Target(b);
    EXPECT_EQ(Select(Request(0x44000, GeBufferFormat::Rgba4444, kW, kH)), b);
    EXPECT_EQ(Target(b), kept);
    // Only the recorded depth changes, so no pixels have to be copied.
    EXPECT_EQ(kept->colorDepth, Fbo4444);
    manager_->ReadbackRegion(b, true, 0, 0, kW, kH);
    // GuestAt already reads with the new format. kRight is 0x59FF0059, so r is 15, g 0, b 5 and a
    // 5, which makes 0x550F.
    EXPECT_EQ(GuestAt(b, 3, 3), GuestPixel(GeBufferFormat::Rgba4444, kRight));
}

TEST_F(FramebufferManagerDX9Test, ReadbackAndUploadThatWouldLeaveGuestMemoryAreRefused) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    // 4 KiB below the end of video memory: row 0 fits, the buffer does not.
    constexpr uint32_t kAddress = 0x7FF000;
    // 512 pixels of four bytes make a row of 0x800 bytes, so exactly two rows fit in the last
    // 0x1000 bytes.
    constexpr int kBufferStride = 512;
    EmulatedFramebuffer *fb = Select(Request(kAddress, GeBufferFormat::Rgba8888, kW, kH, kBufferStride));
    ASSERT_NE(Target(fb), nullptr);
    FillHost(Target(fb), 0, 0, kW, kH, kLeft);
    const uint32_t base = BufferAddress(kAddress);
    // Confirms the layout that the cases rely on: of 0x2000 bytes asked for, the first half
    // exists.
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
        // Fills no more than the 0x1000 bytes that exist.
        FillGuest(base, 0x1000, 0xCD);
        manager_->ReadbackRegion(fb, true, 0, c.y, kW, c.height);
        // A refusal covers the whole request. Rows 0 to 2 would have written row 0 before running
        // out of memory, but it must still hold the pattern.
        EXPECT_EQ(ReadGuest(base, GeBufferFormat::Rgba8888),
                  c.done ? GuestPixel(GeBufferFormat::Rgba8888, kLeft) : 0xCDCDCDCDu);
        EXPECT_EQ(log.Contains("leaves guest memory"), !c.done);
    }

    log.Clear();
    FillGuest(base, 0x1000, 0);
    manager_->UploadMemoryRange(base, 0x1000 + 1, false);  // one byte of row 2
    EXPECT_TRUE(log.Contains("leaves guest memory"));
    EXPECT_EQ(HostAt(Target(fb), 0, 0), kLeft);  // nothing drawn
}

TEST_F(FramebufferManagerDX9Test, RefusedDeviceCallsAreLoggedAndLeaveGuestMemoryAndTargetsAlone) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    EmulatedFramebuffer *fb = Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH));
    ASSERT_NE(Target(fb), nullptr);
    FillHost(Target(fb), 0, 0, kW, kH, kLeft);
    const uint32_t base = BufferAddress(0);
    // Counted with the target already made, so a surface left over from a failed operation raises
    // the number.
    const int live = device_.LiveObjects();
    struct Case {
        const char *method;
        bool readback;  // else an upload
    };
    // Each case refuses a later step than the one before it in its direction. When LockRect or
    // StretchRect fails, the intermediate surface already exists and must be cleaned up.
    const Case cases[] = {
        {"CreateOffscreenPlainSurface", true}, {"GetRenderTargetData", true}, {"Surface::LockRect", true},
        {"CreateOffscreenPlainSurface", false}, {"Surface::LockRect", false},  {"StretchRect", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << (c.readback ? " read-back" : " upload"));
        log.Clear();
        FillGuest(base, kStride * kH * 4, 0xAB);
        // In force for this method until it is set back below, so every attempt within the
        // operation fails.
        device_.SetResult(c.method, E_OUTOFMEMORY);
        if (c.readback)
            manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
        else
            manager_->UploadMemoryRange(base, kStride * kH * 4, false);
        device_.SetResult(c.method, D3D_OK);
        EXPECT_TRUE(log.Contains(c.readback ? "Read-back of 00000000" : "not drawn")) << c.method;
        // Pixel 5 of row 0 is looked at on both sides. After a failed read-back memory keeps its
        // 0xAB bytes, and after a failed upload the target keeps its colour.
        EXPECT_EQ(ReadGuest(base + 4 * 5, GeBufferFormat::Rgba8888), 0xABABABABu);
        EXPECT_EQ(HostAt(Target(fb), 5, 0), kLeft);
        EXPECT_EQ(device_.LiveObjects(), live);  // the staging surface released
    }
}

TEST_F(FramebufferManagerDX9Test, BufferWhoseTargetCannotBeMadeIsHandledByEveryCaller) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    EmulatedFramebuffer *good = Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH));
    ASSERT_NE(Target(good), nullptr);
    FillHost(Target(good), 0, 0, kW, kH, kLeft);

    // Stays refused for the growth and for the new buffer, and is lifted before the calls that
    // follow.
    device_.SetResult("CreateTexture", D3DERR_OUTOFVIDEOMEMORY);
    // A grown buffer keeps its old target when no bigger one can be made.
    FramebufferObjectDX9 *kept = Target(good);
    EXPECT_EQ(Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH + 8)), good);
    EXPECT_EQ(Target(good), kept);
    // The recorded height stays at 16 as well, so that it still describes the target that exists.
    EXPECT_EQ(good->bufferHeight, kH);
    EXPECT_TRUE(log.Contains("kept at"));

    EmulatedFramebuffer *bad = Select(Request(0x88000, GeBufferFormat::Rgb565, kW, kH));
    device_.SetResult("CreateTexture", D3D_OK);
    EXPECT_EQ(Target(bad), nullptr);
    EXPECT_TRUE(log.Contains("No render target for 00088000"));
    // The buffer becomes current even without a target, so the later calls meet it in that state.
    EXPECT_EQ(manager_->currentRenderTarget, bad);
    // Not left drawing into the other buffer: the back buffer, without a depth buffer.
    ASSERT_NE(device_.BoundRenderTarget(), nullptr);
    EXPECT_NE(device_.BoundRenderTarget(), kept->surface);
    EXPECT_EQ(device_.BoundRenderTarget()->format, D3DFMT_X8R8G8B8);
    EXPECT_EQ(device_.BoundDepthStencil(), nullptr);

    const uint32_t base = BufferAddress(0x88000);
    FillGuest(base, kStride * kH * 2, 0xAB);
    // From here on operations are called with a null target behind the buffer, and they have to
    // return without writing to memory or to the other buffer.
    manager_->ReadbackRegion(bad, true, 0, 0, kW, kH);
    manager_->UploadMemoryRange(base, kStride * kH * 2, false);
    // Two 565 pixels of two bytes each, matching the 2 x 1 size passed below.
    const uint8_t pixels[4] = {1, 2, 3, 4};
    manager_->DrawPixelsToTarget(bad, 0, 0, pixels, GeBufferFormat::Rgb565, 2, 2, 1);
    // Texture creation works again by now, but resizing a buffer that has no target does not make
    // one; only the sizes change.
    manager_->ResizeTarget(bad, kW * 2, kH, false);
    DownloadFramebufferForClutDX9(manager_.get(), 0x88000, 64);
    manager_->BindFramebufferColor(0, bad, BindFramebufferColorFlags::MayCopy);
    // Tested as a bit, since other reasons to skip the draw may be set in the same word.
    EXPECT_NE(geDerived.skipDrawReason & GeSkipDraw::Framebuffer, 0u);
    // Neither the read-back nor the palette download wrote here.
    EXPECT_EQ(ReadGuest(base, GeBufferFormat::Rgb565), 0xABABu);
    EXPECT_EQ(bad->bufferWidth, kW * 2);  // the sizes follow all the same

    // Back and forth between them.
    EXPECT_EQ(Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH)), good);
    EXPECT_EQ(device_.BoundRenderTarget(), Target(good)->surface);
    // Asks for the width set by the resize, so nothing has to grow and the back buffer is bound
    // once more.
    EXPECT_EQ(Select(Request(0x88000, GeBufferFormat::Rgb565, kW * 2, kH)), bad);
    EXPECT_EQ(device_.BoundRenderTarget()->format, D3DFMT_X8R8G8B8);
    EXPECT_EQ(HostAt(Target(good), 1, 1), kLeft);  // untouched
}

TEST_F(FramebufferManagerDX9Test, DestructionReleasesEveryDeviceObject) {
    for (bool intz : {false, true}) {
        SCOPED_TRACE(intz);
        supportsIntz = intz;
        // The back buffer belongs to the device; made here so that it is not counted.
        IDirect3DSurface9 *backBuffer = nullptr;
        // GetBackBuffer adds a reference, which is given back at once; the device keeps its own.
        ASSERT_EQ(device_.GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer), D3D_OK);
        backBuffer->Release();
        manager_.reset();
        // Taken while no manager exists, so it is the number to return to after the next one is
        // destroyed.
        const int before = device_.LiveObjects();
        NewManager(2);
        for (uint32_t format : kFormats) {
            EmulatedFramebuffer *fb = Select(Request(0x40000 * format, format, kW, kH));
            ASSERT_NE(Target(fb), nullptr);
        }
        EmulatedFramebuffer *fb = manager_->currentRenderTarget;
        Select(Request(fb->fbAddress, fb->format, kW, kH * 2));  // resized: a target made, one released
        // Temporary targets, the upload surface, the scaled read-back, the output picture.
        ASSERT_NE(manager_->GetTempFbo(16, 16, Fbo565), nullptr);
        // Large enough for the biggest use below, the output picture with a stride of 512 and 272
        // rows of 32-bit pixels.
        std::vector<uint8_t> pixels(512 * 272 * 4);
        manager_->DrawPixelsToTarget(fb, 0, 0, pixels.data(), fb->format, kW, kW, kH);
        manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
        manager_->DrawPixelsToOutput(pixels.data(), GeBufferFormat::Rgba8888, 512, false);
        // Guards the final comparison, which would prove nothing if no object had been made.
        EXPECT_GT(device_.LiveObjects(), before);

        manager_.reset();
        EXPECT_EQ(device_.LiveObjects(), before);
        NewManager(1);
    }
}

TEST_F(FramebufferManagerDX9Test, PaletteDownloadReadsTheTargetThatHoldsTheRange) {
    EmulatedFramebuffer *fb = Select(Request(0x20000, GeBufferFormat::Rgba4444, kW, kH));
    ASSERT_NE(Target(fb), nullptr);
    FillHost(Target(fb), 0, 0, kW, kH, kRight);
    const uint32_t base = BufferAddress(0x20000);
    const uint32_t rowBytes = kStride * 2;
    struct Case {
        uint32_t address, bytes;
        int firstRow, endRow;  // rows read back
    };
    // Row bytes are 128. The second range starts at 256 and runs for 130 bytes, so it ends just
    // inside row 3, and rows 2 and 3 are read. The fourth overlaps the buffer but begins before
    // it, and the fifth matches in its low bits yet lies in main memory; neither is read.
    const Case cases[] = {
        {0x20000, 32, 0, 1},                              // the frame-buffer register's form
        {0x44020000 + rowBytes * 2, rowBytes + 2, 2, 4},  // tagged, into a third row
        {0x04020000 + rowBytes * kH, 64, 0, 0},           // past the buffer
        {0x0401F000, 0x2000, 0, 0},                       // starts before it
        {0x08020000, 64, 0, 0},                           // main memory
        {0x20000, 0, 0, 0},                               // nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        FillGuest(base, rowBytes * kH, 0xCD);
        DownloadFramebufferForClutDX9(manager_.get(), c.address, c.bytes);
        for (int y = 0; y < kH; ++y) {
            const bool read = y >= c.firstRow && y < c.endRow;
            // Pixel 1 shows that whole rows are read: in row 3 the second range covers pixel 0
            // alone. A row that was read holds 0x550F here.
            EXPECT_EQ(GuestAt(fb, 1, y), read ? GuestPixel(GeBufferFormat::Rgba4444, kRight) : 0xCDCDu) << y;
        }
        EXPECT_EQ(device_.BoundRenderTarget(), Target(fb)->surface);
    }
    // No manager: nothing, and no crash.
    DownloadFramebufferForClutDX9(nullptr, 0x20000, 32);
}

TEST_F(FramebufferManagerDX9Test, BlockTransfersMoveTargetPixelsThroughGuestMemory) {
    g_Config.bMemBlockTransferGPU = true;
    const uint32_t format = GeBufferFormat::Rgba8888;
    EmulatedFramebuffer *fb = Select(Request(0x0, format, kW, kH));
    ASSERT_NE(Target(fb), nullptr);
    FillHost(Target(fb), 0, 0, kW, kH, kLeft);
    // This rectangle is exactly the one that the first transfer moves, so a wrong offset would
    // bring in the surrounding colour.
    FillHost(Target(fb), 10, 2, 4, 3, kRight);
    const uint32_t base = BufferAddress(0);
    const uint32_t ram = 0x08100000;
    manager_->skipMemorySync = false;  // transfers are looked at only then

    // Out of the target: its pixels are in guest memory for the copy that follows.
    FillGuest(base, kStride * kH * 4, 0xCD);
    // The false result tells the caller that the ordinary memory copy still has to run; this call
    // merely puts the target's pixels where that copy will read them.
    EXPECT_FALSE(manager_->OnBlockTransferStart(ram, 16, 0, 0, base, kStride, 10, 2, 4, 3, 4, 0));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool moved = x >= 10 && x < 14 && y >= 2 && y < 5;
            // Just the 4 x 3 rectangle is read back. The rest of the buffer's memory keeps the
            // pattern.
            ASSERT_EQ(GuestAt(fb, x, y), moved ? GuestPixel(format, kRight) : 0xCDCDCDCDu) << x << "," << y;
        }

    // Into the target from memory copied there; 16-bit units over a 32-bit buffer count twice.
    std::vector<uint32_t> source(16 * 3);
    // Every word gets a different value, so a wrong row or column cannot match by accident.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = 0x01020304u * uint32_t(i + 1);
    std::memcpy(GuestMemoryBase + ram, source.data(), source.size() * 4);
    // Positions are in 16-bit units: stride 128, x 40 and width 8 become stride 64, x 20 and width
    // 4 in the 32-bit buffer, and the source stride of 32 becomes 16 words.
    manager_->OnBlockTransferDone(base, kStride * 2, 40, 8, ram, 32, 0, 0, 8, 3, 2, 0);
    manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
    for (int y = 8; y < 11; ++y)
        for (int x = 20; x < 24; ++x)
            ASSERT_EQ(GuestAt(fb, x, y), source[(y - 8) * 16 + (x - 20)]) << x << "," << y;
    // The neighbours to the right and below must keep the buffer's colour, which fails if the
    // width was not halved or a row too many was drawn.
    EXPECT_EQ(GuestAt(fb, 24, 8), GuestPixel(format, kLeft));
    EXPECT_EQ(GuestAt(fb, 20, 11), GuestPixel(format, kLeft));
    EXPECT_EQ(device_.BoundRenderTarget(), Target(fb)->surface);
}

TEST_F(FramebufferManagerDX9Test, OutputPictureIsPlacedByTheOutputRectangle) {
    g_Config.iSmallDisplayZoomType = 2;
    // A 960 x 600 back buffer: the picture fills its width, centred in its height.
    device_.SetBackBufferSize(960, 600);
    constexpr int kOutStride = 512;
    std::vector<uint16_t> picture(kOutStride * 272);
    // The multiplication scatters the values, so neighbouring pixels differ and a shifted picture
    // is noticed.
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = uint16_t(i * 2654435761u >> 7);
    EmulatedFramebuffer *fb = Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH));
    dxstate.scissorTest.enable();
    // Much smaller than the back buffer; if it stayed in force it could cut off the clearing of
    // the bars. The draw still has to find it afterwards.
    dxstate.viewport.set(0, 0, 30, 10, 0.0f, 1.0f);
    device_.ClearCalls();
    manager_->DrawPixelsToOutput(reinterpret_cast<const uint8_t *>(picture.data()), GeBufferFormat::Rgb565,
                                 kOutStride, false);
    const std::vector<D3DCall> stretches = device_.CallsNamed("StretchRect");
    ASSERT_EQ(stretches.size(), 1u);
    // The recorded arguments are text, and the fourth is the destination rectangle.
    EXPECT_EQ(stretches[0].args[3], "{0, 28, 960, 572}");
    EXPECT_EQ(device_.BoundRenderTarget(), Target(fb)->surface);  // the draw's target again
    D3DVIEWPORT9 viewport{};
    device_.GetViewport(&viewport);
    EXPECT_EQ(viewport.Width, 30u);

    IDirect3DSurface9 *backBuffer = nullptr;
    ASSERT_EQ(device_.GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer), D3D_OK);
    // Black bars above and below, the whole bar although the scissor test was on.
    EXPECT_EQ(*Pixel(backBuffer, 0, 0) & 0xFFFFFF, 0u);
    EXPECT_EQ(*Pixel(backBuffer, 959, 599) & 0xFFFFFF, 0u);
    // Each guest pixel covers 2 x 2 back-buffer pixels.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{479, 0}, std::pair{3, 200}, std::pair{479, 271}}) {
        const uint16_t v = picture[size_t(y) * kOutStride + x];
        const uint32_t r = v & 31, g = (v >> 5) & 63, b = v >> 11;
        // Widens each channel to eight bits by repeating its top bits, so 31 becomes 248 | 7 = 255
        // rather than 248. Red moves from the lowest bits of the guest pixel to bits 16 to 23.
        const uint32_t want = (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
        // Looks at the lower right pixel of each doubled block. Guest pixel (479, 271) lands at
        // (959, 571), the last one before the lower bar.
        EXPECT_EQ(*Pixel(backBuffer, 2 * x + 1, 28 + 2 * y + 1) & 0xFFFFFF, want) << x << "," << y;
    }
    // Gives back the reference taken by GetBackBuffer.
    backBuffer->Release();
}

TEST_F(FramebufferManagerDX9Test, TextureCacheHearsOfTargetsMadeChangedAndDestroyed) {
    auto cache = std::make_unique<TextureCacheDX9>();
    // Each side has to know the other: the manager reports changes to the cache, and the cache
    // holds a pointer to the manager.
    cache->SetFramebufferManager(manager_.get());
    manager_->SetTextureCache(cache.get());
    EmulatedFramebuffer *a = Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH));
    EmulatedFramebuffer *b = Select(Request(0x44000, GeBufferFormat::Rgb565, kW, kH));
    EXPECT_EQ(cache->renderTargets, (std::vector<EmulatedFramebuffer *>{a, b}));

    // What an entry showing a target leaves in the cache; a change must drop it.
    CachedTexture shown{};
    // Links both ways, from the entry to the buffer and from the attachment map to the entry. The
    // steps check that a change undoes both.
    auto show = [&](EmulatedFramebuffer *fb) {
        shown.renderTarget = fb;
        cache->renderTargetTextures[1] = RenderTargetAttachment{&shown, fb, 0};
    };
    struct Step {
        const char *what;
        RenderTargetRequest request;
        bool dropped;
    };
    // The steps run in order on the same two buffers, and each begins where the last one ended.
    // The third switches from the first buffer to the second, while the fourth changes the format
    // of the buffer that is already current.
    const Step steps[] = {
        {"selected again as it is", Request(0x0, GeBufferFormat::Rgba8888, kW, kH), false},
        {"grown", Request(0x0, GeBufferFormat::Rgba8888, kW, kH * 2), true},
        {"switched to in another format", Request(0x44000, GeBufferFormat::Rgba5551, kW, kH), true},
        {"selected again in another format", Request(0x44000, GeBufferFormat::Rgba4444, kW, kH), true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        EmulatedFramebuffer *fb = step.request.fbAddress == 0 ? a : b;
        show(fb);
        EXPECT_EQ(Select(step.request), fb);
        EXPECT_EQ(cache->renderTargetTextures.empty(), step.dropped);
        EXPECT_EQ(shown.renderTarget == nullptr, step.dropped);
        // Needed after a step that drops nothing, whose attachment would otherwise still be there
        // for the next one.
        cache->renderTargetTextures.clear();
    }
    // Selecting the buffers again has not registered them a second time.
    EXPECT_EQ(cache->renderTargets.size(), 2u);

    show(b);
    // Destroyed while the cache is alive and still shows one of its buffers, so the cache has to
    // be told to forget them or it would keep dangling pointers.
    manager_.reset();
    EXPECT_TRUE(cache->renderTargets.empty());
    EXPECT_TRUE(cache->renderTargetTextures.empty());
    cache.reset();
}

}  // namespace
