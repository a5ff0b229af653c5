// The GL framebuffer manager's own operations on Mesa llvmpipe: targets made, resized and
// switched through the common selection code, pixels read back into guest memory in the GE
// layouts and drawn from there, refusals, failed creations and what destruction leaves.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/GLES/FBO.h"
#include "GPU/GLES/FramebufferManagerGL.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/TextureCacheSeams.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "Core/System.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "platform/gl/GlCallRecorder.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/support/TestSupport.h"

using platform::gl;
using platform::GlCallRecorder;
using platform::MakeGlCall;

namespace {

constexpr uint32_t kFormats[] = {GeBufferFormat::Rgb565, GeBufferFormat::Rgba5551, GeBufferFormat::Rgba4444,
                                 GeBufferFormat::Rgba8888};
constexpr int kStride = 64;  // wider than the buffers, so that rows do not touch
// Size in guest pixels; targets have this size times the scale. With a stride of 64, the last 16
// pixels of a guest row lie outside the buffer and show writes that run past its width.
constexpr int kW = 48, kH = 16;

// Makes these operations of the manager callable from the tests and changes none of them.
class Manager : public FramebufferManagerGL {
public:
    using FramebufferManagerGL::DrawPixelsToOutput;
    using FramebufferManagerGL::DrawPixelsToTarget;
    using FramebufferManagerGL::ReadbackRegion;
    using FramebufferManagerGL::ResizeTarget;
    using FramebufferManagerGL::UploadMemoryRange;
};

// Null when no target could be made, which the tests check before they use the result. The cast
// itself is unchecked.
FramebufferObjectGL *Target(const EmulatedFramebuffer *fb) {
    return static_cast<FramebufferObjectGL *>(fb->backendObject);
}

// What a draw with the frame-buffer registers of a width x height buffer at address asks for.
RenderTargetRequest Request(uint32_t address, uint32_t format, int width, int height, int stride = kStride) {
    RenderTargetRequest r{};
    r.fbAddress = address;
    r.fbAddressTagged = address | 0x44000000;
    r.fbStride = uint32_t(stride);
    // The depth address is the same for all requests, so buffers in these tests differ by colour
    // address, format and size.
    r.zAddress = 0x110000;
    r.zStride = uint32_t(stride);
    r.format = format;
    r.isDrawing = 1;
    r.depthFlag = 1;
    // Viewport, region and scissor agree, so the size asked for does not depend on which of them
    // the selection goes by.
    r.viewportWidth = r.regionWidth = r.scissorWidth = uint32_t(width);
    r.viewportHeight = r.regionHeight = r.scissorHeight = uint32_t(height);
    return r;
}

// Fills a rectangle of host pixels of the bound draw framebuffer.
void Fill(int x, int y, int w, int h, const float color[4]) {
    // glClear obeys the scissor and the colour mask: the scissor limits it to the rectangle, and
    // the mask has to be open for all four channels to be written.
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(x, y, w, h);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.ClearColor(color[0], color[1], color[2], color[3]);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    // The calls above went straight to GL, past glstate, so these three states are put back from
    // the cache. The clear colour is left as set here.
    glstate.scissorTest.restore();
    glstate.scissorRect.restore();
    glstate.colorMask.restore();
}

// The GE pixel a channel value is stored as, by the bit layouts of the GE.
uint32_t Level(float v, int bits) {
    // Rounds a value from 0 to 1 to the nearest level: 0.2 in 5 bits is 6.2, stored as 6; in 1 bit
    // 0.8 becomes 1 and 0.35 becomes 0.
    return uint32_t(v * float((1 << bits) - 1) + 0.5f);
}
// Red sits in the lowest bits in each layout. For kLeft, 565 gives levels 6, 25 and 19, packed as
// 0x9B26, and 8888 gives 0xCC996633.
uint32_t GuestPixel(uint32_t format, const float c[4]) {
    switch (format) {
    case GeBufferFormat::Rgb565: return Level(c[0], 5) | Level(c[1], 6) << 5 | Level(c[2], 5) << 11;
    case GeBufferFormat::Rgba5551:
        return Level(c[0], 5) | Level(c[1], 5) << 5 | Level(c[2], 5) << 10 | Level(c[3], 1) << 15;
    case GeBufferFormat::Rgba4444:
        return Level(c[0], 4) | Level(c[1], 4) << 4 | Level(c[2], 4) << 8 | Level(c[3], 4) << 12;
    default: return Level(c[0], 8) | Level(c[1], 8) << 8 | Level(c[2], 8) << 16 | Level(c[3], 8) << 24;
    }
}

// Turns the frame-buffer register's form into a guest address in video memory: 0x20000 becomes
// 0x04020000.
uint32_t BufferAddress(uint32_t fbAddress) {
    return fbAddress | 0x04000000;
}
// Copies 2 or 4 bytes into a zeroed word, so a 16-bit pixel compares directly with a GuestPixel
// value. The address is not checked against the memory size.
uint32_t ReadGuest(uint32_t address, uint32_t format) {
    uint32_t v = 0;
    std::memcpy(&v, GuestMemoryBase + address, BytesPerPixel(format));
    return v;
}
// The stride counts pixels, so the index is scaled by bytes per pixel: (1, 2) with stride 64 and
// 2-byte pixels is byte 258. An x between width and stride is allowed and reads the gap between
// rows.
uint32_t GuestAt(const EmulatedFramebuffer *fb, int x, int y) {
    const uint32_t bpp = BytesPerPixel(fb->format);
    return ReadGuest(BufferAddress(fb->fbAddress) + (uint32_t(y) * fb->fbStride + uint32_t(x)) * bpp, fb->format);
}

// Asks GL itself, where currentDrawFramebuffer is just what the backend believes. Starting at -1
// keeps a failed query from looking like framebuffer 0.
GLuint DrawBinding() {
    GLint binding = -1;
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &binding);
    return GLuint(binding);
}

// Host pixel (x, y) of a target, RGBA bytes as a little-endian word.
uint32_t HostAt(const FramebufferObjectGL *fbo, int x, int y) {
    uint32_t p = 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo->handle);
    gl.ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
    // The bind above went straight to GL, so the tracked read binding is brought into step;
    // otherwise later code could take the old one to be still bound.
    currentReadFramebuffer = fbo->handle;
    return p;
}

// RTLD_NOLOAD finds libEGL just when the process has loaded it already. Returns null when the
// library or its eglGetProcAddress is missing.
void *EglProc(const char *name) {
    void *library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto getProc = library ? reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(library, "eglGetProcAddress")) : nullptr;
    return getProc ? reinterpret_cast<void *>(getProc(name)) : nullptr;
}

// Not in the backend's table: only these tests ask whether a name is alive.
using IsName = GLboolean (*)(GLuint);
// GL counts a generated name as a framebuffer after its first bind, so a name that was merely
// reserved gives false. The same holds for textures and renderbuffers below.
bool IsFramebuffer(GLuint name) {
    static auto is = reinterpret_cast<IsName>(EglProc("glIsFramebuffer"));
    return is(name) == GL_TRUE;
}
bool IsTexture(GLuint name) {
    static auto is = reinterpret_cast<IsName>(EglProc("glIsTexture"));
    return is(name) == GL_TRUE;
}
bool IsRenderbuffer(GLuint name) {
    static auto is = reinterpret_cast<IsName>(EglProc("glIsRenderbuffer"));
    return is(name) == GL_TRUE;
}

// GL names of each kind alive now, among the low names a test program uses.
struct LiveNames {
    std::set<GLuint> framebuffers, textures, renderbuffers;
    // Tries the names one by one, since GL has no call to list them. Name 0 is left out because it
    // is no object of its own; names from 4096 up are not seen.
    static LiveNames Now() {
        LiveNames n;
        for (GLuint name = 1; name < 4096; ++name) {
            if (IsFramebuffer(name))
                n.framebuffers.insert(name);
            if (IsTexture(name))
                n.textures.insert(name);
            if (IsRenderbuffer(name))
                n.renderbuffers.insert(name);
        }
        return n;
    }
};

// Names in now that were not in before, in ascending order. Objects that were there earlier drop
// out, so what remains was added in between.
std::vector<GLuint> NotIn(const std::set<GLuint> &now, const std::set<GLuint> &before) {
    std::vector<GLuint> extra;
    for (GLuint name : now)
        if (!before.count(name))
            extra.push_back(name);
    return extra;
}

// What FakeStatus answers. It has an effect just while gl.CheckFramebufferStatus points to
// FakeStatus, which lets a test make the completeness check of new targets fail.
GLenum fakeStatus = GL_FRAMEBUFFER_COMPLETE;
GLenum FakeStatus(GLenum) {
    return fakeStatus;
}

// Gives each test guest memory, a known GL state and a manager of its own. The globals that the
// tests or the manager change are saved in SetUp and put back in TearDown.
class FramebufferManagerGLTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        DetectGpuFeatures();
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        savedConfig_ = g_Config;
        savedDerived_ = geDerived;
        savedStats_ = gpuStats;
        savedParams_ = *CurrentEmulationParameters();
        g_Config.bDisableSlowFramebufEffects = false;
        // GL's bindings and the variables that track them start out equal; a difference would make
        // a later bind look needless or done when it is not.
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        currentDrawFramebuffer = currentReadFramebuffer = 0;
        glstate.viewport.set(0, 0, kW, kH);
        glstate.scissorTest.disable();
        glstate.colorMask.set(true, true, true, true);
        glstate.depthWrite.set(true);
        glstate.Restore();
        manager_ = std::make_unique<Manager>();
        // Creation would load guest memory through the GPU object; tests upload by hand.
        manager_->skipMemorySync = true;
    }
    void TearDown() override {
        // The manager goes first, while the GL functions, the settings and guest memory it was
        // used with are still in place.
        manager_.reset();
        // Puts back function pointers that a test replaced, even when an assertion ended that test
        // early.
        gl = gfx_test::RealGlFunctions();
        g_Config = savedConfig_;
        geDerived = savedDerived_;
        gpuStats = savedStats_;
        *CurrentEmulationParameters() = savedParams_;
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        currentDrawFramebuffer = currentReadFramebuffer = 0;
        // An error left in GL fails the test, so a test that provokes one on purpose has to fetch
        // it itself.
        EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
        ShutdownGuestMemory();
    }

    // Sets the render size to a multiple of 480 x 272. Called before the first Select, since a
    // target takes its scale when it is made: 48 guest pixels become 96 at scale 2.
    void SetScale(int scale) {
        manager_->renderWidth = 480.0f * float(scale);
        manager_->renderHeight = 272.0f * float(scale);
    }
    EmulatedFramebuffer *Select(const RenderTargetRequest &request) {
        return manager_->SelectRenderTarget(request, 0);
    }
    // Takes a guest address, as BufferAddress gives it, not the register's form, and does not
    // check the range.
    static void FillGuest(uint32_t address, uint32_t bytes, uint8_t value) {
        std::memset(GuestMemoryBase + address, value, bytes);
    }

    std::unique_ptr<Manager> manager_;
    // Copies of process-wide state, as it was before the test.
    Config savedConfig_;
    GeDerivedState savedDerived_;
    GpuStatistics savedStats_;
    EmulationParameters savedParams_;
};

// Values between the 4-, 5- and 6-bit levels, alphas on both sides of the 1-bit halfway point.
constexpr float kLeft[4] = {0.2f, 0.4f, 0.6f, 0.8f};
constexpr float kRight[4] = {1.0f, 0.0f, 0.35f, 0.35f};

TEST_F(FramebufferManagerGLTest, TargetsOfEachFormatAreReadBackInTheGeLayout) {
    for (int scale : {1, 2}) {
        for (uint32_t format : kFormats) {
            SCOPED_TRACE(testing::Message() << "format " << format << " scale " << scale);
            // A new manager for each combination, so no buffer of another format or scale is found
            // in its place.
            manager_ = std::make_unique<Manager>();
            manager_->skipMemorySync = true;
            SetScale(scale);
            const uint32_t address = 0x40000 * (format + 1);
            EmulatedFramebuffer *fb = Select(Request(address, format, kW, kH));
            ASSERT_NE(Target(fb), nullptr);
            const FramebufferObjectGL *fbo = Target(fb);
            EXPECT_EQ(fbo->colorDepth, FboColorDepthForFormat(format));
            EXPECT_EQ(fbo->width, kW * scale);
            EXPECT_EQ(fbo->height, kH * scale);
            EXPECT_EQ(fb->renderWidth, kW * scale);
            EXPECT_EQ(manager_->currentRenderTarget, fb);
            EXPECT_EQ(currentDrawFramebuffer, fbo->handle);
            // Created clear (565 storage has no alpha, which reads as 1).
            EXPECT_EQ(HostAt(fbo, kW * scale - 1, kH * scale - 1),
                      format == GeBufferFormat::Rgb565 ? 0xFF000000u : 0u);

            // Select left the new target bound for drawing, so Fill lands in it. The guest picture
            // is split at x = 24, in host pixels 24 times the scale.
            Fill(0, 0, kW / 2 * scale, kH * scale, kLeft);
            Fill(kW / 2 * scale, 0, kW / 2 * scale, kH * scale, kRight);
            const uint32_t bpp = BytesPerPixel(format);
            const uint32_t base = BufferAddress(address);
            // The pattern marks memory that nothing wrote; the expected pixels of both colours
            // differ from it in all four formats.
            FillGuest(base, kStride * kH * bpp, 0xCD);
            const uint32_t untouched = ReadGuest(base, format);

            // A part first: only its pixels change.
            manager_->ReadbackRegion(fb, true, 20, 4, 8, 3);
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kStride; ++x) {
                    // The part covers x 20 to 27 and y 4 to 6, across the colour split at 24, so
                    // an offset in x shows as well as one in size.
                    const bool inside = x >= 20 && x < 28 && y >= 4 && y < 7;
                    const uint32_t want = inside ? GuestPixel(format, x < kW / 2 ? kLeft : kRight) : untouched;
                    ASSERT_EQ(GuestAt(fb, x, y), want) << x << "," << y;
                }
            }
            // The whole buffer: the stride's pixels past its width stay as they were.
            manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kStride; ++x) {
                    const uint32_t want =
                        x < kW / 2 ? GuestPixel(format, kLeft) : x < kW ? GuestPixel(format, kRight) : untouched;
                    ASSERT_EQ(GuestAt(fb, x, y), want) << x << "," << y;
                }
            }
            EXPECT_EQ(currentDrawFramebuffer, fbo->handle);  // still the draw's target
        }
    }
}

TEST_F(FramebufferManagerGLTest, GuestPixelsDrawnIntoTargetsReadBackUnchanged) {
    // A fixed seed, so a failure comes back with the same bytes on the next run.
    std::mt19937 rng(7);
    for (int scale : {1, 3}) {
        for (uint32_t format : kFormats) {
            SCOPED_TRACE(testing::Message() << "format " << format << " scale " << scale);
            manager_ = std::make_unique<Manager>();
            manager_->skipMemorySync = true;
            SetScale(scale);
            const uint32_t address = 0x40000 * (format + 1);
            const uint32_t base = BufferAddress(address);
            const uint32_t bpp = BytesPerPixel(format);
            const uint32_t bytes = kStride * kH * bpp;
            EmulatedFramebuffer *fb = Select(Request(address, format, kW, kH));
            ASSERT_NE(Target(fb), nullptr);

            // The memory of the whole buffer.
            std::vector<uint8_t> memory(bytes);
            for (uint8_t &b : memory)
                b = uint8_t(rng());
            std::memcpy(GuestMemoryBase + base, memory.data(), bytes);
            manager_->UploadMemoryRange(base, bytes, false);
            // Guest memory is wiped after the upload, so the bytes compared below can have come
            // just from the target.
            FillGuest(base, bytes, 0);
            manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
            // Compares the 48 pixels of the buffer in each row. The rest of the stride is not read
            // back and stays zero.
            for (int y = 0; y < kH; ++y)
                ASSERT_EQ(std::memcmp(GuestMemoryBase + base + y * kStride * bpp, memory.data() + y * kStride * bpp,
                                      kW * bpp),
                          0)
                    << "row " << y;

            // Pixels from elsewhere, with a stride of their own, into a part of the target.
            constexpr int kPx = 5, kPy = 3, kPw = 10, kPh = 6, kPStride = 13;
            // The source is packed on its own terms, 13 pixels to a row of which 10 are drawn, so
            // using the target's stride of 64 by mistake would shift the rows.
            std::vector<uint8_t> pixels(kPStride * kPh * bpp);
            for (uint8_t &b : pixels)
                b = uint8_t(rng());
            manager_->DrawPixelsToTarget(fb, kPx, kPy, pixels.data(), format, kPStride, kPw, kPh);
            manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kW; ++x) {
                    const bool inside = x >= kPx && x < kPx + kPw && y >= kPy && y < kPy + kPh;
                    // Inside the rectangle the new pixels are expected, outside it the first
                    // upload, which the second draw must leave alone.
                    const uint8_t *want = inside ? &pixels[((y - kPy) * kPStride + (x - kPx)) * bpp]
                                                 : &memory[(y * kStride + x) * bpp];
                    uint32_t w = 0;
                    std::memcpy(&w, want, bpp);
                    ASSERT_EQ(GuestAt(fb, x, y), w) << x << "," << y;
                }
            }
        }
    }
}

TEST_F(FramebufferManagerGLTest, UploadTouchesOnlyTheRowsOfItsRangeAndSkipsZeroMemoryWhenAsked) {
    const uint32_t format = GeBufferFormat::Rgba8888;
    EmulatedFramebuffer *fb = Select(Request(0x0, format, kW, kH));
    ASSERT_NE(Target(fb), nullptr);
    const uint32_t base = BufferAddress(0);
    // 64 pixels of 4 bytes: 256 bytes a row. The third case starts at byte 776 and ends before
    // 1288, which is row 3 to row 5.
    const uint32_t rowBytes = kStride * 4;
    struct Case {
        uint32_t offset, bytes;
        bool skipZero;
        int firstRow, endRow;  // rows drawn from memory
    };
    const Case cases[] = {
        {0, rowBytes * kH, false, 0, kH},
        {0, rowBytes * kH, true, 0, 0},                   // all zero: nothing drawn
        {rowBytes * 3 + 8, rowBytes * 2, false, 3, 6},    // touches rows 3, 4 and 5
        {rowBytes * (kH - 1), rowBytes * 10, false, kH - 1, kH},  // past the buffer: its last row
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        // Fill clears whatever is bound for drawing, so the target is bound explicitly for each
        // case.
        FboBindAsRenderTarget(Target(fb));
        Fill(0, 0, kW, kH, kLeft);
        // Zero memory against a coloured target tells the rows apart: drawn ones read back as 0,
        // the others as kLeft.
        FillGuest(base, rowBytes * kH, 0);
        manager_->UploadMemoryRange(base + c.offset, c.bytes, c.skipZero);
        manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
        for (int y = 0; y < kH; ++y) {
            const bool drawn = y >= c.firstRow && y < c.endRow;
            // Whole rows are drawn, even where the range covers part of one. In the third case the
            // range ends after pixel 1 of row 5, yet pixel 7 of that row is expected to be drawn.
            EXPECT_EQ(GuestAt(fb, 7, y), drawn ? 0u : GuestPixel(format, kLeft)) << "row " << y;
        }
    }
}

TEST_F(FramebufferManagerGLTest, GrowingAndShrinkingKeepTheContents) {
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        manager_ = std::make_unique<Manager>();
        manager_->skipMemorySync = true;
        SetScale(scale);
        const uint32_t format = GeBufferFormat::Rgba5551;
        EmulatedFramebuffer *fb = Select(Request(0x8000, format, 32, 8));
        ASSERT_NE(Target(fb), nullptr);
        FboBindAsRenderTarget(Target(fb));
        Fill(0, 0, 16 * scale, 8 * scale, kLeft);
        Fill(16 * scale, 0, 16 * scale, 8 * scale, kRight);
        // Depth goes with the colour.
        gl.ClearDepth(0.75);
        gl.Clear(GL_DEPTH_BUFFER_BIT);
        // Kept to see below that growing destroys the old GL framebuffer, while the
        // EmulatedFramebuffer stays the same object.
        const GLuint oldHandle = Target(fb)->handle;

        // A taller and wider draw to the same buffer.
        EXPECT_EQ(Select(Request(0x8000, format, kW, kH)), fb);
        FramebufferObjectGL *grown = Target(fb);
        ASSERT_NE(grown, nullptr);
        EXPECT_FALSE(IsFramebuffer(oldHandle));
        EXPECT_EQ(grown->width, kW * scale);
        EXPECT_EQ(grown->height, kH * scale);
        EXPECT_EQ(fb->bufferWidth, kW);
        EXPECT_EQ(fb->bufferHeight, kH);
        EXPECT_EQ(fb->renderWidth, kW * scale);
        EXPECT_EQ(grown->colorDepth, Fbo5551);
        EXPECT_EQ(currentDrawFramebuffer, grown->handle);
        FillGuest(BufferAddress(0x8000), kStride * kH * 2, 0xCD);
        manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                // The old 32 x 8 picture keeps its place at the origin and the area gained by
                // growing is clear.
                const uint32_t want = y >= 8 || x >= 32 ? 0u : GuestPixel(format, x < 16 ? kLeft : kRight);
                ASSERT_EQ(GuestAt(fb, x, y), want) << x << "," << y;
            }
        }
        // Host pixel (1, 1) lies inside the old area, so its depth must have been copied along
        // with the colour.
        float depth = 0.0f;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, grown->handle);
        gl.ReadPixels(1, 1, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
        EXPECT_FLOAT_EQ(depth, 0.75f);

        // Forced down to a smaller size: the part that fits stays.
        manager_->ResizeTarget(fb, 20, 4, true);
        ASSERT_NE(Target(fb), nullptr);
        EXPECT_EQ(Target(fb)->width, 20 * scale);
        EXPECT_EQ(fb->bufferWidth, 20);
        EXPECT_EQ(fb->bufferHeight, 4);
        FillGuest(BufferAddress(0x8000), kStride * kH * 2, 0xCD);
        manager_->ReadbackRegion(fb, true, 0, 0, 20, 4);
        // Pixel 15 is the last of the left colour, 16 the first of the right one, and 20 the first
        // beyond the new width, where the fill pattern must survive.
        EXPECT_EQ(GuestAt(fb, 15, 3), GuestPixel(format, kLeft));
        EXPECT_EQ(GuestAt(fb, 16, 3), GuestPixel(format, kRight));
        EXPECT_EQ(GuestAt(fb, 20, 3), 0xCDCDu);  // outside the buffer now

        // Without force a smaller request keeps the bigger buffer.
        manager_->ResizeTarget(fb, 8, 2, false);
        EXPECT_EQ(fb->bufferWidth, 20);
        EXPECT_EQ(Target(fb)->width, 20 * scale);
    }
}

TEST_F(FramebufferManagerGLTest, SwitchingBindsTheTargetAndClearsDepthOnlyWhenAsked) {
    EmulatedFramebuffer *a = Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH));
    EmulatedFramebuffer *b = Select(Request(0x44000, GeBufferFormat::Rgb565, kW, kH));
    ASSERT_NE(Target(a), nullptr);
    ASSERT_NE(Target(b), nullptr);
    EXPECT_EQ(manager_->currentRenderTarget, b);
    EXPECT_EQ(currentDrawFramebuffer, Target(b)->handle);

    for (bool clearsDepth : {false, true}) {
        SCOPED_TRACE(clearsDepth);
        // Gives the first target a depth of 0.5 and then binds the second again, so the Select
        // below really has to switch.
        FboBindAsRenderTarget(Target(a));
        gl.ClearDepth(0.5);
        gl.Clear(GL_DEPTH_BUFFER_BIT);
        FboBindAsRenderTarget(Target(b));
        // The draw's own state: depth writes off and a scissor away from the pixel looked at.
        glstate.depthWrite.set(false);
        glstate.scissorTest.enable();
        // A depth clear obeys the depth mask and the scissor. With writes off and a 1 x 1 scissor,
        // the pixel at (10, 5) is cleared just when the manager sets both aside for the clear and
        // puts them back afterwards.
        glstate.scissorRect.set(0, 0, 1, 1);
        glstate.viewport.set(0, 0, 30, 10);

        RenderTargetRequest request = Request(0x0, GeBufferFormat::Rgba8888, kW, kH);
        request.clearsDepth = clearsDepth;
        EXPECT_EQ(Select(request), a);
        EXPECT_EQ(manager_->currentRenderTarget, a);
        EXPECT_EQ(currentDrawFramebuffer, Target(a)->handle);
        GLint viewport[4] = {};
        gl.GetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(DrawBinding(), Target(a)->handle);
        EXPECT_EQ(viewport[2], 30);
        float depth = 0.0f;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, Target(a)->handle);
        gl.ReadPixels(10, 5, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
        // The clear writes depth 0; without the request the 0.5 from above is kept.
        EXPECT_FLOAT_EQ(depth, clearsDepth ? 0.0f : 0.5f);
        // GL still holds what the cache says.
        GLboolean depthMask = GL_TRUE;
        gl.GetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
        EXPECT_EQ(depthMask, GL_FALSE);
        EXPECT_TRUE(gl.IsEnabled(GL_SCISSOR_TEST));

        // Undone before the next round, whose depth clear to 0.5 needs depth writes on and no
        // scissor.
        glstate.depthWrite.set(true);
        glstate.scissorTest.disable();
        EXPECT_EQ(Select(Request(0x44000, GeBufferFormat::Rgb565, kW, kH)), b);
        EXPECT_EQ(currentDrawFramebuffer, Target(b)->handle);
    }

    // The same buffer selected again after something else was bound is bound again.
    FboBindAsRenderTarget(Target(a));
    // currentRenderTarget already is this buffer, so that alone must not be taken as a reason to
    // skip the bind.
    manager_->SelectRenderTarget(Request(0x44000, GeBufferFormat::Rgb565, kW, kH), 0);
    EXPECT_EQ(currentDrawFramebuffer, Target(b)->handle);
}

TEST_F(FramebufferManagerGLTest, FormatChangeRemakesTheTargetInTheNewDepth) {
    EmulatedFramebuffer *fb = Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH));
    ASSERT_NE(Target(fb), nullptr);
    // Every depth holds it exactly.
    const float magenta[4] = {1.0f, 0.0f, 1.0f, 1.0f};
    Fill(0, 0, kW, kH, magenta);
    struct Step {
        uint32_t format;
        bool otherBetween;  // switched to from another buffer, else selected again
    };
    const Step steps[] = {{GeBufferFormat::Rgb565, false}, {GeBufferFormat::Rgba4444, true}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.format);
        // Going through another buffer makes the format change arrive with a switch; without this
        // step it arrives while the buffer is already the current one.
        if (s.otherBetween) {
            ASSERT_NE(Select(Request(0x88000, GeBufferFormat::Rgba8888, kW, kH)), fb);
        }
        EXPECT_EQ(Select(Request(0x0, s.format, kW, kH)), fb);
        ASSERT_NE(Target(fb), nullptr);
        EXPECT_EQ(Target(fb)->colorDepth, FboColorDepthForFormat(s.format));
        EXPECT_EQ(currentDrawFramebuffer, Target(fb)->handle);
        manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
        // The picture passes from 8888 through 565 to 4444. Magenta reads as 0xF81F and then
        // 0xFF0F; 565 drops the alpha, but that reads as 1, which is what magenta had.
        EXPECT_EQ(GuestAt(fb, 3, 3), GuestPixel(s.format, magenta));  // the colour went along
    }
}

TEST_F(FramebufferManagerGLTest, ReadbackAndUploadThatWouldLeaveGuestMemoryAreRefused) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    // 4 KiB below the end of video memory: row 0 fits, the buffer does not.
    constexpr uint32_t kAddress = 0x7FF000;
    // 512 pixels of 4 bytes make rows of 2048 bytes, so the 4096 bytes left hold the starts of
    // rows 0 and 1, and row 2 begins exactly at the end.
    constexpr int kBufferStride = 512;
    EmulatedFramebuffer *fb = Select(Request(kAddress, GeBufferFormat::Rgba8888, kW, kH, kBufferStride));
    ASSERT_NE(Target(fb), nullptr);
    Fill(0, 0, kW, kH, kLeft);
    const uint32_t base = BufferAddress(kAddress);
    // Confirms the layout the cases rely on: of 0x2000 bytes asked for, 0x1000 are valid.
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
        FillGuest(base, 0x1000, 0xCD);
        manager_->ReadbackRegion(fb, true, 0, c.y, kW, c.height);
        // A refused read-back writes nothing at all: with three rows asked for, even row 0, which
        // would fit, keeps the pattern.
        EXPECT_EQ(ReadGuest(base, GeBufferFormat::Rgba8888), c.done ? GuestPixel(GeBufferFormat::Rgba8888, kLeft)
                                                                    : 0xCDCDCDCDu);
        EXPECT_EQ(log.Contains("leaves guest memory"), !c.done);
    }

    log.Clear();
    FillGuest(base, 0x1000, 0);
    manager_->UploadMemoryRange(base, 0x1000 + 1, false);  // one byte of row 2
    EXPECT_TRUE(log.Contains("leaves guest memory"));
    // The bytes 33 66 99 CC of kLeft, so the zero memory was not drawn, not even the two rows that
    // fit.
    EXPECT_EQ(HostAt(Target(fb), 0, 0), 0xCC996633u);  // nothing drawn
}

TEST_F(FramebufferManagerGLTest, BufferWhoseTargetCannotBeMadeIsHandledByEveryCaller) {
    test_support::LogCapture log(test_support::Alerts::Silenced);
    EmulatedFramebuffer *good = Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH));
    ASSERT_NE(Target(good), nullptr);
    Fill(0, 0, kW, kH, kLeft);

    fakeStatus = GL_FRAMEBUFFER_UNSUPPORTED;
    // New targets now fail their completeness check, while those made earlier go on working.
    gl.CheckFramebufferStatus = FakeStatus;
    // A grown buffer keeps its old target when no bigger one can be made.
    FramebufferObjectGL *kept = Target(good);
    // The same buffer comes back with its old target and its old height of 16, though 24 was asked
    // for.
    EXPECT_EQ(Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH + 8)), good);
    EXPECT_EQ(Target(good), kept);
    EXPECT_EQ(good->bufferHeight, kH);
    EXPECT_TRUE(log.Contains("kept at"));

    EmulatedFramebuffer *bad = Select(Request(0x88000, GeBufferFormat::Rgb565, kW, kH));
    // The real check is back for the rest of the test, but this buffer already exists without a
    // target.
    gl.CheckFramebufferStatus = gfx_test::RealGlFunctions().CheckFramebufferStatus;
    EXPECT_EQ(Target(bad), nullptr);
    EXPECT_TRUE(log.Contains("No render target for 00088000"));
    // The buffer becomes current even without a target, so the rest of the emulation can go on
    // with it.
    EXPECT_EQ(manager_->currentRenderTarget, bad);
    EXPECT_EQ(currentDrawFramebuffer, 0u);  // not left drawing into the other buffer
    // Asks GL as well, since the tracked variable alone could be 0 while the old target is still
    // bound.
    EXPECT_EQ(DrawBinding(), 0u);

    const uint32_t base = BufferAddress(0x88000);
    FillGuest(base, kStride * kH * 2, 0xAB);
    // From here to BindFramebufferColor, each call gets a buffer without a target and has to cope
    // with the null.
    manager_->ReadbackRegion(bad, true, 0, 0, kW, kH);
    manager_->UploadMemoryRange(base, kStride * kH * 2, false);
    const uint8_t pixels[4] = {1, 2, 3, 4};
    manager_->DrawPixelsToTarget(bad, 0, 0, pixels, GeBufferFormat::Rgb565, 2, 2, 1);
    manager_->ResizeTarget(bad, kW * 2, kH, false);
    DownloadFramebufferForClut(manager_.get(), 0x88000, 64);
    manager_->BindFramebufferColor(GL_TEXTURE0, 0x88000, bad, BindFramebufferColorFlags::MayCopy);
    // The draw that wanted this buffer as its texture is marked to be skipped.
    EXPECT_NE(geDerived.skipDrawReason & GeSkipDraw::Framebuffer, 0u);
    // Neither the read-back nor the palette download wrote to guest memory.
    EXPECT_EQ(ReadGuest(base, GeBufferFormat::Rgb565), 0xABABu);
    EXPECT_EQ(bad->bufferWidth, kW * 2);  // the sizes follow all the same

    // Back and forth between them.
    EXPECT_EQ(Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH)), good);
    EXPECT_EQ(currentDrawFramebuffer, Target(good)->handle);
    EXPECT_EQ(Select(Request(0x88000, GeBufferFormat::Rgb565, kW * 2, kH)), bad);
    // Still without a target, although the status check works again: neither the resize nor this
    // selection made one.
    EXPECT_EQ(currentDrawFramebuffer, 0u);
    EXPECT_EQ(DrawBinding(), 0u);
    EXPECT_EQ(HostAt(Target(good), 1, 1), 0xCC996633u);  // untouched
}

TEST_F(FramebufferManagerGLTest, DestructionLeavesNoGlObjects) {
    // Names that the context or earlier tests left alive are in this set, so the comparisons at
    // the end count what was added after this point.
    const LiveNames before = LiveNames::Now();
    std::vector<GLuint> framebuffers, textures;
    SetScale(2);
    for (uint32_t format : kFormats) {
        EmulatedFramebuffer *fb = Select(Request(0x40000 * format, format, kW, kH));
        ASSERT_NE(Target(fb), nullptr);
        framebuffers.push_back(Target(fb)->handle);
        textures.push_back(Target(fb)->colorTexture);
    }
    // The buffer selected last in the loop; doubling its height below replaces its target, and
    // both old and new handles must be gone at the end.
    EmulatedFramebuffer *fb = manager_->currentRenderTarget;
    Select(Request(fb->fbAddress, fb->format, kW, kH * 2));  // resized: a target made, one destroyed
    framebuffers.push_back(Target(fb)->handle);
    // Temporary targets, the upload texture, the scaled read-back.
    ASSERT_NE(manager_->GetTempFbo(16, 16, Fbo565), nullptr);
    std::vector<uint8_t> pixels(kW * kH * 4);
    manager_->DrawPixelsToTarget(fb, 0, 0, pixels.data(), fb->format, kW, kW, kH);
    manager_->ReadbackRegion(fb, true, 0, 0, kW, kH);
    // Shows that the scan does find this manager's objects; otherwise the empty lists at the end
    // would prove nothing.
    EXPECT_FALSE(NotIn(LiveNames::Now().framebuffers, before.framebuffers).empty());

    // Destroyed here, so the result can be checked. TearDown's own reset then finds a null pointer
    // and does nothing.
    manager_.reset();
    for (GLuint name : framebuffers)
        EXPECT_FALSE(IsFramebuffer(name)) << name;
    for (GLuint name : textures)
        EXPECT_FALSE(IsTexture(name)) << name;
    const LiveNames after = LiveNames::Now();
    // Compared with an empty list, not just tested for emptiness, so a failure prints the names
    // left behind.
    EXPECT_EQ(NotIn(after.framebuffers, before.framebuffers), std::vector<GLuint>{});
    EXPECT_EQ(NotIn(after.textures, before.textures), std::vector<GLuint>{});
    EXPECT_EQ(NotIn(after.renderbuffers, before.renderbuffers), std::vector<GLuint>{});
}

TEST_F(FramebufferManagerGLTest, PaletteDownloadReadsTheTargetThatHoldsTheRange) {
    EmulatedFramebuffer *fb = Select(Request(0x20000, GeBufferFormat::Rgba4444, kW, kH));
    ASSERT_NE(Target(fb), nullptr);
    Fill(0, 0, kW, kH, kRight);
    const uint32_t base = BufferAddress(0x20000);
    // 64 pixels of 2 bytes: 128 bytes a row. The second case covers bytes 256 to 385 of the
    // buffer, which is row 2 and the first pixel of row 3.
    const uint32_t rowBytes = kStride * 2;
    struct Case {
        uint32_t address, bytes;
        int firstRow, endRow;  // rows read back
    };
    // The address may come in the register's form, as a video memory address or with the tag. The
    // last case has the buffer's offset but lies in main memory, so it must not match.
    const Case cases[] = {
        {0x20000, 32, 0, 1},                            // the frame-buffer register's form
        {0x44020000 + rowBytes * 2, rowBytes + 2, 2, 4},  // tagged, into a third row
        {0x04020000 + rowBytes * kH, 64, 0, 0},          // past the buffer
        {0x08020000, 64, 0, 0},                          // main memory
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        FillGuest(base, rowBytes * kH, 0xCD);
        DownloadFramebufferForClut(manager_.get(), c.address, c.bytes);
        for (int y = 0; y < kH; ++y) {
            const bool read = y >= c.firstRow && y < c.endRow;
            // Column 1 of row 3 lies just past the second case's range and is still expected to be
            // read, so more than the exact bytes is brought back. kRight is 0x550F in this format.
            EXPECT_EQ(GuestAt(fb, 1, y), read ? GuestPixel(GeBufferFormat::Rgba4444, kRight) : 0xCDCDu) << y;
        }
        EXPECT_EQ(currentDrawFramebuffer, Target(fb)->handle);
    }
}

TEST_F(FramebufferManagerGLTest, OutputPictureIsPlacedByTheOutputRectangle) {
    g_Config.iSmallDisplayZoomType = 2;
    EmulationParameters &params = *CurrentEmulationParameters();
    // A 960 x 600 frame: the picture fills its width, centred in its height.
    params.pixelWidth = 960;
    params.pixelHeight = 600;
    // Wider than the 480 pixels shown, so taking the width for the stride would slant the picture.
    constexpr int kOutStride = 512;
    std::vector<uint16_t> picture(kOutStride * 272);
    // Spreads the index over the pixel bits, so a wrong row, column or stride is likely to give a
    // different colour.
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = uint16_t(i * 2654435761u >> 7);
    EmulatedFramebuffer *fb = Select(Request(0x0, GeBufferFormat::Rgba8888, kW, kH));
    {
        GlCallRecorder recorder({"glBlitFramebuffer", "glBindFramebuffer"});
        manager_->DrawPixelsToOutput(reinterpret_cast<const uint8_t *>(picture.data()), GeBufferFormat::Rgb565,
                                     kOutStride, false);
        // Scaled by 2, the 480 x 272 picture is 960 x 544. The 56 rows left over are split in two,
        // so it runs from y = 28 to 572.
        EXPECT_EQ(recorder.CallsNamed("glBlitFramebuffer"),
                  (std::vector{MakeGlCall("glBlitFramebuffer", 0, 0, 480, 272, 0, 28, 960, 572, GL_COLOR_BUFFER_BIT,
                                          GL_LINEAR)}));
        // The second bind makes framebuffer 0, the window's, the one the blit draws to.
        EXPECT_EQ(recorder.CallsNamed("glBindFramebuffer")[1], MakeGlCall("glBindFramebuffer", GL_DRAW_FRAMEBUFFER, 0));
    }
    // Without a window frame buffer here the blit is refused; what it read is checked instead.
    const GLenum error = gl.GetError();
    // Fetching the error has also cleared it, so TearDown's check does not trip over a refused
    // blit.
    EXPECT_TRUE(error == GL_NO_ERROR || error == GL_INVALID_FRAMEBUFFER_OPERATION) << error;
    EXPECT_EQ(currentDrawFramebuffer, Target(fb)->handle);  // the draw's target again
    // Three corners and a point at the left edge: column 479 and row 271 are the last ones shown,
    // where an error in size would appear.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{479, 0}, std::pair{3, 200}, std::pair{479, 271}}) {
        uint32_t rgba = 0;
        // The read binding still names the target that was the blit's source, so the picture can
        // be examined there.
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, currentReadFramebuffer);
        gl.ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &rgba);
        const uint16_t v = picture[size_t(y) * kOutStride + x];
        const uint32_t r = v & 31, g = (v >> 5) & 63, b = v >> 11;
        // Widens the 5- and 6-bit levels to 8 bits by repeating their top bits below: 31 becomes
        // 255 and 16 becomes 132. 565 has no alpha, so it reads as 255.
        const uint32_t want = (r << 3 | r >> 2) | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2) << 16 | 0xFF000000u;
        EXPECT_EQ(rgba, want) << x << "," << y;
    }

    // No frame to draw into: nothing happens.
    params.pixelWidth = 0;
    GlCallRecorder recorder;
    manager_->DrawPixelsToOutput(reinterpret_cast<const uint8_t *>(picture.data()), GeBufferFormat::Rgb565,
                                 kOutStride, false);
    // With a width of 0 the function leaves before its first GL call, so no binding or state has
    // changed either.
    EXPECT_TRUE(recorder.Calls().empty());
}

}  // namespace
