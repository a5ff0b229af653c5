// The GL texture cache on Mesa llvmpipe: guest textures of every GE format are read back from
// the GL textures the cache made and compared with the tests' own decode of the GE layouts;
// DXT blocks also against ImageMagick's DDS reader. The call recorder answers which GL calls
// were made (sampler state, uploads, the retry after an out-of-memory error).

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "Core/NoticeQueue.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/GLES/TextureCache.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx_es2/gpu_features.h"
#include "platform/gl/GlCallRecorder.h"
#include "tests/gfx/GlTestContext.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/GeTextureReference.h"
#include "tests/support/TestSupport.h"

using platform::gl;
using platform::GlCallRecorder;
using gpu_test::SetReg;
using ge_texture_test::Colour;
using ge_texture_test::Fill;
using ge_texture_test::ReadGuest;
using ge_texture_test::FillDxtBlocks;
using ge_texture_test::SetTexture;
using ge_texture_test::Swizzle;

namespace {

// Guest addresses used by the tests. The palette lies 2 MB above the textures, out of reach of the
// texture data written at kTex, and kRamEnd is the first address past the end of RAM.
constexpr uint32_t kTex = 0x08800000;
constexpr uint32_t kClut = 0x08A00000;
constexpr uint32_t kRamEnd = 0x08000000 + kGuestMinRamSize;

void *EglProc(const char *name) {
    // RTLD_NOLOAD returns a handle just when the library is already in the process, so the
    // functions come from the EGL in use and not from a freshly loaded one. The result is null if
    // the library or the symbol is not found.
    void *library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto getProc = library ? reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(library, "eglGetProcAddress")) : nullptr;
    return getProc ? reinterpret_cast<void *>(getProc(name)) : nullptr;
}

// Not in the backend's table: only these tests read textures back.
std::vector<uint8_t> ReadTexture(int level, int *width = nullptr, int *height = nullptr) {
    // Works on the texture bound to the active unit, so a caller binds first. The two functions
    // are looked up on the first call, when a context is current, and kept for later ones.
    static auto getTexImage = reinterpret_cast<PFNGLGETTEXIMAGEPROC>(EglProc("glGetTexImage"));
    static auto getLevel = reinterpret_cast<PFNGLGETTEXLEVELPARAMETERIVPROC>(EglProc("glGetTexLevelParameteriv"));
    GLint w = 0, h = 0;
    getLevel(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
    getLevel(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &h);
    if (width)
        *width = w;
    if (height)
        *height = h;
    // Four bytes per RGBA texel. The 0x55 filling makes texels that GL failed to write show up as
    // differences instead of passing for zeros. A level without storage has size 0 and gives an
    // empty vector.
    std::vector<uint8_t> texels(size_t(w) * size_t(h) * 4, 0x55);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    if (!texels.empty())
        getTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    return texels;
}

// The decode of texel (x, y) with the palette at kClut.
uint32_t ReferenceTexel(int format, int clutFormat, uint32_t address, int bufw, int x, int y) {
    return ge_texture_test::ReferenceTexel(format, clutFormat, kClut, address, bufw, x, y);
}

// Channel differences of 1 come from GL's rounding of narrow channels.
void ExpectTexels(const std::vector<uint8_t> &got, const std::vector<uint32_t> &want, int tolerance,
                  const std::string &what) {
    // Returns from this helper on a mismatch, so the loop below cannot read past the end of the
    // shorter list.
    ASSERT_EQ(got.size(), want.size() * 4) << what;
    int bad = 0;
    // Stops once five channels have differed, so a wholly wrong texture does not flood the output.
    // The count is checked per texel, so a last texel can take the total to eight.
    for (size_t i = 0; i < want.size() && bad < 5; ++i) {
        for (int c = 0; c < 4; ++c) {
            // want keeps red in its lowest byte, the same order as GL_RGBA bytes: for 0x80402010,
            // channel 0 is 0x10 and channel 3 is 0x80.
            const int g = got[i * 4 + size_t(c)], w = int((want[i] >> (8 * c)) & 0xFF);
            if (std::abs(g - w) > tolerance) {
                ADD_FAILURE() << what << ": texel " << i << " channel " << c << " is " << g << ", want " << w;
                ++bad;
            }
        }
    }
}

// Gives each test a new cache, its own guest memory and fixed settings. Tests write texels to
// guest memory, describe them with SetTexture, call SelectAndBind and then read the bound GL
// texture back.
class TextureCacheMesaTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL_CONTEXT();
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        savedConfig_ = g_Config;
        savedFeatures_ = gpuFeatures;
        gpu_test::ResetGeState();
        gpuStats = {};
        gpuStats.flipCount = 100;
        // Backoff, the secondary cache, replacement and scaling start off, so that a test sees the
        // plain decode path. Tests about scaling, the secondary cache or BGRA turn on the part
        // they need.
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bMipMap = true;
        g_Config.bReplaceTextures = false;
        g_Config.iTexScalingType = 0;
        g_Config.bTexDeposterize = false;
        g_Config.iTextureFiltering = 1;
        gpuFeatures.EXT_bgra = false;
        // Texture queries and readback act on the active unit, so the tests need it to be the one
        // the cache binds to.
        gl.ActiveTexture(GL_TEXTURE0);
        cache_ = std::make_unique<TextureCache>();
    }
    void TearDown() override {
        // The cache goes first, while the settings, features and guest memory it worked with are
        // still in place.
        cache_.reset();
        g_Config = savedConfig_;
        gpuFeatures = savedFeatures_;
        gpu_test::ResetGeState();
        ShutdownGuestMemory();
    }

    // Selects and binds the GE's current texture; the chosen entry, or null.
    CachedTexture *SelectAndBind(bool textureChanged = true) {
        // False stands for a draw whose texture registers have not changed. The sampler tests use
        // it to alter one sampler register and see what that alone sends.
        geDerived.textureChanged = textureChanged ? 1 : 0;
        cache_->SelectTexture(false);
        // Taken between the two steps, since nextTexture belongs to the cache and binding is free
        // to change it. It is null when the address is not valid.
        CachedTexture *entry = cache_->nextTexture;
        cache_->BindSelectedTexture();
        return entry;
    }
    void LoadClut(int clutFormat, uint32_t seed) {
        Fill(kClut, 1024, seed);
        // A palette of 256 entries takes 1024 bytes in format 3, whose entries are 32 bits wide,
        // and 512 bytes in the 16-bit formats.
        cache_->LoadPalette(kClut, clutFormat == 3 ? 1024 : 512);
        SetReg(0xC5, 0xFF00 | uint32_t(clutFormat));
    }

    std::unique_ptr<TextureCache> cache_;
    Config savedConfig_;
    GpuFeatureInfo savedFeatures_{};
};

// clutFormat counts for formats 4 and up, which look their colours up in a palette. The direct
// formats ignore it.
struct FormatCase {
    int format;
    int clutFormat;
    bool swizzled;
    bool bgra;
    uint32_t features;
};

TEST_F(TextureCacheMesaTest, EveryUncompressedFormatReadsBackAsTheGeDecode) {
    // Formats 0 to 7 each appear both linear and swizzled. BGRA upload and row length are added to
    // some of them, since those change how texels are converted or rows are handed to GL.
    const FormatCase cases[] = {
        {0, 0, false, false, 0}, {1, 0, false, false, 0}, {2, 0, false, false, 0}, {3, 0, false, false, 0},
        {0, 0, true, false, 0},  {1, 0, true, false, 0},  {2, 0, true, false, 0},  {3, 0, true, true, 0},
        {3, 0, false, true, 0},  {3, 0, false, false, GpuFeature::UnpackRowLength},
        {4, 3, false, false, 0}, {4, 2, false, false, 0}, {4, 1, true, false, 0},  {4, 3, true, true, 0},
        {5, 1, false, false, 0}, {5, 3, true, false, 0},  {5, 0, false, true, 0},
        {6, 0, false, false, 0}, {6, 3, true, false, 0},  {6, 2, false, false, GpuFeature::UnpackRowLength},
        {7, 3, false, false, 0}, {7, 2, true, false, 0},  {7, 3, false, true, 0},
    };
    // Bits per texel by format number. Formats 4 and 5 are the small indices, so a 64-texel row of
    // format 4 takes 64 * 4 / 8 = 32 bytes and one of format 3 takes 256.
    static const int bits[8] = {16, 16, 16, 32, 4, 8, 16, 32};
    // Moves on with each fill, so a texture or palette left from the case before would not match
    // by chance.
    int seed = 1;
    for (const FormatCase &c : cases) {
        const std::string what = "format " + std::to_string(c.format) + " clut " + std::to_string(c.clutFormat) +
                                 (c.swizzled ? " swizzled" : "") + (c.bgra ? " bgra" : "") +
                                 (c.features ? " row length" : "");
        SCOPED_TRACE(what);
        // The cases share one address, so a new cache makes sure that no entry of an earlier case
        // is reused.
        cache_ = std::make_unique<TextureCache>();
        gpuFeatures.EXT_bgra = c.bgra;
        geDerived.featureFlags = c.features;
        // A buffer wider than the texture, so that rows are repacked or named by row length.
        constexpr int kW = 32, kH = 16, kBufw = 64;
        const int rowBytes = kBufw * bits[c.format] / 8;
        Fill(kTex, uint32_t(rowBytes * kH), uint32_t(seed++));
        if (c.format >= 4)
            LoadClut(c.clutFormat, uint32_t(seed++));
        std::vector<uint32_t> want;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                want.push_back(ReferenceTexel(c.format, c.clutFormat, kTex, kBufw, x, y));
        // The expected colours were decoded from the linear layout above. Swizzling the same bytes
        // in place afterwards means the cache has to undo that layout to arrive at the same
        // texels.
        if (c.swizzled) {
            const auto swizzled = Swizzle(GuestMemoryBase + kTex, rowBytes, kH);
            memcpy(GuestMemoryBase + kTex, swizzled.data(), swizzled.size());
        }
        // Sizes are given as powers of two: 5 and 4 stand for 32 x 16, while the buffer width is a
        // plain texel count.
        SetTexture(kTex, 5, 4, c.format, kBufw, 0, 0, c.swizzled);
        ASSERT_NE(SelectAndBind(), nullptr);
        int w = 0, h = 0;
        const auto got = ReadTexture(0, &w, &h);
        EXPECT_EQ(w, kW);
        EXPECT_EQ(h, kH);
        ExpectTexels(got, want, 1, what);
    }
}

TEST_F(TextureCacheMesaTest, Clut4WithIndexAlphaPaletteExpandsWithoutLookupsUnlessPalettesArePerLevel) {
    // Entries 0-15: one colour whose alpha nibble is the index (console 4444: alpha in bits 12-15).
    auto *palette = reinterpret_cast<uint16_t *>(GuestMemoryBase + kClut);
    Fill(kClut, 1024, 5);
    // Entry 5 becomes 0x5321: the colour 0x321 is common to the sixteen entries and just the top
    // nibble follows the index.
    for (int i = 0; i < 16; ++i)
        palette[i] = uint16_t(0x0321 | i << 12);
    // Entries 16-31 differ, for the per-level palette of level 1.
    cache_->LoadPalette(kClut, 512);
    SetReg(0xC5, 0xFF00 | 2);
    // Two texels share a byte, so 32 x 16 texels take 256 bytes.
    Fill(kTex, 32 * 16 / 2, 9);
    SetTexture(kTex, 5, 4, 4, 32);
    ASSERT_NE(SelectAndBind(), nullptr);
    // With such a palette a texel is the shared colour combined with its index, so no lookup is
    // needed. The readback must still equal the ordinary palette decode.
    EXPECT_TRUE(cache_->clutAlphaIsIndex);
    std::vector<uint32_t> want;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            want.push_back(ReferenceTexel(4, 2, kTex, 32, x, y));
    ExpectTexels(ReadTexture(0), want, 1, "linear alpha");

    // A 4444 palette whose GL form is checked for the shortcut: the GL layout has alpha low.
    std::vector<uint16_t> expanded(32 * 16);
    // 0xABC0 is the shared colour with its alpha nibble empty, so an index of 7 has to give
    // 0xABC7.
    TextureCache::ExpandClut4LinearAlpha(expanded.data(), GuestMemoryBase + kTex, 32 * 16, 0xABC0);
    for (int i = 0; i < 32 * 16; ++i) {
        // The even texel of a pair is in the low nibble. Texel 5 is in byte 2, shifted down by 4.
        const int index = (GuestMemoryBase[kTex + i / 2] >> (4 * (i % 2))) & 0xF;
        ASSERT_EQ(expanded[size_t(i)], 0xABC0 | index) << i;
    }

    // Per-level palettes: level 1 looks up entries 16-31.
    g_Config.bMipMap = true;
    geDerived.featureFlags = GpuFeature::TextureLod;
    const uint32_t level1 = kTex + 0x1000;
    Fill(level1, 32 * 8 / 2, 11);
    SetTexture(kTex, 5, 4, 4, 32, 1);
    SetReg(0xC2, 1u << 16 | 0x100);
    SetTexture(level1, 4, 3, 4, 32, 1, 1);
    ASSERT_NE(SelectAndBind(), nullptr);
    std::vector<uint32_t> want1;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            // Rows are 32 texels apart although the level is 16 wide. An index of 3 reads entry
            // 19, because this level's palette starts at entry 16. A decode with the level 0
            // shortcut would give the one shared colour instead.
            const int index = (GuestMemoryBase[level1 + uint32_t(y * 32 + x) / 2] >> (4 * (x % 2))) & 0xF;
            want1.push_back(Colour(2, palette[16 + index]));
        }
    ExpectTexels(ReadTexture(1), want1, 1, "level 1 with its own palette");
}

TEST_F(TextureCacheMesaTest, DxtTexturesMatchImageMagicksDdsReader) {
    if (test_support::ShellStatus("command -v convert >/dev/null") != 0)
        GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    constexpr int kW = 32, kH = 16;
    // bgra comes last with a default, so that just the case that needs it has to name it.
    struct DxtCase {
        int format;
        const char *fourcc;
        int bufw;
        uint32_t features;
        bool bgra = false;
    };
    // A buffer of 64 texels: the rows are repacked, or named by row length.
    const DxtCase cases[] = {{8, "DXT1", 32, 0}, {9, "DXT3", 32, 0}, {10, "DXT5", 32, 0},
                             {8, "DXT1", 64, 0}, {10, "DXT5", 64, GpuFeature::UnpackRowLength},
                             {9, "DXT3", 64, 0, true}};
    for (const DxtCase &c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + " bufw " + std::to_string(c.bufw));
        cache_ = std::make_unique<TextureCache>();
        geDerived.featureFlags = c.features;
        gpuFeatures.EXT_bgra = c.bgra;
        // FillDxtBlocks puts the blocks in guest memory and returns the data handed to
        // ImageMagick. The expected colours thus come from a decoder independent of the cache.
        const std::string standard =
            FillDxtBlocks(kTex, c.format, kW, kH, c.bufw, uint32_t(c.format * 100 + c.bufw));
        const std::vector<uint32_t> want = ge_texture_test::DecodeDdsWithImageMagick(dir, c.fourcc, kW, kH, standard);
        // A result of another size means the outside decoder did not deliver, so the case stops
        // before comparing.
        ASSERT_EQ(want.size(), size_t(kW * kH));

        SetTexture(kTex, 5, 4, c.format, uint32_t(c.bufw));
        ASSERT_NE(SelectAndBind(), nullptr);
        // No tolerance here: decoded DXT colours have to agree with the other reader exactly.
        ExpectTexels(ReadTexture(0), want, 0, c.fourcc);
    }
}

TEST_F(TextureCacheMesaTest, DxtLevelsNarrowerThanABlockAreUploadedWholeBlocksWide) {
    if (test_support::ShellStatus("command -v convert >/dev/null") != 0)
        GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const ge_texture_test::NarrowDxtCase &c : ge_texture_test::kNarrowDxtCases) {
        const int h = 1 << c.heightLog2;
        SCOPED_TRACE(std::string(c.fourcc) + " " + std::to_string(1 << c.widthLog2) + "x" + std::to_string(h) +
                     (c.features ? " row length" : ""));
        cache_ = std::make_unique<TextureCache>();
        geDerived.featureFlags = c.features;
        const std::vector<uint32_t> want = ge_texture_test::SetNarrowDxtLevel(dir, c, kTex);
        // Four texels per row even when the texture is one or two wide, because a level narrower
        // than a block is uploaded a whole block wide.
        ASSERT_EQ(want.size(), size_t(4 * h));
        ASSERT_NE(SelectAndBind(), nullptr);
        int w = 0, gotH = 0;
        const auto got = ReadTexture(0, &w, &gotH);
        EXPECT_EQ(w, 4);
        EXPECT_EQ(gotH, h);
        ExpectTexels(got, want, 0, c.fourcc);
    }

    // A chain of widths 4, 2 and 1, where the two lower levels are narrower than a block.
    const auto levels = ge_texture_test::SetNarrowDxtChain(dir, kTex);
    ASSERT_EQ(levels.size(), 3u);
    cache_ = std::make_unique<TextureCache>();
    geDerived.featureFlags = GpuFeature::TextureLod;
    CachedTexture *entry = SelectAndBind();
    ASSERT_NE(entry, nullptr);
    // If the entry were marked as having level 0 alone, the lower levels would not be sampled and
    // the loop below would prove little.
    EXPECT_EQ(entry->status & TextureStatus::OnlyLevelZero, 0u);
    for (int level = 0; level < 3; ++level) {
        int gotW = 0, gotH = 0;
        const auto got = ReadTexture(level, &gotW, &gotH);
        // Inside a chain the levels keep their true widths, 4 >> level, unlike the single narrow
        // texture above. GL treats a mipmapped texture as incomplete unless each level halves the
        // one before.
        EXPECT_EQ(gotW, 4 >> level) << "level " << level;
        EXPECT_EQ(gotH, ge_texture_test::kNarrowDxtChainHeights[level]) << "level " << level;
        ExpectTexels(got, levels[size_t(level)], 0, "level " + std::to_string(level));
    }
}

TEST_F(TextureCacheMesaTest, OneTexelWideLevelsAreClassedByTheirOwnTexels) {
    // Column 0 is the texture; the rest of each 8-texel buffer row holds alphas that would
    // change the class if a scan read them.
    struct Case {
        const char *what;
        int format;
        // Alpha is the top nibble in 4444 and the top bit in 5551. So 0xF123 and 0x8123 are
        // opaque, 0x7123 is partly transparent, and 0x0123 has no alpha in either format.
        uint16_t opaque, outside, zeroAlpha;  // guest texels
        uint32_t features;
    };
    const Case cases[] = {
        {"4444", 2, 0xF123, 0x7123, 0x0123, 0},
        {"4444 row length", 2, 0xF123, 0x7123, 0x0123, GpuFeature::UnpackRowLength},
        {"5551", 1, 0x8123, 0x0123, 0x0123, 0},
        {"5551 row length", 1, 0x8123, 0x0123, 0x0123, GpuFeature::UnpackRowLength},
    };
    constexpr int kBufw = 8, kH = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        geDerived.featureFlags = c.features;
        auto *texels = reinterpret_cast<uint16_t *>(GuestMemoryBase + kTex);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kBufw; ++x)
                texels[y * kBufw + x] = x == 0 ? c.opaque : c.outside;
        // Powers of two again: 0 and 2 make a texture 1 wide and 4 high, with rows 8 texels apart.
        SetTexture(kTex, 0, 2, c.format, kBufw);
        cache_ = std::make_unique<TextureCache>();
        CachedTexture *entry = SelectAndBind();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->status & TextureStatus::AlphaMask, uint32_t(AlphaClass::Opaque));

        // A zero alpha in the last row is seen.
        texels[(kH - 1) * kBufw] = c.zeroAlpha;
        // A new cache forces a fresh scan. The single column now holds full and zero alpha with
        // nothing between, which is the cutout class.
        cache_ = std::make_unique<TextureCache>();
        entry = SelectAndBind();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->status & TextureStatus::AlphaMask, uint32_t(AlphaClass::Cutout));
    }
}

TEST_F(TextureCacheMesaTest, MipChainsUploadEachLevelOrFallBack) {
    // Levels 1 and 2 at their own addresses, each half the size of the one before.
    const uint32_t addresses[3] = {kTex, kTex + 0x4000, kTex + 0x5000};
    for (int level = 0; level < 3; ++level) {
        // Level 0 takes 32 * 32 * 4 = 0x1000 bytes, which ends well before level 1 at an offset of
        // 0x4000.
        Fill(addresses[level], uint32_t((32 >> level) * (32 >> level) * 4), uint32_t(40 + level));
        SetTexture(addresses[level], 5 - level, 5 - level, 3, uint32_t(32 >> level), 2, level);
    }
    geDerived.featureFlags = GpuFeature::TextureLod;
    {
        GlCallRecorder recorder({"glGenerateMipmap", "glTexParameteri", "glTexParameterf"});
        CachedTexture *entry = SelectAndBind();
        ASSERT_NE(entry, nullptr);
        // With level control the chain comes from guest memory, so the cache has no reason to ask
        // GL to generate levels.
        EXPECT_EQ(entry->maxLevel, 2);
        EXPECT_EQ(recorder.Count("glGenerateMipmap"), 0u);
        for (int level = 0; level < 3; ++level) {
            const int size = 32 >> level;
            std::vector<uint32_t> want;
            for (int i = 0; i < size * size; ++i)
                want.push_back(ReadGuest(addresses[level] + uint32_t(i) * 4, 4));
            ExpectTexels(ReadTexture(level), want, 0, "level " + std::to_string(level));
        }
        // A 32 x 32 texture could have levels 0 to 5 and GL assumes a long chain by default.
        // Setting the maximum to 2 lets the three uploaded levels count as complete.
        GLint maxLevel = -1;
        gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &maxLevel);
        EXPECT_EQ(maxLevel, 2);
    }

    // A chain that cannot be uploaded level by level, and what is expected in its place: levels
    // generated by GL from level 0, or one level alone.
    struct Fallback {
        const char *name;
        uint32_t features;
        int quirks;
        int heightLog2;      // level 0; levels follow by halving
        size_t generated;    // glGenerateMipmap calls
        bool onlyLevelZero;  // sampled as one level afterwards
    };
    const Fallback cases[] = {
        {"bad sizes with level control", GpuFeature::TextureLod, 0, 4, 1, false},
        {"no level control, square", 0, 0, 5, 1, false},
        {"no level control, taller than wide, PowerVR", 0, GpuQuirkPvrDriver, 6, 0, true},
        {"no level control, taller than wide", 0, 0, 6, 1, false},
    };
    for (const Fallback &c : cases) {
        SCOPED_TRACE(c.name);
        cache_ = std::make_unique<TextureCache>();
        geDerived.featureFlags = c.features;
        // The two cases taller than wide differ just in this quirk. With it no levels are
        // generated and the entry is marked as level 0 alone; without it GL generates them.
        gpuFeatures.quirks = c.quirks;
        // Rewrites level 0 alone, so the registers of levels 1 and 2 still describe 16 x 16 and 8
        // x 8. The heights become 16, 32 and 64 across the cases.
        SetTexture(addresses[0], 5, c.heightLog2, 3, 32, 2, 0);
        // Level 1 stays 16x16: against a 32x16 level 0 that is a bad size.
        GlCallRecorder recorder({"glGenerateMipmap", "glTexImage2D"});
        CachedTexture *entry = SelectAndBind();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(recorder.Count("glGenerateMipmap"), c.generated);
        EXPECT_EQ(entry->maxLevel, 2) << "the registers' count, so that the next lookup matches";
        EXPECT_EQ((entry->status & TextureStatus::OnlyLevelZero) != 0, c.onlyLevelZero);
        EXPECT_EQ(recorder.Count("glTexImage2D"), 1u) << "only level 0 is uploaded";
    }
    gpuFeatures.quirks = 0;
}

TEST_F(TextureCacheMesaTest, ChangedDataIsRehashedAndRebuiltInPlace) {
    Fill(kTex, 32 * 32 * 4, 1);
    SetTexture(kTex, 5, 5, 3, 32);
    CachedTexture *entry = SelectAndBind();
    ASSERT_NE(entry, nullptr);
    // Kept to check that the rebuild writes into the same GL texture instead of making another.
    const uintptr_t name = entry->hostTexture;
    {
        GlCallRecorder recorder({"glTexImage2D", "glTexSubImage2D"});
        // Unchanged: reused without an upload.
        EXPECT_EQ(SelectAndBind(), entry);
        EXPECT_EQ(recorder.Calls().size(), 0u);
        // New data with the same first word: found by the hash, overwritten in the same texture.
        GuestMemoryBase[kTex + 100] ^= 0xFF;
        EXPECT_EQ(SelectAndBind(), entry);
        // Size and format are unchanged, so the existing storage can be overwritten and no new
        // allocation is needed.
        EXPECT_EQ(recorder.Count("glTexSubImage2D"), 1u);
        EXPECT_EQ(recorder.Count("glTexImage2D"), 0u);
    }
    EXPECT_EQ(entry->hostTexture, name);
    // Read from guest memory after the byte was flipped, so a texture still holding the old data
    // would fail.
    std::vector<uint32_t> want;
    for (int i = 0; i < 32 * 32; ++i)
        want.push_back(ReadGuest(kTex + uint32_t(i) * 4, 4));
    ExpectTexels(ReadTexture(0), want, 0, "after the rebuild");
    // The first build and the rebuild count as decodes; the reuse between them must not.
    EXPECT_EQ(gpuStats.texturesDecoded, 2u);
}

TEST_F(TextureCacheMesaTest, ScaledTexturesHaveTheScaledSize) {
    for (int factor : {2, 3}) {
        SCOPED_TRACE(factor);
        cache_ = std::make_unique<TextureCache>();
        // Set on the cache itself, since the fixture keeps scaling off in the settings.
        cache_->standardScaleFactor = factor;
        Fill(kTex, 16 * 16 * 2, uint32_t(factor));
        SetTexture(kTex, 4, 4, 2, 16);
        ASSERT_NE(SelectAndBind(), nullptr);
        int w = 0, h = 0;
        // Just the size is checked, because the scaled colours depend on the filter used.
        ReadTexture(0, &w, &h);
        EXPECT_EQ(w, 16 * factor);
        EXPECT_EQ(h, 16 * factor);
    }
}

TEST_F(TextureCacheMesaTest, ScaledMipChainIsSampledFromLevelZeroAndNotRebuilt) {
    // Scaled textures get no mip levels. The entry must still match the registers' level count, or
    // every lookup would decode and scale the texture again.
    const uint32_t addresses[2] = {kTex, kTex + 0x4000};
    for (int level = 0; level < 2; ++level) {
        Fill(addresses[level], uint32_t((16 >> level) * (16 >> level) * 4), uint32_t(60 + level));
        SetTexture(addresses[level], 4 - level, 4 - level, 3, uint32_t(16 >> level), 1, level);
    }
    geDerived.featureFlags = GpuFeature::TextureLod;
    SetReg(0xC6, 0x000004);  // minify from the nearest mip level
    // Level 0 becomes 32 x 32, which no longer fits the 8 x 8 level 1 that the registers describe.
    cache_->standardScaleFactor = 2;
    CachedTexture *entry = SelectAndBind();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(gpuStats.texturesDecoded, 1u);
    for (int use = 0; use < 3; ++use) {
        // Each use falls in a new frame, so the entry is looked up afresh and not merely kept from
        // the draw before.
        gpuStats.flipCount += 1;
        EXPECT_EQ(SelectAndBind(), entry);
    }
    EXPECT_EQ(gpuStats.texturesDecoded, 1u) << "rebuilt although nothing changed";
    GLint minFilter = 0;
    gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    // A filter that reads mip levels can leave a one-level texture incomplete, so the register's
    // mip filter has to be reduced to a plain one.
    EXPECT_TRUE(minFilter == GL_LINEAR || minFilter == GL_NEAREST) << "a mip filter on one level: " << minFilter;
}

// glGetError through the table: answers GL_OUT_OF_MEMORY for the next `pending` calls.
int pendingOutOfMemory = 0;
// Takes the place of the table's entry, so the signature and calling convention must match it.
// Counting down makes each pending error show up once, after which the retry succeeds.
GLenum APIENTRY FakeGetError() {
    if (pendingOutOfMemory > 0) {
        --pendingOutOfMemory;
        return GL_OUT_OF_MEMORY;
    }
    return GL_NO_ERROR;
}

TEST_F(TextureCacheMesaTest, OutOfMemoryEntersLowMemoryModeAndRetries) {
    // The member initialiser saves the real function before the constructor body replaces it. The
    // destructor puts it back even when a fatal assertion leaves the test early, so later tests do
    // not inherit the fake.
    struct FakeErrors {
        PFNGLGETERRORPROC real = gl.GetError;
        FakeErrors() { gl.GetError = FakeGetError; }
        ~FakeErrors() { gl.GetError = real; }
    } fakeErrors;
    GlCallRecorder recorder({"glTexImage2D"});
    Fill(kTex, 0x10000, 3);

    pendingOutOfMemory = 1;
    // Scaling by 2 gives the cache something to cut back when memory runs out.
    cache_->standardScaleFactor = 2;
    SetTexture(kTex, 4, 4, 3, 16);
    CachedTexture *first = SelectAndBind();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(cache_->lowMemoryMode);
    EXPECT_EQ(recorder.Count("glTexImage2D"), 2u) << "the upload is issued once more";
    const auto notices = g_NoticeQueue.Snapshot();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front().text, "Warning: Video memory FULL, reducing upscaling and switching to slow caching mode");
    EXPECT_EQ(notices.front().colour, 0xFFFFFFu);

    // In low-memory mode a factor of 2 is no longer used.
    SetTexture(kTex + 0x1000, 4, 4, 3, 16);
    recorder.Clear();
    CachedTexture *second = SelectAndBind();
    ASSERT_NE(second, nullptr);
    // 16 is the unscaled width; 32 would mean that the factor was still applied.
    int w = 0;
    ReadTexture(0, &w);
    EXPECT_EQ(w, 16);

    // Another failure in low-memory mode is still noticed: textures not used this frame go.
    gpuStats.flipCount++;
    pendingOutOfMemory = 1;
    SetTexture(kTex + 0x2000, 4, 4, 3, 16);
    recorder.Clear();
    CachedTexture *third = SelectAndBind();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(recorder.Count("glTexImage2D"), 2u);
    // The first two textures were last used in the frame before and are dropped. The one being
    // uploaded is all that remains.
    EXPECT_EQ(cache_->cache.size(), 1u);
    GLint bound = 0;
    // Freeing textures can disturb the binding, so the texture bound at the end has to be the one
    // whose upload was repeated.
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(GLuint(bound), GLuint(third->hostTexture)) << "the retry went to the new texture";
}

// The low-memory trim empties the secondary cache; the entry whose upload ran out of memory
// may be one of them and must survive it.
TEST_F(TextureCacheMesaTest, ASecondaryEntryOutOfMemorySurvivesTheLowMemoryTrim) {
    struct FakeErrors {
        PFNGLGETERRORPROC real = gl.GetError;
        FakeErrors() { gl.GetError = FakeGetError; }
        ~FakeErrors() { gl.GetError = real; }
    } fakeErrors;
    // Built unscaled while the frame's scaling budget is spent, so that scaling is postponed.
    g_Config.bTextureSecondaryCache = true;
    cache_->standardScaleFactor = 2;
    cache_->texelsScaledThisFrame = TextureCachePolicy::kScaledTexelsPerFrame;
    const uint32_t words[2] = {0x11111111, 0x22222222};
    // Writes one of the two words to all 16 texels of a 4 x 4 texture. Address and registers stay
    // the same, so the cache can tell the two versions apart by their data alone.
    auto show = [&](int which) {
        for (uint32_t i = 0; i < 16; ++i)
            memcpy(GuestMemoryBase + kTex + i * 4, &words[which], 4);
        SetTexture(kTex, 2, 2, 3, 4);
        return SelectAndBind();
    };
    // The texture alternates between the two words. Each change rebuilds the primary entry in
    // place, and by the end one version has been kept in the secondary cache.
    CachedTexture *primary = show(0);
    for (int i = 1; i <= 4; ++i)
        ASSERT_EQ(show(i % 2), primary) << "rebuild " << i;
    ASSERT_EQ(cache_->secondCache.size(), 1u);
    // A reference, so that the status change below acts on the stored entry and not on a copy.
    CachedTexture &kept = cache_->secondCache.begin()->second;
    // Postponed scaling is what gives the cache a reason to build this entry again.
    ASSERT_NE(kept.status & TextureStatus::ScaleDeferred, 0u);

    // Next frame the kept entry is built again, scaled, and its upload runs out of memory.
    kept.status &= ~TextureStatus::ChangesOften;
    // Gives the scaling budget back, so the postponed scaling can go ahead on the next use.
    cache_->texelsScaledThisFrame = 0;
    cache_->secondCacheSizeEstimate = 0x400000;
    pendingOutOfMemory = 1;
    // The primary entry last showed word 0, so word 1 has to be found as the version kept in the
    // secondary cache.
    CachedTexture *rebuilt = show(1);
    EXPECT_TRUE(cache_->lowMemoryMode);
    ASSERT_EQ(cache_->secondCache.size(), 1u);
    // The returned pointer must still refer to a stored entry. Had the trim removed it, the caller
    // would be left with a dangling pointer.
    EXPECT_EQ(rebuilt, &cache_->secondCache.begin()->second);
    GLint bound = 0;
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(GLuint(bound), GLuint(rebuilt->hostTexture));
}

TEST_F(TextureCacheMesaTest, SamplerParametersAreSentOnlyWhenTheyChange) {
    Fill(kTex, 32 * 32 * 4, 2);
    SetTexture(kTex, 5, 5, 3, 32);
    SetReg(0xC6, 0x0101);  // linear min and mag
    SetReg(0xC7, 0x0001);  // clamp S, wrap T
    ASSERT_NE(SelectAndBind(), nullptr);
    GLint minFilter = 0, wrapS = 0, wrapT = 0;
    gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrapS);
    gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrapT);
    EXPECT_EQ(minFilter, GL_LINEAR);
    EXPECT_EQ(wrapS, GL_CLAMP_TO_EDGE);
    EXPECT_EQ(wrapT, GL_REPEAT);

    // Starts after the first bind, which had to send the full sampler state, so just the repeats
    // are recorded.
    GlCallRecorder recorder({"glTexParameteri", "glTexParameterf", "glBindTexture"});
    ASSERT_NE(SelectAndBind(false), nullptr);
    EXPECT_EQ(recorder.Calls().size(), 0u) << "same texture, same state: no calls";

    // S was clamped already and T changes from wrap to clamp, so a single parameter call is
    // expected.
    SetReg(0xC7, 0x0101);
    ASSERT_NE(SelectAndBind(false), nullptr);
    ASSERT_EQ(recorder.Calls().size(), 1u);
    EXPECT_EQ(recorder.Calls()[0], platform::MakeGlCall("glTexParameteri", GL_TEXTURE_2D, GL_TEXTURE_WRAP_T,
                                                        GL_CLAMP_TO_EDGE));
}

TEST_F(TextureCacheMesaTest, AnisotropyAndLodBiasFollowTheSettingsAndRegisters) {
    Fill(kTex, 0x2000, 6);
    SetTexture(kTex, 5, 5, 3, 32, 1, 0);
    SetTexture(kTex + 0x1000, 4, 4, 3, 16, 1, 1);
    geDerived.featureFlags = GpuFeature::TextureLod | GpuFeature::AnisotropicFilter;
    // A setting of 2 is expected to reach GL as 4.0, which is within the maximum of 16 set on the
    // cache below.
    g_Config.iAnisotropyLevel = 2;
    cache_->maxAnisotropy = 16.0f;
    SetReg(0xC8, 0x10 << 16 | 1);  // bias +1.0, constant mode
    GlCallRecorder recorder({"glTexParameterf"});
    ASSERT_NE(SelectAndBind(), nullptr);
    // The maximum LOD of 1.0 matches the highest level of this two-level chain.
    EXPECT_EQ(recorder.CallsNamed("glTexParameterf"),
              (std::vector<platform::GlCall>{
                  platform::MakeGlCall("glTexParameterf", GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, 1.0),
                  platform::MakeGlCall("glTexParameterf", GL_TEXTURE_2D, 0x84FE, 4.0),
                  platform::MakeGlCall("glTexParameterf", GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, 1.0),
              }));

    // The same bias is not sent again; a new one is.
    recorder.Clear();
    ASSERT_NE(SelectAndBind(false), nullptr);
    EXPECT_EQ(recorder.Calls().size(), 0u);
    // The bias is a signed byte counted in sixteenths: 0xF8 is -8, and -8 / 16 = -0.5. In the same
    // way the earlier 0x10 was 16 / 16 = 1.0.
    SetReg(0xC8, 0xF8 << 16 | 1);  // bias -0.5
    ASSERT_NE(SelectAndBind(false), nullptr);
    EXPECT_EQ(recorder.Calls(), (std::vector<platform::GlCall>{platform::MakeGlCall(
                                    "glTexParameterf", GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, -0.5)}));
}

TEST_F(TextureCacheMesaTest, LevelsThatRunPastGuestMemoryAreNotDecoded) {
    // Four rows fit before the end of RAM, but swizzled data is read in blocks of 8 rows.
    const uint32_t address = kRamEnd - 64 * 4 * 4;
    // Four rows of 64 texels at 4 bytes each are 1024 bytes and end exactly at the end of RAM. A
    // swizzled read of eight rows would need 2048.
    Fill(address, 64 * 4 * 4, 7);
    SetTexture(address, 6, 2, 3, 64, 0, 0, true);
    GlCallRecorder recorder({"glTexImage2D"});
    // An entry is still chosen and bound; the level is left out of the upload without making the
    // selection fail.
    ASSERT_NE(SelectAndBind(), nullptr);
    EXPECT_EQ(recorder.Count("glTexImage2D"), 0u);

    // Unswizzled the same level is whole; the rebuild after a change gives it a texture with storage.
    SetTexture(address, 6, 2, 3, 64, 0, 0, false);
    GuestMemoryBase[address] ^= 1;
    // The flipped byte is in the first word, so the cache sees new data and builds the entry
    // again. There was no upload before, so the rebuild has to allocate with glTexImage2D and
    // cannot overwrite existing storage.
    CachedTexture *entry = SelectAndBind();
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->hostTexture, 0u);
    EXPECT_EQ(recorder.Count("glTexImage2D"), 1u);

    // A level without a buffer width reads nothing, and one wider than the GE samples is not
    // decoded: neither sizes a decode buffer by the size register alone.
    recorder.Clear();
    // By the size registers alone this would be 1024 x 1024 texels, or 4 MB at four bytes each,
    // while a buffer width of 0 leaves no row to read.
    SetTexture(0x04000000, 10, 10, 3, 0);
    ASSERT_NE(SelectAndBind(), nullptr);
    EXPECT_EQ(recorder.Count("glTexImage2D"), 0u);
    // The exponent 11 asks for 2048 texels per row, wider than the cache accepts.
    SetTexture(0x04000000, 11, 4, 3, 16);
    ASSERT_NE(SelectAndBind(), nullptr);
    EXPECT_EQ(recorder.Count("glTexImage2D"), 0u);
}

TEST_F(TextureCacheMesaTest, Rgba8888IsUploadedAsBgraOnlyWithTheExtension) {
    Fill(kTex, 32 * 32 * 4, 4);
    SetTexture(kTex, 5, 5, 3, 32);
    for (bool bgra : {false, true}) {
        SCOPED_TRACE(bgra);
        // The choice of format is made when a texture is built, so each pass needs a cache without
        // an entry for this address.
        cache_ = std::make_unique<TextureCache>();
        gpuFeatures.EXT_bgra = bgra;
        GlCallRecorder recorder({"glTexImage2D"});
        ASSERT_NE(SelectAndBind(), nullptr);
        const auto calls = recorder.CallsNamed("glTexImage2D");
        ASSERT_EQ(calls.size(), 1u);
        // The recorder keeps arguments as text, counted from 0. In glTexImage2D, number 2 is the
        // internal format and number 6 the format of the supplied data; just the second may change
        // with the extension.
        EXPECT_EQ(calls[0].args[2], std::to_string(GL_RGBA)) << "internal format";
        EXPECT_EQ(calls[0].args[6], std::to_string(bgra ? 0x80E1 : GL_RGBA)) << "external format";
        std::vector<uint32_t> want;
        for (int i = 0; i < 32 * 32; ++i)
            want.push_back(ReadGuest(kTex + uint32_t(i) * 4, 4));
        // Both passes must read back the same colours, so the byte order of the supplied data has
        // to match the external format named in the call.
        ExpectTexels(ReadTexture(0), want, 0, bgra ? "bgra" : "rgba");
    }
}

TEST_F(TextureCacheMesaTest, InvalidAddressUnbindsTexture) {
    Fill(kTex, 32 * 32 * 4, 2);
    SetTexture(kTex, 5, 5, 3, 32);
    ASSERT_NE(SelectAndBind(), nullptr);
    // This address lies below the start of guest RAM at 0x08000000, while the sizes and format
    // stay valid, so the address alone causes the refusal.
    SetTexture(0x00100000, 5, 5, 3, 32);
    EXPECT_EQ(SelectAndBind(), nullptr);
    // Starting at -1 tells a failed query apart from the 0 of an unbound unit.
    GLint bound = -1;
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
    // The cache skips binding a texture it believes is already bound. It has to forget the old
    // name here, or a later use of the first texture would leave the unit empty.
    EXPECT_EQ(cache_->lastBoundTexture, TextureCachePolicy::kNoTexture);
}

}  // namespace
