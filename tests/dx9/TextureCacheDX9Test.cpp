// The Direct3D 9 texture cache against the recording device: guest textures of every GE format
// are read from the locked memory of the textures the cache made, sampled the way D3D9 reads
// those formats followed by the pixel shaders' .bgra swizzle, and compared with a GE decode
// written in the tests; DXT blocks also against ImageMagick's DDS reader. The device's record
// answers which calls a build and a bind make.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/DepalettizeShaderDX9.h"
#include "GPU/Directx9/FramebufferManagerDX9.h"
#include "GPU/Directx9/ShaderManagerDX9.h"
#include "GPU/Directx9/TextureCacheDX9.h"
#include "GPU/Directx9/helper/dx_fbo.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "framework/gfx/D3DCompiler.h"
#include "platform/d3d9/D3D9Device.h"
#include "platform/d3d9/D3DCompileRecorder.h"
#include "tests/gpu/GpuTestState.h"
#include "tests/support/GeTextureReference.h"
#include "tests/support/TestSupport.h"
#include "TestFramebufferManagerDX9.h"

using ge_texture_test::Colour;
using ge_texture_test::Fill;
using ge_texture_test::SetTexture;
using gpu_test::SetReg;

namespace {

// The palette sits 2 MB above the textures, so no level written by these tests can overlap it.
constexpr uint32_t kTex = 0x08800000;
constexpr uint32_t kClut = 0x08A00000;
// One past the last byte of guest RAM. Tests place a texture shortly before it to make its tail
// run out of memory.
constexpr uint32_t kRamEnd = 0x08000000 + kGuestMinRamSize;

// What a D3D9 sampler returns for a texel of the format (A, R, G, B by the format's own bit
// fields), then the pixel shader's .bgra swizzle; as RGBA bytes.
uint32_t SampleWithBgraSwizzle(D3DFORMAT format, uint32_t v) {
    using ge_texture_test::Widen;
    // The shifts leave higher fields in place, so Widen has to use just the low bits its second
    // argument counts. Example: guest 565 keeps red in the low five bits, so pure red is 0x001F;
    // D3D9 reads that as blue, b becomes 255, and the swizzle returns 0xFF0000FF, whose first byte
    // is red.
    uint32_t a, r, g, b;
    switch (format) {
    case D3DFMT_R5G6B5: a = 255; r = Widen(v >> 11, 5); g = Widen(v >> 5, 6); b = Widen(v, 5); break;
    case D3DFMT_A1R5G5B5: a = (v >> 15) ? 255 : 0; r = Widen(v >> 10, 5); g = Widen(v >> 5, 5); b = Widen(v, 5); break;
    case D3DFMT_A4R4G4B4: a = Widen(v >> 12, 4); r = Widen(v >> 8, 4); g = Widen(v >> 4, 4); b = Widen(v, 4); break;
    default: a = v >> 24; r = (v >> 16) & 0xFF; g = (v >> 8) & 0xFF; b = v & 0xFF; break;
    }
    // .bgra: the shader's red is the sampler's blue.
    return b | g << 8 | r << 16 | a << 24;
}

// The level's texels as the draw sees them.
std::vector<uint32_t> SampledLevel(const IDirect3DTexture9 *texture, int level) {
    // Each level halves both sides but stops at 1: a 32x16 texture has 1x1 at level 5, where 16 >>
    // 5 alone would give 0.
    const int w = std::max(1, int(texture->width) >> level), h = std::max(1, int(texture->height) >> level);
    const int bytes = texture->format == D3DFMT_A8R8G8B8 ? 4 : 2;
    const std::vector<uint8_t> &memory = texture->LevelBytes(UINT(level));
    std::vector<uint32_t> out;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t v = 0;
            // Rows are found through the level's pitch, which may exceed the row's own bytes. A
            // 16-bit texel fills the low half of v on a little-endian host, and the upper half
            // stays zero from the initialisation above.
            memcpy(&v, memory.data() + size_t(y) * size_t(texture->LevelPitch(UINT(level))) + size_t(x * bytes),
                   size_t(bytes));
            out.push_back(SampleWithBgraSwizzle(texture->format, v));
        }
    }
    return out;
}

// Decodes a level straight from guest memory, row by row in the order SampledLevel uses. It reads
// rows in linear order and paletted formats through the palette at kClut, so it must run while
// both still hold the plain data, before a test swizzles the texture.
std::vector<uint32_t> ReferenceLevel(int format, int clutFormat, uint32_t address, int bufw, int w, int h) {
    std::vector<uint32_t> want;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            want.push_back(ge_texture_test::ReferenceTexel(format, clutFormat, kClut, address, bufw, x, y));
    return want;
}

// Reports at most five differing texels, so a wholly wrong level does not flood the log. Index i
// is y * width + x: in a 32-wide level, texel 70 is x 6, y 2. A size mismatch ends this helper but
// not the calling test.
void ExpectTexels(const std::vector<uint32_t> &got, const std::vector<uint32_t> &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < want.size() && bad < 5; ++i) {
        if (got[i] != want[i]) {
            ADD_FAILURE() << what << ": texel " << i << " is " << std::hex << got[i] << ", want " << want[i];
            ++bad;
        }
    }
}

// hostTexture holds the device's pointer as an integer. An entry whose texture could not be made
// holds 0 and so gives null, the same as no entry at all.
IDirect3DTexture9 *TextureOf(const CachedTexture *entry) {
    return entry ? reinterpret_cast<IDirect3DTexture9 *>(entry->hostTexture) : nullptr;
}

// Gives each test fresh guest memory, GE state and recording device, reached by the cache through
// the global d3dDevice. Those globals outlive a test, so SetUp puts them in a known state and
// TearDown puts them back.
class TextureCacheDX9Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        d3dDevice = &device_;
        d3dDeviceIsEx = false;
        // The state cache holds what it last sent. Left over from an earlier test, it would
        // suppress calls that this test's new device has not received.
        dxstate = D3DRenderStateCache();
        // The whole configuration is copied, so tests may change any option without restoring it
        // themselves.
        savedConfig_ = g_Config;
        gpu_test::ResetGeState();
        gpuStats = {};
        // No test here advances the frame count, so all selections within a test fall in the same
        // frame. The scaling test depends on this for its data to count as recently changed.
        gpuStats.flipCount = 100;
        // The options are pinned instead of taken from whatever g_Config held, because the tests
        // compare exact texels and exact call lists.
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bMipMap = true;
        g_Config.bReplaceTextures = false;
        g_Config.iTexScalingType = 0;
        g_Config.bTexDeposterize = false;
        g_Config.iTextureFiltering = 1;
        g_Config.iAnisotropyLevel = 0;
        cache_ = std::make_unique<TextureCacheDX9>();
    }
    void TearDown() override {
        // The cache goes first, while the device and guest memory still exist. Its textures are
        // released with it, so any object still counted afterwards was leaked by the cache or by
        // the test.
        cache_.reset();
        EXPECT_EQ(device_.LiveObjects(), 0);
        g_Config = savedConfig_;
        gpu_test::ResetGeState();
        d3dDevice = nullptr;
        d3dDeviceIsEx = false;
        ShutdownGuestMemory();
    }

    // Selects and binds the GE's current texture; the chosen entry, or null.
    CachedTexture *SelectAndBind(bool textureChanged = true) {
        geDerived.textureChanged = textureChanged ? 1 : 0;
        cache_->SelectTexture(false);
        // Read between the two steps, when it holds what the selection chose. Null means there is
        // nothing to bind, which includes the case of a texture that is already bound.
        CachedTexture *entry = cache_->nextTexture;
        cache_->BindSelectedTexture();
        return entry;
    }
    // Writes 1024 bytes of palette but loads 256 entries of the format's size: 512 bytes for the
    // 16-bit formats 0 to 2, 1024 for the 32-bit format 3.
    void LoadClut(int clutFormat, uint32_t seed) {
        Fill(kClut, 1024, seed);
        cache_->LoadPalette(kClut, clutFormat == 3 ? 1024 : 512);
        // The low two bits select the palette format. 0xFF00 is an index mask of 0xFF with shift
        // and base zero, so a texel's value is its palette index unchanged.
        SetReg(0xC5, 0xFF00 | uint32_t(clutFormat));
    }

    // Declared before the cache, so that it is destroyed after it and the cache's textures can
    // still be released.
    IDirect3DDevice9 device_;
    std::unique_ptr<TextureCacheDX9> cache_;
    Config savedConfig_;
};

// Runs each case through the same steps: fill a buffer, decode it with the reference, optionally
// swizzle it, then let the cache build it and compare. Texels are compared after sampling and the
// shader's swizzle, which shows that unconverted guest bits come out with the right colours.
TEST_F(TextureCacheDX9Test, EveryUncompressedFormatKeepsTheGuestLayoutInItsD3DFormat) {
    struct Case {
        int format;
        int clutFormat;
        bool swizzled;
        uint32_t features;
        D3DFORMAT d3dFormat;
    };
    // Formats 0 to 3 hold colours and decide the D3D format themselves. Formats 4 to 7 hold
    // palette indices, so the D3D format follows the palette instead: format 4 gives R5G6B5 with
    // palette format 0 but A8R8G8B8 with 3.
    const Case cases[] = {
        {0, 0, false, 0, D3DFMT_R5G6B5},   {1, 0, false, 0, D3DFMT_A1R5G5B5},
        {2, 0, false, 0, D3DFMT_A4R4G4B4}, {3, 0, false, 0, D3DFMT_A8R8G8B8},
        {0, 0, true, 0, D3DFMT_R5G6B5},    {1, 0, true, 0, D3DFMT_A1R5G5B5},
        {2, 0, true, 0, D3DFMT_A4R4G4B4},  {3, 0, true, 0, D3DFMT_A8R8G8B8},
        {3, 0, false, GpuFeature::UnpackRowLength, D3DFMT_A8R8G8B8},
        {1, 0, false, GpuFeature::UnpackRowLength, D3DFMT_A1R5G5B5},
        {4, 0, false, 0, D3DFMT_R5G6B5},   {4, 1, true, 0, D3DFMT_A1R5G5B5},
        {4, 2, false, 0, D3DFMT_A4R4G4B4}, {4, 3, false, 0, D3DFMT_A8R8G8B8},
        {4, 3, true, 0, D3DFMT_A8R8G8B8},  {5, 1, false, 0, D3DFMT_A1R5G5B5},
        {5, 3, true, 0, D3DFMT_A8R8G8B8},  {5, 2, true, 0, D3DFMT_A4R4G4B4},
        {6, 0, false, 0, D3DFMT_R5G6B5},   {6, 3, true, 0, D3DFMT_A8R8G8B8},
        {7, 3, false, 0, D3DFMT_A8R8G8B8}, {7, 2, true, 0, D3DFMT_A4R4G4B4},
    };
    // Bits per texel by GE format. With the 64-texel buffer below, a row takes 32 bytes in format
    // 4 and 256 in format 3.
    static const int bits[8] = {16, 16, 16, 32, 4, 8, 16, 32};
    // Raised for every fill, so texels left from an earlier case cannot match the reference of a
    // later one.
    uint32_t seed = 1;
    for (const Case &c : cases) {
        const std::string what = "format " + std::to_string(c.format) + " clut " + std::to_string(c.clutFormat) +
                                 (c.swizzled ? " swizzled" : "") + (c.features ? " row length" : "");
        SCOPED_TRACE(what);
        // Every case uses the same address. A new cache has no entry for it, so each case goes
        // through a full build.
        cache_ = std::make_unique<TextureCacheDX9>();
        geDerived.featureFlags = c.features;
        // A buffer wider than the texture, so that rows are repacked (or read at their pitch).
        constexpr int kW = 32, kH = 16, kBufw = 64;
        const int rowBytes = kBufw * bits[c.format] / 8;
        Fill(kTex, uint32_t(rowBytes * kH), seed++);
        if (c.format >= 4)
            LoadClut(c.clutFormat, seed++);
        // Taken before the swizzle below, since the reference reads rows in linear order. The
        // swizzled layout has to decode to the very same texels.
        const std::vector<uint32_t> want = ReferenceLevel(c.format, c.clutFormat, kTex, kBufw, kW, kH);
        if (c.swizzled) {
            const auto swizzled = ge_texture_test::Swizzle(GuestMemoryBase + kTex, rowBytes, kH);
            memcpy(GuestMemoryBase + kTex, swizzled.data(), swizzled.size());
        }
        // Sizes are given as powers of two: 5 and 4 mean 32 by 16 texels.
        SetTexture(kTex, 5, 4, c.format, kBufw, 0, 0, c.swizzled);
        device_.ClearCalls();
        CachedTexture *entry = SelectAndBind();
        ASSERT_NE(entry, nullptr);
        IDirect3DTexture9 *texture = TextureOf(entry);
        ASSERT_NE(texture, nullptr);
        // Compares the full list of creations, so a second texture, an extra level or another pool
        // would also be noticed.
        EXPECT_EQ(device_.CallsNamed("CreateTexture"),
                  (std::vector{MakeD3DCall("CreateTexture", kW, kH, 1, 0, c.d3dFormat, D3DPOOL_MANAGED, nullptr)}));
        EXPECT_EQ(device_.BoundTexture(0), texture);
        // Cache textures are read with the channel swap; guest texels never need converting.
        EXPECT_EQ(geDerived.textureKeyFlags[0], 1);
        ExpectTexels(SampledLevel(texture, 0), want, what);
    }
}

// A CLUT4 texel can be built from its index without a table read when palette entry i is i in the
// alpha nibble plus a colour shared by all 16 entries. The test checks both that clutAlphaIsIndex
// recognises such palettes and that the texels are the same as those of a real lookup.
TEST_F(TextureCacheDX9Test, Clut4WithIndexInTheAlphaNibbleExpandsWithoutLookupsUnlessPalettesArePerLevel) {
    auto *palette = reinterpret_cast<uint16_t *>(GuestMemoryBase + kClut);
    struct Case {
        const char *name;
        uint16_t (*entry)(int i);
        bool shortcut;
    };
    // In the first case entry 5 is 0x5321, which is 5 << 12 | 0x321. In the last, entry 7 is
    // 0x7322 instead of 0x7321, and that single difference must rule the shortcut out.
    const Case cases[] = {
        // Guest 4444: alpha in bits 12-15.
        {"index in alpha", [](int i) { return uint16_t(i << 12 | 0x321); }, true},
        {"index in the low nibble", [](int i) { return uint16_t(0x3210 | i); }, false},
        {"one entry differs", [](int i) { return uint16_t(i << 12 | (i == 7 ? 0x322 : 0x321)); }, false},
    };
    uint32_t seed = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cache_ = std::make_unique<TextureCacheDX9>();
        Fill(kClut, 1024, seed++);
        for (int i = 0; i < 16; ++i)
            palette[i] = c.entry(i);
        cache_->LoadPalette(kClut, 512);
        SetReg(0xC5, 0xFF00 | 2);
        // Two texels share a byte, so 32 by 16 texels take 256 bytes.
        Fill(kTex, 32 * 16 / 2, seed++);
        SetTexture(kTex, 5, 4, 4, 32);
        CachedTexture *entry = SelectAndBind();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(cache_->clutAlphaIsIndex, c.shortcut);
        ExpectTexels(SampledLevel(TextureOf(entry), 0), ReferenceLevel(4, 2, kTex, 32, 32, 16), c.name);
    }

    // Per-level palettes (TEXMODE bit 8): level 1 looks up entries 16-31, not the shortcut.
    cache_ = std::make_unique<TextureCacheDX9>();
    // Entries 16 to 31 keep these filler values, while the loop below gives the first 16 the
    // shortcut's pattern. Level 1 expanded by the shortcut would therefore not match its expected
    // texels.
    Fill(kClut, 1024, 5);
    for (int i = 0; i < 16; ++i)
        palette[i] = uint16_t(i << 12 | 0x321);
    cache_->LoadPalette(kClut, 512);
    SetReg(0xC5, 0xFF00 | 2);
    geDerived.featureFlags = GpuFeature::TextureLod;
    const uint32_t level1 = kTex + 0x1000;
    Fill(kTex, 32 * 16 / 2, 9);
    Fill(level1, 32 * 8 / 2, 11);
    SetTexture(kTex, 5, 4, 4, 32, 1);
    // The register is replaced whole, so the maximum level 1 in bits 16 and up is written again
    // together with bit 8.
    SetReg(0xC2, 1u << 16 | 0x100);
    // 4-bit buffers are at least 32 texels wide.
    SetTexture(level1, 4, 3, 4, 32, 1, 1);
    CachedTexture *entry = SelectAndBind();
    ASSERT_NE(entry, nullptr);
    // The flag describes the first 16 entries alone, so it stays true here. Level 1 must be looked
    // up in spite of it.
    EXPECT_TRUE(cache_->clutAlphaIsIndex);
    IDirect3DTexture9 *texture = TextureOf(entry);
    ASSERT_EQ(texture->GetLevelCount(), 2u);
    ExpectTexels(SampledLevel(texture, 0), ReferenceLevel(4, 2, kTex, 32, 32, 16), "level 0");
    std::vector<uint32_t> want1;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            // The lower nibble is the even texel. For x 3, y 1 the byte is (32 + 3) / 2 = 17 and x
            // is odd, so the index is its upper nibble. Rows advance by the 32-texel buffer
            // although the level is 16 wide.
            const int index = (GuestMemoryBase[level1 + uint32_t(y * 32 + x) / 2] >> (4 * (x % 2))) & 0xF;
            want1.push_back(Colour(2, palette[16 + index]));
        }
    ExpectTexels(SampledLevel(texture, 1), want1, "level 1 with its own palette");
}

// The same blocks are decoded twice: by the cache from guest memory, and by ImageMagick from a DDS
// file built from the string FillDxtBlocks returns. The second decoder shares no code with the
// cache, so an error common to both is unlikely.
TEST_F(TextureCacheDX9Test, DxtTexturesMatchImageMagicksDdsReader) {
    if (test_support::ShellStatus("command -v convert >/dev/null") != 0)
        GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    constexpr int kW = 32, kH = 16;
    struct DxtCase {
        int format;
        const char *fourcc;
        int bufw;
    };
    // A buffer of 64 texels: the rows are repacked to the width.
    const DxtCase cases[] = {{8, "DXT1", 32}, {9, "DXT3", 32}, {10, "DXT5", 32},
                             {8, "DXT1", 64}, {9, "DXT3", 64}, {10, "DXT5", 64}};
    for (const DxtCase &c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + " bufw " + std::to_string(c.bufw));
        cache_ = std::make_unique<TextureCacheDX9>();
        // The seed differs in all six cases, from 832 for DXT1 with a 32-texel buffer to 1064 for
        // DXT5 with 64.
        const std::string standard = ge_texture_test::FillDxtBlocks(kTex, c.format, kW, kH, c.bufw,
                                                                    uint32_t(c.format * 100 + c.bufw));
        const std::vector<uint32_t> want = ge_texture_test::DecodeDdsWithImageMagick(dir, c.fourcc, kW, kH, standard);
        // Stops here if the conversion gave no image or one of the wrong size, before the cache is
        // blamed for it.
        ASSERT_EQ(want.size(), size_t(kW * kH));

        SetTexture(kTex, 5, 4, c.format, uint32_t(c.bufw));
        CachedTexture *entry = SelectAndBind();
        ASSERT_NE(entry, nullptr);
        // The cache decodes the blocks itself and uploads 32-bit texels, which is why SampledLevel
        // can read them one by one.
        ASSERT_EQ(TextureOf(entry)->format, D3DFMT_A8R8G8B8);
        ExpectTexels(SampledLevel(TextureOf(entry), 0), want, c.fourcc);
    }
}

// DXT data comes in blocks of 4 by 4 texels, so a level 1 or 2 texels wide still stores full
// blocks. The created texture must be 4 wide and hold all four columns, while its height stays
// that of the level.
TEST_F(TextureCacheDX9Test, DxtLevelsNarrowerThanABlockAreUploadedWholeBlocksWide) {
    if (test_support::ShellStatus("command -v convert >/dev/null") != 0)
        GTEST_SKIP() << "ImageMagick is not installed";
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const ge_texture_test::NarrowDxtCase &c : ge_texture_test::kNarrowDxtCases) {
        const int h = 1 << c.heightLog2;
        SCOPED_TRACE(std::string(c.fourcc) + " " + std::to_string(1 << c.widthLog2) + "x" + std::to_string(h) +
                     (c.features ? " row length" : ""));
        cache_ = std::make_unique<TextureCacheDX9>();
        geDerived.featureFlags = c.features;
        const std::vector<uint32_t> want = ge_texture_test::SetNarrowDxtLevel(dir, c, kTex);
        // Four columns for each row, whatever width the GE registers give.
        ASSERT_EQ(want.size(), size_t(4 * h));
        CachedTexture *entry = SelectAndBind();
        ASSERT_NE(TextureOf(entry), nullptr);
        EXPECT_EQ(int(TextureOf(entry)->width), 4);
        EXPECT_EQ(int(TextureOf(entry)->height), h);
        ExpectTexels(SampledLevel(TextureOf(entry), 0), want, c.fourcc);
    }

    const auto levels = ge_texture_test::SetNarrowDxtChain(dir, kTex);
    ASSERT_EQ(levels.size(), 3u);
    cache_ = std::make_unique<TextureCacheDX9>();
    // The tests that expect more than one level all turn this flag on.
    geDerived.featureFlags = GpuFeature::TextureLod;
    CachedTexture *entry = SelectAndBind();
    IDirect3DTexture9 *texture = TextureOf(entry);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetLevelCount(), 3u);
    EXPECT_EQ(int(texture->width), 4);
    // The device halves the 4-texel top level itself, so the levels are compared at widths 4, 2
    // and 1.
    for (int level = 0; level < 3; ++level)
        ExpectTexels(SampledLevel(texture, level), levels[size_t(level)], "level " + std::to_string(level));
}

// Covers the ways a chain is accepted or cut: full when the sizes halve properly, a single level
// when level 1 does not fit or the texture is scaled, and shortened when a level lies outside
// guest memory.
TEST_F(TextureCacheDX9Test, MipChainsFillEachLevelOfOneTexture) {
    // Levels 1 and 2 at their own addresses, each half the size of the one before.
    const uint32_t addresses[3] = {kTex, kTex + 0x4000, kTex + 0x5000};
    // Sets up 32x32, 16x16 and 8x8 levels of 4096, 1024 and 256 bytes, which fit between the
    // addresses without overlapping. Passing 5 makes level 1 32 by 16, no longer half the width of
    // level 0.
    auto setChain = [&](int level1WidthLog2) {
        for (int level = 0; level < 3; ++level) {
            Fill(addresses[level], uint32_t((32 >> level) * (32 >> level) * 4), uint32_t(40 + level));
            const int widthLog2 = level == 1 ? level1WidthLog2 : 5 - level;
            SetTexture(addresses[level], widthLog2, 5 - level, 3, uint32_t(32 >> level), 2, level);
        }
    };
    geDerived.featureFlags = GpuFeature::TextureLod;
    struct Case {
        const char *name;
        int level1WidthLog2;
        int scaleFactor;
        uint32_t levelsCreated;
        int sizeCreated;
    };
    // Scaling by 2 turns the 32-texel top level into 64 texels and leaves out the lower levels.
    const Case cases[] = {
        {"good chain", 4, 1, 3, 32},
        {"level 1 of the wrong size", 5, 1, 1, 32},
        {"scaled", 4, 2, 1, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cache_ = std::make_unique<TextureCacheDX9>();
        // Set on the new cache object, since a factor set on the previous one went away with it.
        cache_->standardScaleFactor = c.scaleFactor;
        setChain(c.level1WidthLog2);
        device_.ClearCalls();
        CachedTexture *entry = SelectAndBind();
        ASSERT_NE(entry, nullptr);
        IDirect3DTexture9 *texture = TextureOf(entry);
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->GetLevelCount(), c.levelsCreated);
        EXPECT_EQ(int(texture->width), c.sizeCreated);
        // One lock and one unlock for each level: none is written twice and none stays locked.
        EXPECT_EQ(device_.Count("LockRect"), c.levelsCreated);
        EXPECT_EQ(device_.Count("UnlockRect"), c.levelsCreated);
        // The reference decodes guest texels at their own size, so it has nothing to compare with
        // a scaled level.
        if (c.scaleFactor == 1) {
            for (UINT level = 0; level < c.levelsCreated; ++level)
                ExpectTexels(SampledLevel(texture, int(level)),
                             ReferenceLevel(3, 0, addresses[level], 32 >> level, 32 >> level, 32 >> level),
                             "level " + std::to_string(level));
        }
    }

    // A level past the end of guest memory ends the chain before it.
    cache_ = std::make_unique<TextureCacheDX9>();
    setChain(4);
    // Replaces the level 2 that setChain just set, so it must come after it. An 8x8 level of
    // 32-bit texels needs 256 bytes, and just 64 are left before the end of RAM.
    SetTexture(kRamEnd - 64, 3, 3, 3, 8, 2, 2);
    CachedTexture *entry = SelectAndBind();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(TextureOf(entry)->GetLevelCount(), 2u);
}

// Follows one texture through several binds and compares the complete call list after each, so an
// unneeded call fails the test as surely as a missing one.
TEST_F(TextureCacheDX9Test, BindSetsTheTextureAndSendsOnlyChangedSamplerStates) {
    Fill(kTex, 32 * 16 * 4, 3);
    SetTexture(kTex, 5, 4, 3, 32);
    SetReg(0xC6, 1 | 1 << 8);  // linear min and mag
    SetReg(0xC7, 1);           // clamp S, wrap T
    CachedTexture *entry = SelectAndBind();
    ASSERT_NE(entry, nullptr);
    IDirect3DTexture9 *texture = TextureOf(entry);
    // The order matters as well: the level is filled and unlocked before the texture is set.
    // Clamping S has no call in the list, because just the states that differ from what dxstate
    // holds are sent.
    const std::vector<D3DCall> build = {
        MakeD3DCall("CreateTexture", 32, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, nullptr),
        MakeD3DCall("LockRect", texture, 0, nullptr, 0),
        MakeD3DCall("UnlockRect", texture, 0),
        MakeD3DCall("SetSamplerState", 0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR),
        MakeD3DCall("SetSamplerState", 0, D3DSAMP_MIPFILTER, D3DTEXF_LINEAR),
        MakeD3DCall("SetSamplerState", 0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR),
        MakeD3DCall("SetSamplerState", 0, D3DSAMP_ADDRESSV, D3DTADDRESS_WRAP),
        MakeD3DCall("SetTexture", 0, texture),
    };
    EXPECT_EQ(device_.Calls(), build);

    // Used again while bound: nothing to bind, and the device hears nothing.
    device_.ClearCalls();
    // The registers are flagged as changed although they are the same, so selection does run and
    // has to find out that the bound texture still serves.
    geDerived.textureChanged = 1;
    cache_->SelectTexture(false);
    EXPECT_EQ(cache_->nextTexture, nullptr);
    cache_->BindSelectedTexture();
    EXPECT_TRUE(device_.Calls().empty());
    EXPECT_EQ(device_.BoundTexture(0), texture);

    // A new render target was made: the same texture is set again, the samplers stay.
    cache_->ForgetBoundTexture();
    // Masking first lets other change bits be set too; the test asks just that these are.
    EXPECT_EQ(geDerived.textureChanged & GeTextureChange::ParamsOnly, GeTextureChange::ParamsOnly);
    EXPECT_EQ(SelectAndBind(), entry);
    EXPECT_EQ(device_.Calls(), (std::vector{MakeD3DCall("SetTexture", 0, texture)}));

    // Anisotropy turns linear minification anisotropic; point filtering stays point.
    geDerived.featureFlags = GpuFeature::AnisotropicFilter;
    g_Config.iAnisotropyLevel = 2;
    device_.ClearCalls();
    // The texture is still bound, so no entry is returned, yet its sampler states are brought up
    // to date.
    EXPECT_EQ(SelectAndBind(), nullptr);
    EXPECT_EQ(device_.Calls(), (std::vector{MakeD3DCall("SetSamplerState", 0, D3DSAMP_MINFILTER,
                                                        D3DTEXF_ANISOTROPIC)}));
    // Zero selects nearest for both filters. Anisotropy is still on, so this also shows that it
    // does not override point minification.
    SetReg(0xC6, 0);
    device_.ClearCalls();
    SelectAndBind();
    EXPECT_EQ(device_.Calls(), (std::vector{MakeD3DCall("SetSamplerState", 0, D3DSAMP_MINFILTER, D3DTEXF_POINT),
                                            MakeD3DCall("SetSamplerState", 0, D3DSAMP_MIPFILTER, D3DTEXF_POINT),
                                            MakeD3DCall("SetSamplerState", 0, D3DSAMP_MAGFILTER, D3DTEXF_POINT)}));
}

// The bias is looked for among all sampler calls, not at a fixed position, so the test does not
// depend on the order in which the states are sent.
TEST_F(TextureCacheDX9Test, MippedTexturesSendTheirLodBiasInFixedMode) {
    geDerived.featureFlags = GpuFeature::TextureLod;
    Fill(kTex, 32 * 32 * 4, 1);
    Fill(kTex + 0x4000, 16 * 16 * 4, 2);
    SetTexture(kTex, 5, 5, 3, 32, 1);
    SetTexture(kTex + 0x4000, 4, 4, 3, 16, 1, 1);
    SetReg(0xC6, 7 | 1 << 8);                 // linear, mip linear
    // The bias counts sixteenths of a level: 0x18 is 24, and 24 / 16 = 1.5.
    SetReg(0xC8, 1 | uint32_t(0x18) << 16);  // fixed level, bias 1.5
    CachedTexture *entry = SelectAndBind();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->lodBias, 1.5f);
    const auto biases = device_.CallsNamed("SetSamplerState");
    // D3D9 takes this state as the bits of a float inside a DWORD, so 1.5 travels as 0x3FC00000
    // and not as the integer 1.
    EXPECT_NE(std::find(biases.begin(), biases.end(),
                        MakeD3DCall("SetSamplerState", 0, D3DSAMP_MIPMAPLODBIAS, std::bit_cast<DWORD>(1.5f))),
              biases.end());
    EXPECT_NE(std::find(biases.begin(), biases.end(),
                        MakeD3DCall("SetSamplerState", 0, D3DSAMP_MIPFILTER, D3DTEXF_LINEAR)),
              biases.end());

    // Automatic level selection leaves the device's bias alone.
    cache_ = std::make_unique<TextureCacheDX9>();
    // Forgets the states sent in the first half. Otherwise unchanged filters would not be sent
    // again, and the check for at least one call below could fail.
    dxstate = D3DRenderStateCache();
    SetReg(0xC8, 0 | uint32_t(0x18) << 16);
    device_.ClearCalls();
    ASSERT_NE(SelectAndBind(), nullptr);
    // Without any sampler call the loop below would pass without having checked anything.
    EXPECT_GT(device_.Count("SetSamplerState"), 0u);
    // The recorder keeps arguments as text. The first is the sampler and the second the state, so
    // args[1] is compared with the state's number.
    for (const D3DCall &call : device_.CallsNamed("SetSamplerState"))
        EXPECT_NE(call.args[1], std::to_string(D3DSAMP_MIPMAPLODBIAS)) << call.Text();
}

// D3D9Ex devices do not accept the managed pool, and a texture in the default pool can be locked
// only if it was created as dynamic. Pool and usage therefore have to change together.
TEST_F(TextureCacheDX9Test, ExtendedDevicesGetDynamicTexturesInTheDefaultPool) {
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "9Ex" : "9");
        cache_ = std::make_unique<TextureCacheDX9>();
        d3dDeviceIsEx = extended;
        Fill(kTex, 16 * 16 * 2, 4);
        SetTexture(kTex, 4, 4, 1, 16);
        device_.ClearCalls();
        ASSERT_NE(SelectAndBind(), nullptr);
        EXPECT_EQ(device_.CallsNamed("CreateTexture"),
                  (std::vector{MakeD3DCall("CreateTexture", 16, 16, 1, extended ? D3DUSAGE_DYNAMIC : 0,
                                           D3DFMT_A1R5G5B5, extended ? D3DPOOL_DEFAULT : D3DPOOL_MANAGED,
                                           nullptr)}));
    }
}

// Makes the device refuse one call at a time. The entry must survive with no host texture, nothing
// may leak, and binding it must clear stage 0 instead of leaving an older texture there.
TEST_F(TextureCacheDX9Test, FailedCreationsAndLocksLeaveTheEntryWithoutATexture) {
    struct Case {
        const char *method;
        size_t locks;
    };
    // The number is how many locks are attempted: none when there is no texture to lock, one when
    // the lock itself is what fails.
    for (const Case c : {Case{"CreateTexture", 0}, Case{"LockRect", 1}}) {
        SCOPED_TRACE(c.method);
        cache_ = std::make_unique<TextureCacheDX9>();
        Fill(kTex, 32 * 16 * 4, 6);
        SetTexture(kTex, 5, 4, 3, 32);
        device_.SetResult(c.method, E_FAIL);
        device_.ClearCalls();
        CachedTexture *entry = SelectAndBind();
        // Restored before the checks, because the same device serves the next case and the second
        // half of the test.
        device_.SetResult(c.method, D3D_OK);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->hostTexture, 0u);
        EXPECT_EQ(device_.Count("LockRect"), c.locks);
        // Nothing was written through a failed lock, and the texture made for it is gone.
        EXPECT_EQ(device_.Count("UnlockRect"), 0u);
        EXPECT_EQ(device_.LiveObjects(), 0);
        EXPECT_EQ(device_.CallsNamed("SetTexture"), (std::vector{MakeD3DCall("SetTexture", 0, nullptr)}));
    }

    // A failed lock of a lower level drops the whole texture too.
    cache_ = std::make_unique<TextureCacheDX9>();
    geDerived.featureFlags = GpuFeature::TextureLod;
    Fill(kTex, 32 * 32 * 4, 1);
    SetTexture(kTex, 5, 5, 3, 32, 1);
    SetTexture(kTex + 0x4000, 4, 4, 3, 16, 1, 1);
    // The recording device locks each level once: a level left locked fails its next lock.
    cache_->SelectTexture(false);
    CachedTexture *entry = cache_->nextTexture;
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(TextureOf(entry), nullptr);
    D3DLOCKED_RECT held = {};
    // Holds level 1 from outside the cache. The rebuild can then lock and write level 0 but fails
    // on level 1, which is the partly written state this half is about.
    ASSERT_EQ(TextureOf(entry)->LockRect(1, &held, nullptr, 0), D3D_OK);
    Fill(kTex, 4, 99);  // the first word changed: rebuilt in place
    geDerived.textureChanged = 1;
    cache_->SelectTexture(false);
    EXPECT_EQ(cache_->nextTexture, entry);
    // Level 0 was rewritten successfully, yet the texture is given up whole, so no mixture of new
    // and old levels can be drawn. The entry itself stays and is still the one selected.
    EXPECT_EQ(entry->hostTexture, 0u);
    EXPECT_EQ(device_.LiveObjects(), 0);
}

// Keeping the texture avoids a new creation for each change of the data. The same entry must come
// back with the same device texture but the new texels.
TEST_F(TextureCacheDX9Test, ChangedDataIsRewrittenInPlaceUnlessScaled) {
    Fill(kTex, 32 * 16 * 4, 7);
    SetTexture(kTex, 5, 4, 3, 32);
    CachedTexture *entry = SelectAndBind();
    ASSERT_NE(entry, nullptr);
    IDirect3DTexture9 *texture = TextureOf(entry);

    Fill(kTex, 32 * 16 * 4, 8);
    device_.ClearCalls();
    EXPECT_EQ(SelectAndBind(), entry);
    EXPECT_EQ(TextureOf(entry), texture);
    EXPECT_EQ(device_.Count("CreateTexture"), 0u);
    // Stage 0 lets go of the texture before it is rewritten.
    const auto calls = device_.Calls();
    // Guards the two index accesses below.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], MakeD3DCall("SetTexture", 0, nullptr));
    EXPECT_EQ(calls[1], MakeD3DCall("LockRect", texture, 0, nullptr, 0));
    ExpectTexels(SampledLevel(texture, 0), ReferenceLevel(3, 0, kTex, 32, 32, 16), "rewritten");

    // With upscaling on, a rebuild makes a new texture; data that changes within 6 frames of
    // its last change is not scaled until it settles.
    cache_->standardScaleFactor = 2;
    Fill(kTex, 32 * 16 * 4, 9);
    device_.ClearCalls();
    EXPECT_EQ(SelectAndBind(), entry);
    EXPECT_EQ(device_.Count("CreateTexture"), 1u);
    // A scaled texture would be 64 wide. The width of 32 together with ScaleDeferred shows that
    // scaling was put off, not dropped.
    EXPECT_EQ(TextureOf(entry)->width, 32u);
    EXPECT_NE(entry->status & TextureStatus::ScaleDeferred, 0u);
    // The replaced texture was released; just the new one remains.
    EXPECT_EQ(device_.LiveObjects(), 1);
}

using RecordingFramebufferManager = TestFramebufferManagerDX9;

// A texture address that matches an emulated framebuffer has its pixels on the host side, so the
// cache must bind the target's colour texture and create none of its own. The target is entered in
// the cache's list by hand, without going through the manager.
TEST_F(TextureCacheDX9Test, TexturesAtARenderTargetAreBoundFromTheTarget) {
    constexpr uint32_t kVram = 0x04000000;
    struct Case {
        const char *name;
        int format;
        int renderingMode;
    };
    const Case cases[] = {
        {"8888", 3, 1},
        // No depalettize shader can be made here: the target's colours are shown as they are.
        {"CLUT8 through the palette", 5, 1},
        {"non-buffered rendering", 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFramebufferManager manager;
        cache_ = std::make_unique<TextureCacheDX9>();
        cache_->SetFramebufferManager(&manager);
        manager.SetTextureCache(cache_.get());
        g_Config.iRenderingMode = c.renderingMode;
        // The target is 64 by 32, exactly the size of the texture set below. The wrap mode is
        // applied because of that match.
        FramebufferObjectDX9 *fbo = FboCreateDX9(64, 32, 1, true, Fbo8888);
        ASSERT_NE(fbo, nullptr);
        EmulatedFramebuffer target{};
        target.fbAddress = kVram;
        target.bufferWidth = 64;
        target.bufferHeight = 32;
        target.renderWidth = 64;
        target.renderHeight = 32;
        target.backendObject = fbo;
        // The list holds a plain pointer to this local, as the cache does for the manager. Both
        // must outlive the cache, hence the reset at the end of each pass.
        cache_->renderTargets.push_back(&target);
        if (c.format >= 4)
            LoadClut(1, 3);
        SetTexture(kVram, 6, 5, c.format, 64);
        SetReg(0xC7, 0);  // wrapped: applied, as the target is the texture's size
        device_.ClearCalls();
        CachedTexture *entry = SelectAndBind();
        EXPECT_EQ(device_.Count("CreateTexture"), 0u);
        // Set in all three cases, even when the target is not shown because rendering is
        // non-buffered.
        EXPECT_EQ(target.usageFlags & 0x4, 0x4);
        EXPECT_EQ(geDerived.textureKeyFlags[0], 0);  // a target holds D3D9's own channel order
        if (c.renderingMode != 0) {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->renderTarget, &target);
            EXPECT_EQ(entry->status & TextureStatus::NeedsDepalettize, 0u);
            EXPECT_EQ(device_.BoundTexture(0), fbo->tex);
            EXPECT_EQ(device_.CallsNamed("SetTexture"), (std::vector{MakeD3DCall("SetTexture", 0, fbo->tex)}));
            // Read from the device, not from the recorded calls: dxstate lives on across the
            // cases, so a wrap mode already sent in an earlier pass need not be sent again.
            DWORD address = 0;
            device_.GetSamplerState(0, D3DSAMP_ADDRESSV, &address);
            EXPECT_EQ(address, DWORD(D3DTADDRESS_WRAP));
            // What is bound is a target and not a cached texture, so the next cached texture
            // cannot be mistaken for one already in place.
            EXPECT_EQ(cache_->lastBoundTexture, TextureCacheDX9::kNoTexture);
            // The target is still owned by the test here. In the other branch the cache has
            // already let it go and cleared backendObject, so destroying it there again would free
            // it twice.
            FboDestroyDX9(fbo);
        } else {
            // The target's own render target is let go, and nothing is bound.
            EXPECT_EQ(entry, nullptr);
            EXPECT_EQ(target.backendObject, nullptr);
            EXPECT_EQ(device_.CallsNamed("SetTexture"), (std::vector{MakeD3DCall("SetTexture", 0, nullptr)}));
        }
        cache_.reset();
    }
}

// Indices drawn into a target cannot be sampled as colours directly. The cache draws the target
// into a temporary one with a shader that looks up the palette, then binds that copy. Each pass
// checks the objects made, the states of the draw and the cleanup, once with a working draw and
// once with a failing one.
TEST_F(TextureCacheDX9Test, PalettedTexturesAtARenderTargetAreRedrawnThroughTheDepalettizeShader) {
    constexpr uint32_t kVram = 0x04000000;
    // Replaces the shader compiler by a recording one, so that the depalettize shaders can be
    // created in the test.
    d3dCompileFunction = RecordingD3DCompile;
    for (const bool drawFails : {false, true}) {
        SCOPED_TRACE(drawFails ? "failed draw" : "draw");
        recordingCompiler.Reset();
        g_Config.iRenderingMode = 1;
        g_Config.bDisableSlowFramebufEffects = false;
        RecordingFramebufferManager manager;
        DepalettizeShaderDX9 depal;
        ShaderManagerDX9 shaders;
        cache_ = std::make_unique<TextureCacheDX9>();
        cache_->SetFramebufferManager(&manager);
        cache_->SetDepalettizeShaders(&depal);
        cache_->SetShaderManager(&shaders);
        // Stand-ins for the shaders of the last draw; never used, only forgotten.
        shaders.lastVertexShader = reinterpret_cast<VertexShaderDX9 *>(&manager);
        shaders.lastPixelShader = reinterpret_cast<PixelShaderDX9 *>(&depal);
        manager.SetTextureCache(cache_.get());
        FramebufferObjectDX9 *fbo = FboCreateDX9(64, 32, 1, true, Fbo8888);
        ASSERT_NE(fbo, nullptr);
        EmulatedFramebuffer target{};
        target.fbAddress = kVram;
        target.bufferWidth = 64;
        target.bufferHeight = 32;
        target.renderWidth = 64;
        target.renderHeight = 32;
        target.drawnFormat = 3;
        target.backendObject = fbo;
        cache_->renderTargets.push_back(&target);
        // An 8888 palette whose alpha is all full: the texture counts as opaque.
        Fill(kClut, 1024, 12);
        // An 8888 entry is four bytes with alpha last, so every fourth byte is set. This has to
        // happen before LoadPalette, which follows.
        for (uint32_t i = 0; i < 256; ++i)
            GuestMemoryBase[kClut + i * 4 + 3] = 0xFF;
        cache_->LoadPalette(kClut, 1024);
        SetReg(0xC5, 0xFF00 | 3);
        SetTexture(kVram, 6, 5, 5, 64);
        device_.SetResult("DrawPrimitiveUP", drawFails ? E_FAIL : D3D_OK);
        device_.ClearCalls();
        CachedTexture *entry = SelectAndBind();
        device_.SetResult("DrawPrimitiveUP", D3D_OK);
        ASSERT_NE(entry, nullptr);
        EXPECT_NE(entry->status & TextureStatus::NeedsDepalettize, 0u);
        EXPECT_EQ(geDerived.textureFlagsA, 1);

        // Exactly one temporary target, one shader and one palette texture are expected, which
        // makes begin() below the right element in each container.
        ASSERT_EQ(manager.TempFbos().size(), 1u);
        FramebufferObjectDX9 *temp = manager.TempFbos().begin()->second.fbo;
        ASSERT_EQ(depal.pixelShaders.size(), 1u);
        IDirect3DPixelShader9 *shader = depal.pixelShaders.begin()->second;
        ASSERT_EQ(depal.clutTextures.size(), 1u);
        IDirect3DTexture9 *clut = depal.clutTextures.begin()->second.texture;
        EXPECT_EQ(device_.BoundPixelShader(), shader);
        EXPECT_EQ(device_.BoundVertexShader(), depal.vertexShader);
        EXPECT_EQ(device_.BoundDeclaration(), depal.vertexDeclaration);
        EXPECT_EQ(device_.BoundTexture(1), clut);
        // The redrawn copy is the texture, drawn or not.
        EXPECT_EQ(device_.BoundTexture(0), temp->tex);
        // Two triangles in a fan are one quad of four vertices, 20 bytes apart. The vertex pointer
        // is matched by the text "ptr", as its value is not fixed.
        EXPECT_EQ(device_.CallsNamed("DrawPrimitiveUP"),
                  (std::vector{MakeD3DCall("DrawPrimitiveUP", D3DPT_TRIANGLEFAN, 2, "ptr", 20)}));
        // The target's colour is read on stage 0 for the draw, the copy set after it.
        const auto textures = device_.CallsNamed("SetTexture");
        // Guards the access to the last two elements. Earlier SetTexture calls may precede them,
        // for the palette on stage 1 for example.
        ASSERT_GE(textures.size(), 2u);
        EXPECT_EQ(textures[textures.size() - 2], MakeD3DCall("SetTexture", 0, fbo->tex));
        EXPECT_EQ(textures.back(), MakeD3DCall("SetTexture", 0, temp->tex));
        // The whole target at its render size, with the full depth range.
        const D3DVIEWPORT9 full = {0, 0, 64, 32, 0.0f, 1.0f};
        const auto viewports = device_.CallsNamed("SetViewport");
        EXPECT_NE(std::find(viewports.begin(), viewports.end(), MakeD3DCall("SetViewport", &full)), viewports.end());
        // With any of these left on from the game's drawing, the quad could be blended, rejected
        // or cut, and the copy would not hold every texel.
        for (D3DRENDERSTATETYPE state : {D3DRS_ALPHABLENDENABLE, D3DRS_ZENABLE, D3DRS_STENCILENABLE,
                                         D3DRS_SCISSORTESTENABLE}) {
            const auto states = device_.CallsNamed("SetRenderState");
            EXPECT_NE(std::find(states.begin(), states.end(), MakeD3DCall("SetRenderState", state, 0)), states.end())
                << state;
        }
        EXPECT_EQ(cache_->lastBoundTexture, TextureCacheDX9::kNoTexture);
        // The next draw binds its own shaders again.
        EXPECT_EQ(shaders.lastVertexShader, nullptr);
        EXPECT_EQ(shaders.lastPixelShader, nullptr);
        // The cache goes before the local objects it points to. The shaders and the target are
        // then released by hand, as TearDown expects no live device object.
        cache_.reset();
        depal.Clear();
        FboDestroyDX9(fbo);
    }
    // The hook and the recorder are globals, so they would otherwise carry over into later tests.
    d3dCompileFunction = nullptr;
    recordingCompiler.Reset();
}

// Three textures that must be refused before anything is read. Just SelectTexture is called, so
// the unbinding seen below is done by the selection itself and not by the bind step.
TEST_F(TextureCacheDX9Test, TexturesOutsideGuestMemoryAreNotBuilt) {
    struct Case {
        const char *name;
        uint32_t address;
        uint32_t bufw;
    };
    // The texture takes 32 * 16 * 4 = 2048 bytes, and in the second case 1024 are left. In the
    // third the address is good and just the width register is not.
    const Case cases[] = {
        {"invalid address", 0x02000000, 32},
        {"runs past the end of RAM", kRamEnd - 1024, 32},
        {"buffer width register with bit 11 set", kTex, 0x800 | 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cache_ = std::make_unique<TextureCacheDX9>();
        // Put in by hand, so that kNoTexture found afterwards must have been written by the
        // selection.
        cache_->lastBoundTexture = 0;
        SetTexture(c.address, 5, 4, 3, c.bufw);
        device_.ClearCalls();
        geDerived.textureChanged = 1;
        cache_->SelectTexture(false);
        EXPECT_EQ(cache_->nextTexture, nullptr);
        // The refused texture leaves no entry behind that a later selection could find.
        EXPECT_TRUE(cache_->cache.empty());
        EXPECT_EQ(device_.Count("CreateTexture"), 0u);
        // Separates the two bad addresses, with a width of 32, from the bad width 0x820. The first
        // two clear stage 0.
        if (c.bufw < 0x800) {
            EXPECT_EQ(device_.Calls(), (std::vector{MakeD3DCall("SetTexture", 0, nullptr)}));
            EXPECT_EQ(cache_->lastBoundTexture, TextureCacheDX9::kNoTexture);
        } else {
            // A bad buffer width keeps whatever was bound.
            EXPECT_TRUE(device_.Calls().empty());
        }
    }
}

}  // namespace
