/*
 * Checks the shared texture cache logic: cache keys, size estimates, links to render targets,
 * sampling state, palette loading and lookup, row repacking, unswizzling and tall-texture
 * tracking. The fixture allocates guest memory, pins the settings and counters the cache reads,
 * and puts the globals back afterwards, so tests do not depend on their order. Tests fill the
 * cache's public fields, guest memory or registers directly, call one operation, then read the
 * fields back. Two recording subclasses stand in for the backend and the front end, so calls going
 * outwards can be checked as well. Most rules are laid out as tables of rows with the expected
 * values worked out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Host.h"
#include "Core/MemMap.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/TextureCacheCommon.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "tests/gpu/GpuTestState.h"

namespace {

using gpu_test::SetReg;

// First address past RAM. It holds only because SetUp allocates guest memory with the same
// kGuestMinRamSize; the palette bounds rows would test the wrong edge if the two sizes differed.
constexpr uint32_t kRamEnd = 0x08000000 + kGuestMinRamSize;

// A backend stand-in: a palette download writes the render target's "host" bytes into guest
// memory, as a real backend's read-back would, and is written down.
class RecordingTextureCache : public TextureCacheBase {
public:
    // Arguments exactly as the cache passed them, so the address lacks the 0x04000000 video bit
    // when the target's own address does.
    struct Download {
        uint32_t address, bytes;
    };
    std::vector<Download> downloads;
    // Left empty, a download is recorded but guest memory is not touched, which suits tests that
    // just count calls.
    std::vector<uint8_t> hostBytes;  // written at the target's video address on download

    void DownloadRenderTargetForPalette(uint32_t address, uint32_t bytes) override {
        downloads.push_back({address, bytes});
        // Targets are described by an offset such as 0x00088000, while guest memory is indexed by
        // the full video address 0x04088000. The OR gives the same result if the bit is already
        // set.
        const uint32_t at = address | 0x04000000;
        if (!hostBytes.empty())
            memcpy(GuestMemoryBase + at, hostBytes.data(), std::min<size_t>(bytes, hostBytes.size()));
    }
};

// Collects the addresses reported as changed. Tests put it on the stack and point the global
// CurrentHost at it, so that pointer has to be replaced once the test body ends; TearDown does
// this.
class RecordingHost : public HostInterface {
public:
    std::vector<uint32_t> changed;
    void NotifyTextureChanged(uint32_t address) override { changed.push_back(address); }
};

// Builds a target with the remaining fields value-initialised, so usageFlags starts at 0 and a
// later 8 proves the cache stamped it. The tables below treat drawnFormat 3 as four bytes per
// pixel and 1 as two.
EmulatedFramebuffer Target(uint32_t fbAddress, uint32_t stride, uint16_t width, uint32_t drawnFormat) {
    EmulatedFramebuffer fb{};
    fb.fbAddress = fbAddress;
    fb.fbStride = stride;
    fb.width = width;
    fb.height = 272;
    fb.drawnFormat = drawnFormat;
    return fb;
}

// Owns the cache under test and the saved globals. GoogleTest makes a new fixture object for each
// test, so cache contents do not carry over, but g_Config, CurrentHost and gpuStats are
// process-wide and must be saved and restored by hand.
class TextureCacheCommonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion, because the palette tests write straight through GuestMemoryBase and
        // cannot run without the allocation.
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        savedConfig_ = g_Config;
        savedHost_ = CurrentHost;
        savedStats_ = gpuStats;
        gpu_test::ResetGeState();
        // Ages are measured against this count: the flip test relies on 100 when it expects 95 to
        // be dropped and 96 kept, and the palette test expects 100 as the stamped frame.
        gpuStats.flipCount = 100;
        g_Config.iTextureFiltering = 1;
        g_Config.bMipMap = true;
        g_Config.iInternalResolution = 2;
        // Leaves palette downloads enabled; with true, LoadPalette finds the target but reads
        // guest memory as it stands.
        g_Config.bDisableSlowFramebufEffects = false;
    }
    void TearDown() override {
        g_Config = savedConfig_;
        CurrentHost = savedHost_;
        gpuStats = savedStats_;
        ShutdownGuestMemory();
    }
    // Writes a rising byte pattern that wraps after 256 bytes, so blocks 256 bytes apart look
    // identical. There is no bounds check: the caller must keep the range inside mapped guest
    // memory.
    static void FillGuest(uint32_t address, uint32_t bytes, uint8_t first) {
        for (uint32_t i = 0; i < bytes; ++i)
            GuestMemoryBase[address + i] = uint8_t(first + i);
    }

    // Constructed before SetUp runs and destroyed after TearDown, so it exists at times when guest
    // memory does not.
    RecordingTextureCache cache;

private:
    Config savedConfig_;
    HostInterface *savedHost_ = nullptr;
    GpuStatistics savedStats_{};
};

TEST_F(TextureCacheCommonTest, CacheKeyMasksTheAddressAndMixesTheClutHashOnlyForPaletteFormats) {
    struct Case {
        uint32_t address;
        uint16_t dim;
        uint8_t format;
        uint32_t clutHash;
        uint64_t key;
    };
    // The address without its top two bits fills the upper 32 bits and dim the lower ones. For
    // formats 4 and 7 the CLUT hash is XORed into the lower half: 0x12345678 ^ 0x0808 =
    // 0x12345E70. Rows with formats 3 and 8 carry a nonzero hash to show that it is ignored there.
    const Case cases[] = {
        {0x04100000, 0x0908, 3, 0x12345678, 0x0410000000000908ull},
        {0x44100000, 0x0908, 3, 0, 0x0410000000000908ull},  // mirror bits do not split entries
        {0xC8000000, 0x0101, 0, 0, 0x0800000000000101ull},
        {0x08800000, 0x0808, 4, 0x12345678, 0x0880000012345E70ull},
        {0x08800000, 0x0808, 7, 0xFFFFFFFF, 0x08800000FFFFF7F7ull},
        {0x08800000, 0x0808, 8, 0xFFFFFFFF, 0x0880000000000808ull},  // DXT: no palette
    };
    for (const Case &c : cases) {
        CachedTexture entry;
        entry.address = c.address;
        entry.dim = c.dim;
        entry.format = c.format;
        entry.clutHash = c.clutHash;
        EXPECT_EQ(TextureCacheBase::CacheKey(entry), c.key) << std::hex << c.address << " fmt " << int(c.format);
    }
}

TEST_F(TextureCacheCommonTest, MemoryEstimateIsTwoBytesPerTexelForSixteenBitFormats) {
    struct Case {
        uint8_t format;
        uint16_t dim;
        int bytes;
    };
    // The low byte of dim is the width exponent and the high byte the height exponent, so 0x0304
    // is 16 by 8 texels: 256 bytes at two per texel, 512 at four. In the last row 32768 * 32768 *
    // 4 is 2^32, which does not fit an int, hence the clamp to 0x7FFFFFFF.
    const Case cases[] = {
        {0, 0x0909, 512 * 512 * 2}, {2, 0x0304, 16 * 8 * 2}, {3, 0x0304, 16 * 8 * 4},
        {4, 0x0000, 4},             {10, 0x0809, 512 * 256 * 4},
        {3, 0x0F0F, 0x7FFFFFFF},  // exponents of 15 would overflow; the estimate saturates
    };
    for (const Case &c : cases) {
        CachedTexture entry;
        entry.format = c.format;
        entry.dim = c.dim;
        EXPECT_EQ(TextureCacheBase::EntryMemoryEstimate(entry), c.bytes) << int(c.format) << " " << c.dim;
    }
}

TEST_F(TextureCacheCommonTest, CurrentTextureHeightPrefersTheRenderTarget) {
    // With no next texture the height is 0 rather than a null dereference.
    EXPECT_EQ(cache.CurrentTextureHeight(), 0);
    CachedTexture entry;
    entry.dim = 0x0908;
    cache.nextTexture = &entry;
    // Height comes from the high byte of dim: 1 << 9 = 512. The low byte, 8, would give 256, so a
    // swap of the two would show.
    EXPECT_EQ(cache.CurrentTextureHeight(), 512);
    EmulatedFramebuffer fb = Target(0, 512, 480, 3);
    // Differs both from the 512 of dim and from the default 272, so the result can have come only
    // from the attached target.
    fb.height = 200;
    entry.renderTarget = &fb;
    EXPECT_EQ(cache.CurrentTextureHeight(), 200);
}

TEST_F(TextureCacheCommonTest, DetachingTheShownTargetRestoresTheEstimateAndTellsTheHost) {
    RecordingHost host;
    CurrentHost = &host;
    EmulatedFramebuffer shown = Target(0x00000000, 512, 480, 3);
    EmulatedFramebuffer other = Target(0x00088000, 512, 480, 3);
    CachedTexture entry;
    entry.address = 0x04000000;
    entry.dim = 0x0909;
    entry.format = 3;
    entry.renderTarget = &shown;
    // The copy also shows the same target. A new address gives it its own key, so detaching one
    // entry can be seen to leave the other's record in place.
    CachedTexture neighbour = entry;
    neighbour.address = 0x04100000;
    cache.renderTargetTextures[TextureCacheBase::CacheKey(entry)] = {&entry, &shown, 0};
    cache.renderTargetTextures[TextureCacheBase::CacheKey(neighbour)] = {&neighbour, &shown, 0};
    cache.cacheSizeEstimate = 1000;

    // Detaching takes effect only if the entry currently shows the given target. Otherwise the
    // link, estimate, record list and host must all stay untouched, or a late call about one
    // target would break a link to another.
    cache.DetachRenderTarget(&entry, &other);  // not the one it shows
    EXPECT_EQ(entry.renderTarget, &shown);
    EXPECT_EQ(cache.cacheSizeEstimate, 1000);
    EXPECT_EQ(cache.renderTargetTextures.size(), 2u);
    EXPECT_TRUE(host.changed.empty());

    cache.DetachRenderTarget(&entry, &shown);
    EXPECT_EQ(entry.renderTarget, nullptr);
    // Once detached, the entry counts as ordinary texture memory again: 512 * 512 texels of four
    // bytes add 1048576 to the 1000 already there.
    EXPECT_EQ(cache.cacheSizeEstimate, 1000 + 512 * 512 * 4);
    ASSERT_EQ(cache.renderTargetTextures.size(), 1u);
    EXPECT_EQ(cache.renderTargetTextures.begin()->second.entry, &neighbour);
    EXPECT_EQ(host.changed, std::vector<uint32_t>{0x04000000});

    // Without a front end the rest still happens.
    CurrentHost = nullptr;
    cache.DetachRenderTarget(&neighbour, &shown);
    EXPECT_EQ(neighbour.renderTarget, nullptr);
    EXPECT_TRUE(cache.renderTargetTextures.empty());
}

TEST_F(TextureCacheCommonTest, RenderTargetNotificationsKeepTheListAndDetachWhatShowedTheTarget) {
    EmulatedFramebuffer a = Target(0x00000000, 512, 480, 3);
    EmulatedFramebuffer b = Target(0x00088000, 512, 480, 3);
    CachedTexture onA;
    onA.address = 0x04000000;
    onA.dim = 0x0909;
    onA.format = 3;
    // Copied before anything is attached, so the copies start with a null renderTarget. Different
    // addresses keep the three cache keys apart; equal keys would overwrite one another's record
    // in the map.
    CachedTexture alsoOnA = onA;
    alsoOnA.address = 0x04000000 + 0x100;
    CachedTexture onB = onA;
    onB.address = 0x04088000;
    // Sets both halves of the link, the entry's pointer and the map record, since a detach checks
    // the first and a notification searches the second.
    const auto attach = [&](CachedTexture &entry, EmulatedFramebuffer &fb) {
        entry.renderTarget = &fb;
        cache.renderTargetTextures[TextureCacheBase::CacheKey(entry)] = {&entry, &fb, 0};
    };

    cache.NotifyRenderTarget(&a, RenderTargetChange::Created);
    cache.NotifyRenderTarget(&b, RenderTargetChange::Created);
    cache.NotifyRenderTarget(&a, RenderTargetChange::Created);  // told twice: listed once
    EXPECT_EQ(cache.renderTargets, (std::vector<EmulatedFramebuffer *>{&a, &b}));

    attach(onA, a);
    attach(alsoOnA, a);
    attach(onB, b);
    // Zeroed so that the later sum reflects just the entries detached by the notification.
    cache.cacheSizeEstimate = 0;

    // A resized target stays listed; what showed it is rebuilt (and attached again) on next use.
    cache.NotifyRenderTarget(&a, RenderTargetChange::Changed);
    EXPECT_EQ(cache.renderTargets, (std::vector<EmulatedFramebuffer *>{&a, &b}));
    EXPECT_EQ(onA.renderTarget, nullptr);
    EXPECT_EQ(alsoOnA.renderTarget, nullptr);
    EXPECT_EQ(onB.renderTarget, &b);
    // Two entries showed the changed target and each gives back 512 * 512 * 4 bytes; the one on
    // the other target adds nothing.
    EXPECT_EQ(cache.cacheSizeEstimate, 2 * 512 * 512 * 4);
    ASSERT_EQ(cache.renderTargetTextures.size(), 1u);
    EXPECT_EQ(cache.renderTargetTextures.begin()->second.framebuffer, &b);

    // A change of a target the cache was never told of does not list it.
    EmulatedFramebuffer unknown = Target(0x00110000, 512, 480, 3);
    cache.NotifyRenderTarget(&unknown, RenderTargetChange::Changed);
    EXPECT_EQ(cache.renderTargets.size(), 2u);

    // The Changed notification above cleared this link, so it has to be made again for Destroyed
    // to have a live entry to detach.
    attach(onA, a);
    // A stale record (its entry shows another target now) goes without touching that entry.
    CachedTexture movedOn = onB;
    movedOn.address = 0x04200000;
    // The record names the first target while the entry, copied from one on the second, points at
    // the second. Records are removed by the target they name, but an entry's pointer is cleared
    // only if it still matches.
    cache.renderTargetTextures[TextureCacheBase::CacheKey(movedOn)] = {&movedOn, &a, 0};
    cache.NotifyRenderTarget(&a, RenderTargetChange::Destroyed);
    EXPECT_EQ(cache.renderTargets, (std::vector<EmulatedFramebuffer *>{&b}));
    EXPECT_EQ(onA.renderTarget, nullptr);
    EXPECT_EQ(movedOn.renderTarget, &b);
    ASSERT_EQ(cache.renderTargetTextures.size(), 1u);
    EXPECT_EQ(cache.renderTargetTextures.begin()->second.entry, &onB);

    // Repeating the notification must be harmless: the second call finds neither a listed target
    // nor a record.
    cache.NotifyRenderTarget(&b, RenderTargetChange::Destroyed);
    cache.NotifyRenderTarget(&b, RenderTargetChange::Destroyed);  // twice: nothing more
    EXPECT_TRUE(cache.renderTargets.empty());
    EXPECT_TRUE(cache.renderTargetTextures.empty());
    EXPECT_EQ(onB.renderTarget, nullptr);
}

TEST_F(TextureCacheCommonTest, VideoAddressesSurviveFourFlips) {
    // The second value is the flip at which the address was last seen. At flip 100 an age of 5 is
    // dropped while an age of exactly 4 is kept.
    cache.videoAddresses = {{0x04000000, 95}, {0x04100000, 96}, {0x04200000, 100}};
    cache.ForgetOldVideoAddresses();
    EXPECT_EQ(cache.videoAddresses.count(0x04000000), 0u);
    EXPECT_EQ(cache.videoAddresses.count(0x04100000), 1u);
    EXPECT_EQ(cache.videoAddresses.count(0x04200000), 1u);

    // Subtracting four flips from 3 would go below zero, and with unsigned arithmetic would wrap
    // to a huge limit that drops the entry. Its age is 3, so it has to stay.
    gpuStats.flipCount = 3;  // early in a run nothing is old yet
    cache.videoAddresses = {{0x04000000, 0}};
    cache.ForgetOldVideoAddresses();
    EXPECT_EQ(cache.videoAddresses.size(), 1u);
}

// Sampling state: each row sets registers and settings, then checks the outputs.
TEST_F(TextureCacheCommonTest, SamplingParamsFollowRegistersAndSettings) {
    struct Case {
        const char *what;
        int filtering;
        bool mipmap;
        int resolution;
        uint32_t filter, level;  // 0xC6, 0xC8
        uint8_t maxLevel;
        uint32_t colorTest, colorFunc, alphaTest, alphaFunc;  // 0x27, 0xD8, 0x22, 0xDB
        uint32_t vertexType, d9;
        bool video;
        int minFilter, magFilter;
        float bias;
    };
    // In the filter value the low bits are the minification filter and bit 8 the magnification
    // filter. The bias is the signed top byte of the level value in sixteenths: 0xF8 is -8, giving
    // -0.5, and 0x20 is 32, giving 2.0. Forcing linear or nearest changes bit 0 of the
    // minification filter, so 6 becomes 7 and 7 becomes 6. Dropping mipmaps leaves that bit alone,
    // so 7 becomes 1.
    const Case cases[] = {
        {"registers as given", 1, true, 2, 0x106, 0xF80000, 2, 0, 0, 0, 0, 0, 0, false, 6, 1, -0.5f},
        {"bias byte positive", 1, true, 2, 0x005, 0x200000, 1, 0, 0, 0, 0, 0, 0, false, 5, 0, 2.0f},
        {"no mip levels: no bias, no mip filter", 1, true, 2, 0x107, 0x7F0000, 0, 0, 0, 0, 0, 0, 0, false, 1, 1,
         0.0f},
        {"nearest forced", 2, true, 2, 0x107, 0, 2, 0, 0, 0, 0, 0, 0, false, 6, 0, 0.0f},
        {"linear forced", 3, true, 2, 0x006, 0, 2, 0, 0, 0, 0, 0, 0, false, 7, 1, 0.0f},
        {"linear kept off by a colour test", 3, true, 2, 0x006, 0, 2, 1, 2, 0, 0, 0, 0, false, 6, 0, 0.0f},
        {"linear with a colour test that passes", 3, true, 2, 0x006, 0, 2, 1, 1, 0, 0, 0, 0, false, 7, 1, 0.0f},
        {"linear kept off by an alpha test", 3, true, 2, 0x006, 0, 2, 0, 0, 1, 0x8002, 0, 0, false, 6, 0, 0.0f},
        {"linear with an alpha test that passes", 3, true, 2, 0x006, 0, 2, 0, 0, 1, 1, 0, 0, false, 7, 1, 0.0f},
        {"video frame linear", 4, true, 2, 0x004, 0, 2, 0, 0, 0, 0, 0, 0, true, 5, 1, 0.0f},
        {"other texture under video mode", 4, true, 2, 0x004, 0, 2, 0, 0, 0, 0, 0, 0, false, 4, 0, 0.0f},
        {"colour-keyed through sprite nearest", 4, true, 2, 0x105, 0, 2, 1, 2, 0, 0, 1u << 23, 1, true, 4, 0,
         0.0f},
        {"keyed sprite at native resolution", 4, true, 1, 0x105, 0, 2, 1, 2, 0, 0, 1u << 23, 1, true, 5, 1, 0.0f},
        {"keyed sprite outside through mode", 1, true, 2, 0x105, 0, 2, 1, 2, 0, 0, 0, 1, false, 5, 1, 0.0f},
        {"keyed sprite with 0xD9 clear", 1, true, 2, 0x105, 0, 2, 1, 2, 0, 0, 1u << 23, 0, false, 5, 1, 0.0f},
        {"mipmaps off", 1, false, 2, 0x107, 0, 2, 0, 0, 0, 0, 0, 0, false, 1, 1, 0.0f},
        {"level mode 1, bias 0", 1, true, 2, 0x107, 0x000001, 2, 0, 0, 0, 0, 0, 0, false, 1, 1, 0.0f},
        {"level mode 1, bias 1", 1, true, 2, 0x107, 0x100001, 2, 0, 0, 0, 0, 0, 0, false, 1, 1, 1.0f},
        {"level mode 1, bias 2 keeps mipmaps", 1, true, 2, 0x107, 0x200001, 2, 0, 0, 0, 0, 0, 0, false, 7, 1,
         2.0f},
    };
    const uint32_t texAddress = 0x44100000;  // listed without its mirror bits
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Registers keep their values between rows, so each row starts from a reset state and one
        // row's tests or vertex type cannot leak into the next.
        gpu_test::ResetGeState();
        g_Config.iTextureFiltering = c.filtering;
        g_Config.bMipMap = c.mipmap;
        g_Config.iInternalResolution = c.resolution;
        SetReg(0xC6, c.filter);
        SetReg(0xC7, 0x001);
        SetReg(0xC8, c.level);
        SetReg(0x27, c.colorTest);
        SetReg(0xD8, c.colorFunc);
        SetReg(0x22, c.alphaTest);
        SetReg(0xDB, c.alphaFunc);
        SetReg(0x12, c.vertexType);
        SetReg(0xD9, c.d9);
        // The address list belongs to the fixture's cache and outlives a row, so a video row would
        // otherwise make the following rows count as video too.
        cache.videoAddresses.clear();
        if (c.video)
            cache.videoAddresses[texAddress & 0x3FFFFFFF] = 100;

        // Starting values that differ from the expected results, so an output the function forgets
        // to write fails the check.
        int minFilter = -1, magFilter = -1;
        bool clampS = false, clampT = true;
        float bias = 99.0f;
        cache.ComputeSamplingParams(minFilter, magFilter, clampS, clampT, bias, c.maxLevel, texAddress);
        EXPECT_EQ(minFilter, c.minFilter);
        EXPECT_EQ(magFilter, c.magFilter);
        EXPECT_FLOAT_EQ(bias, c.bias);
        EXPECT_TRUE(clampS);
        EXPECT_FALSE(clampT);
    }

    // Clamping on S is bit 0 and on T bit 8. The rows above used 0x001; the opposite pattern here
    // shows that the two bits are read independently.
    SetReg(0xC7, 0x100);
    int minFilter, magFilter;
    bool clampS, clampT;
    float bias;
    cache.ComputeSamplingParams(minFilter, magFilter, clampS, clampT, bias, 0, texAddress);
    EXPECT_FALSE(clampS);
    EXPECT_TRUE(clampT);
}

TEST_F(TextureCacheCommonTest, PaletteLoadCopiesGuestBytesAndForcesARebuild) {
    FillGuest(0x08800000, 1024, 0x10);
    // Any value other than 0xFFFFFFFF will do. The load must replace it with that marker, so that
    // a palette converted earlier is not taken as current for the new bytes.
    cache.paletteFormatKey = 0x12345678;
    EXPECT_EQ(cache.LoadPalette(0x08800000, 512), 512u);
    EXPECT_EQ(memcmp(cache.paletteRaw, GuestMemoryBase + 0x08800000, 512), 0);
    EXPECT_EQ(cache.paletteTotalBytes, 512u);
    EXPECT_EQ(cache.paletteFormatKey, 0xFFFFFFFFu);
    // No render targets are listed, so the search ends with the marker for none found and no
    // download is made.
    EXPECT_EQ(cache.paletteRenderAddress, 0xFFFFFFFFu);
    EXPECT_TRUE(cache.downloads.empty());

    // A smaller load keeps the largest size.
    cache.paletteFormatKey = 0;
    EXPECT_EQ(cache.LoadPalette(0x08800100, 64), 512u);
    EXPECT_EQ(cache.paletteTotalBytes, 64u);
    // The source starts 0x100 bytes into the pattern, which has wrapped exactly once, so the
    // expected byte is 0x10 again.
    EXPECT_EQ(cache.paletteRaw[0], uint8_t(0x10 + 0x100));
    EXPECT_EQ(cache.paletteFormatKey, 0xFFFFFFFFu);
}

TEST_F(TextureCacheCommonTest, PaletteOutsideGuestMemoryIsZero) {
    struct Case {
        uint32_t address, bytes, copied;
    };
    // The last column is how many bytes lie in valid memory from the start address. For example,
    // 0x047FFF00 is 256 bytes short of 0x04800000, so a 1024-byte request copies 256 and clears
    // the other 768.
    const Case cases[] = {
        {0x00000000, 256, 0},
        {kRamEnd, 512, 0},
        {kRamEnd - 256, 512, 256},        // runs past the end of RAM
        {0x047FFF00, 1024, 256},          // past the end of video memory
        {0x00013FF0, 64, 16},             // past the end of the scratchpad
    };
    // LoadPalette returns the largest request so far, not the current one. Over these rows it
    // returns 256, 512, 512, 1024 and 1024, although the last asks for 64.
    uint32_t largest = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        largest = std::max(largest, c.bytes);
        if (c.copied)
            FillGuest(c.address, c.copied, 0x80);
        // A nonzero fill makes the zeros of the unreadable part provably written, and lets the
        // byte just after the request show an overrun.
        memset(cache.paletteRaw, 0xEE, sizeof(cache.paletteRaw));
        cache.paletteFormatKey = 0;
        EXPECT_EQ(cache.LoadPalette(c.address, c.bytes), largest);
        for (uint32_t i = 0; i < c.copied; ++i)
            ASSERT_EQ(cache.paletteRaw[i], uint8_t(0x80 + i)) << i;
        for (uint32_t i = c.copied; i < c.bytes; ++i)
            ASSERT_EQ(cache.paletteRaw[i], 0) << i;
        EXPECT_EQ(cache.paletteRaw[c.bytes], 0xEE);  // nothing beyond the request
        EXPECT_EQ(cache.paletteTotalBytes, c.bytes);
        EXPECT_EQ(cache.paletteFormatKey, 0xFFFFFFFFu);
    }
    EXPECT_EQ(cache.paletteMaxBytes, 1024u);
}

TEST_F(TextureCacheCommonTest, PaletteInARenderTargetIsDownloadedFirst) {
    // 16-bit target at 0x04088000 (stride 512, 480 wide); the palette sits 64 bytes in.
    EmulatedFramebuffer far = Target(0x00088000 - 0x20, 512, 480, 1);
    // The palette is 0x40 bytes into this target and 0x60 into the other, both within a first row
    // of 480 * 2 = 960 bytes. The smaller offset wins even though this target is listed second.
    EmulatedFramebuffer near = Target(0x00088000, 512, 480, 1);
    cache.renderTargets = {&far, &near};
    const uint32_t palette = 0x04088040;
    FillGuest(palette, 64, 0x00);  // stale memory
    // Covers the 64 bytes before the palette as well, because a download starts at the target's
    // address and not at the palette's.
    for (int i = 0; i < 64 + 64; ++i)
        cache.hostBytes.push_back(uint8_t(0xA0 + i));

    cache.LoadPalette(palette, 64);
    EXPECT_EQ(cache.paletteRenderAddress, 0x00088000u);
    EXPECT_EQ(cache.paletteRenderOffset, 64u);
    ASSERT_EQ(cache.downloads.size(), 1u);
    EXPECT_EQ(cache.downloads[0].address, 0x00088000u);
    // The offset plus the palette size: enough to reach the palette's end from the start of the
    // target.
    EXPECT_EQ(cache.downloads[0].bytes, 64u + 64u);
    EXPECT_EQ(cache.paletteRaw[0], 0xA0 + 64);  // read after the download
    // The search stamps a target at the moment it becomes the best candidate so far, together with
    // the current flip count.
    EXPECT_EQ(near.usageFlags, 8);
    EXPECT_EQ(near.lastFramePalette, 100u);
    // The farther target qualified first in the list order and is stamped too.
    EXPECT_EQ(far.usageFlags, 8);

    // Slow effects off: the target is still found, memory is read as it is.
    g_Config.bDisableSlowFramebufEffects = true;
    FillGuest(palette, 64, 0x00);
    cache.downloads.clear();
    cache.LoadPalette(palette, 64);
    EXPECT_EQ(cache.paletteRenderAddress, 0x00088000u);
    EXPECT_TRUE(cache.downloads.empty());
    EXPECT_EQ(cache.paletteRaw[0], 0x00);
}

// Which target (if any) a video-memory palette is taken from.
TEST_F(TextureCacheCommonTest, PaletteRenderTargetSearchRules) {
    struct Case {
        const char *what;
        uint32_t fbAddress, stride;
        uint16_t width;
        uint32_t drawnFormat;
        uint32_t palette, bytes;
        bool found;
        uint32_t offset;
    };
    // A match needs an offset inside the visible part of the first row and below 4096. Width times
    // pixel size sets the first limit: 480 pixels give 960 bytes at two per pixel and 1920 at
    // four, so offset 960 fails in one row and passes in another. In the 4096 row the width covers
    // 8192 bytes, which leaves the fixed limit as the sole reason for rejection.
    const Case cases[] = {
        {"at the start", 0x00000000, 512, 480, 3, 0x04000000, 64, true, 0},
        {"within the first row", 0x00000000, 512, 480, 3, 0x04000000 + 1500, 64, true, 1500},
        {"past the first row", 0x00000000, 512, 480, 1, 0x04000000 + 1024, 64, false, 0},
        {"in the padding right of the width, 16-bit", 0x00000000, 512, 480, 1, 0x04000000 + 960, 32, false, 0},
        {"same bytes are inside a 32-bit target", 0x00000000, 512, 480, 3, 0x04000000 + 960, 32, true, 960},
        {"offset of 4096 or more", 0x00000000, 2048, 2048, 3, 0x04000000 + 4096, 32, false, 0},
        {"palette before the target", 0x00001000, 512, 480, 3, 0x04000800, 64, false, 0},
        {"stride 0", 0x00000000, 0, 480, 3, 0x04000000, 64, false, 0},
        {"not video memory", 0x08800000, 512, 480, 3, 0x08800000, 64, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedFramebuffer fb = Target(c.fbAddress, c.stride, c.width, c.drawnFormat);
        // A separate cache per row, so a target found by an earlier row cannot be mistaken for
        // this row's result.
        RecordingTextureCache local;
        local.renderTargets = {&fb};
        local.LoadPalette(c.palette, c.bytes);
        EXPECT_EQ(local.paletteRenderAddress, c.found ? c.fbAddress : 0xFFFFFFFFu);
        EXPECT_EQ(local.downloads.size(), c.found ? 1u : 0u);
        EXPECT_EQ(fb.usageFlags, c.found ? 8 : 0);
        if (c.found) {
            EXPECT_EQ(local.paletteRenderOffset, c.offset);
        }
    }
}

TEST_F(TextureCacheCommonTest, PaletteSearchKeepsTheFirstOfEqualOffsets) {
    EmulatedFramebuffer exact = Target(0x00010000, 512, 480, 3);
    EmulatedFramebuffer later = Target(0x00010000, 512, 480, 3);
    // A candidate replaces the current one only if its offset is strictly smaller. With both at 0
    // the first listed stays, and the second is not even stamped.
    cache.renderTargets = {&exact, &later};
    cache.LoadPalette(0x04010000, 64);
    EXPECT_EQ(exact.usageFlags, 8);
    EXPECT_EQ(later.usageFlags, 0);
    EXPECT_EQ(cache.paletteRenderOffset, 0u);
}

// Texels of every source width through both palette widths. Palette entry i holds i ^ 0x5A5A
// (16-bit) or 0xC0000000 | i * 0x10001 (32-bit), so the output names the index used.
TEST_F(TextureCacheCommonTest, PaletteIndexRule) {
    struct Case {
        const char *what;
        uint32_t clutFormat;  // data of command 0xC5
        uint32_t value;
        uint32_t index;
    };
    // The index is ((value >> shift) & mask) | offset. In the data the low two bits are the colour
    // format, the next five the shift, the second byte the mask, and the bits above it the offset
    // in steps of 16. For 0x020F11 and texel 0xA7: shift 4 gives 0xA, mask 15 keeps it, and offset
    // 0x20 makes 0x2A.
    const Case cases[] = {
        {"plain, 16-bit colours", 0x00FF01, 0x7, 0x7},
        {"plain even with 32-bit colours", 0x00FF03, 0xA7, 0xA7},
        {"plain takes the low 8 bits", 0x00FF02, 0x12A7, 0xA7},
        {"plain takes the low 8 bits of 32", 0x00FF03, 0xFFFFFF35, 0x35},
        {"shift 4, mask 15, offset 2", 0x020F11, 0xA7, 0x2A},
        {"offset 0x100 with 16-bit colours", 0x10FF01, 0x05, 0x105},
        {"offset 0x100 dropped for 32-bit colours", 0x10FF03, 0x05, 0x05},
        {"offset 0x1F0 with 16-bit colours", 0x1FFF00, 0x0C, 0x1FC},
        {"offset 0x1F0 limited to 0xF0 for 32-bit", 0x1FFF03, 0x0C, 0xFC},
        {"offset ORs into the masked value", 0x01FF00, 0x0C, 0x1C},
        {"shift 8 of a 16-bit texel", 0x00FF21, 0x1234, 0x12},
        {"shift 24 of a 32-bit texel", 0x00FF63, 0xAB000000, 0xAB},
        {"mask only", 0x000301, 0xFE, 0x02},
        {"shift of a nibble", 0x00FF05, 0xC, 0x6},
    };
    // 512 entries, since an offset of 0x1F0 with an 8-bit mask can reach index 0x1FF.
    uint16_t pal16[512];
    uint32_t pal32[512];
    for (uint32_t i = 0; i < 512; ++i) {
        pal16[i] = uint16_t(i ^ 0x5A5A);
        pal32[i] = 0xC0000000u | i * 0x10001u;
    }
    constexpr int kCount = 7;  // odd, so the 4-bit forms end on a half byte
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetReg(0xC5, c.clutFormat);
        const uint16_t want16 = pal16[c.index];
        // The same index is expected from both palettes: the limit on the offset follows the
        // colour format in the register, not the width of the table passed in.
        const uint32_t want32 = pal32[c.index];
        auto check16 = [&](const std::vector<uint16_t> &out) {
            for (uint16_t v : out)
                ASSERT_EQ(v, want16);
        };
        auto check32 = [&](const std::vector<uint32_t> &out) {
            for (uint32_t v : out)
                ASSERT_EQ(v, want32);
        };
        std::vector<uint16_t> out16(kCount);
        std::vector<uint32_t> out32(kCount);
        // A texel value runs through the source widths that can hold it. 0x12A7, for instance, is
        // tried as 16-bit and 32-bit source, because narrowing it to 8 bits would test a different
        // value.
        if (c.value < 16) {
            // Both nibbles hold the value, so this table does not depend on nibble order; the next
            // test covers that. Seven texels need (7 + 1) / 2 = 4 bytes.
            std::vector<uint8_t> src((kCount + 1) / 2, uint8_t(c.value | c.value << 4));
            ApplyPalette4To16(out16.data(), src.data(), kCount, pal16);
            check16(out16);
            ApplyPalette4To32(out32.data(), src.data(), kCount, pal32);
            check32(out32);
        }
        if (c.value < 256) {
            std::vector<uint8_t> src(kCount, uint8_t(c.value));
            ApplyPalette8To16(out16.data(), src.data(), kCount, pal16);
            check16(out16);
            ApplyPalette8To32(out32.data(), src.data(), kCount, pal32);
            check32(out32);
        }
        if (c.value < 65536) {
            std::vector<uint16_t> src(kCount, uint16_t(c.value));
            ApplyPalette16To16(out16.data(), src.data(), kCount, pal16);
            check16(out16);
            ApplyPalette16To32(out32.data(), src.data(), kCount, pal32);
            check32(out32);
        }
        std::vector<uint32_t> src(kCount, c.value);
        ApplyPalette32To16(out16.data(), src.data(), kCount, pal16);
        check16(out16);
        ApplyPalette32To32(out32.data(), src.data(), kCount, pal32);
        check32(out32);
    }
}

TEST_F(TextureCacheCommonTest, FourBitTexelsAreLowNibbleFirstAndStayInsideTheBuffers) {
    uint16_t pal16[512];
    for (uint32_t i = 0; i < 512; ++i)
        pal16[i] = uint16_t(i);
    for (uint32_t format : {0x00FF01u, 0x01FF01u}) {  // the plain path and the general one
        SCOPED_TRACE(format);
        SetReg(0xC5, format);
        // An offset field of 1 is ORed in as 0x10, so texel 1 reads entry 0x11.
        const uint16_t base = format == 0x01FF01u ? 0x10 : 0;
        // Exactly sized buffers: 5 texels are 3 bytes, the last high nibble unused.
        std::vector<uint8_t> src = {0x21, 0x43, 0x65};
        // Prefilled with a value that is not among the expected indices, so a skipped texel shows
        // up.
        std::vector<uint16_t> out(5, 0xFFFF);
        ApplyPalette4To16(out.data(), src.data(), 5, pal16);
        const std::vector<uint16_t> want = {uint16_t(base | 1), uint16_t(base | 2), uint16_t(base | 3),
                                            uint16_t(base | 4), uint16_t(base | 5)};
        EXPECT_EQ(out, want);
        // A count of zero must write nothing, so the single element keeps its fill.
        std::vector<uint16_t> none(1, 0xFFFF);
        ApplyPalette4To16(none.data(), src.data(), 0, pal16);
        EXPECT_EQ(none[0], 0xFFFF);
    }
}

TEST_F(TextureCacheCommonTest, RepackRowsInPlaceWhenShrinking) {
    // Three rows of 16 bytes become rows of 8.
    std::vector<uint8_t> data(48);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    // Rows can be moved front to back here because the write position y * 8 does not pass the read
    // position y * 16, so no source byte is lost before it is read.
    void *out = cache.RepackRows(data.data(), 16, 8, 3, true);
    EXPECT_EQ(out, data.data());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(data[y * 8 + x], uint8_t(y * 16 + x));

    // Not allowed in place: the data stays as it was.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    auto *copied = static_cast<uint8_t *>(cache.RepackRows(data.data(), 16, 8, 3, false));
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(static_cast<void *>(copied), static_cast<void *>(cache.scratch.data));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(copied[y * 8 + x], uint8_t(y * 16 + x));
    // An in-place repack would have put byte 16, the start of the second source row, at this
    // position.
    EXPECT_EQ(data[8], 8);
}

TEST_F(TextureCacheCommonTest, RepackRowsIntoWiderRowsGrowsScratchAndReadsNoFurtherThanTheSource) {
    // A small scratch from an earlier texture has to grow.
    ASSERT_TRUE(cache.scratch.Reserve(4));
    // The result needs 700 * 16 = 11200 bytes while the source has just 4200. Permission to work
    // in place is given below, but it cannot be used when rows widen: the buffer is too small and
    // later rows would be overwritten before being read.
    constexpr uint32_t kRows = 700, kSrcPitch = 6, kDstPitch = 16;
    std::vector<uint8_t> data(kRows * kSrcPitch);  // exactly the source, so a sanitizer sees overreads
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 1);
    auto *out = static_cast<uint8_t *>(cache.RepackRows(data.data(), kSrcPitch, kDstPitch, kRows, true));
    ASSERT_NE(out, nullptr);
    EXPECT_GE(cache.scratch.count * 4, uint64_t(kRows) * kDstPitch);
    for (uint32_t y = 0; y < kRows; ++y) {
        for (uint32_t x = 0; x < kDstPitch; ++x) {
            // Source row 699 starts at byte 4194, so its output row gets the last 6 source bytes
            // followed by 10 zeros. Row 698 gets 12 bytes and 4 zeros.
            const uint64_t from = uint64_t(y) * kSrcPitch + x;
            // A row takes the destination pitch from its start, into the next source row.
            const uint8_t want = from < data.size() ? data[from] : 0;
            ASSERT_EQ(out[y * kDstPitch + x], want) << y << "," << x;
        }
    }
}

// The level's swizzled image is built byte by byte from the block layout: blocks of 16 bytes by
// 8 rows, left to right, then block row by block row.
TEST_F(TextureCacheCommonTest, UnswizzleLevelSizesBlocksByTexelWidth) {
    struct Case {
        uint32_t bytesPerTexel, bufferWidth, height;
    };
    // A bytesPerTexel of 0 stands for half a byte, so 64 texels make a 32-byte row. Heights 10 and
    // 3 are not multiples of 8 and exercise rounding up to whole blocks.
    const Case cases[] = {{4, 8, 10}, {2, 32, 8}, {1, 16, 16}, {0, 64, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytesPerTexel);
        const uint32_t rowBytes = c.bytesPerTexel ? c.bufferWidth * c.bytesPerTexel : c.bufferWidth / 2;
        const uint32_t blocksPerRow = rowBytes / 16, blockRows = (c.height + 7) / 8;
        // Whole blocks are written, so a height of 10 yields 16 output rows. A caller's
        // destination must have room for the rounded-up count.
        const uint32_t rows = blockRows * 8;
        std::vector<uint8_t> linear(rowBytes * rows), swizzled(rowBytes * rows);
        for (uint32_t y = 0; y < rows; ++y) {
            for (uint32_t x = 0; x < rowBytes; ++x) {
                const uint8_t v = uint8_t(y * 31 + x * 3 + 5);
                linear[y * rowBytes + x] = v;
                // A block is 16 * 8 = 128 bytes. With 32-byte rows, x = 17 and y = 9 fall in block
                // 1 * 2 + 1 = 3, second line, second byte: 3 * 128 + 16 + 1 = 401.
                swizzled[((y / 8) * blocksPerRow + x / 16) * 128 + (y % 8) * 16 + x % 16] = v;
            }
        }
        const uint32_t dstPitch = rowBytes + 16;  // wider than the level, as a backend's buffer can be
        std::vector<uint8_t> out(dstPitch * rows, 0xEE);
        TextureCacheBase::UnswizzleLevel(out.data(), dstPitch, swizzled.data(), c.bufferWidth, c.height,
                                         c.bytesPerTexel);
        for (uint32_t y = 0; y < rows; ++y) {
            ASSERT_EQ(memcmp(&out[y * dstPitch], &linear[y * rowBytes], rowBytes), 0) << y;
            // The padding right of each row must keep its fill, which shows that rows advance by
            // the destination pitch while just the level's own bytes are written.
            ASSERT_EQ(out[y * dstPitch + rowBytes], 0xEE) << y;
        }
    }
}

TEST_F(TextureCacheCommonTest, TallTexturesTrackTheHighestThroughModeV) {
    CachedTexture entry;
    entry.dim = 0x0909;
    cache.TrackTallTextureHeight(true);  // no next texture: nothing to do
    cache.nextTexture = &entry;

    // A maximum of 0 leaves the tracked height unset.
    geDerived.throughUVMaxV = 0;
    cache.TrackTallTextureHeight(true);
    EXPECT_EQ(entry.maxSeenV, 0);

    geDerived.throughUVMaxV = 200;
    cache.TrackTallTextureHeight(true);
    // The first tracked height is at least 272, so a V of 200 is rounded up to it.
    EXPECT_EQ(entry.maxSeenV, 272);
    EXPECT_EQ(entry.status, 0u);

    geDerived.throughUVMaxV = 250;  // within what was tracked
    cache.TrackTallTextureHeight(true);
    EXPECT_EQ(entry.maxSeenV, 272);

    geDerived.throughUVMaxV = 300;
    cache.TrackTallTextureHeight(true);
    // Going past a height already tracked jumps straight to the full 1 << 9 rows instead of 300,
    // and the status flag records that earlier tracking covered too little.
    EXPECT_EQ(entry.maxSeenV, 512);
    EXPECT_EQ(entry.status, TextureStatus::SampledBeyondTrackedHeight);

    CachedTexture first;
    first.dim = 0x0A08;
    cache.nextTexture = &first;
    geDerived.throughUVMaxV = 400;
    cache.TrackTallTextureHeight(true);
    // With nothing tracked before, a V above 272 is stored as it is, not raised to the texture's
    // full 1024 rows.
    EXPECT_EQ(first.maxSeenV, 400);

    CachedTexture transformed;
    transformed.dim = 0x0900;
    cache.nextTexture = &transformed;
    // Outside through mode the full height is taken at once, without looking at the maximum V and
    // without setting the status flag.
    cache.TrackTallTextureHeight(false);
    EXPECT_EQ(transformed.maxSeenV, 512);
    EXPECT_EQ(transformed.status, 0u);

    CachedTexture shorter;
    // Just below the 0x0900 of the previous entry: a height exponent of 8 means 256 rows, too
    // short to be tracked, whatever the width byte holds.
    shorter.dim = 0x08FF;
    cache.nextTexture = &shorter;
    cache.TrackTallTextureHeight(false);
    EXPECT_EQ(shorter.maxSeenV, 0);
}

}  // namespace
