// The GL texture cache's textures shown from render targets, on Mesa llvmpipe: an entry at a
// target's address shows the target's colour texture instead of guest memory, and goes back to
// guest memory once the target is gone.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/GLES/DepalettizeShader.h"
#include "GPU/GLES/FBO.h"
#include "GPU/GLES/GLStateCache.h"
#include "GPU/GLES/TextureCache.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gpu/GpuTestState.h"
#include "TestFramebufferManagerGL.h"

using platform::gl;
using gpu_test::SetReg;

namespace {

constexpr int kSize = 16;
constexpr uint32_t kTarget = 0x04000000;  // the target's colour in video memory
constexpr uint32_t kClut = 0x08A00000;
constexpr uint32_t kTargetColour = 0xFF2080C0;  // ABGR
constexpr uint32_t kGuestColour = 0xFF00FF00;

GLint BoundTexture() {
    GLint name = 0;
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    return name;
}

// Texel 0 of the bound texture; not in the backend's table, only the tests read textures back.
uint32_t FirstTexel() {
    void *library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto getProc = library ? reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(library, "eglGetProcAddress")) : nullptr;
    auto getTexImage = getProc ? reinterpret_cast<PFNGLGETTEXIMAGEPROC>(getProc("glGetTexImage")) : nullptr;
    if (getTexImage == nullptr)
        return 0;
    std::vector<uint32_t> texels(kSize * kSize);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    getTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    return texels[0];
}

class TextureCacheRenderTargetTextureTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        savedConfig_ = g_Config;
        savedFeatures_ = gpuFeatures;
        gpu_test::ResetGeState();
        gpuStats = {};
        gpuStats.flipCount = 100;
        g_Config.iRenderingMode = 1;
        g_Config.bDisableSlowFramebufEffects = false;
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bMipMap = false;
        g_Config.bReplaceTextures = false;
        g_Config.iTexScalingType = 0;
        g_Config.iTextureFiltering = 1;
        gpuFeatures.EXT_bgra = false;
        gl.ActiveTexture(GL_TEXTURE0);
        gl.GenVertexArrays(1, &vao_);
        gl.BindVertexArray(vao_);

        cache_ = std::make_unique<TextureCache>();
        manager_ = std::make_unique<TestFramebufferManagerGL>();
        cache_->SetFramebufferManager(manager_.get());
        cache_->SetDepalettizeShaders(&depal_);
        manager_->SetTextureCache(cache_.get());

        // A drawn 16 x 16 8888 target; the GE draws elsewhere, so its colour is bound uncopied.
        target_.fbAddress = kTarget & 0xFFFFFF;
        target_.fbStride = kSize;
        target_.width = target_.height = kSize;
        target_.renderWidth = target_.renderHeight = kSize;
        target_.bufferWidth = target_.bufferHeight = kSize;
        target_.drawnWidth = target_.drawnHeight = kSize;
        target_.format = target_.drawnFormat = 3;
        fbo_ = FboCreate(kSize, kSize, 1, true, Fbo8888);
        ASSERT_NE(fbo_, nullptr);
        target_.backendObject = fbo_;
        // Whatever the state cache holds from earlier tests, the whole target is cleared.
        gl.Disable(GL_SCISSOR_TEST);
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        gl.ClearColor(0xC0 / 255.0f, 0x80 / 255.0f, 0x20 / 255.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        glstate.Restore();
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        currentDrawFramebuffer = currentReadFramebuffer = 0;
        cache_->renderTargets.push_back(&target_);
        SetReg(0x9C, 0x100000);
        SetReg(0x9D, kSize);

        // Guest memory under the target holds other colours.
        for (int i = 0; i < kSize * kSize; i++)
            std::memcpy(GuestMemoryBase + kTarget + 4 * i, &kGuestColour, 4);
    }
    void TearDown() override {
        if (!manager_)
            return;
        cache_.reset();
        manager_.reset();
        FboDestroy(fbo_);
        depal_.Clear();
        gl.UseProgram(0);
        gl.BindVertexArray(0);
        gl.DeleteVertexArrays(1, &vao_);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        glstate.Restore();
        g_Config = savedConfig_;
        gpuFeatures = savedFeatures_;
        gpu_test::ResetGeState();
        ShutdownGuestMemory();
    }

    static void SetTexture(int format) {
        SetReg(0xA0, kTarget & 0xFFFFF0);
        SetReg(0xA8, ((kTarget >> 8) & 0xF0000) | kSize);
        SetReg(0xB8, 4 | 4 << 8);
        SetReg(0xC3, uint32_t(format));
        SetReg(0xC2, 0);
    }
    CachedTexture *SelectAndBind() {
        geDerived.textureChanged = 1;
        cache_->SelectTexture(false);
        CachedTexture *entry = cache_->nextTexture;
        cache_->BindSelectedTexture();
        return entry;
    }
    void ExpectShowsTarget(const CachedTexture *entry) {
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->renderTarget, &target_);
        EXPECT_EQ(BoundTexture(), GLint(fbo_->colorTexture));
        EXPECT_EQ(cache_->lastBoundTexture, TextureCachePolicy::kNoTexture);
        EXPECT_EQ(gpuStats.texturesDecoded, 0u) << "nothing decoded from guest memory";
        ASSERT_EQ(cache_->renderTargetTextures.size(), 1u);
        EXPECT_EQ(cache_->renderTargetTextures.begin()->second.framebuffer, &target_);
        EXPECT_EQ(FirstTexel(), kTargetColour);
    }

    std::unique_ptr<TextureCache> cache_;
    std::unique_ptr<TestFramebufferManagerGL> manager_;
    DepalettizeShader depal_{true};
    GLuint vao_ = 0;
    EmulatedFramebuffer target_{};
    FramebufferObjectGL *fbo_ = nullptr;
    Config savedConfig_;
    GpuFeatureInfo savedFeatures_{};
};

// The target's colour is bound in place of a texture; guest memory changing under it is not
// looked at, the entry stays on the target.
TEST_F(TextureCacheRenderTargetTextureTest, EntryAtATargetBindsItsColourWithoutDecoding) {
    SetTexture(3);
    CachedTexture *entry = SelectAndBind();
    ExpectShowsTarget(entry);
    EXPECT_NE(target_.usageFlags & 0x4, 0) << "marked as used as a texture";
    EXPECT_EQ(geDerived.curTextureWidth, kSize);
    EXPECT_EQ(geDerived.textureKeyFlags[1], 0) << "no shader clamp for a target of the texture's size";
    EXPECT_TRUE(manager_->TempFbos().empty()) << "not the GE's own target: no copy";

    GuestMemoryBase[kTarget] ^= 0xFF;
    EXPECT_EQ(SelectAndBind(), entry);
    ExpectShowsTarget(entry);
}

// Gone: the entry is detached and the next lookup decodes guest memory. Detaching another
// target leaves the entry alone.
TEST_F(TextureCacheRenderTargetTextureTest, EntryGoesBackToGuestMemoryWhenTheTargetGoesAway) {
    SetTexture(3);
    CachedTexture *entry = SelectAndBind();
    ExpectShowsTarget(entry);
    const int32_t estimate = cache_->cacheSizeEstimate;

    EmulatedFramebuffer other = target_;
    cache_->DetachRenderTarget(entry, &other);
    EXPECT_EQ(entry->renderTarget, &target_);

    cache_->renderTargets.clear();
    cache_->DetachRenderTarget(entry, &target_);
    EXPECT_EQ(entry->renderTarget, nullptr);
    EXPECT_TRUE(cache_->renderTargetTextures.empty());
    EXPECT_EQ(cache_->cacheSizeEstimate, estimate + TextureCacheBase::EntryMemoryEstimate(*entry));

    CachedTexture *again = SelectAndBind();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->renderTarget, nullptr);
    EXPECT_NE(BoundTexture(), GLint(fbo_->colorTexture));
    EXPECT_EQ(gpuStats.texturesDecoded, 1u);
    EXPECT_EQ(FirstTexel(), kGuestColour);
}

// Other parameters at the same address detach the entry; it is built again, and shows the
// target again while the target is known, or guest memory once it is not.
TEST_F(TextureCacheRenderTargetTextureTest, OtherParametersDetachTheEntry) {
    struct Case {
        const char *name;
        bool targetKnown;
    };
    for (const Case &c : {Case{"target still known", true}, Case{"target no longer known", false}}) {
        SCOPED_TRACE(c.name);
        cache_ = std::make_unique<TextureCache>();
        cache_->SetFramebufferManager(manager_.get());
        cache_->renderTargets = {&target_};
        gpuStats.texturesDecoded = 0;
        SetTexture(3);
        CachedTexture *entry = SelectAndBind();
        ExpectShowsTarget(entry);

        if (!c.targetKnown)
            cache_->renderTargets.clear();
        SetTexture(1);  // 5551
        CachedTexture *rebuilt = SelectAndBind();
        ASSERT_EQ(rebuilt, entry) << "the same key";
        EXPECT_EQ(entry->format, 1);
        if (c.targetKnown) {
            ExpectShowsTarget(entry);
        } else {
            EXPECT_EQ(entry->renderTarget, nullptr);
            EXPECT_TRUE(cache_->renderTargetTextures.empty());
            EXPECT_EQ(gpuStats.texturesDecoded, 1u);
            EXPECT_NE(BoundTexture(), GLint(fbo_->colorTexture));
        }
    }
}

// A CLUT8 texture over an 8888 target reads the target's red channel as the palette index
// (shift 0, mask 0xFF) through a depalettize draw into a temporary target. Without a
// depalettize cache, or with slow framebuffer effects off, the target's colours show unchanged.
TEST_F(TextureCacheRenderTargetTextureTest, PalettedTextureOverATargetIsDepalettized) {
    struct Case {
        const char *name;
        bool withCache;
        bool disableSlowEffects;
        bool depalettized;
    };
    const Case cases[] = {
        {"depalettize cache", true, false, true},
        {"no depalettize cache", false, false, false},
        {"slow framebuffer effects off", true, true, false},
    };
    // Opaque entries, each index to a colour that shows which one it is.
    for (int i = 0; i < 256; i++) {
        const uint32_t colour = 0xFF000000u | uint32_t(i) << 16 | uint32_t(255 - i) << 8;
        std::memcpy(GuestMemoryBase + kClut + 4 * i, &colour, 4);
    }
    constexpr uint32_t kIndexC0 = 0xFFC03F00;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_Config.bDisableSlowFramebufEffects = c.disableSlowEffects;
        manager_ = std::make_unique<TestFramebufferManagerGL>();
        cache_ = std::make_unique<TextureCache>();
        cache_->SetFramebufferManager(manager_.get());
        cache_->SetDepalettizeShaders(c.withCache ? &depal_ : nullptr);
        cache_->renderTargets = {&target_};
        manager_->SetTextureCache(cache_.get());
        cache_->LoadPalette(kClut, 1024);
        SetReg(0xC5, 0xFF00 | 3);
        SetTexture(5);
        geDerived.textureFlagsA = geDerived.textureFlagsB = 1;

        CachedTexture *entry = SelectAndBind();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->renderTarget, &target_);
        EXPECT_EQ(gpuStats.texturesDecoded, 0u);
        EXPECT_EQ((entry->status & TextureStatus::NeedsDepalettize) != 0, c.depalettized);
        EXPECT_EQ(manager_->TempFbos().empty(), !c.depalettized) << "the depalettize target";
        if (c.depalettized) {
            EXPECT_EQ(geDerived.textureFlagsA, 1) << "the palette is opaque";
            EXPECT_EQ(geDerived.textureFlagsB, 0);
            EXPECT_EQ(BoundTexture(), GLint(manager_->TempFbos().begin()->second.fbo->colorTexture));
            EXPECT_EQ(FirstTexel(), kIndexC0);
        } else {
            EXPECT_EQ(geDerived.textureFlagsA, 0) << "alpha flags as for a non-565 texture";
            EXPECT_EQ(geDerived.textureFlagsB, 0);
            EXPECT_EQ(BoundTexture(), GLint(fbo_->colorTexture));
            EXPECT_EQ(FirstTexel(), kTargetColour);
        }
    }
}

}  // namespace
