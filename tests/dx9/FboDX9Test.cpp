// Direct3D 9 render targets and the D3D9 framebuffer manager against the recording device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GPU/Debugger/Stepping.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/FramebufferManagerDX9.h"
#include "GPU/Directx9/TextureCacheDX9.h"
#include "GPU/Directx9/helper/dx_fbo.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "platform/DebugOutput.h"
#include "TestFramebufferManagerDX9.h"

namespace {

// Checks render targets and the colour-binding path of the framebuffer manager on a device that
// records its calls. The fixture points the global d3dDevice at its own device and puts back the
// globals that the tests alter; BindColorDX9Test adds a current buffer drawn at twice its guest
// size. A test usually drops its setup calls with ClearCalls, runs one operation, then compares
// the recorded calls, the bound objects and the number of live objects. Messages sent to the debug
// output gather in this string through a hook.
std::string diagnostics;

// Width and height differ so that swapped arguments show up in the expected calls.
constexpr int kWidth = 64;
constexpr int kHeight = 32;

// A fresh device and render-state cache per test; the process-wide state put back afterwards.
class FboDX9Test : public testing::Test {
protected:
    void SetUp() override {
        d3dDevice = &device;
        supportsIntz = false;
        // Values remembered from the previous test would describe a device that no longer exists.
        dxstate = D3DRenderStateCache();
        savedConfig_ = g_Config;
        savedDerived_ = geDerived;
        savedStats_ = gpuStats;
        // Saved by itself because geRegisters is not saved as a whole; BindColorDX9Test overwrites
        // this one entry.
        savedRegister_ = geRegisters.cmd[0x9C];
        diagnostics.clear();
        // The lambda needs no capture because diagnostics has static storage. It appends, so
        // several messages from one operation can all be searched.
        savedHook_ = platform::SetDebugOutputHook([](const char *text) { diagnostics += text; });
    }
    void TearDown() override {
        platform::SetDebugOutputHook(savedHook_);
        g_Config = savedConfig_;
        geDerived = savedDerived_;
        gpuStats = savedStats_;
        geRegisters.cmd[0x9C] = savedRegister_;
        gpuSteppingActive = false;
        supportsIntz = false;
        // The device is a member and dies with the fixture, so the global pointer must not outlive
        // the test.
        d3dDevice = nullptr;
    }

    IDirect3DDevice9 device;
    Config savedConfig_;
    GeDerivedState savedDerived_;
    GpuStatistics savedStats_;
    uint32_t savedRegister_ = 0;
    platform::DebugOutputHook savedHook_ = nullptr;
};

TEST_F(FboDX9Test, TargetHasAColourTextureAndADepthStencilSurface) {
    // All four depths expect the same A8R8G8B8 texture: the requested depth is just recorded in
    // colorDepth and does not choose the device format.
    const FboColorDepth depths[] = {Fbo8888, Fbo565, Fbo4444, Fbo5551};
    uint32_t previousId = 0;
    for (FboColorDepth depth : depths) {
        SCOPED_TRACE(int(depth));
        device.ClearCalls();
        FramebufferObjectDX9 *fbo = FboCreateDX9(kWidth, kHeight, 1, true, depth);
        ASSERT_NE(fbo, nullptr);
        // Built after the creation because GetSurfaceLevel is expected on fbo->tex, which is
        // unknown until then.
        const std::vector<D3DCall> expected = {
            MakeD3DCall("CreateTexture", kWidth, kHeight, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                        nullptr),
            MakeD3DCall("GetSurfaceLevel", fbo->tex, 0),
            MakeD3DCall("CreateDepthStencilSurface", kWidth, kHeight, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE,
                        nullptr),
        };
        EXPECT_EQ(device.Calls(), expected);
        EXPECT_EQ(fbo->depthTex, nullptr);
        EXPECT_EQ(fbo->surface->width, UINT(kWidth));
        EXPECT_EQ(fbo->depthStencil->format, D3DFMT_D24S8);
        EXPECT_EQ(fbo->colorDepth, depth);
        // The first pass has no earlier target to compare with; from then on ids must rise by
        // exactly one.
        if (depth != Fbo8888) {
            EXPECT_EQ(fbo->id, previousId + 1);
        }
        previousId = fbo->id;
        FboDestroyDX9(fbo);
    }
    EXPECT_EQ(device.LiveObjects(), 0);
}

TEST_F(FboDX9Test, IntzDeviceGetsADepthTexture) {
    supportsIntz = true;
    FramebufferObjectDX9 *fbo = FboCreateDX9(kWidth, kHeight, 1, true, Fbo8888);
    ASSERT_NE(fbo, nullptr);
    ASSERT_NE(fbo->depthTex, nullptr);
    // The colour texture is created first, so the last CreateTexture call is the one for depth.
    EXPECT_EQ(device.CallsNamed("CreateTexture").back(),
              MakeD3DCall("CreateTexture", kWidth, kHeight, 1, D3DUSAGE_DEPTHSTENCIL, D3DFMT_INTZ, D3DPOOL_DEFAULT,
                          nullptr));
    EXPECT_EQ(device.CallsNamed("GetSurfaceLevel").back(), MakeD3DCall("GetSurfaceLevel", fbo->depthTex, 0));
    EXPECT_EQ(device.Count("CreateDepthStencilSurface"), 0u);
    EXPECT_EQ(fbo->depthStencil->format, D3DFMT_INTZ);
    // Two textures and one surface of each: colour texture, colour surface, depth texture, depth
    // surface.
    EXPECT_EQ(device.LiveObjects(), 4);
    FboDestroyDX9(fbo);
    EXPECT_EQ(device.Count("Release"), 4u);
    EXPECT_EQ(device.LiveObjects(), 0);
}

TEST_F(FboDX9Test, RefusedPartsGiveNoneAndLeaveNothing) {
    struct Case {
        const char *method;
        const char *line;
    };
    // The second case is the harder one: the colour texture and its surface already exist when the
    // depth buffer is refused, and they have to be released again.
    const Case cases[] = {
        {"CreateTexture", "E: Failed to create render target"},
        {"CreateDepthStencilSurface", "E: Failed to create depth buffer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        diagnostics.clear();
        FramebufferObjectDX9 *before = FboCreateDX9(8, 8, 1, true, Fbo8888);
        ASSERT_NE(before, nullptr);
        // The refusal stays in force until the result is set back to D3D_OK, so the small target
        // made before it supplies the id to count from.
        device.SetResult(c.method, E_OUTOFMEMORY);
        EXPECT_EQ(FboCreateDX9(kWidth, kHeight, 1, true, Fbo8888), nullptr);
        EXPECT_NE(diagnostics.find(c.line), std::string::npos) << diagnostics;
        device.SetResult(c.method, D3D_OK);
        FramebufferObjectDX9 *after = FboCreateDX9(8, 8, 1, true, Fbo8888);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->id, before->id + 1);  // a failure takes no id
        FboDestroyDX9(before);
        FboDestroyDX9(after);
        EXPECT_EQ(device.LiveObjects(), 0);
    }
}

TEST_F(FboDX9Test, BindingSendsTargetsScissorAndViewport) {
    FramebufferObjectDX9 *fbo = FboCreateDX9(kWidth, kHeight, 1, true, Fbo8888);
    ASSERT_NE(fbo, nullptr);
    // Eight different numbers, so that a field in the wrong place changes the recorded call.
    dxstate.scissorRect.set(1, 2, 3, 4);
    dxstate.viewport.set(5, 6, 7, 8, 0.0f, 1.0f);
    device.ClearCalls();
    // Direct3D 9 resets viewport and scissor rectangle to the whole target in SetRenderTarget. The
    // cached ones therefore have to be sent after it, or the draw would lose them.
    FboBindAsRenderTargetDX9(fbo);
    FboBindColorAsTextureDX9(fbo);
    const RECT scissor = dxstate.scissorRect.get();
    const D3DVIEWPORT9 viewport = dxstate.viewport.get();
    const std::vector<D3DCall> expected = {
        MakeD3DCall("SetRenderTarget", 0, fbo->surface),
        MakeD3DCall("SetDepthStencilSurface", fbo->depthStencil),
        MakeD3DCall("SetScissorRect", &scissor),
        MakeD3DCall("SetViewport", &viewport),
        MakeD3DCall("SetTexture", 0, fbo->tex),
    };
    EXPECT_EQ(device.Calls(), expected);
    EXPECT_EQ(device.BoundRenderTarget(), fbo->surface);
    EXPECT_EQ(device.BoundDepthStencil(), fbo->depthStencil);
    EXPECT_EQ(device.BoundTexture(0), fbo->tex);
    FboDestroyDX9(fbo);
}

using TestManager = TestFramebufferManagerDX9;

TEST_F(FboDX9Test, TempTargetIsClearedInAFullViewportAndTheDrawViewportKept) {
    struct Case {
        const char *name;
        D3DVIEWPORT9 cached;
        bool scissor;
    };
    // The first viewport differs from the full 64 x 32 one, so three SetViewport calls are
    // expected: the cached one on binding, the full one for the clear, the cached one again. In
    // the second case the full viewport is already set and the middle call drops out.
    const Case cases[] = {
        {"draw viewport", {10, 20, 30, 40, 0.25f, 0.75f}, true},
        {"already full", {0, 0, kWidth, kHeight, 0.0f, 1.0f}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestManager manager;
        TextureCacheDX9 textures;
        manager.SetTextureCache(&textures);
        // Set to 0 in each pass so that values left by the previous case cannot satisfy the checks
        // after the call.
        textures.lastBoundTexture = 0;
        geDerived.textureChanged = 0;
        dxstate.viewport.set(c.cached.X, c.cached.Y, c.cached.Width, c.cached.Height, c.cached.MinZ, c.cached.MaxZ);
        dxstate.scissorTest.set(c.scissor);
        device.ClearCalls();
        FramebufferObjectDX9 *fbo = manager.GetTempFbo(kWidth, kHeight, Fbo8888);
        ASSERT_NE(fbo, nullptr);
        EXPECT_EQ(textures.lastBoundTexture, TextureCacheDX9::kNoTexture);
        EXPECT_EQ(geDerived.textureChanged, GeTextureChange::ParamsOnly);

        const D3DVIEWPORT9 full = {0, 0, kWidth, kHeight, 0.0f, 1.0f};
        std::vector<D3DCall> viewports = {MakeD3DCall("SetViewport", &c.cached)};
        // Compares pointers, not text: c refers to an element of cases, so they are equal for the
        // first case alone.
        if (c.name == cases[0].name)
            viewports.push_back(MakeD3DCall("SetViewport", &full));
        viewports.push_back(MakeD3DCall("SetViewport", &c.cached));
        EXPECT_EQ(device.CallsNamed("SetViewport"), viewports);
        EXPECT_EQ(device.CallsNamed("Clear"),
                  (std::vector{MakeD3DCall("Clear", 0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL,
                                           0, 0.0f, 0)}));
        // The clear ran with the scissor test off, and the draw gets it back.
        DWORD scissor = 0;
        device.GetRenderState(D3DRS_SCISSORTESTENABLE, &scissor);
        EXPECT_EQ(scissor, DWORD(c.scissor));
        D3DVIEWPORT9 now = {};
        device.GetViewport(&now);
        // D3DVIEWPORT9 has no comparison operator, so both are turned into recorded calls and
        // those compared; "v" is just a label. Device and cache must agree, or a later set of the
        // same value could be skipped wrongly.
        EXPECT_EQ(MakeD3DCall("v", &now), MakeD3DCall("v", &c.cached));
        EXPECT_EQ(MakeD3DCall("v", &dxstate.viewport.get()), MakeD3DCall("v", &c.cached));
        // The new target stays bound, so a caller that just wants a copy has to bind its own
        // target again.
        EXPECT_EQ(device.BoundRenderTarget(), fbo->surface);
    }
    EXPECT_EQ(device.LiveObjects(), 0);
}

TEST_F(FboDX9Test, TempTargetsAreReusedBySizeAndDepthAndAgeOut) {
    TestManager manager;
    TextureCacheDX9 textures;
    manager.SetTextureCache(&textures);
    gpuStats.flipCount = 20;
    FramebufferObjectDX9 *first = manager.GetTempFbo(kWidth, kHeight, Fbo8888);
    ASSERT_NE(first, nullptr);
    textures.lastBoundTexture = 0;
    device.ClearCalls();
    gpuStats.flipCount = 22;
    // A hit makes no device call and leaves the texture cache alone, but it renews the last use
    // from flip 20 to 22, which the ageing below counts from.
    EXPECT_EQ(manager.GetTempFbo(kWidth, kHeight, Fbo8888), first);
    EXPECT_TRUE(device.Calls().empty());
    EXPECT_EQ(textures.lastBoundTexture, uintptr_t(0));
    FramebufferObjectDX9 *other = manager.GetTempFbo(kWidth, kHeight, Fbo4444);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    EXPECT_EQ(manager.TempFbos().size(), 2u);

    // Both last used at 22: kept through flip 25, gone at 26.
    gpuStats.flipCount = 25;
    manager.DecimateTempFbos();
    EXPECT_EQ(manager.TempFbos().size(), 2u);
    gpuStats.flipCount = 26;
    EXPECT_EQ(manager.GetTempFbo(kWidth, kHeight, Fbo4444), other);  // used again now
    manager.DecimateTempFbos();
    ASSERT_EQ(manager.TempFbos().size(), 1u);
    EXPECT_EQ(manager.TempFbos().begin()->second.fbo, other);
    // One target is left: its texture, the texture's surface and the depth-stencil surface.
    EXPECT_EQ(device.LiveObjects(), 3);

    // A refused target must not leave an entry in the map, where a later request of that size
    // would find it.
    device.SetResult("CreateTexture", E_OUTOFMEMORY);
    EXPECT_EQ(manager.GetTempFbo(16, 16, Fbo8888), nullptr);
    EXPECT_EQ(manager.TempFbos().size(), 1u);
}

constexpr uint32_t kFbAddress = 0x88000;

class BindColorDX9Test : public FboDX9Test {
protected:
    void SetUp() override {
        FboDX9Test::SetUp();
        fb_.fbAddress = kFbAddress;
        fb_.format = GeBufferFormat::Rgb565;
        fb_.width = fb_.bufferWidth = fb_.drawnWidth = kWidth;
        fb_.height = fb_.bufferHeight = fb_.drawnHeight = kHeight;
        // Twice the guest size, so that a rectangle left in guest pixels cannot pass for one in
        // host pixels.
        fb_.renderWidth = 2 * kWidth;
        fb_.renderHeight = 2 * kHeight;
        own_ = FboCreateDX9(fb_.renderWidth, fb_.renderHeight, 1, true, Fbo565);
        fb_.backendObject = own_;
        manager_.currentRenderTarget = &fb_;
        // The command number fills the top byte and the address the low 24 bits. A copy is made
        // just when the buffer to be bound is the one at this address.
        geRegisters.cmd[0x9C] = 0x9C000000 | kFbAddress;
        g_Config.bDisableSlowFramebufEffects = false;
        geDerived.skipDrawReason = 0;
        // Minimum above maximum means empty bounds; a test that copies draw bounds sets its own.
        geDerived.throughUVMinU = geDerived.throughUVMinV = 512;
        geDerived.throughUVMaxU = geDerived.throughUVMaxV = 0;
        device.ClearCalls();
    }
    void TearDown() override {
        // Destroyed here while the device is still in place, since the base class then clears the
        // pointer; fb_ merely refers to this target.
        FboDestroyDX9(own_);
        FboDX9Test::TearDown();
    }

    FramebufferObjectDX9 *own_ = nullptr;
    EmulatedFramebuffer fb_{};
    TestManager manager_;
};

TEST_F(BindColorDX9Test, DrawsOwnBufferIsCopiedAndTheCopyBound) {
    struct Case {
        const char *name;
        uint32_t flags;
        RECT host;  // the copied rectangle in host pixels, the same in both targets
    };
    // CopyDrawBounds narrows the copy to the texture coordinates of the draw, here 8 to 24 by 4 to
    // 12. ApplyTextureOffset moves that by (2, 3) to 10 to 26 by 7 to 15, and scale 2 gives {20,
    // 14, 52, 30}.
    const uint32_t bounds = BindFramebufferColorFlags::MayCopy | BindFramebufferColorFlags::CopyDrawBounds;
    const Case cases[] = {
        {"whole drawn area", BindFramebufferColorFlags::MayCopy, {0, 0, 2 * kWidth, 2 * kHeight}},
        {"draw bounds", bounds, {2 * 8, 2 * 4, 2 * 24, 2 * 12}},
        {"shifted bounds", bounds | BindFramebufferColorFlags::ApplyTextureOffset, {2 * 10, 2 * 7, 2 * 26, 2 * 15}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A manager for each case starts without temporary targets, so the single entry afterwards
        // is this case's copy.
        TestManager manager;
        manager.currentRenderTarget = &fb_;
        geDerived.throughUVMinU = 8;
        geDerived.throughUVMinV = 4;
        geDerived.throughUVMaxU = 24;
        geDerived.throughUVMaxV = 12;
        geDerived.curTextureXOffset = 2;
        geDerived.curTextureYOffset = 3;
        fb_.drawnWidth = kWidth;
        // A null framebuffer stands for the current render target.
        manager.BindFramebufferColor(1, nullptr, c.flags);
        ASSERT_EQ(manager.TempFbos().size(), 1u);
        FramebufferObjectDX9 *copy = manager.TempFbos().begin()->second.fbo;
        EXPECT_EQ(copy->width, 2 * kWidth);
        EXPECT_EQ(copy->colorDepth, Fbo565);
        EXPECT_EQ(device.CallsNamed("StretchRect"),
                  (std::vector{MakeD3DCall("StretchRect", own_->surface, &c.host, copy->surface, &c.host,
                                           D3DTEXF_POINT)}));
        // After the copy the draw's own target is bound again, and the copy sampled.
        EXPECT_EQ(device.BoundRenderTarget(), own_->surface);
        EXPECT_EQ(device.BoundTexture(1), copy->tex);
        // The texture has to be bound last, after the copy has stopped being the render target.
        EXPECT_EQ(device.Calls().back(), MakeD3DCall("SetTexture", 1, copy->tex));
        device.ClearCalls();
    }
}

TEST_F(BindColorDX9Test, OwnColourIsBoundWithoutACopy) {
    FramebufferObjectDX9 *otherTarget = FboCreateDX9(kWidth, kHeight, 1, true, Fbo8888);
    EmulatedFramebuffer other = fb_;
    other.fbAddress = kFbAddress + 0x8000;
    other.backendObject = otherTarget;
    struct Case {
        const char *name;
        EmulatedFramebuffer *framebuffer;
        uint32_t flags;
        bool disableSlow, stepping;
    };
    // Each case takes away one condition for copying, and the buffer's own texture is then bound
    // directly.
    const Case cases[] = {
        {"no copy flag", nullptr, 0, false, false},
        {"not the buffer at the address register", &other, BindFramebufferColorFlags::MayCopy, false, false},
        {"slow effects off", nullptr, BindFramebufferColorFlags::MayCopy, true, false},
        {"stepping", nullptr, BindFramebufferColorFlags::MayCopy, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_Config.bDisableSlowFramebufEffects = c.disableSlow;
        gpuSteppingActive = c.stepping;
        device.ClearCalls();
        manager_.BindFramebufferColor(2, c.framebuffer, c.flags);
        FramebufferObjectDX9 *expected = c.framebuffer ? otherTarget : own_;
        // Comparing the whole call list also proves that no target was created or switched.
        EXPECT_EQ(device.Calls(), (std::vector{MakeD3DCall("SetTexture", 2, expected->tex)}));
        EXPECT_TRUE(manager_.TempFbos().empty());
    }
    FboDestroyDX9(otherTarget);
}

TEST_F(BindColorDX9Test, BufferWithoutTargetSetsNoTextureAndMarksTheDraw) {
    EmulatedFramebuffer empty = fb_;
    empty.backendObject = nullptr;
    struct Case {
        const char *name;
        EmulatedFramebuffer *framebuffer;
        bool buffered;
    };
    // The second case has a buffer with a valid target, but unbuffered rendering keeps it from
    // being used.
    const Case cases[] = {{"no render target", &empty, true}, {"unbuffered", nullptr, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        manager_.bufferedRendering = c.buffered;
        // Cleared in each pass, so the equality below shows that Framebuffer is the one reason
        // set.
        geDerived.skipDrawReason = 0;
        device.ClearCalls();
        manager_.BindFramebufferColor(1, c.framebuffer, BindFramebufferColorFlags::MayCopy);
        EXPECT_EQ(device.Calls(), (std::vector{MakeD3DCall("SetTexture", 1, nullptr)}));
        EXPECT_EQ(geDerived.skipDrawReason, GeSkipDraw::Framebuffer);
    }
}

}  // namespace
