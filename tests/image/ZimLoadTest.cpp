/*
 * Checks the ZIM image reader and its zlib helper, mostly with files that are broken in one chosen
 * way. A test turns recipes into files with one run of make_zim.py, loads them through
 * ParseZimImage or by path through LoadZimFile, and compares sizes, flags, pointers and
 * diagnostics with values worked out beforehand. A Result starts out full of sentinels, so an
 * entry the reader left alone can be told from one it wrote. The diagnostics catcher lives as long
 * as the test, so it has to be cleared before each load whose messages are examined. InflateToSize
 * is tested without the fixture, on streams built in memory.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "framework/image/zim_load.h"
#include "tests/framework/HostFileFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using hostfile::DiagnosticCatcher;
using test_support::ReadFile;
using test_support::RunShell;
using test_support::ShellQuote;
using test_support::TempDir;

// Differs from the refused negative sides used below, -1 and -8, so a stored bad side is not taken
// for an untouched entry.
constexpr int kSentinel = -12345;
// Not null on purpose: some refusals leave data[0] as it was and others set it to null, and the
// tests tell the two apart.
uint8_t *const kPointerSentinel = reinterpret_cast<uint8_t *>(uintptr_t{0x5A1});

// Finds the script beside this source. __FILE__ is the path the compiler was given, so a relative
// one resolves from the directory the test runs in.
std::string ScriptPath() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/make_zim.py";
}

// The writer's payload: byte k of the levels' data is k % 251.
bool HoldsPattern(const uint8_t *data, size_t count) {
    // 251 shares no factor with a power of two, so data shifted by such a distance fails: byte 256
    // must be 5, while byte 0 is 0. A count of 0 passes.
    for (size_t k = 0; k < count; k++) {
        if (data[k] != k % 251)
            return false;
    }
    return true;
}

// What the reader handed out, with one sentinel entry past the room it was given.
struct Result {
    // Starts at -1 because 0 is a real answer, the one the reader gives for a refusal.
    int levels = -1;
    int widths[kZimMaxLevels + 1];
    int heights[kZimMaxLevels + 1];
    int flags = kSentinel;
    uint8_t *data[kZimMaxLevels + 1];

    Result() {
        for (int i = 0; i <= kZimMaxLevels; i++) {
            widths[i] = kSentinel;
            heights[i] = kSentinel;
            data[i] = kPointerSentinel;
        }
    }
    // Levels point into one malloc block that begins at data[0], so that single free releases them
    // all. After a refusal levels is 0 and nothing is freed, whether data[0] is null or still the
    // sentinel.
    ~Result() {
        if (levels > 0 && data[0] != kPointerSentinel)
            free(data[0]);
    }
    // A copy would hold the same data[0], and both destructors would free it.
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
};

class ZimTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    // Writes every recipe (see make_zim.py) into the temporary directory in one run.
    void Make(const std::vector<std::string> &recipes) {
        // Each word is quoted on its own, so a recipe or a directory with spaces or shell
        // characters arrives as one argument. The script gets the target directory first and then
        // the recipes, in the form name:width:height:flags with optional key=value parts.
        std::string command = "/usr/bin/python3";
        for (const std::string &word : {ScriptPath(), dir.path()})
            command.append(" ").append(ShellQuote(word));
        for (const std::string &recipe : recipes)
            command.append(" ").append(ShellQuote(recipe));
        int code = -1;
        // Standard error is merged into the output so that a Python traceback ends up in the
        // failure message.
        std::string out = RunShell(command + " 2>&1", &code);
        // A fatal assertion in a helper returns from the helper only; the calling test goes on and
        // then fails on the files that were not made.
        ASSERT_EQ(code, 0) << out;
    }

    // Parses the file from a heap copy of exactly its size, so that a read past the end shows.
    void Parse(const std::string &name, Result *result, int room = kZimMaxLevels) {
        std::string bytes = ReadFile(dir / name);
        // For an empty file the vector's data() may be null, so the reader can get a null pointer
        // together with size 0.
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        // Drops what earlier loads reported, so that Messages() afterwards speaks of this file
        // alone.
        diagnostics.Clear();
        result->levels = ParseZimImage(copy.data(), copy.size(), result->widths, result->heights, &result->flags,
                                       result->data, room);
    }

    // The texts of the reader's diagnostics, without the "E: image\zim_load.cpp:NN: " in front.
    static std::vector<std::string> Messages() {
        // An empty result means that zim_load.cpp itself was silent. Lines that other sources
        // reported are skipped here and do not make a test fail.
        std::vector<std::string> texts;
        const std::string unit = "E: image\\zim_load.cpp:";
        for (const std::string &line : DiagnosticCatcher::Lines()) {
            if (line.rfind(unit, 0) != 0)
                continue;
            // The search starts behind the file name, since the leading "E: " would match too.
            // With "E: image\zim_load.cpp:42: E: Not a ZIM file" and its newline, the match is at
            // 24 and the text starts at 26. The 3 taken from the length covers the colon, the
            // space and the newline.
            size_t text = line.find(": ", unit.size());
            EXPECT_NE(text, std::string::npos) << line;
            EXPECT_EQ(line.back(), '\n') << line;
            texts.push_back(line.substr(text + 2, line.size() - text - 3));
        }
        return texts;
    }

    TempDir dir;
    DiagnosticCatcher diagnostics;
};

struct GoodCase {
    const char *name;
    int width;
    int height;
    // The low four bits choose the pixel layout and 0x10 asks for a chain of smaller levels;
    // without it level 0 stands alone.
    int flags;
    // Sides are halved and rounded down, and the chain ends with the level where either side
    // reaches 1: 256x64 gives seven levels down to 4x1, and 3x7 gives just one more, 1x3.
    std::vector<std::pair<int, int>> sizes;  // every level's width and height
    // Bytes of all levels together. Format 3 takes half a byte per pixel with each side raised to
    // at least 4, so 2x2 and 1x1 need 8 bytes like 4x4. A side above 4 is not rounded up: 6x4
    // needs 12 bytes, not 16.
    size_t total;
};

// Sizes worked out by hand from the format's rules.
const std::vector<GoodCase> &GoodCases() {
    // Static, so the references that the test's two loops take stay valid and both walk the same
    // table in the same order.
    static const std::vector<GoodCase> cases = {
        {"one_pixel_chain", 1, 1, 0x10, {{1, 1}}, 4},
        {"wide_chain", 256, 64, 0x10, {{256, 64}, {128, 32}, {64, 16}, {32, 8}, {16, 4}, {8, 2}, {4, 1}}, 87376},
        {"wide_single", 256, 64, 0, {{256, 64}}, 65536},
        {"blocks_2x2", 2, 2, 3, {{2, 2}}, 8},
        {"blocks_6x4", 6, 4, 3, {{6, 4}}, 12},
        {"blocks_8x8", 8, 8, 3, {{8, 8}}, 32},
        {"blocks_chain", 8, 8, 0x13, {{8, 8}, {4, 4}, {2, 2}, {1, 1}}, 32 + 8 + 8 + 8},
        {"sixteen_bit_1", 5, 3, 1, {{5, 3}}, 30},
        {"sixteen_bit_2_chain", 16, 8, 0x12, {{16, 8}, {8, 4}, {4, 2}, {2, 1}}, 256 + 64 + 16 + 4},
        {"other_bits", 4, 4, 0xF0, {{4, 4}, {2, 2}, {1, 1}}, 64 + 16 + 4},
        {"high_bits_odd", 3, 7, static_cast<int>(0x80000E10u), {{3, 7}, {1, 3}}, 84 + 12},
    };
    return cases;
}

TEST_F(ZimTest, DeliversEveryFormatAndChainRawAndCompressed) {
    std::vector<std::string> recipes;
    for (const GoodCase &c : GoodCases()) {
        for (int zlibFlag : {0, kZimZlibCompressed}) {
            // Flags are written in decimal: blocks_chain becomes "blocks_chain.raw:8:8:19" in its
            // raw form. The row with the top bit set passes a negative number, -2147480048, which
            // the script must accept.
            recipes.push_back(std::string(c.name) + (zlibFlag ? ".z" : ".raw") + ":" + std::to_string(c.width) + ":" +
                            std::to_string(c.height) + ":" + std::to_string(c.flags | zlibFlag));
        }
    }
    Make(recipes);

    for (const GoodCase &c : GoodCases()) {
        for (int zlibFlag : {0, kZimZlibCompressed}) {
            const std::string name = std::string(c.name) + (zlibFlag ? ".z" : ".raw");
            SCOPED_TRACE(name);
            Result r;
            Parse(name, &r);
            const int count = static_cast<int>(c.sizes.size());
            // Fatal, because the loop below reads as many entries as the table expects, and these
            // would be sentinels if the reader had found fewer levels.
            ASSERT_EQ(r.levels, count);
            EXPECT_EQ(r.flags, c.flags | zlibFlag);
            EXPECT_TRUE(Messages().empty());
            size_t offset = 0;
            for (int i = 0; i < count; i++) {
                EXPECT_EQ(r.widths[i], c.sizes[i].first) << "level " << i;
                EXPECT_EQ(r.heights[i], c.sizes[i].second) << "level " << i;
                // Levels must follow each other without padding, largest first, in the block that
                // starts at data[0].
                EXPECT_EQ(r.data[i], r.data[0] + offset) << "level " << i;
                int w = c.sizes[i].first, h = c.sizes[i].second;
                // Works out the step to the next level apart from the reader. For blocks_chain the
                // offsets are 0, 32, 40 and 48, and the sum ends at 56.
                switch (c.flags & kZimFormatMask) {
                case 0: offset += w * h * 4; break;
                case 3: offset += (w < 4 ? 4 : w) * (h < 4 ? 4 : h) / 2; break;
                default: offset += w * h * 2; break;
                }
            }
            // Compares the computed sum with the total written by hand, so an error in the switch
            // above cannot pass unnoticed.
            EXPECT_EQ(offset, c.total);
            EXPECT_TRUE(HoldsPattern(r.data[0], c.total));
            // Nothing is written past the levels that exist.
            EXPECT_EQ(r.widths[count], kSentinel);
            EXPECT_EQ(r.data[count], kPointerSentinel);
        }
    }
}

// A refusal for the header must come before any memory is tied to the result, which shows in
// data[0] still holding its sentinel. The sizes past 31 bits are made with 16-byte files, a header
// without payload, except where the payload itself has to look right. For chain_too_big, level 0
// takes 2147395600 bytes, just below the limit of 2147483647, and level 1 adds 536848900.
TEST_F(ZimTest, RefusesBadHeadersBeforeAllocating) {
    struct Case {
        const char *recipe;
        std::vector<std::string> messages;
        bool headerStored;  // widths[0], heights[0] and flags were written before the refusal
    };
    const Case cases[] = {
        {"lower_g:4:4:0:magic=ZIMg", {"E: Not a ZIM file"}, false},
        {"format_5:4:4:5", {"E: Invalid ZIM format 5"}, true},
        {"format_15_chain:8:8:0x11F", {"E: Invalid ZIM format 15"}, true},
        {"no_width:0:8:0", {"E: Invalid ZIM data size 0"}, true},
        {"no_width_chain:0:8:0x10", {"E: Invalid ZIM data size 0"}, true},
        {"no_height_zlib_chain:8:0:0x110", {"E: Invalid ZIM data size 0"}, true},
        // A negative side taken as unsigned would give a 32-level chain.
        {"negative_width_chain:-1:4:0x10", {"E: Invalid ZIM size -1x4"}, true},
        {"negative_height:4:-8:0", {"E: Invalid ZIM size 4x-8"}, true},
        // 32-bit arithmetic would see 65536 bytes here and accept the payload as exact.
        {"wraps_to_small:65537:16384:0:delta=-4294967296", {"E: Invalid ZIM data size 4295032832"}, true},
        {"wraps_to_zero:65536:16384:0:length=16", {"E: Invalid ZIM data size 4294967296"}, true},
        // Level 0 alone fits in 31 bits; the chain does not.
        {"chain_too_big:23170:23170:0x10:length=16", {"E: Invalid ZIM data size 2684244500"}, true},
        {"blocks_too_big:65536:65536:3:length=16", {"E: Invalid ZIM data size 2147483648"}, true},
        {"empty:1:1:0:length=0", {"E: ZIM data too short for its header: 0 bytes"}, false},
        {"magic_only:1:1:0:length=4", {"E: ZIM data too short for its header: 4 bytes"}, false},
        {"one_short:1:1:0:length=15", {"E: ZIM data too short for its header: 15 bytes"}, false},
    };
    std::vector<std::string> recipes;
    for (const Case &c : cases)
        recipes.push_back(c.recipe);
    Make(recipes);

    // Files shorter than the 16-byte header leave widths and flags untouched, as does a wrong
    // magic. The other refusals come after the three fields were stored, so a caller finds the
    // offending values in its arrays.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recipe);
        const std::string recipe = c.recipe;
        const std::string name = recipe.substr(0, recipe.find(':'));
        Result r;
        Parse(name, &r);
        EXPECT_EQ(r.levels, 0);
        EXPECT_EQ(Messages(), c.messages);
        EXPECT_EQ(r.data[0], kPointerSentinel);
        // The chain stops at the level that fails (level 1 of chain_too_big).
        EXPECT_EQ(r.widths[2], kSentinel);
        if (c.headerStored) {
            // The header is four magic bytes followed by width, height and flags as 32-bit
            // integers. They are read back from the file itself, so the table need not repeat
            // them.
            std::string header = ReadFile(dir / name).substr(4, 12);
            int32_t fields[3];
            memcpy(fields, header.data(), sizeof(fields));
            EXPECT_EQ(r.widths[0], fields[0]);
            EXPECT_EQ(r.heights[0], fields[1]);
            EXPECT_EQ(r.flags, fields[2]);
        } else {
            EXPECT_EQ(r.widths[0], kSentinel);
            EXPECT_EQ(r.flags, kSentinel);
        }
    }
}

// Here the header is valid and only the payload is wrong, so the sizes of all seven levels are
// filled in even when the image is refused. The full payload is 87376 bytes. A compressed stream
// that ends properly but yields too few bytes is reported with both counts, while one that fails
// to inflate, or inflates to more than fits, brings no message from the reader itself.
TEST_F(ZimTest, PayloadOfAnotherLength) {
    const std::string wide = ":256:64:";
    struct Case {
        std::string recipe;
        int levels;  // 7 delivered, or 0 refused with levels[0] null
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        // Extra raw bytes are cut off at the total.
        {"raw_long" + wide + "0x10:delta=8", 7, {"E: Wrong size data in ZIM: 87384 vs 87376"}},
        // A short payload would hand out bytes nobody wrote.
        {"raw_short" + wide + "0x10:delta=-1", 0, {"E: Wrong size data in ZIM: 87375 vs 87376"}},
        {"raw_none" + wide + "0x10:length=16", 0, {"E: Wrong size data in ZIM: 0 vs 87376"}},
        {"zlib_long" + wide + "0x110:delta=1", 0, {}},
        {"zlib_short" + wide + "0x110:delta=-1", 0, {"E: Wrong size data in ZIM: 87375 vs 87376"}},
        {"zlib_stored_short" + wide + "0x110:delta=-100:level=0", 0, {"E: Wrong size data in ZIM: 87276 vs 87376"}},
        {"zlib_no_trailer" + wide + "0x110:cut=4", 0, {}},
        {"zlib_cut" + wide + "0x110:cut=40", 0, {}},
        {"zlib_none" + wide + "0x110:length=16", 0, {}},
        {"zlib_junk" + wide + "0x110:junk=1", 0, {}},
        {"zlib_dictionary" + wide + "0x110:dict=1", 0, {}},
    };
    std::vector<std::string> recipes;
    for (const Case &c : cases)
        recipes.push_back(c.recipe);
    Make(recipes);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.recipe);
        Result r;
        Parse(c.recipe.substr(0, c.recipe.find(':')), &r);
        EXPECT_EQ(r.levels, c.levels);
        EXPECT_EQ(Messages(), c.messages);
        EXPECT_EQ(r.widths[6], 4);
        EXPECT_EQ(r.heights[6], 1);
        if (c.levels) {
            EXPECT_TRUE(HoldsPattern(r.data[0], 87376));
            // The last level is 4x1 at four bytes per pixel, so it fills the final 16 bytes.
            EXPECT_EQ(r.data[6], r.data[0] + 87376 - 16);
        } else {
            // Null rather than the sentinel: at this late stage a refusal clears the pointer, so
            // the caller is not left with one to a discarded block.
            EXPECT_EQ(r.data[0], nullptr);
        }
    }
}

TEST_F(ZimTest, RespectsTheCallersRoom) {
    // An 8x8 chain has levels of 8, 4, 2 and 1, and a 4096x4096 one has 13 because 4096 is 2 to
    // the 12th. The atlas file has no payload, so its message also shows that the room is checked
    // before the data.
    Make({"chain4:8:8:0x10", "atlas_chain13:4096:4096:0x113:length=16"});
    {
        Result r;
        // Room that fits exactly is enough; the entry behind it must stay untouched.
        Parse("chain4", &r, 4);
        EXPECT_EQ(r.levels, 4);
        EXPECT_EQ(r.widths[3], 1);
        EXPECT_EQ(r.widths[4], kSentinel);
    }
    struct Case {
        const char *name;
        int room;
        const char *message;
    };
    const Case cases[] = {
        {"chain4", 3, "E: ZIM image has 4 levels, room for 3"},
        // The dialog atlas's caller has twelve entries.
        {"atlas_chain13", 12, "E: ZIM image has 13 levels, room for 12"},
        {"chain4", 0, "E: No room for ZIM levels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.room));
        Result r;
        Parse(c.name, &r, c.room);
        EXPECT_EQ(r.levels, 0);
        EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
        // The index equals the room, so this is the first entry the caller did not offer. With
        // room 0 even widths[0] may not be written.
        EXPECT_EQ(r.widths[c.room], kSentinel);
        EXPECT_EQ(r.heights[c.room], kSentinel);
        EXPECT_EQ(r.data[0], kPointerSentinel);
    }
}

TEST_F(ZimTest, LoadsThroughTheFileLayer) {
    // LoadZimFile is called directly below, without Parse, so each block clears the diagnostics
    // itself.
    Make({"good.zim:256:64:0x110", "bad.zim:4:4:0:magic=ZIMg"});

    Result good;
    diagnostics.Clear();
    good.levels = LoadZimFile((dir / "good.zim").c_str(), good.widths, good.heights, &good.flags, good.data, 12);
    EXPECT_EQ(good.levels, 7);
    EXPECT_EQ(good.flags, 0x110);
    EXPECT_TRUE(HoldsPattern(good.data[0], 87376));
    EXPECT_TRUE(Messages().empty());

    Result bad;
    diagnostics.Clear();
    const std::string badPath = dir / "bad.zim";
    bad.levels = LoadZimFile(badPath.c_str(), bad.widths, bad.heights, &bad.flags, bad.data, 12);
    EXPECT_EQ(bad.levels, 0);
    // The order matters: the reader names the fault first, then the loader adds which file it was.
    EXPECT_EQ(Messages(), (std::vector<std::string>{"E: Not a ZIM file", "E: Not a valid ZIM file: " + badPath}));

    // The file layer reports a missing file itself; the reader adds nothing.
    for (const std::string &path : {dir / "missing.zim", std::string("assets/dabo_atlas.zim")}) {
        SCOPED_TRACE(path);
        Result missing;
        diagnostics.Clear();
        missing.levels =
            LoadZimFile(path.c_str(), missing.widths, missing.heights, &missing.flags, missing.data, 12);
        EXPECT_EQ(missing.levels, 0);
        EXPECT_TRUE(Messages().empty());
        EXPECT_EQ(missing.widths[0], kSentinel);
    }
}

// Builds a complete zlib stream in memory: two header bytes, the deflate data and a four-byte
// checksum. A dictionary must be set between deflateInit and the first deflate call; it marks the
// header, and a reader without the same dictionary cannot decode the stream.
std::string Deflate(const std::string &data, const std::string &dictionary = "") {
    z_stream s;
    // Zeroed allocator fields make zlib use its own malloc-based functions.
    memset(&s, 0, sizeof(s));
    EXPECT_EQ(deflateInit(&s, 9), Z_OK);
    if (!dictionary.empty())
        deflateSetDictionary(&s, reinterpret_cast<const Bytef *>(dictionary.data()), dictionary.size());
    // deflateBound gives the worst-case size, so a single call with Z_FINISH can reach
    // Z_STREAM_END. The unused tail is cut off afterwards.
    std::string out(deflateBound(&s, data.size()), '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Separates two failures a caller might treat differently: Z_BUF_ERROR means that the output did
// not fit, Z_DATA_ERROR that the stream is damaged, incomplete or needs a dictionary. The capacity
// goes in as the room and comes back as the number of bytes produced, so "roomy" passes 5100 and
// gets 5000.
TEST(InflateToSizeTest, ResultCodesAndCapacity) {
    std::string plain;
    for (int i = 0; i < 5000; i++)
        plain += static_cast<char>((i * 7) ^ (i >> 3));
    const std::string stream = Deflate(plain);
    std::string damaged = stream;
    // The two header bytes, read as a big-endian number, must be a multiple of 31. This flip moves
    // that number by 16384, which is not.
    damaged[0] ^= 0x40;  // the header check no longer holds

    struct Case {
        const char *name;
        std::string source;
        uint64_t capacity;
        int result;
        uint64_t produced;  // the capacity output after Z_OK
    };
    const Case cases[] = {
        {"exact", stream, plain.size(), Z_OK, plain.size()},
        {"roomy", stream, plain.size() + 100, Z_OK, plain.size()},
        {"too small", stream, plain.size() - 1, Z_BUF_ERROR, 0},
        {"cut short", stream.substr(0, stream.size() / 2), plain.size(), Z_DATA_ERROR, 0},
        {"no checksum", stream.substr(0, stream.size() - 4), plain.size(), Z_DATA_ERROR, 0},
        {"empty", "", plain.size(), Z_DATA_ERROR, 0},
        {"damaged header", damaged, plain.size(), Z_DATA_ERROR, 0},
        {"preset dictionary", Deflate(plain, "some dictionary"), plain.size(), Z_DATA_ERROR, 0},
    };
    constexpr size_t kGuard = 64;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out(c.capacity + kGuard, 0xEE);
        // A copy, because the call overwrites it and the guard check below needs the original
        // value.
        uint64_t capacity = c.capacity;
        int result = InflateToSize(out.data(), &capacity, reinterpret_cast<const uint8_t *>(c.source.data()),
                                   c.source.size());
        EXPECT_EQ(result, c.result);
        if (result == Z_OK) {
            EXPECT_EQ(capacity, c.produced);
            EXPECT_EQ(memcmp(out.data(), plain.data(), plain.size()), 0);
        }
        // Runs after failures too, since a stream that is too long must not spill over before it
        // is refused.
        for (size_t i = c.capacity; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xEE) << "written past the capacity at " << i;
    }
}

}  // namespace
