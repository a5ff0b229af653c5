/*
 * Drives TextureCachePolicy through texture registers, guest memory and the flip count, and checks
 * what it then asks of a backend that makes no graphics calls. SelectTexture looks up or creates
 * an entry for the current registers and may plan a build; the recorded builds, deletions and
 * reload reasons show which path it took. Time is gpuStats.flipCount, which the tests set by hand,
 * so ages and hash intervals come out as exact numbers. Registers, derived state, settings,
 * statistics and guest memory are globals, so the table-driven tests pair them with a new
 * RecordingCache per case and set up again whatever the previous case altered.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/GPUStateUtils.h"
#include "GPU/Common/TextureCachePolicy.h"
#include "GPU/Common/TextureDecoder.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "tests/gpu/GpuTestState.h"

namespace {

using gpu_test::SetReg;

constexpr uint32_t kTex = 0x08800000;  // above the range that is never scaled
// One past the last byte of guest RAM. The bounds tests count back from here, so they hold for
// whatever size the fixture maps.
constexpr uint32_t kRamEnd = 0x08000000 + kGuestMinRamSize;

// A backend that writes down what the policy asks of it. Host textures are numbered from 0x100.
class RecordingCache : public TextureCachePolicy {
public:
    // One build request. The plan is stored by value so that it can be examined after the call,
    // and texture is the handle the entry held once the build was done.
    struct Built {
        uint32_t address;
        TextureBuildPlan plan;
        uintptr_t texture;
    };
    std::vector<Built> builds;
    std::vector<uintptr_t> deleted;
    std::vector<std::string> reloads;
    // Entries that were shown from a render target instead of being built, in call order.
    std::vector<CachedTexture *> targetSelects;
    int invalidUnbinds = 0;
    int trimUnbinds = 0;
    // Doubles as an input: the policy uses the low bits of the handle to spread out full hashes,
    // so a test that needs exact frames sets this first.
    uintptr_t nextHandle = 0x100;
    // The alpha class that the next builds report, standing in for what a decoder would find in
    // the texels.
    AlphaClass builtAlpha = AlphaClass::Opaque;

    void DownloadRenderTargetForPalette(uint32_t, uint32_t) override {}
    void UnbindInvalidTexture() override { invalidUnbinds++; }
    // Sets nextTexture as an ordinary selection would, so Select() returns the entry on this path
    // too.
    void SelectRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *) override {
        targetSelects.push_back(entry);
        nextTexture = entry;
    }
    void DeleteHostTexture(uintptr_t texture) override { deleted.push_back(texture); }
    void BuildTexture(CachedTexture *entry, const TextureBuildPlan &plan) override {
        // A new number is drawn only when the plan does not overwrite in place. Tests can
        // therefore tell the two apart by comparing handles: the same handle means the old host
        // texture was kept.
        if (!plan.replaceImages)
            entry->hostTexture = nextHandle++;
        // The policy reads the alpha class back from the entry's status after the build and
        // derives the alpha flags from it, so it has to be reported here. Being an OR, it relies
        // on the alpha bits being clear beforehand.
        entry->status |= uint32_t(builtAlpha);
        builds.push_back({entry->address, plan, entry->hostTexture});
    }
    void UnbindForTrim() override { trimUnbinds++; }
    void LogReload(uint32_t, const char *reason) override { reloads.push_back(reason); }
};

// Gives each test guest memory, a clean register state and one default texture: 64 x 64 texels in
// format 3 at kTex, filled with a known pattern. The global settings and statistics are saved and
// put back, so no test affects the next through them.
class TextureCachePolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        savedConfig_ = g_Config;
        savedStats_ = gpuStats;
        // Must come before SetTexture below, which would otherwise have its register writes wiped.
        gpu_test::ResetGeState();
        gpuStats = {};
        // A starting frame well above zero; expected frames in the tests, such as 101 or 137,
        // count from here.
        gpuStats.flipCount = 100;
        // The optional features start switched off, and a test turns on the one it examines.
        // Mipmaps stay on, but the default texture has a maximum level of 0.
        g_Config.bTextureBackoffCache = false;
        g_Config.bTextureSecondaryCache = false;
        g_Config.bMipMap = true;
        g_Config.bReplaceTextures = false;
        SetTexture(kTex, 6, 6, 3, 64);
        Fill(kTex, 64 * 64 * 4, 1);
    }
    void TearDown() override {
        g_Config = savedConfig_;
        gpuStats = savedStats_;
        ShutdownGuestMemory();
    }

    // Level 0 (or another level) of the GE texture registers.
    static void SetTexture(uint32_t address, int widthLog2, int heightLog2, int format, uint32_t bufw,
                           int maxLevel = 0, int level = 0) {
        // The address is split over two registers. For 0x08800000 this one takes the low 24 bits,
        // 0x800000, and the next takes address bits 24 to 27 moved down to bits 16 to 19, 0x80000,
        // beside the buffer width. The low four address bits are dropped, so texture addresses are
        // multiples of 16.
        SetReg(0xA0 + level, address & 0xFFFFF0);
        SetReg(0xA8 + level, ((address >> 8) & 0xF0000) | bufw);
        SetReg(0xB8 + level, uint32_t(widthLog2) | uint32_t(heightLog2) << 8);
        // Format and level count apply to the whole texture. Writing them for level 0 alone lets a
        // test add further levels without resetting the count it asked for.
        if (level == 0) {
            SetReg(0xC3, uint32_t(format));
            SetReg(0xC2, uint32_t(maxLevel) << 16);
        }
    }
    static void Fill(uint32_t address, uint32_t bytes, uint8_t seed) {
        // Bytes climb by 7 and wrap at 256, so neighbouring bytes differ, and two seeds differ in
        // every byte, including the first word that the policy compares on its own.
        for (uint32_t i = 0; i < bytes; ++i)
            GuestMemoryBase[address + i] = uint8_t(seed + i * 7);
    }
    // Runs one selection as a draw would. textureChanged says whether texture registers were
    // written since the last one, which decides if a HashAlways entry is hashed again. nextTexture
    // is cleared first, so a null result means that this call selected nothing, not that an older
    // result was left over.
    CachedTexture *Select(bool textureChanged = false) {
        geDerived.textureChanged = textureChanged ? 1 : 0;
        cache.nextTexture = nullptr;
        cache.SelectTexture();
        return cache.nextTexture;
    }
    // For tests that expect a single entry in the main cache. EXPECT_EQ records a wrong count but
    // does not stop the test, so an empty cache must be ruled out before this is called.
    CachedTexture &Only() {
        EXPECT_EQ(cache.cache.size(), 1u);
        return cache.cache.begin()->second;
    }

    RecordingCache cache;

private:
    Config savedConfig_;
    GpuStatistics savedStats_{};
};

// Pins down every derived value of a fresh entry, since later tests build on them: key, size in
// memory, hashes, size estimate and alpha flags.
TEST_F(TextureCachePolicyTest, NewEntryIsFilledFromTheRegistersAndBuilt) {
    CachedTexture *entry = Select();
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(cache.builds.size(), 1u);
    EXPECT_TRUE(cache.reloads.empty());
    // The key holds the address in its upper 32 bits and the dimension register in the lower ones.
    // A format without a palette adds nothing more: 0x08800000 and 0x0606 give this value.
    EXPECT_EQ(cache.cache.count(0x0880000000000606ull), 1u);
    EXPECT_EQ(entry->address, kTex);
    EXPECT_EQ(entry->dim, 0x0606);
    EXPECT_EQ(entry->format, 3);
    EXPECT_EQ(entry->bufferWidth, 64);
    // Half the real size is counted: 32 bits x 64 x 64 / 2 / 8 = 8192 bytes, while the texture
    // occupies 16384. InvalidateRange uses this smaller extent, as InvalidationByType shows.
    EXPECT_EQ(entry->sizeInMemory, 32u * 64 * 64 / 2 / 8);
    EXPECT_EQ(entry->lastFrame, 100);
    EXPECT_EQ(entry->firstWord, *reinterpret_cast<uint32_t *>(GuestMemoryBase + kTex));
    EXPECT_EQ(entry->fullHash, FastTextureHash(GuestMemoryBase + kTex, 64 * 64 * 4));
    EXPECT_EQ(entry->status & TextureStatus::HashMask, TextureStatus::HashAlways);
    // The estimate is in bytes of the host texture: 4 bytes for each of 2^(6+6) texels, so 16384.
    EXPECT_EQ(cache.cacheSizeEstimate, 4 << 12);
    EXPECT_EQ(geDerived.curTextureWidth, 64);
    EXPECT_EQ(geDerived.textureFlagsA, 1);
    EXPECT_EQ(geDerived.textureFlagsB, 1);

    // The same registers again: the same entry, nothing rebuilt.
    EXPECT_EQ(Select(true), entry);
    EXPECT_EQ(cache.builds.size(), 1u);
}

// Without backoff a new entry is hashed whenever the registers change; with backoff it starts in
// the checking state and waits for its interval.
TEST_F(TextureCachePolicyTest, NewEntryHashStateFollowsTheBackoffSetting) {
    for (bool backoff : {false, true}) {
        RecordingCache fresh;
        g_Config.bTextureBackoffCache = backoff;
        fresh.SelectTexture();
        ASSERT_EQ(fresh.cache.size(), 1u);
        EXPECT_EQ(fresh.cache.begin()->second.status & TextureStatus::HashMask,
                  backoff ? TextureStatus::HashChecking : TextureStatus::HashAlways);
    }
}

// The first flag is set for a wholly opaque texture, the second also for one whose alpha is
// cutout. Partial alpha clears both.
TEST_F(TextureCachePolicyTest, AlphaClassOfTheBuildSetsTheDerivedFlags) {
    struct Case {
        AlphaClass alpha;
        uint8_t full, simple;
    };
    for (const Case c : {Case{AlphaClass::Opaque, 1, 1}, Case{AlphaClass::Partial, 0, 0}, Case{AlphaClass::Cutout, 0, 1}}) {
        RecordingCache fresh;
        fresh.builtAlpha = c.alpha;
        fresh.SelectTexture();
        EXPECT_EQ(geDerived.textureFlagsA, c.full);
        EXPECT_EQ(geDerived.textureFlagsB, c.simple);
    }
}

TEST_F(TextureCachePolicyTest, ReuseSetsAlphaFlagsOnlyWhenAnotherTextureIsBoundOrForced) {
    cache.builtAlpha = AlphaClass::Partial;
    CachedTexture *entry = Select();
    cache.lastBoundTexture = entry->hostTexture;
    // 7 is a value the policy does not write, so finding it afterwards proves that the flags were
    // left alone. That is expected while the entry's host texture is the one already bound.
    geDerived.textureFlagsA = geDerived.textureFlagsB = 7;
    cache.SelectTexture();
    EXPECT_EQ(geDerived.textureFlagsA, 7);
    // Forcing first forgets the bound texture, which makes the entry count as newly bound and
    // brings the flags up to date: Partial gives 0 and 0.
    cache.SelectTexture(true);
    EXPECT_EQ(cache.lastBoundTexture, TextureCachePolicy::kNoTexture);
    EXPECT_EQ(geDerived.textureFlagsA, 0);
    EXPECT_EQ(geDerived.textureFlagsB, 0);
    EXPECT_EQ(cache.nextTexture, entry);
}

// Unchanged textures are hashed at growing intervals; only the first word is compared between.
TEST_F(TextureCachePolicyTest, TailWritesAreSeenAtTheNextDueHashFirstWordWritesAtOnce) {
    // writeFrame is when one byte is flipped, and seenFrame is when the rebuild must follow. A
    // tail byte flipped at 104 falls between the hashes at 103 and 107, so it shows at 107; the
    // same write to the first word shows at 104.
    struct Case {
        uint32_t writeFrame;
        bool firstWord;
        uint32_t seenFrame;
    };
    // Built at 100 and used every frame: full hashes fall on 101, 103, 107, 115, 131, 163; beyond
    // 32 stable frames the host handle's low bits (5 here) add jitter: 163 + 63 + 5 + 1 = 232.
    const Case cases[] = {
        {101, false, 101}, {102, false, 103}, {104, false, 107}, {108, false, 115},
        {140, false, 163}, {170, false, 232}, {104, true, 104},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.writeFrame);
        RecordingCache fresh;
        // The low bits of this handle are the 5 in the sum above. Another handle would move the
        // last full hash and break the case that expects 232.
        fresh.nextHandle = 0x105;
        Fill(kTex, 64 * 64 * 4, 1);
        gpuStats.flipCount = 100;
        fresh.SelectTexture();
        uint32_t seen = 0;
        // Stops at the first rebuild, so the single reload checked below belongs to the flipped
        // byte. The end at 240 leaves room for the latest expected frame, 232.
        for (uint32_t frame = 101; frame <= 240 && seen == 0; ++frame) {
            gpuStats.flipCount = frame;
            if (frame == c.writeFrame)
                GuestMemoryBase[kTex + (c.firstWord ? 0 : 5000)] ^= 0xFF;
            // With no register change reported, a HashAlways entry is not hashed on every use, and
            // the growing interval alone decides.
            geDerived.textureChanged = 0;
            fresh.SelectTexture();
            if (fresh.builds.size() > 1)
                seen = frame;
        }
        EXPECT_EQ(seen, c.seenFrame);
        ASSERT_EQ(fresh.reloads.size(), 1u);
        EXPECT_EQ(fresh.reloads[0], "hash fail");
        // Same size, format and levels at factor 1: the host texture is overwritten, not replaced.
        EXPECT_TRUE(fresh.builds.back().plan.replaceImages);
        EXPECT_TRUE(fresh.deleted.empty());
        EXPECT_EQ(fresh.cache.begin()->second.rebuildCount, 1);
    }
}

// Isolates the hash state from the schedule. The flipped byte lies outside the first word and the
// frame does not advance, so a rebuild can come only from HashAlways together with changed
// registers.
TEST_F(TextureCachePolicyTest, HashAlwaysRehashesWhenTheTextureRegistersChangedAndHashSkippedNever) {
    struct Case {
        uint32_t hashState;
        bool textureChanged;
        bool rebuilt;
    };
    const Case cases[] = {
        {TextureStatus::HashAlways, true, true},
        {TextureStatus::HashAlways, false, false},
        {TextureStatus::HashChecking, true, false},
        {TextureStatus::HashSkipped, true, false},
    };
    for (const Case &c : cases) {
        RecordingCache fresh;
        // Undoes the byte flipped by the previous case; otherwise the second flip would act on
        // different data.
        Fill(kTex, 64 * 64 * 4, 1);
        fresh.SelectTexture();
        CachedTexture &entry = fresh.cache.begin()->second;
        // Replaces the hash state alone and keeps the other status bits, such as the alpha class
        // from the build.
        entry.status = (entry.status & ~TextureStatus::HashMask) | c.hashState;
        GuestMemoryBase[kTex + 100] ^= 0xFF;
        geDerived.textureChanged = c.textureChanged;
        fresh.SelectTexture();  // same frame: no hash falls due
        EXPECT_EQ(fresh.builds.size(), c.rebuilt ? 2u : 1u) << c.hashState << c.textureChanged;
    }
}

TEST_F(TextureCachePolicyTest, ChangeWithinSixFramesMarksChangesOftenAndStopsScaling) {
    cache.standardScaleFactor = 2;
    Select();
    ASSERT_EQ(cache.builds.back().plan.scaleFactor, 2);
    // The budget counts source texels, not scaled ones: 4096 here, although the result at factor 2
    // has four times as many.
    EXPECT_EQ(cache.texelsScaledThisFrame, 64 * 64);

    // Three frames after the build, so the change falls inside the six-frame window and marks the
    // entry as changing often.
    gpuStats.flipCount = 103;
    GuestMemoryBase[kTex] ^= 0xFF;
    CachedTexture *entry = Select();
    ASSERT_EQ(cache.builds.size(), 2u);
    EXPECT_EQ(cache.reloads.back(), "hash fail");
    EXPECT_TRUE(entry->status & TextureStatus::ChangesOften);
    EXPECT_TRUE(entry->status & TextureStatus::ScaleDeferred);
    EXPECT_EQ(cache.builds.back().plan.scaleFactor, 1);
    // A scaled texture that is not kept in place is deleted.
    EXPECT_EQ(cache.deleted, std::vector<uintptr_t>{0x100});

    // Stable frames reuse it unscaled until more than 33 have passed with an equal hash.
    uint32_t frame = 104;
    // Reports changed registers on each use so that the entry is hashed every frame and counts as
    // stable through an equal hash. The size condition ends the loop at the third build, and the
    // bound of 200 keeps a failure from looping forever.
    for (; cache.builds.size() == 2 && frame < 200; ++frame) {
        gpuStats.flipCount = frame;
        // Clears the scaling budget by hand, so the entry stays unscaled because of ChangesOften
        // and not because too much was scaled in one frame.
        cache.texelsScaledThisFrame = 0;
        Select(true);
    }
    EXPECT_FALSE(entry->status & TextureStatus::ChangesOften);
    // The loop increments once more after the last selection, hence the -1. The data last changed
    // at 103, and 103 + 34 = 137.
    EXPECT_EQ(frame - 1, 137u);  // framesStable 34 clears it, and that same use rebuilds scaled
    EXPECT_EQ(cache.reloads.back(), "scaling");
    EXPECT_EQ(cache.builds.back().plan.scaleFactor, 2);
    EXPECT_FALSE(entry->status & TextureStatus::ScaleDeferred);
}

// Overwriting in place needs the old texture to match in size, format, levels and factor. A scaled
// one fails that test, as does one with another level count, and both get a new host texture and
// lose the old one.
TEST_F(TextureCachePolicyTest, RebuildKeepsTheHostTextureOnlyForSameParamsAtFactorOne) {
    struct Case {
        const char *name;
        int factor;
        bool changeLevels;
        const char *reason;
        bool replaced;
    };
    const Case cases[] = {
        {"data at factor 1", 1, false, "hash fail", true},
        {"data at factor 2", 2, false, "hash fail", false},
        {"levels at factor 1", 1, true, "different params", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCache fresh;
        fresh.standardScaleFactor = c.factor;
        // Resets the level count, which the last case changes.
        SetTexture(kTex, 6, 6, 3, 64);
        fresh.SelectTexture();
        CachedTexture &entry = fresh.cache.begin()->second;
        // Starting from HashSkipped makes both outcomes visible: a hash failure raises the entry
        // to HashAlways, while a plain parameter change lowers it to HashChecking.
        entry.status = (entry.status & ~TextureStatus::HashMask) | TextureStatus::HashSkipped;
        const uintptr_t old = entry.hostTexture;
        // Pretends the old texture is bound. Once its handle is deleted, the policy must forget
        // the binding, or a later texture with the same handle could pass for already bound.
        fresh.lastBoundTexture = old;
        gpuStats.textureInvalidations = 0;
        gpuStats.flipCount++;
        GuestMemoryBase[kTex] ^= 0xFF;
        if (c.changeLevels)
            SetReg(0xC2, 1 << 16);
        fresh.SelectTexture();
        // A second XOR restores the byte, so each case starts from the same data.
        GuestMemoryBase[kTex] ^= 0xFF;
        ASSERT_EQ(fresh.reloads.size(), 1u);
        // In the case with another level count the first word has changed too, yet a single reason
        // is logged: parameters are compared before data.
        EXPECT_STREQ(fresh.reloads[0].c_str(), c.reason);
        EXPECT_EQ(fresh.builds.back().plan.replaceImages, c.replaced);
        EXPECT_EQ(entry.hostTexture == old, c.replaced);
        EXPECT_EQ(fresh.deleted, c.replaced ? std::vector<uintptr_t>{} : std::vector<uintptr_t>{old});
        EXPECT_EQ(fresh.lastBoundTexture, c.replaced ? old : TextureCachePolicy::kNoTexture);
        EXPECT_EQ(gpuStats.textureInvalidations, 1u);
        // A rebuild demotes a skipped entry to checking, unless the hash failure made it HashAlways.
        EXPECT_EQ(entry.status & TextureStatus::HashMask,
                  c.changeLevels ? TextureStatus::HashChecking : TextureStatus::HashAlways);
        // A rebuild takes the old size off the estimate before adding the new one, so the total
        // does not grow with each reload.
        EXPECT_EQ(fresh.cacheSizeEstimate, 4 << 12);
    }
}

// An early change moves a checking entry to HashAlways, which costs a hash on every register
// change. Only a long stable run brings it back.
TEST_F(TextureCachePolicyTest, WithBackoffAnEntryStableForOver1000FramesStopsHashingOnEveryChange) {
    g_Config.bTextureBackoffCache = true;
    CachedTexture *entry = Select();
    gpuStats.flipCount = 101;
    GuestMemoryBase[kTex] ^= 0xFF;
    Select();
    ASSERT_EQ(entry->status & TextureStatus::HashMask, TextureStatus::HashAlways);
    ASSERT_TRUE(entry->status & TextureStatus::ChangesOften);
    uint32_t frame = 102;
    // The condition watches the hash state itself, so the loop ends on the very selection that
    // leaves HashAlways.
    for (; (entry->status & TextureStatus::HashMask) == TextureStatus::HashAlways && frame < 1200; ++frame) {
        gpuStats.flipCount = frame;
        Select(true);
    }
    // The last change was at 101 and the loop adds one after the final selection: 1102 - 101 =
    // 1001 stable frames, the first count above 1000.
    EXPECT_EQ(frame - 1, 1102u);  // framesStable 1001
    EXPECT_FALSE(entry->status & TextureStatus::ChangesOften);
    EXPECT_EQ(cache.builds.size(), 2u);
}

// FreeChange is used up by the first early change, which leaves ChangesOften unset. The next
// change one frame later finds the flag gone and is counted.
TEST_F(TextureCachePolicyTest, FreeChangeExcusesOneEarlyChange) {
    Select();
    CachedTexture &entry = Only();
    entry.status |= TextureStatus::FreeChange;
    gpuStats.flipCount = 101;
    GuestMemoryBase[kTex] ^= 1;
    Select();
    EXPECT_FALSE(entry.status & TextureStatus::ChangesOften);
    EXPECT_FALSE(entry.status & TextureStatus::FreeChange);
    gpuStats.flipCount = 102;
    GuestMemoryBase[kTex] ^= 1;
    Select();
    EXPECT_TRUE(entry.status & TextureStatus::ChangesOften);
}

// The budget is shared by all textures of a frame. One that finds it spent is built at factor 1
// and marked ScaleDeferred, then rebuilt at full factor on a use when there is room again.
TEST_F(TextureCachePolicyTest, ScalingBudgetDefersTexturesBeyond65536TexelsAFrame) {
    cache.standardScaleFactor = 3;
    // 1 MiB further on, clear of the first texture, which takes 256 x 256 x 4 bytes = 256 KiB.
    const uint32_t second = kTex + 0x100000;
    SetTexture(kTex, 8, 8, 3, 256);
    Select();
    EXPECT_EQ(cache.builds.back().plan.scaleFactor, 3);
    // 256 x 256 texels use up the whole budget in one go; the texture itself is still scaled
    // because nothing had been spent before it.
    EXPECT_EQ(cache.texelsScaledThisFrame, 65536);

    SetTexture(second, 4, 4, 3, 16);
    CachedTexture *deferred = Select();
    EXPECT_EQ(cache.builds.back().plan.scaleFactor, 1);
    EXPECT_TRUE(deferred->status & TextureStatus::ScaleDeferred);

    Select();  // the budget is still spent: reused
    EXPECT_EQ(cache.builds.size(), 2u);

    gpuStats.flipCount = 101;
    // SelectTexture does not start a new budget when the flip count moves, so the test clears the
    // counter itself.
    cache.texelsScaledThisFrame = 0;
    Select();
    EXPECT_EQ(cache.builds.size(), 3u);
    EXPECT_EQ(cache.reloads.back(), "scaling");
    EXPECT_EQ(cache.builds.back().plan.scaleFactor, 3);
    // 16 x 16 texels, counted from zero.
    EXPECT_EQ(cache.texelsScaledThisFrame, 256);
}

// Low memory mode lowers the requested factor: 2 becomes 1, 3 and 4 become 2, and 5 and above
// become 4. The start address of the texture decides whether it is scaled at all: 0x087FFFF0 lies
// 16 bytes below the limit and stays at 1, although its 64 bytes reach past it.
TEST_F(TextureCachePolicyTest, ScaleFactorByMemoryModeAndAddress) {
    struct Case {
        uint32_t address;
        bool lowMemory;
        int standard, used;
    };
    const Case cases[] = {
        {kTex, false, 5, 5}, {kTex, true, 1, 1}, {kTex, true, 2, 1}, {kTex, true, 3, 2},
        {kTex, true, 4, 2},  {kTex, true, 5, 4}, {kTex, true, 8, 4},
        {0x04000000, false, 4, 4},  // video memory lies below the unscaled range
        {0x04100000, false, 4, 4},
        {0x08000000, false, 4, 1},
        {0x087FFFF0, false, 4, 1},
    };
    for (const Case &c : cases) {
        RecordingCache fresh;
        fresh.lowMemoryMode = c.lowMemory;
        fresh.standardScaleFactor = c.standard;
        SetTexture(c.address, 2, 2, 3, 4);
        fresh.SelectTexture();
        ASSERT_EQ(fresh.builds.size(), 1u) << std::hex << c.address;
        EXPECT_EQ(fresh.builds[0].plan.scaleFactor, c.used) << std::hex << c.address << " " << c.standard;
    }
}

// The usable level count is found by walking up from level 1 and stopping at the first level that
// does not fit in mapped memory, so a valid level behind a bad one is not used. Sizes that do not
// halve are reported only under TextureLod.
TEST_F(TextureCachePolicyTest, LevelScanStopsAtLevelsOutsideMemoryAndChecksMipSizes) {
    struct Level {
        uint32_t address;
        int w, h;
    };
    // maxLevel is the last usable level in the plan, which can be lower than the number of levels
    // listed. In the out-of-memory case level 1 needs 32 x 32 x 4 = 4096 bytes but has 256 before
    // the end of RAM, so the result is 0 even though level 2 would fit.
    struct Case {
        const char *name;
        std::vector<Level> levels;  // levels 1..
        bool lodControl, mipmap;
        int maxLevel;
        bool badSizes;
    };
    const Case cases[] = {
        {"halving", {{kTex + 0x10000, 5, 5}, {kTex + 0x20000, 4, 4}}, true, true, 2, false},
        {"not halved", {{kTex + 0x10000, 6, 5}, {kTex + 0x20000, 5, 4}}, true, true, 2, true},
        {"not halved without lod control", {{kTex + 0x10000, 6, 5}}, false, true, 1, false},
        {"second level invalid", {{kTex + 0x10000, 5, 5}, {0x02000000, 4, 4}}, true, true, 1, false},
        {"first level runs out of memory", {{kRamEnd - 0x100, 5, 5}, {kTex + 0x20000, 4, 4}}, true, true, 0, false},
        {"mipmaps off", {{kTex + 0x10000, 5, 5}}, true, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCache fresh;
        g_Config.bMipMap = c.mipmap;
        geDerived.featureFlags = c.lodControl ? GpuFeature::TextureLod : 0;
        // Level 0 goes first because this call also writes the level count; the calls for the
        // other levels leave it alone.
        SetTexture(kTex, 6, 6, 3, 64, int(c.levels.size()));
        for (size_t i = 0; i < c.levels.size(); ++i)
            SetTexture(c.levels[i].address, c.levels[i].w, c.levels[i].h, 3, 1u << c.levels[i].w, 0, int(i) + 1);
        fresh.SelectTexture();
        ASSERT_EQ(fresh.builds.size(), 1u);
        EXPECT_EQ(fresh.builds[0].plan.maxLevel, c.maxLevel);
        EXPECT_EQ(fresh.builds[0].plan.badMipSizes, c.badSizes);
        // The entry keeps the register's level count, so the next lookup still matches.
        EXPECT_EQ(fresh.cache.begin()->second.maxLevel, c.levels.size());
    }
}

// A replacement image takes over what the guest texture would have decided: size, level count and
// alpha class. It is not scaled further, so the factor of 2 is ignored and no budget is spent.
TEST_F(TextureCachePolicyTest, ReplacementSetsSizeLevelsFactorAndAlpha) {
    g_Config.bReplaceTextures = true;
    cache.replacer.enabled = true;
    cache.standardScaleFactor = 2;
    // Deliberately differs from the image's class, so the check on the status shows that the
    // image's class wins over the one the build reported.
    cache.builtAlpha = AlphaClass::Partial;
    // Replacements are looked up by cache key and data hash together. The hash must come from the
    // replacer itself, with the same address and sizes the policy passes, or the image would not
    // be found.
    const uint32_t hash = cache.replacer.HashTextureData(kTex, 64, 64, 64, 3, 0);
    ReplacementImage &image = cache.replacer.cache[{0x0880000000000606ull, hash}];
    image.levels.resize(2);
    image.levels[0].width = image.levels[0].height = 256;
    image.levels[1].width = image.levels[1].height = 128;
    image.alphaClass = AlphaClass::Cutout;

    CachedTexture *entry = Select();
    ASSERT_EQ(cache.builds.size(), 1u);
    const TextureBuildPlan &plan = cache.builds[0].plan;
    EXPECT_EQ(entry->fullHash, hash);
    EXPECT_EQ(plan.replacement, &image);
    EXPECT_EQ(plan.width, 256);
    EXPECT_EQ(plan.height, 256);
    EXPECT_EQ(plan.scaleFactor, 1);
    // Two image levels give a last level of 1, although the registers ask for level 0 alone.
    EXPECT_EQ(plan.maxLevel, 1);
    EXPECT_EQ(cache.texelsScaledThisFrame, 0);
    EXPECT_EQ(entry->status & TextureStatus::AlphaMask, uint32_t(AlphaClass::Cutout));
    EXPECT_EQ(geDerived.textureFlagsA, 0);
    EXPECT_EQ(geDerived.textureFlagsB, 1);
}

// The last byte of level 0 has to be mapped as well as the first. A texture that sticks out
// creates no entry, unbinds the current texture and forgets the binding.
TEST_F(TextureCachePolicyTest, LevelZeroMustLieWhollyInGuestMemory) {
    struct Case {
        uint32_t address;
        bool valid;
    };
    // 64 x 64 texels of 4 bytes: 16 KiB.
    const Case cases[] = {
        {kRamEnd - 0x4000, true},
        {kRamEnd - 0x3FF0, false},
        {kRamEnd, false},
        {0x04000000 + 0x800000 - 0x4000, true},
        {0x04000000 + 0x800000 - 0x2000, false},
    };
    for (const Case &c : cases) {
        RecordingCache fresh;
        SetTexture(c.address, 6, 6, 3, 64);
        // An arbitrary handle that must survive a valid selection, as building does not touch the
        // binding.
        fresh.lastBoundTexture = 7;
        fresh.SelectTexture();
        EXPECT_EQ(fresh.builds.size(), c.valid ? 1u : 0u) << std::hex << c.address;
        EXPECT_EQ(fresh.cache.size(), c.valid ? 1u : 0u);
        EXPECT_EQ(fresh.invalidUnbinds, c.valid ? 0 : 1);
        EXPECT_EQ(fresh.lastBoundTexture, c.valid ? 7 : TextureCachePolicy::kNoTexture);
    }
}

// Above 0x08400000, stray high bits in the buffer width mark registers that do not describe a real
// texture. The policy then selects nothing, and it must do so before it changes any cache state.
TEST_F(TextureCachePolicyTest, UnexpectedBufferWidthAboveTheKernelAreaBuildsNothing) {
    struct Case {
        uint32_t address;
        uint32_t bufwBits;
        bool built;
    };
    const Case cases[] = {
        {kTex, 0x40, true},
        {kTex, 0x840, false},  // bit 11
        {kTex, 0x8040, false},  // bit 15
        {0x04000000, 0x840, true},  // below 0x08400000 anything goes
    };
    for (const Case &c : cases) {
        RecordingCache fresh;
        SetTexture(c.address, 4, 4, 3, c.bufwBits);
        fresh.SelectTexture();
        EXPECT_EQ(fresh.builds.size(), c.built ? 1u : 0u) << std::hex << c.address << " " << c.bufwBits;
        EXPECT_EQ(fresh.cache.size(), c.built ? 1u : 0u);
        EXPECT_EQ(fresh.nextTexture != nullptr, c.built);
    }

    // A refused rebuild of an existing entry leaves it and the size estimate as they were.
    SetTexture(kTex, 6, 6, 3, 64);
    Select();
    const int32_t estimate = cache.cacheSizeEstimate;
    // Same address and size, so the key finds the existing entry, but the new level count calls
    // for a rebuild, which bit 11 then refuses. The counters below show that the refusal came
    // before anything was released.
    SetTexture(kTex, 6, 6, 3, 0x840, 1);
    EXPECT_EQ(Select(), nullptr);
    EXPECT_EQ(cache.cacheSizeEstimate, estimate);
    EXPECT_EQ(Only().rebuildCount, 0);
    EXPECT_TRUE(cache.deleted.empty());
}

// Register values outside the known formats must still give a usable entry, since format tables
// are indexed with this number.
TEST_F(TextureCachePolicyTest, UnknownFormatIsTreatedAsFormatZero) {
    SetReg(0xC3, 12);
    CachedTexture *entry = Select();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->format, 0);
}

// The number of bytes hashed is the last load plus the offset of the base entry, limited by the
// largest load so far. The resulting hash is part of the cache key, so the same texels under
// another palette form another entry.
TEST_F(TextureCachePolicyTest, ClutHashIsXxh32OfThePaletteBytesTheFormatReads) {
    struct Case {
        uint32_t clutFormat;  // register 0xC5 data
        uint32_t loadedBytes, largestBytes;
        uint32_t hashedBytes;
    };
    // The base is register bits 16 to 20 times 16 entries. For 0x1FFF01 that is 31 x 16 = 496
    // entries of 2 bytes, 992 bytes; with the 256 loaded this makes 1248, cut to 768.
    const Case cases[] = {
        {0x00FF03, 64, 1024, 64},
        {0x01FF03, 64, 1024, 64 + 16 * 4},  // base 16 entries of 4 bytes
        {0x1FFF01, 256, 768, 768},          // base 496 entries of 2 bytes, capped by the largest load
        {0x00FF01, 512, 512, 512},
    };
    const uint32_t palette = 0x08900000;
    Fill(palette, 2048, 9);
    for (const Case &c : cases) {
        RecordingCache fresh;
        // The large load comes first and the small one overwrites its start with the same bytes.
        // The rest of the large load stays in the palette, so the expected hash can be taken
        // straight from guest memory even where it covers more than the last load.
        fresh.LoadPalette(palette, c.largestBytes);
        fresh.LoadPalette(palette, c.loadedBytes);
        SetReg(0xC5, c.clutFormat);
        SetTexture(kTex, 6, 6, 5, 64);  // CLUT8
        fresh.SelectTexture();
        const uint32_t expected = XXH32(GuestMemoryBase + palette, c.hashedBytes, 0xC0108888);
        EXPECT_EQ(fresh.clutHash, expected) << std::hex << c.clutFormat;
        EXPECT_EQ(fresh.paletteFormatKey, geRegisters.cmd[0xC5]);
        // The palette hash and format register are mixed by XOR into the lower half beside the
        // dimensions; the address half stays plain, so entries for one address can still be found
        // together.
        const uint64_t key = (uint64_t(kTex) << 32) | (0x0606u ^ (expected ^ geRegisters.cmd[0xC5]));
        EXPECT_EQ(fresh.cache.count(key), 1u) << std::hex << c.clutFormat;
    }
}

// Two palettes give two entries over the same texels. When one entry finds the data changed, the
// others at that address cannot know, so they are flagged to hash at their next use.
TEST_F(TextureCachePolicyTest, HashFailureOfOnePaletteMakesTheOtherRecheck) {
    const uint32_t paletteA = 0x08900000, paletteB = 0x08900400;
    Fill(paletteA, 1024, 3);
    Fill(paletteB, 1024, 77);
    SetReg(0xC5, 0x00FF03);
    SetTexture(kTex, 6, 6, 5, 64);

    cache.LoadPalette(paletteA, 1024);
    CachedTexture *a = Select();
    cache.LoadPalette(paletteB, 1024);
    CachedTexture *b = Select();
    ASSERT_NE(a, b);
    ASSERT_EQ(cache.cache.size(), 2u);

    // Outside the first word, so the quick comparison cannot notice it and a full hash is needed.
    GuestMemoryBase[kTex + 3000] ^= 0xFF;
    Select(true);  // B notices the change
    EXPECT_EQ(cache.builds.size(), 3u);
    EXPECT_TRUE(a->status & TextureStatus::ClutRecheck);
    EXPECT_FALSE(b->status & TextureStatus::ClutRecheck);

    // Loading palette A again restores the first key. The frame is unchanged and no registers are
    // reported, so the recheck flag is the sole reason for this hash; it is cleared once used.
    cache.LoadPalette(paletteA, 1024);
    EXPECT_EQ(Select(false), a);  // no register change, yet A hashes and rebuilds
    EXPECT_EQ(cache.builds.size(), 4u);
    EXPECT_FALSE(a->status & TextureStatus::ClutRecheck);
}

// For a texture that flips between a few images, the host texture of the outgoing data is kept
// under its hash instead of being overwritten, and is found again when that data returns.
TEST_F(TextureCachePolicyTest, SecondaryCacheServesDataThatComesBack) {
    g_Config.bTextureSecondaryCache = true;
    std::vector<uint8_t> x(64 * 64 * 4), y(64 * 64 * 4);
    memcpy(x.data(), GuestMemoryBase + kTex, x.size());
    Fill(kTex, 64 * 64 * 4, 200);
    memcpy(y.data(), GuestMemoryBase + kTex, y.size());
    // Puts one image into guest memory and selects it at the given frame. The images differ in
    // their first word, so the switch is noticed at once.
    auto show = [&](const std::vector<uint8_t> &data, uint32_t frame) {
        memcpy(GuestMemoryBase + kTex, data.data(), data.size());
        gpuStats.flipCount = frame;
        return Select();
    };

    // Alternating data: three rebuilds before the secondary cache takes part.
    show(x, 100);
    for (uint32_t f = 101; f <= 103; ++f)
        show(f % 2 ? y : x, f);
    EXPECT_EQ(cache.builds.size(), 4u);
    EXPECT_TRUE(cache.secondCache.empty());
    const uintptr_t textureOfY = cache.builds.back().texture;

    // Rebuild count 3: the texture of Y moves to the secondary cache and X gets a new one.
    show(x, 104);
    // X was last shown at 102 but has to be built again, because its texels were overwritten at
    // 103 before anything was kept.
    ASSERT_EQ(cache.secondCache.size(), 1u);
    EXPECT_EQ(cache.builds.size(), 5u);
    EXPECT_NE(cache.builds.back().texture, textureOfY);
    EXPECT_TRUE(cache.deleted.empty());
    EXPECT_EQ(cache.secondCacheSizeEstimate, 4 << 12);

    // Y again: served from the secondary cache, nothing built.
    CachedTexture *served = show(y, 105);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->hostTexture, textureOfY);
    // The selected entry belongs to the secondary cache itself. The main entry stays in place and
    // its rebuild count does not rise for the hit.
    EXPECT_EQ(served, &cache.secondCache.begin()->second);
    EXPECT_EQ(cache.builds.size(), 5u);
    EXPECT_EQ(Only().rebuildCount, 4);
}

TEST_F(TextureCachePolicyTest, RenderTargetEntriesAreShownFromTheTargetUntilTheirParamsChange) {
    EmulatedFramebuffer target{};
    // Targets are held as offsets into video memory, without the 0x04000000 base that the texture
    // address below carries.
    target.fbAddress = 0x00100000;
    target.fbStride = 512;
    cache.renderTargets.push_back(&target);
    SetTexture(0x04100000, 9, 8, 3, 512);

    CachedTexture *entry = Select();
    EXPECT_TRUE(cache.builds.empty());
    ASSERT_EQ(cache.targetSelects.size(), 1u);
    EXPECT_EQ(entry->renderTarget, &target);

    gpuStats.flipCount = 120;
    // Changed registers would normally lead to a hash, but an entry attached to a target is shown
    // from it directly, and its last use is still recorded.
    Select(true);
    EXPECT_EQ(cache.targetSelects.size(), 2u);
    EXPECT_EQ(entry->lastFrame, 120);

    // Another level count at the same key: detached, then attached again by the rebuild.
    cache.renderTargets.clear();
    SetReg(0xC2, 1 << 16);
    Select();
    ASSERT_EQ(cache.reloads.size(), 1u);
    EXPECT_EQ(cache.reloads[0], "detached framebuf");
    EXPECT_EQ(entry->renderTarget, nullptr);
    EXPECT_EQ(cache.builds.size(), 1u);
}

// A target can appear over a texture that is already cached. The notification has to attach it to
// existing entries, since selection alone would go on showing the old build.
TEST_F(TextureCachePolicyTest, ATargetMadeAfterTheEntryIsShownFromThenOn) {
    SetTexture(0x04100000, 9, 8, 3, 512);
    CachedTexture *entry = Select();
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(cache.builds.size(), 1u);

    // Guest memory under the new target stays as it was, so no hash would ever notice.
    EmulatedFramebuffer target{};
    target.fbAddress = 0x00100000;
    target.fbStride = 512;
    EmulatedFramebuffer elsewhere{};
    // The texture takes 512 x 256 x 4 bytes, 0x80000, so it ends at offset 0x180000. This target
    // begins right behind it and must not be attached.
    elsewhere.fbAddress = 0x00180000;
    cache.NotifyRenderTarget(&elsewhere, RenderTargetChange::Created);
    EXPECT_EQ(entry->renderTarget, nullptr);
    cache.NotifyRenderTarget(&target, RenderTargetChange::Created);
    EXPECT_EQ(entry->renderTarget, &target);
    Select(true);
    EXPECT_EQ(cache.targetSelects.size(), 1u);
    EXPECT_EQ(cache.builds.size(), 1u);

    // The entry holds a plain pointer to the target, so it has to be dropped before the target
    // goes away.
    cache.NotifyRenderTarget(&target, RenderTargetChange::Destroyed);
    EXPECT_EQ(entry->renderTarget, nullptr);
}

// Covers which ranges reach an entry and what each type of invalidation does to it. Hints are
// merely counted, RehashSoon makes a full hash due at the next use, and KnownWrite also marks the
// entry as changing often. With backoff off, nothing is touched.
TEST_F(TextureCachePolicyTest, InvalidationByType) {
    struct Case {
        const char *name;
        bool backoff;
        uint32_t address, size;
        TextureInvalidation type;
        bool renderTarget;
        int32_t framesStable, invalidHint;
        uint32_t untilHash;
        bool changesOften;
        uint32_t counter;
    };
    // The entry: 16 KiB at kTex, half of it (8 KiB) counted as its memory; stable 50 frames,
    // built at frame 98, flip count 100.
    const Case cases[] = {
        {"backoff off", false, kTex, 16, TextureInvalidation::RehashSoon, false, 50, 0, 9, false, 0},
        {"hint", true, kTex, 16, TextureInvalidation::HintOnly, false, 50, 1, 9, false, 0},
        {"hint on a render target", true, kTex, 16, TextureInvalidation::HintOnly, true, 50, 0, 9, false, 0},
        {"rehash soon", true, kTex + 100, 16, TextureInvalidation::RehashSoon, false, 0, 0, 0, false, 1},
        {"known write", true, kTex - 16, 17, TextureInvalidation::KnownWrite, false, 256, 0, 0, true, 1},
        {"last counted byte", true, kTex + 8191, 1, TextureInvalidation::RehashSoon, false, 0, 0, 0, false, 1},
        {"past the counted half", true, kTex + 8192, 1, TextureInvalidation::RehashSoon, false, 50, 0, 9, false, 0},
        {"ends before", true, kTex - 16, 16, TextureInvalidation::RehashSoon, false, 50, 0, 9, false, 0},
        {"mirror address", true, kTex | 0x40000000, 16, TextureInvalidation::RehashSoon, false, 0, 0, 0, false, 1},
    };
    EmulatedFramebuffer target{};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCache fresh;
        g_Config.bTextureBackoffCache = c.backoff;
        gpuStats = {};
        gpuStats.flipCount = 98;
        fresh.SelectTexture();
        gpuStats.flipCount = 100;
        CachedTexture &entry = fresh.cache.begin()->second;
        // Values that none of the outcomes share by accident: 50 and 9 left in place mean the
        // entry was not touched, while 0 or 256 stable frames and 0 until the next hash mean it
        // was.
        entry.framesStable = 50;
        entry.framesUntilFullHash = 9;
        // Starts at HashSkipped so that being lowered to HashChecking shows up.
        entry.status = TextureStatus::HashSkipped;
        entry.renderTarget = c.renderTarget ? &target : nullptr;
        fresh.InvalidateRange(c.address, c.size, c.type);
        EXPECT_EQ(entry.framesStable, c.framesStable);
        EXPECT_EQ(entry.invalidHint, c.invalidHint);
        EXPECT_EQ(entry.framesUntilFullHash, c.untilHash);
        EXPECT_EQ((entry.status & TextureStatus::ChangesOften) != 0, c.changesOften);
        EXPECT_EQ(gpuStats.textureInvalidations, c.counter);
        // A hint on a render target is not counted, yet it still lowers the hash state. Neither
        // counter shows this, hence the extra term.
        const bool touched = c.counter != 0 || c.invalidHint != 0 || (c.backoff && c.renderTarget);
        EXPECT_EQ(entry.status & TextureStatus::HashMask,
                  touched ? TextureStatus::HashChecking : TextureStatus::HashSkipped);
        entry.renderTarget = nullptr;
    }
}

// Hints do not trigger a hash by themselves; they add up on the entry. More than 15 are enough for
// a 64 x 64 texture, while one 512 texels wide needs more than 180.
TEST_F(TextureCachePolicyTest, HintedWritesForceARehashOfSmallTexturesSooner) {
    struct Case {
        int hints;
        int widthLog2;
        bool rehashed;
    };
    const Case cases[] = {{15, 6, false}, {16, 6, true}, {16, 9, false}, {180, 9, false}, {181, 9, true}};
    g_Config.bTextureBackoffCache = true;
    // No register change, no new frame and a byte outside the first word: with the other triggers
    // ruled out, a rebuild must come from the hint count.
    geDerived.textureChanged = 0;
    for (const Case &c : cases) {
        RecordingCache fresh;
        SetTexture(kTex, c.widthLog2, 6, 3, 1u << c.widthLog2);
        fresh.SelectTexture();
        GuestMemoryBase[kTex + 200] ^= 0xFF;
        for (int i = 0; i < c.hints; ++i)
            fresh.InvalidateRange(kTex + 200, 1, TextureInvalidation::HintOnly);
        fresh.SelectTexture();
        EXPECT_EQ(fresh.builds.size(), c.rehashed ? 2u : 1u) << c.hints << " " << c.widthLog2;
        // Restores the byte for the next case, which uses the same address.
        GuestMemoryBase[kTex + 200] ^= 0xFF;
    }
}

// Calls the hashing directly, where maxSeenV limits the rows: with 272 of 512 rows seen, 64 x 4 x
// 272 bytes are hashed. Changes further down then cause no rebuild, and once 512 rows have been
// seen the full height counts.
TEST_F(TextureCachePolicyTest, TallTexturesSeenOnlyInThroughModeHashTheRowsInUse) {
    SetTexture(kTex, 6, 9, 3, 64);
    CachedTexture entry;
    entry.maxSeenV = 272;
    EXPECT_EQ(cache.HashTextureBytes(kTex, 64, 64, 512, 3, entry), FastTextureHash(GuestMemoryBase + kTex, 64 * 4 * 272));
    entry.maxSeenV = 512;
    EXPECT_EQ(cache.HashTextureBytes(kTex, 64, 64, 512, 3, entry), FastTextureHash(GuestMemoryBase + kTex, 64 * 4 * 512));
    // 4-bit texels: half a byte each.
    EXPECT_EQ(cache.HashTextureBytes(kTex, 128, 128, 16, 4, entry), FastTextureHash(GuestMemoryBase + kTex, 64 * 16));
    // A range running out of its mapping hashes only what is there, never beyond.
    EXPECT_EQ(cache.HashTextureBytes(kRamEnd - 64, 64, 64, 64, 3, entry), FastTextureHash(GuestMemoryBase + kRamEnd - 64, 64));
}

// Adds a helper that brings a cache up to the trimming threshold with entries of two different
// ages.
class TrimTest : public TextureCachePolicyTest {
protected:
    // Sixteen 1 MiB textures: the size estimate reaches the 16 MiB at which trimming starts.
    static void FillCache(RecordingCache &target, uint32_t oldFrame, uint32_t newFrame, int oldCount) {
        // 512 x 512 texels of 4 bytes are exactly 1 MiB, so textures 0x100000 apart do not overlap
        // and each has its own key.
        for (int i = 0; i < 16; ++i) {
            gpuStats.flipCount = i < oldCount ? oldFrame : newFrame;
            SetTexture(kTex + uint32_t(i) * 0x100000, 9, 9, 3, 512);
            target.SelectTexture();
        }
        // Guards the starting point of the tests below. A failure here leaves this helper, not the
        // test that called it.
        ASSERT_EQ(target.cacheSizeEstimate, 16 << 20);
    }
};

// Entries go once they have been unused for more than 200 frames, or more than 60 in low memory
// mode. Last used at 100, an entry survives frame 300 and goes at 301; in low memory mode it
// survives 160 and goes at 161.
TEST_F(TrimTest, EvictsEntriesByAgeOnceTheCacheIsLarge) {
    struct Case {
        bool lowMemory;
        uint32_t now;
        size_t left;
    };
    // Four entries last used at frame 100, the rest at 150.
    const Case cases[] = {
        {false, 300, 16}, {false, 301, 12}, {false, 351, 0}, {true, 160, 16}, {true, 161, 12}, {true, 211, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.now);
        RecordingCache fresh;
        fresh.lowMemoryMode = c.lowMemory;
        FillCache(fresh, 100, 150, 4);
        gpuStats.flipCount = c.now;
        fresh.lastBoundTexture = 0x100;
        // A new cache trims on its very first call, so one call is enough here.
        fresh.TrimCache();
        EXPECT_EQ(fresh.cache.size(), c.left);
        EXPECT_EQ(fresh.deleted.size(), 16 - c.left);
        EXPECT_EQ(fresh.cacheSizeEstimate, int32_t(c.left) << 20);
        EXPECT_EQ(fresh.trimUnbinds, 1);
        EXPECT_EQ(fresh.lastBoundTexture, TextureCachePolicy::kNoTexture);
    }
}

// Shows the two conditions for trimming, a size of at least 16 MiB and the call count. A call that
// finds the cache too small still starts the count anew.
TEST_F(TrimTest, TrimsEveryThirteenthCallAndLeavesASmallCacheAlone) {
    FillCache(cache, 100, 100, 16);
    // Brings the estimate to 15 MiB, below the threshold, while all the remaining entries are old
    // enough to be evicted.
    cache.RemoveEntry(cache.cache.begin());
    gpuStats.flipCount = 1000;
    cache.TrimCache();  // below 16 MiB: nothing
    EXPECT_EQ(cache.cache.size(), 15u);
    EXPECT_EQ(cache.trimUnbinds, 0);

    // Brings back the entry that was removed, now last used at frame 1000, so the estimate is at
    // 16 MiB again with one young entry among fifteen old ones.
    SetTexture(kTex, 9, 9, 3, 512);
    cache.SelectTexture();
    for (int call = 1; call <= 12; ++call)
        cache.TrimCache();
    EXPECT_EQ(cache.cache.size(), 16u);
    // The thirteenth call after the one that was due. The old entries have been unused for 900
    // frames, far beyond the limit of 200.
    cache.TrimCache();
    EXPECT_EQ(cache.cache.size(), 1u);  // the one just used is young
}

// Secondary entries are trimmed on their own threshold of 4 MiB, even with an empty main cache,
// and only while the setting is on. At frame 201 the entry from 100 is 101 frames old and goes,
// while the one from 150 stays.
TEST_F(TrimTest, SecondaryEntriesAgeOutAfter100FramesOrAtOnceInLowMemoryMode) {
    struct Case {
        bool secondary, lowMemory;
        int32_t estimate;
        size_t left;
    };
    // Two secondary entries, last used at frames 100 and 150; the flip count is 201.
    const Case cases[] = {
        {true, false, 4 << 20, 1}, {true, true, 4 << 20, 0}, {true, false, (4 << 20) - 1, 2}, {false, false, 4 << 20, 2},
    };
    for (const Case &c : cases) {
        RecordingCache fresh;
        g_Config.bTextureSecondaryCache = c.secondary;
        fresh.lowMemoryMode = c.lowMemory;
        // Set up by hand, without any build. Format and dimensions matter because the size taken
        // off the estimate at eviction is worked out from them: 64 x 64 x 4 = 16384 bytes.
        CachedTexture entry;
        entry.format = 3;
        entry.dim = 0x0606;
        entry.lastFrame = 100;
        entry.hostTexture = 0x51;
        fresh.secondCache[1] = entry;
        entry.lastFrame = 150;
        entry.hostTexture = 0x52;
        fresh.secondCache[2] = entry;
        // Set directly to reach the threshold without filling the cache; two such small entries
        // would come nowhere near 4 MiB.
        fresh.secondCacheSizeEstimate = c.estimate;
        gpuStats.flipCount = 201;
        fresh.TrimCache();
        EXPECT_EQ(fresh.secondCache.size(), c.left);
        EXPECT_EQ(fresh.deleted.size(), 2 - c.left);
        EXPECT_EQ(fresh.secondCacheSizeEstimate, c.estimate - int32_t(2 - c.left) * (4 << 12));
    }
}

}  // namespace
