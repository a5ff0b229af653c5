/*
 * Exercises a texture replacer against real PNG files in a temporary pack folder and against
 * hashes of emulated memory. ImageMagick and pngcheck, run through the shell, make the input
 * images and read back the saved ones, so the code under test is never its own judge. A key and a
 * hash form a file name; lookups read that name from the pack folder, while saves write it under
 * "new/" in the same folder. Lookups and saves are both remembered in caches, which is why many
 * tests change the key or hash between steps. Settings are global, so the fixture stores them
 * before a test and restores them afterwards.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/Common/TextureDecoder.h"
#include "GPU/Common/TextureReplacer.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::Alerts;
using test_support::CapturedFd;
using test_support::LogCapture;
using test_support::RunShell;
using test_support::ShellQuote;
using test_support::ShellStatus;
using test_support::TempDir;

// The upper 32 bits are the texture's guest address. Tests that add a hash range keep this half
// and put the size in the lower half.
constexpr uint64_t kKey = 0x0880000000000504ull;  // 32x16 at 0x08800000
constexpr uint32_t kHash = 0xDEADBEEF;

// The length is passed explicitly because pixel data contains zero bytes, which would end a string
// built from the pointer alone.
std::string Bytes(const std::vector<uint8_t> &v) {
    return std::string(reinterpret_cast<const char *>(v.data()), v.size());
}

// Writes the RGBA texels as a PNG through ImageMagick: with an alpha channel, or RGB only.
void MakePng(const TempDir &tmp, const std::string &path, int w, int h, const std::vector<uint8_t> &rgba,
             bool alpha = true) {
    // The raw file lies beside the pack folder, not in it, and its name is the same for every
    // call, so each call overwrites the previous texels.
    const std::string raw = tmp.Write("raw.rgba", Bytes(rgba));
    const std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth 8 rgba:" +
                            ShellQuote(raw) + (alpha ? " PNG32:" : " -alpha off PNG24:") + ShellQuote(path);
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but
    // carries on with its next line.
    ASSERT_EQ(ShellStatus(cmd), 0) << cmd;
    // Checking the file with a separate tool means that a later load failure cannot come from a
    // malformed input image.
    ASSERT_EQ(ShellStatus("pngcheck -q " + ShellQuote(path) + " >/dev/null"), 0) << path;
}

// The lowest byte of the colour is red and the highest is alpha, matching the byte order of RGBA
// texels. The default 0xFF808080 therefore becomes 80 80 80 FF, an opaque grey.
void MakeSolidPng(const TempDir &tmp, const std::string &path, int w, int h, uint32_t rgba = 0xFF808080) {
    std::vector<uint8_t> texels;
    for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 4; ++c)
            texels.push_back(uint8_t(rgba >> (8 * c)));
    MakePng(tmp, path, w, h, texels);
}

// A saved file as ImageMagick reads it: "WxH" and the RGBA bytes.
std::string PngSize(const std::string &path) {
    // The format string prints no newline, so the result compares directly with text such as
    // "16x16".
    return RunShell("identify -format %wx%h " + ShellQuote(path));
}
// Four bytes come out for each texel whatever the PNG stores; a file without an alpha channel
// reads back with alpha 255.
std::string PngRgba(const std::string &path) {
    return RunShell("convert " + ShellQuote(path) + " -depth 8 rgba:-");
}

// Files written while it lives cannot grow past the limit: writes beyond it fail with EFBIG.
class FileSizeLimit {
public:
    // By default SIGXFSZ ends the process when a write passes the limit, so it is ignored before
    // the limit is lowered. Only the soft limit changes: the hard limit is copied from the saved
    // values, which lets an unprivileged process raise the soft one again. Both settings hold for
    // the whole process, so an object of this class should live just around the save it is meant
    // to disturb.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        savedSignal_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes back first and the signal handler second, so SIGXFSZ is still ignored for as
    // long as the low limit is in force.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, savedSignal_);
    }

private:
    rlimit saved_{};
    void (*savedSignal_)(int) = nullptr;
};

// Gives each test an empty pack folder with replacing and saving both switched on. A test that
// needs either switched off changes the replacer or g_Config itself and relies on TearDown to undo
// the global part.
class TextureReplacerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        // This copy must be taken before the two settings below are changed, or TearDown would
        // restore the test's values.
        savedConfig_ = g_Config;
        g_Config.bReplaceTextures = true;
        g_Config.bSaveNewTextures = true;
        replacer.enabled = true;
        // The trailing slash is part of the path, as names are appended to it without a separator.
        replacer.basePath = tmp.path() + "/pack/";
        ASSERT_EQ(ShellStatus("mkdir -p " + ShellQuote(replacer.basePath)), 0);
    }
    void TearDown() override { g_Config = savedConfig_; }

    std::string Pack(const std::string &name) const { return replacer.basePath + name; }
    // Where a lookup of the default key and hash expects its PNG. HashFileName returns the name
    // without an extension, so it is added here.
    std::string LevelFile(int level) const {
        return Pack(TextureReplacer::HashFileName(kKey, kHash, level) + ".png");
    }
    // Where a save puts its PNG. As this differs from LevelFile, a saved texture does not count as
    // a replacement in a later lookup, and tests can save the same key repeatedly.
    std::string NewFile(int level, uint64_t key = kKey) const {
        return Pack("new/" + TextureReplacer::HashFileName(key, kHash, level) + ".png");
    }

    TempDir tmp;
    TextureReplacer replacer;
    LogCapture log{Alerts::Silenced};

private:
    decltype(g_Config) savedConfig_;
};

// A name is the key as 16 hex digits and the hash as 8, both lower case and padded with zeros. A
// level above zero adds an underscore and the level in decimal, so 63 gives "_63"; levels 0 and -1
// add nothing. With no alias set, the resolved name is the same text plus ".png".
TEST(TextureReplacerNames, LevelFileNames) {
    struct Row {
        uint64_t key;
        uint32_t hash;
        int level;
        const char *name;
    };
    const Row rows[] = {
        {0x0000000000000001ull, 0x0000000A, 0, "00000000000000010000000a"},
        {0x08A0C00000000909ull, 0xDEADBEEF, 1, "08a0c00000000909deadbeef_1"},
        {0x08A0C00000000909ull, 0xDEADBEEF, -1, "08a0c00000000909deadbeef"},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF, 63, "ffffffffffffffffffffffff_63"},
    };
    TextureReplacer replacer;
    for (const Row &r : rows) {
        EXPECT_EQ(TextureReplacer::HashFileName(r.key, r.hash, r.level), r.name);
        EXPECT_EQ(replacer.ResolveLevelFileName(r.key, r.hash, r.level), std::string(r.name) + ".png");
    }
}

TEST(TextureReplacerNames, AliasesByFullNameThenKeyPartAndUnsafeOnesRefused) {
    LogCapture log(Alerts::Silenced);
    TextureReplacer replacer;
    // This entry matches one hash at level 0 only, because the name of a higher level carries a
    // suffix. Level 1 looks for "0880000000000504deadbeef_1", finds nothing and falls back to the
    // entry for the key alone.
    replacer.aliases["0880000000000504deadbeef"] = "exact.png";
    // Two dots inside a file name are allowed. Only ".." standing as a whole path component climbs
    // a folder, so a plain substring search would wrongly refuse this alias.
    replacer.aliases["0880000000000504"] = "sub/any..level.png";
    EXPECT_EQ(replacer.ResolveLevelFileName(kKey, kHash, 0), "exact.png");
    EXPECT_EQ(replacer.ResolveLevelFileName(kKey, kHash, 1), "sub/any..level.png");
    EXPECT_EQ(replacer.ResolveLevelFileName(kKey, 0x12345678, 0), "sub/any..level.png");
    // Neither the full name nor the key part matches here, so the default name is built from the
    // key and hash.
    EXPECT_EQ(replacer.ResolveLevelFileName(kKey + 1, kHash, 0), "0880000000000505deadbeef.png");

    // The refused forms are a leading "..", an absolute path, a ".." in the middle that climbs
    // above the start, and a ".." at the end.
    for (const char *bad : {"../outside.png", "/etc/passwd", "a/../../b.png", "a/.."}) {
        replacer.aliases["0880000000000504deadbeef"] = bad;
        // The entry for the key alone is still set, yet the answer is empty: a refused alias ends
        // the search and does not fall back to a less specific one.
        EXPECT_EQ(replacer.ResolveLevelFileName(kKey, kHash, 0), "") << bad;
        EXPECT_TRUE(log.Contains(std::string("W[G3D]: Texture replacement alias refused: 0880000000000504deadbeef -> ") +
                                 bad + "\n"));
    }
}

// Adds guest memory filled with noise, so that hashes over different ranges or row counts can be
// told apart.
class TextureReplacerHashTest : public TextureReplacerTest {
protected:
    void SetUp() override {
        // The base class must run first, as it stores the configuration that the line for bad
        // memory accesses then changes.
        TextureReplacerTest::SetUp();
        ASSERT_TRUE(InitGuestMemory(kGuestMinRamSize));
        g_Config.bIgnoreBadMemAccess = true;  // the invalid address below must not stop the core
        // A fixed seed gives the same bytes in every run. The 2 MiB filled from kAddr exceed the
        // largest range hashed from there, which is 512 rows of 1024 bytes, or 512 KiB.
        std::mt19937 rng(7);
        for (uint32_t i = 0; i < 0x200000; ++i)
            GuestMemoryBase[kAddr + i] = uint8_t(rng());
    }
    // Undoes SetUp in reverse: guest memory is released first, then the base class restores the
    // settings.
    void TearDown() override {
        ShutdownGuestMemory();
        TextureReplacerTest::TearDown();
    }
    static constexpr uint32_t kAddr = 0x08800000;
    // Turns an offset from kAddr into a host pointer, so the expected hash can be computed
    // directly over the bytes the replacer should read.
    const uint8_t *At(uint32_t offset) const { return GuestMemoryBase + kAddr + offset; }
};

TEST_F(TextureReplacerHashTest, TallTextureHashedOverItsTrackedRows) {
    // 8888, 256 texels a row: 1024 bytes.
    const uint32_t partial = replacer.HashTextureData(kAddr, 256, 256, 512, 3, 272);
    // The last argument limits the rows: 272 * 1024 = 278528 bytes are hashed instead of 524288.
    // Zero means that no limit is known and the full height counts, as does a limit equal to the
    // height.
    EXPECT_EQ(partial, FastTextureHash(At(0), 272 * 1024));
    EXPECT_EQ(replacer.HashTextureData(kAddr, 256, 256, 512, 3, 0), FastTextureHash(At(0), 512 * 1024));
    EXPECT_EQ(replacer.HashTextureData(kAddr, 256, 256, 512, 3, 512), FastTextureHash(At(0), 512 * 1024));

    GuestMemoryBase[kAddr + 300 * 1024] ^= 0xFF;  // below the drawn part
    EXPECT_EQ(replacer.HashTextureData(kAddr, 256, 256, 512, 3, 272), partial);
    // Row 271 is the last one counted when 272 rows are tracked, so this change must show while
    // the one in row 300 did not. Together they pin the boundary from both sides.
    GuestMemoryBase[kAddr + 271 * 1024 + 8] ^= 0xFF;  // inside the last drawn row
    EXPECT_NE(replacer.HashTextureData(kAddr, 256, 256, 512, 3, 272), partial);
}

TEST_F(TextureReplacerHashTest, ContiguousAndRowByRowForms) {
    // 4-bit texels, buffer as wide as the texture: ((h - 1) * bufw + w) * 4 / 8 bytes.
    EXPECT_EQ(replacer.HashTextureData(kAddr, 64, 64, 8, 4, 0), FastTextureHash(At(0), 7 * 32 + 32));
    // A narrower buffer width counts as contiguous too.
    EXPECT_EQ(replacer.HashTextureData(kAddr, 16, 64, 8, 0, 0), FastTextureHash(At(0), (7 * 16 + 64) * 2));

    // 16-bit texels, 24 wide in a 64-wide buffer: only the 48 bytes of each row count.
    uint32_t expect = 0;
    // Rows start 64 * 2 = 128 bytes apart and 24 * 2 = 48 bytes of each are hashed. Multiplying
    // the running value by 11 before mixing in the next row makes the result depend on row order.
    // The running value starts at zero, so the first step yields the plain hash of row 0.
    for (int y = 0; y < 5; ++y)
        expect = (expect * 11) ^ FastTextureHash(At(y * 128), 48);
    const uint32_t rows = replacer.HashTextureData(kAddr, 64, 24, 5, 1, 0);
    EXPECT_EQ(rows, expect);
    // Row 2 starts at byte 256 and its texels end 48 bytes later, so offset 60 is padding that
    // belongs to no texel.
    GuestMemoryBase[kAddr + 2 * 128 + 60] ^= 0xFF;  // in the gap after row 2
    EXPECT_EQ(replacer.HashTextureData(kAddr, 64, 24, 5, 1, 0), rows);

    // A hash range replaces the size given.
    replacer.hashRanges[(uint64_t(kAddr) << 32) | (64 << 16) | 64] = {24, 5};
    // The range is found by address, width and height, here 64x64. Its 24x5 then takes the place
    // of that size while the buffer width of 64 stays, so the hash equals the row-by-row one
    // above.
    EXPECT_EQ(replacer.HashTextureData(kAddr, 64, 64, 64, 1, 0), rows);
    // With this kind selected the result is zero even though the memory can be read.
    replacer.hashKind = 1;
    EXPECT_EQ(replacer.HashTextureData(kAddr, 64, 24, 5, 1, 0), 0u);
}

TEST_F(TextureReplacerHashTest, RangesLeavingGuestMemoryHashAsZero) {
    const uint32_t ramEnd = kGuestRamBase + GuestRamSize;
    // The last 16 rows of RAM hash; one row more would read past its end.
    EXPECT_EQ(replacer.HashTextureData(ramEnd - 16 * 64, 16, 16, 16, 3, 0),
              FastTextureHash(GuestMemoryBase + ramEnd - 16 * 64, 16 * 64));
    // Sixteen rows of 64 bytes fill the last 1024 bytes exactly; a seventeenth would need bytes
    // 1024 to 1087. The whole hash becomes zero instead of covering the rows that fit.
    EXPECT_EQ(replacer.HashTextureData(ramEnd - 16 * 64, 16, 16, 17, 3, 0), 0u);
    // The texels alone would still fit in 1024 bytes, but a 32-texel buffer puts rows 128 bytes
    // apart, so row 15 would start at byte 1920. The check has to use the buffer width, not just
    // the texture size.
    EXPECT_EQ(replacer.HashTextureData(ramEnd - 16 * 64, 32, 16, 16, 3, 0), 0u);
    // This address lies below guest memory altogether, so the start is checked as well as the end.
    EXPECT_EQ(replacer.HashTextureData(0x00000100, 16, 16, 16, 3, 0), 0u);
    EXPECT_EQ(replacer.HashTextureData(kAddr, 16, 16, 16, 11, 0), 0u);  // no such format
}

TEST_F(TextureReplacerHashTest, HashingWhileDisabledAssertsAndStillHashes) {
    replacer.enabled = false;
    // Descriptor 1 is captured before the call, as the assertion text goes to standard output as
    // well as to the log.
    CapturedFd out(1);
    const uint32_t hash = replacer.HashTextureData(kAddr, 16, 16, 16, 3, 0);
    EXPECT_EQ(out.Finish(), "Replacement not enabled\n");
    EXPECT_EQ(hash, FastTextureHash(At(0), 16 * 64));
    // The match includes the "TextureReplacer:160" prefix, so a change to that prefix fails here
    // even if the message stays the same.
    EXPECT_TRUE(log.HasLineEndingWith("TextureReplacer:160 E[G3D]: Replacement not enabled\n"));
}

TEST_F(TextureReplacerTest, ProbingScalesLevelsAndStopsAtTheFirstMissing) {
    // Twice the game size for level 0 and level 1; level 2 missing, level 3 present.
    MakeSolidPng(tmp, LevelFile(0), 64, 32);
    // A game texture of 32x16 has a 16x8 level 1, so 32x16 here is the same factor of two as level
    // 0.
    MakeSolidPng(tmp, LevelFile(1), 32, 16);
    MakeSolidPng(tmp, LevelFile(3), 8, 4);
    ReplacementImage &image = replacer.LookupReplacement(kKey, kHash, 32, 16);
    // Level 3 has a file, but probing ends at the gap left by level 2 and never reaches it.
    ASSERT_EQ(image.levels.size(), 2u);
    EXPECT_EQ(image.levels[0].width, 64);
    EXPECT_EQ(image.levels[0].height, 32);
    EXPECT_EQ(image.levels[0].format, 3);
    EXPECT_EQ(image.levels[0].file, LevelFile(0));
    EXPECT_EQ(image.levels[1].width, 32);
    EXPECT_EQ(image.levels[1].height, 16);
    // The PNGs are opaque, yet probing reports Partial because it does not look at the texels. The
    // real class is settled when a level is loaded.
    EXPECT_EQ(image.alphaClass, AlphaClass::Partial);

    // Probed once: a file added later is not seen, the same entry comes back.
    MakeSolidPng(tmp, LevelFile(2), 16, 8);
    // Comparing addresses proves that the cached entry itself came back, not an equal copy from a
    // second probe.
    EXPECT_EQ(&replacer.LookupReplacement(kKey, kHash, 32, 16), &image);
    EXPECT_EQ(image.levels.size(), 2u);
    // A miss stays cached as a miss.
    ReplacementImage &miss = replacer.LookupReplacement(kKey, kHash + 1, 32, 16);
    EXPECT_TRUE(miss.levels.empty());
    MakeSolidPng(tmp, Pack(TextureReplacer::HashFileName(kKey, kHash + 1, 0) + ".png"), 32, 16);
    // The file now exists under the right name, so only the cached miss can explain an empty
    // result.
    EXPECT_TRUE(replacer.LookupReplacement(kKey, kHash + 1, 32, 16).levels.empty());
}

TEST_F(TextureReplacerTest, ProbingScalesFromAHashRange) {
    // The texture is 32x16 but only 24x12 of it is the picture; its PNG is 48x24.
    replacer.hashRanges[(kKey & 0xFFFFFFFF00000000ull) | (32 << 16) | 16] = {24, 12};
    MakeSolidPng(tmp, LevelFile(0), 48, 24);
    const ReplacementImage &image = replacer.LookupReplacement(kKey, kHash, 32, 16);
    ASSERT_EQ(image.levels.size(), 1u);
    // The scale comes from the range: 48 / 24 = 2 and 24 / 12 = 2. It is then applied to the full
    // texture, giving 64x32, which is larger than the PNG. A caller must size its buffer from the
    // level, not from the image file.
    EXPECT_EQ(image.levels[0].width, 64);
    EXPECT_EQ(image.levels[0].height, 32);
}

TEST_F(TextureReplacerTest, UnreadableLevelIsLoggedAndSkipped) {
    test_support::WriteFile(LevelFile(0), "not a png at all");
    MakeSolidPng(tmp, LevelFile(1), 16, 8);
    const ReplacementImage &image = replacer.LookupReplacement(kKey, kHash, 32, 16);
    // Unlike a missing file, an unreadable one does not end the probing. The list closes up, so
    // index 0 now holds the file of level 1.
    ASSERT_EQ(image.levels.size(), 1u);
    EXPECT_EQ(image.levels[0].file, LevelFile(1));
    EXPECT_TRUE(log.Contains("E[G3D]: Could not load texture replacement info: " + LevelFile(0) + " - "));
}

TEST_F(TextureReplacerTest, LookupIsOffWhenDisabled) {
    MakeSolidPng(tmp, LevelFile(0), 32, 16);
    // The first pass disables the replacer and leaves the setting on; the second does the
    // opposite. Either switch alone has to stop the lookup.
    for (int off = 0; off < 2; ++off) {
        replacer.enabled = off != 0;
        g_Config.bReplaceTextures = off == 0;
        ReplacementImage &image = replacer.LookupReplacement(kKey, kHash, 32, 16);
        EXPECT_EQ(&image, &replacer.none);
        EXPECT_TRUE(image.levels.empty());
    }
    // Nothing may be cached while switched off, or a later lookup with both switches on would
    // return that stale miss.
    EXPECT_TRUE(replacer.cache.empty());
}

TEST_F(TextureReplacerTest, FilesOutsideThePackAreRefused) {
    MakeSolidPng(tmp, tmp / "outside.png", 32, 16);
    // Every case uses its own hash, since a second lookup with the same one would return the
    // cached result and never reach the new alias.
    auto aliasLevel0 = [&](uint32_t hash, const std::string &to) {
        replacer.aliases[TextureReplacer::HashFileName(kKey, hash, 0)] = to;
    };
    // By alias: refused before the file system is asked.
    aliasLevel0(kHash, "../outside.png");
    EXPECT_TRUE(replacer.LookupReplacement(kKey, kHash, 32, 16).levels.empty());
    // By a link inside the pack.
    ASSERT_EQ(ShellStatus("ln -s ../outside.png " + ShellQuote(Pack("linked.png"))), 0);
    aliasLevel0(kHash + 1, "linked.png");
    // The alias itself contains no "..", so the refusal depends on following the link to where it
    // really ends.
    EXPECT_TRUE(replacer.LookupReplacement(kKey, kHash + 1, 32, 16).levels.empty());
    EXPECT_TRUE(log.Contains("Texture replacement outside the pack folder refused: " + Pack("linked.png")));
    // A link that stays inside is followed.
    MakeSolidPng(tmp, Pack("real.png"), 32, 16);
    // The -f option replaces the earlier link. Its target is relative to the link's own folder, so
    // it resolves inside the pack.
    ASSERT_EQ(ShellStatus("ln -sf real.png " + ShellQuote(Pack("linked.png"))), 0);
    aliasLevel0(kHash + 2, "linked.png");
    EXPECT_EQ(replacer.LookupReplacement(kKey, kHash + 2, 32, 16).levels.size(), 1u);
}

TEST_F(TextureReplacerTest, LoadLevelDecodesIntoPitchAndSettlesAlpha) {
    struct Row {
        const char *what;
        std::vector<uint8_t> texels;  // 2x2 RGBA
        bool alphaChannel;
        AlphaClass expect;
    };
    // Alpha 255 throughout is Opaque, a mix of just 0 and 255 is Cutout, and one value in between,
    // here 128, makes it Partial. Without an alpha channel the decoder has to supply 255 itself.
    const Row rows[] = {
        {"all opaque", {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}, true, AlphaClass::Opaque},
        {"one clear", {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 255, 10, 11, 12, 255}, true, AlphaClass::Cutout},
        {"one half", {1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 255, 10, 11, 12, 255}, true, AlphaClass::Partial},
        {"no alpha channel", {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}, false, AlphaClass::Opaque},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        MakePng(tmp, LevelFile(0), 2, 2, r.texels, r.alphaChannel);
        // An image built by hand skips probing and caching, so rewriting the same PNG in each pass
        // takes effect.
        ReplacementImage image;
        image.levels.push_back({2, 2, 3, LevelFile(0)});
        // Three texels a row: the third of each row is the caller's and stays.
        std::vector<uint8_t> out(12 * 2, 0xEE);
        log.Clear();
        ASSERT_TRUE(image.LoadLevel(0, out.data(), 12));
        EXPECT_EQ(image.alphaClass, r.expect);
        for (int y = 0; y < 2; ++y) {
            // Source rows are packed at 8 bytes while output rows start 12 bytes apart. Comparing
            // row by row shows that the pitch was followed.
            EXPECT_EQ(0, memcmp(&out[y * 12], &r.texels[y * 8], 8)) << y;
            EXPECT_EQ(out[y * 12 + 8], 0xEE);
            EXPECT_EQ(out[y * 12 + 11], 0xEE);
        }
        EXPECT_TRUE(log.HasLineEndingWith("N[HLE]: Loading replaced texture: " + LevelFile(0) + "\n"));
    }
}

TEST_F(TextureReplacerTest, LoadLevelRefusesAFileThatNoLongerFitsTheLevel) {
    MakeSolidPng(tmp, LevelFile(0), 8, 8);
    ReplacementImage &image = replacer.LookupReplacement(kKey, kHash, 8, 8);
    ASSERT_EQ(image.levels.size(), 1u);
    std::vector<uint8_t> out(8 * 4 * 8, 0xEE);
    // The pitch must hold a row.
    EXPECT_FALSE(image.LoadLevel(0, out.data(), 7 * 4));
    // Taller or wider than the level the caller sized its buffer for.
    for (auto [w, h] : {std::pair{8, 9}, std::pair{9, 8}}) {
        // The level was probed as 8x8 and still says so; the file is replaced behind its back.
        // Loading must compare the file's present size with the stored one, or 9 rows would
        // overrun a buffer of 8.
        MakeSolidPng(tmp, LevelFile(0), w, h);
        EXPECT_FALSE(image.LoadLevel(0, out.data(), 8 * 4)) << w << "x" << h;
    }
    // All three refusals come before any texel is written, so the caller's buffer keeps its old
    // contents.
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE));
    EXPECT_TRUE(log.Contains("E[G3D]: Could not load texture replacement: " + LevelFile(0) + " - "));
    // A failed load does not change the alpha class either.
    EXPECT_EQ(image.alphaClass, AlphaClass::Partial);

    std::remove(LevelFile(0).c_str());
    // A missing file fails earlier than one of the wrong size, and the message differs
    // accordingly: reading the info fails here, not the load.
    EXPECT_FALSE(image.LoadLevel(0, out.data(), 8 * 4));
    EXPECT_TRUE(log.Contains("E[G3D]: Could not load texture replacement info: " + LevelFile(0) + " - "));

    log.Clear();
    CapturedFd stdoutText(1);
    // The image has one level, so index 1 is out of range. The next two calls give a null buffer
    // and a zero pitch, which share one message. All three return false after reporting.
    EXPECT_FALSE(image.LoadLevel(1, out.data(), 8 * 4));
    EXPECT_FALSE(image.LoadLevel(0, nullptr, 8 * 4));
    EXPECT_FALSE(image.LoadLevel(0, out.data(), 0));
    EXPECT_EQ(stdoutText.Finish(), "Invalid miplevel\nInvalid out/pitch\nInvalid out/pitch\n");
    EXPECT_TRUE(log.Contains("E[G3D]: Invalid miplevel\n"));
    EXPECT_EQ(log.Count("E[G3D]: Invalid out/pitch\n"), 2);
}

TEST_F(TextureReplacerTest, SavedPixelsInEveryFormat) {
    struct Row {
        int format;
        std::vector<uint8_t> data;  // two texels, little-endian
        std::vector<uint8_t> rgba;
    };
    // Narrow channels are widened so that their maximum becomes 255. In format 2 the bytes 80 07
    // form 0x0780: red 0, green 8, blue 7, alpha 0, and each 4-bit value times 17 gives 0, 136,
    // 119, 0. Format 0 has no alpha bits and gets 255. Format 7 only swaps red and blue.
    const Row rows[] = {
        // Red in the low bits.
        {0, {0x1F, 0x00, 0x00, 0xF8}, {255, 0, 0, 255, 0, 0, 255, 255}},
        {1, {0x1F, 0x80, 0xE0, 0x03}, {255, 0, 0, 255, 0, 255, 0, 0}},
        {2, {0x0F, 0xF0, 0x80, 0x07}, {255, 0, 0, 255, 0, 136, 119, 0}},
        {3, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        // Red in the top bits.
        {4, {0x00, 0xF8, 0x1F, 0x00}, {255, 0, 0, 255, 0, 0, 255, 255}},
        {5, {0x01, 0xF8, 0x3E, 0x00}, {255, 0, 0, 255, 0, 0, 255, 0}},
        {6, {0x0F, 0xF0, 0x78, 0x00}, {255, 0, 0, 255, 0, 0, 119, 136}},
        {7, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, {0x30, 0x20, 0x10, 0x40, 0x70, 0x60, 0x50, 0x80}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.format);
        // Adding the format to the upper half changes the address along with the key, so every
        // format gets its own file and cache entry.
        const uint64_t key = kKey + uint64_t(r.format) * 0x100000000ull;
        // One row of two texels and a second row below it: only the first is saved.
        std::vector<uint8_t> data = r.data;
        // Filler follows the first row. If the save read past its height of 1, the image size or
        // bytes would differ.
        data.resize(r.data.size() * 2, 0xAB);
        replacer.SaveDecodedTexture({key, kHash, uint32_t(key >> 32), false, 1, r.format}, data.data(),
                                    int(r.data.size()), 0, 2, 1);
        const std::string path = NewFile(0, key);
        ASSERT_EQ(ShellStatus("pngcheck -q " + ShellQuote(path) + " >/dev/null"), 0);
        EXPECT_EQ(PngSize(path), "2x1");
        EXPECT_EQ(PngRgba(path), Bytes(r.rgba));
        char line[96];
        snprintf(line, sizeof(line), "N[G3D]: Saving texture for replacement: %08x / 2x1\n", kHash);
        EXPECT_TRUE(log.HasLineEndingWith(line));
    }
}

TEST_F(TextureReplacerTest, SavedRowsFollowThePitch) {
    // 16-bit 565, 2 texels in rows of 4: the pitch doubles once expanded.
    const std::vector<uint16_t> data = {0x001F, 0x07E0, 0xAAAA, 0xAAAA, 0xF800, 0xFFFF, 0x5555, 0x5555};
    // The pitch is given in bytes of the source data: 8 for four 16-bit texels. After expansion a
    // row takes 16 bytes. Were the pitch left at 8, the second output row would begin at the
    // 0xAAAA padding instead of 0xF800.
    replacer.SaveDecodedTexture({kKey, kHash, 0x08800000, false, 1, 0}, data.data(), 8, 0, 2, 2);
    EXPECT_EQ(PngRgba(NewFile(0)), Bytes({255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}));
}

TEST_F(TextureReplacerTest, SaveAddressWindowVideoAndSettings) {
    struct Row {
        uint32_t address;
        bool isVideo;
        bool allowVideo;
        bool setting;
        bool saved;
    };
    // Addresses up to and including 0x05000000 and from 0x08800000 upwards are saved; the rows on
    // either side of both limits fix them to the byte. Video textures need allowVideo as well, and
    // the setting overrides everything.
    const Row rows[] = {
        {0x05000000, false, false, true, true},  {0x08800000, false, false, true, true},
        {0x04000000, false, false, true, true},  {0x08000000, false, false, true, false},
        {0x05000001, false, false, true, false}, {0x087FFFFF, false, false, true, false},
        {0x08800000, true, false, true, false},  {0x08800000, true, true, true, true},
        {0x08800000, false, false, false, false},
    };
    const uint32_t texels[4] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0x80FFFFFF};
    uint64_t key = kKey;
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.address << " video " << r.isVideo);
        // A fresh key for each row keeps an earlier save from suppressing or faking a later one.
        ++key;
        replacer.allowVideo = r.allowVideo;
        g_Config.bSaveNewTextures = r.setting;
        replacer.SaveDecodedTexture({key, kHash, r.address, r.isVideo, 1, 3}, texels, 8, 0, 2, 2);
        EXPECT_EQ(test_support::Exists(NewFile(0, key)), r.saved);
        // A texture turned away by these checks leaves no cache entry, so it can still be saved if
        // the conditions change.
        EXPECT_EQ(replacer.savedCache.count({key, kHash}), r.saved ? 1u : 0u);
    }
}

TEST_F(TextureReplacerTest, SavingAgainSmallerIsSkippedWhileTheLargerFileExists) {
    std::vector<uint32_t> texels(16 * 16, 0xFF204080);
    const ReplacementSaveInfo info{kKey, kHash, 0x08800000, false, 2, 3};
    replacer.SaveDecodedTexture(info, texels.data(), 16 * 4, 0, 16, 16);
    EXPECT_EQ(PngSize(NewFile(0)), "16x16");
    const ReplacementLevel &saved = replacer.savedCache.at({kKey, kHash});
    EXPECT_EQ(saved.width, 16);
    EXPECT_EQ(saved.height, 16);
    // The entry names the path in the pack folder, although the PNG was written under "new/".
    EXPECT_EQ(saved.file, LevelFile(0));

    // Both the remembered size and the file's existence decide this. The entry says 16x16 and the
    // file is there, so the 8x8 version is dropped.
    replacer.SaveDecodedTexture(info, texels.data(), 8 * 4, 0, 8, 8);
    EXPECT_EQ(PngSize(NewFile(0)), "16x16");
    // Larger again is written over it.
    texels.resize(32 * 32, 0xFF204080);
    replacer.SaveDecodedTexture(info, texels.data(), 32 * 4, 0, 32, 32);
    EXPECT_EQ(PngSize(NewFile(0)), "32x32");
    // Once the file is gone, a smaller one is written.
    std::remove(NewFile(0).c_str());
    // The entry still records 32x32, so skipping on the cached size alone would leave the texture
    // without any file.
    replacer.SaveDecodedTexture(info, texels.data(), 8 * 4, 0, 8, 8);
    EXPECT_EQ(PngSize(NewFile(0)), "8x8");
}

TEST_F(TextureReplacerTest, SaveSkipsTexturesThatHaveAReplacementAndCropsToAHashRange) {
    MakeSolidPng(tmp, LevelFile(0), 4, 4);
    std::vector<uint32_t> texels(16 * 16, 0xFF000000);
    // Red holds the column and green the row, so a single texel of the saved image tells where in
    // the source it came from.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            texels[y * 16 + x] |= uint32_t(x) | uint32_t(y) << 8;
    replacer.SaveDecodedTexture({kKey, kHash, 0x08800000, false, 2, 3}, texels.data(), 64, 0, 16, 16);
    EXPECT_FALSE(test_support::Exists(NewFile(0)));
    // The existing replacement is noticed before the save is recorded.
    EXPECT_TRUE(replacer.savedCache.empty());

    // Level 1 has none; its 16x16 data is twice a texture whose range is 5x3.
    replacer.hashRanges[(uint64_t(0x08800000) << 32) | (8 << 16) | 8] = {5, 3};
    // With a scale of 2 the data stands for an 8x8 texture, which is the size the range is stored
    // under. Its 5x3 is scaled back up to 10x6.
    replacer.SaveDecodedTexture({kKey, kHash, 0x08800000, false, 2, 3}, texels.data(), 64, 1, 16, 16);
    EXPECT_EQ(PngSize(NewFile(1)), "10x6");
    const std::string rgba = PngRgba(NewFile(1));
    ASSERT_EQ(rgba.size(), 10u * 6 * 4);
    // This is the last texel of the cropped image, column 9 of row 5. Finding 9 and 5 there shows
    // that the crop keeps the top left corner and still steps through the source 16 texels a row.
    EXPECT_EQ(uint8_t(rgba[(5 * 10 + 9) * 4]), 9);
    EXPECT_EQ(uint8_t(rgba[(5 * 10 + 9) * 4 + 1]), 5);
}

TEST_F(TextureReplacerTest, SaveWhileDisabledAssertsAndContinues) {
    replacer.enabled = false;
    const uint32_t texel = 0xFF00FF00;
    CapturedFd out(1);
    // The assertion reports and returns, so the save goes on as if the replacer were enabled.
    replacer.SaveDecodedTexture({kKey, kHash, 0x08800000, false, 1, 3}, &texel, 4, 0, 1, 1);
    EXPECT_EQ(out.Finish(), "Replacement not enabled\n");
    EXPECT_TRUE(test_support::Exists(NewFile(0)));
}

TEST_F(TextureReplacerTest, SaveFailuresAndEscapesAreRefused) {
    const uint32_t texel = 0xFF00FF00;
    // A directory where the file should go: it cannot be opened, and that is remembered.
    ASSERT_EQ(ShellStatus("mkdir -p " + ShellQuote(NewFile(0))), 0);
    replacer.SaveDecodedTexture({kKey, kHash, 0x08800000, false, 1, 3}, &texel, 4, 0, 1, 1);
    EXPECT_TRUE(log.HasLineEndingWith("E[COMMON]: Unable to open texture file for writing.\n"));
    EXPECT_EQ(replacer.savedCache.count({kKey, kHash}), 1u);

    // An alias climbing out of "new/" writes nothing.
    replacer.aliases["0880000000000504deadbeef_1"] = "../../escaped.png";
    // Joined to "new/", the alias would land beside the pack folder, which is where the next line
    // looks.
    replacer.SaveDecodedTexture({kKey, kHash, 0x08800000, false, 1, 3}, &texel, 4, 1, 1, 1);
    EXPECT_FALSE(test_support::Exists(tmp / "escaped.png"));

    // Nor does a "new" folder that links outside the pack.
    TextureReplacer other;
    other.enabled = true;
    other.basePath = tmp.path() + "/pack2/";
    ASSERT_EQ(ShellStatus("mkdir -p " + ShellQuote(tmp / "elsewhere") + " " + ShellQuote(other.basePath) +
                          " && ln -s ../elsewhere " + ShellQuote(other.basePath + "new")),
              0);
    other.SaveDecodedTexture({kKey, kHash, 0x08800000, false, 1, 3}, &texel, 4, 0, 1, 1);
    // An alias with a subfolder is the harder case: creating folders before resolving the link
    // would already leave one outside the pack.
    other.aliases[TextureReplacer::HashFileName(kKey, kHash, 1)] = "sub/deeper.png";
    other.SaveDecodedTexture({kKey, kHash, 0x08800000, false, 1, 3}, &texel, 4, 1, 1, 1);
    EXPECT_EQ(RunShell("ls -A " + ShellQuote(tmp / "elsewhere")), "");  // not even a folder
    EXPECT_TRUE(log.Contains("Texture replacement outside the pack folder refused: " + other.basePath + "new/"));
    // A refused path is not recorded, in contrast to the failed open above, which did leave an
    // entry.
    EXPECT_TRUE(other.savedCache.empty());

    // Folders an alias names under "new/" are made.
    replacer.aliases["0880000000000504deadbeef_2"] = "sub/deeper/level2.png";
    replacer.SaveDecodedTexture({kKey, kHash, 0x08800000, false, 1, 3}, &texel, 4, 2, 1, 1);
    EXPECT_EQ(PngSize(Pack("new/sub/deeper/level2.png")), "1x1");
}

TEST_F(TextureReplacerTest, WriteFailuresAreLoggedAndAFailedEncodeLeavesNoFile) {
    // Noise does not compress: the encoder's writes pass the limit while it runs.
    std::vector<uint32_t> noise(64 * 64);
    std::mt19937 rng(3);
    for (uint32_t &t : noise)
        t = rng();
    ASSERT_EQ(ShellStatus("mkdir -p " + ShellQuote(Pack("new"))), 0);
    {
        // The texels are 64 * 64 * 4 = 16384 random bytes, so the PNG must pass 1000 bytes. The
        // inner block lifts the limit again before the results are examined.
        FileSizeLimit limit(1000);
        replacer.SaveDecodedTexture({kKey, kHash, 0x08800000, false, 1, 3}, noise.data(), 256, 0, 64, 64);
    }
    EXPECT_TRUE(log.HasLineEndingWith("E[COMMON]: Texture PNG encode failed.\n"));
    EXPECT_TRUE(log.HasLineEndingWith("E[COMMON]: Saving screenshot to PNG produced errors.\n"));
    // The first 1000 bytes could be written, so an incomplete file existed and has to be removed
    // after the failure.
    EXPECT_FALSE(test_support::Exists(NewFile(0)));
    EXPECT_FALSE(log.Contains("Saving texture for replacement"));
    EXPECT_EQ(replacer.savedCache.count({kKey, kHash}), 1u);

    // A small file sits in the stdio buffer until it is closed: the close fails.
    log.Clear();
    {
        // A PNG signature alone takes 8 bytes, so even a 1x1 image is too large. The encoder sees
        // no error because its output is still buffered; without a check on closing, the save
        // would be reported as a success.
        FileSizeLimit limit(8);
        replacer.SaveDecodedTexture({kKey, kHash + 1, 0x08800000, false, 1, 3}, noise.data(), 4, 0, 1, 1);
    }
    EXPECT_TRUE(log.HasLineEndingWith("E[COMMON]: Texture file write failed.\n"));
    EXPECT_FALSE(log.Contains("Texture PNG encode failed."));
    EXPECT_FALSE(log.Contains("Saving texture for replacement"));
}

}  // namespace
