// The dialog drawing library: start-up and teardown in kernel memory, the frame's list and its
// submission, full blocks, text layout; the produced lists and vertices decoded by an
// independent Python reader of GE lists and compared with what each call should draw.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Debugger/MemoryWatch.h"
#include "Core/MemMap.h"
#include "DaboTestSupport.h"
#include "GPU/GPUInterface.h"

namespace {

using dabo_test::DaboTest;
using test_support::RunShell;
using test_support::ShellQuote;

// A copy of an allocator block's fields, which stays readable after the allocator changes or frees
// the block itself.
struct TakenBlock {
    std::string tag;
    uint32_t start;
    uint32_t size;
};

// Follows the allocator's own chain upwards from the bottom and leaves out free blocks, so the
// result shows both what is reserved and in which order it lies.
std::vector<TakenBlock> KernelBlocks() {
    std::vector<TakenBlock> blocks;
    for (const BlockAllocator::Block *b = KernelPartitionAllocator.GetBottom(); b; b = b->next)
        if (b->taken)
            blocks.push_back({b->tag, b->start, b->size});
    return blocks;
}

// Paired with a GPU kind that would otherwise be accepted, this host makes start-up refuse for its
// own reason alone.
class HostSkippingDrawing : public guest_test::RecordingHost {
public:
    bool ShouldSkipDrawing() override { return true; }
};

// The words DaboBeginList puts in front of the first drawing command, 33 in all. The tests use the
// sum as the index of the first word a call produced, so a change to the frame's set-up must be
// matched here.
constexpr size_t kPrologueWords = 13 + 15 + 5;

TEST_F(DaboTest, StartupReservesItsBlocksAndTeardownGivesThemBack) {
    const uint32_t freeBefore = KernelPartitionAllocator.GetTotalFreeBytes();
    StartLibrary();
    const DaboStatus s = DaboCurrentStatus();
    EXPECT_EQ(s.atlasWidth, 2048u);
    EXPECT_EQ(s.atlasHeight, 2048u);

    // From the bottom of kernel memory, in the order they are taken.
    const std::vector<TakenBlock> blocks = KernelBlocks();
    // The loop below indexes the expected table by block number, so a different count has to stop
    // the test here. It also shows that nothing else holds kernel memory at this point.
    ASSERT_EQ(blocks.size(), 6u);
    const struct {
        const char *tag;
        uint32_t address;
        uint32_t size;
    } expected[] = {
        {"Dabo Display List", s.listBase, 65536},        {"Dabo Vertex Data", s.vertexBase, 65536},
        {"Dabo List Args", s.listArgs, 256},             {"Dabo Saved Context", s.savedContext, 2048},
        {"Dabo Atlas Texture", s.atlasTexture, 2048 * 2048 / 2}, {"Dabo Texture Palette", s.paletteAddr, 256},
    };
    // Each block must begin where the one before it ended. From the partition's start the vertices
    // lie at +0x10000, the list arguments at +0x20000, the saved context at +0x20100, the atlas at
    // +0x20900 and the palette at +0x220900.
    uint32_t next = kKernelPartitionStart;
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(expected[i].tag);
        EXPECT_EQ(blocks[i].tag, expected[i].tag);
        EXPECT_EQ(blocks[i].start, expected[i].address);
        EXPECT_EQ(blocks[i].start, next);
        EXPECT_EQ(blocks[i].size, expected[i].size);  // the partition's grain is 256 bytes
        next = blocks[i].start + blocks[i].size;
    }

    EXPECT_EQ(ReadGuestU32(s.listArgs), 8u);
    EXPECT_EQ(ReadGuestU32(s.listArgs + 4), s.savedContext);
    // The index fills the top four bits while the lower twelve stay set: entry 0 is 0x0FFF, entry
    // 1 is 0x1FFF and entry 15 is 0xFFFF. A texel's 4-bit coverage thus picks a colour that
    // differs only in those top bits.
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(ReadGuestU16(s.paletteAddr + 2 * i), 0x0FFF + i * 0x1000) << "entry " << i;
    char line[160];
    snprintf(line, sizeof(line),
             "Dabo drawing library initialized. DL: %08x Data: %08x Atlas: %08x (2097152) Args: %08x", s.listBase,
             s.vertexBase, s.atlasTexture, s.listArgs);
    EXPECT_EQ(log->Count(std::string("D[SCEGE]: ") + line), 1);
    EXPECT_EQ(log->Count("Util\\DaboDraw.cpp:"), 1);

    __DaboTeardown();
    EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), freeBefore);
    const DaboStatus off = DaboCurrentStatus();
    EXPECT_FALSE(off.on);
    // The addresses are combined with OR, so the result is zero only when every one of them has
    // been cleared.
    EXPECT_EQ(off.listBase | off.vertexBase | off.atlasTexture | off.paletteAddr | off.listArgs | off.savedContext,
              0u);
}

TEST_F(DaboTest, WithoutGpuOrAtlasTheLibraryStaysOffAndDrawsNothing) {
    HostSkippingDrawing skipping;
    const struct {
        const char *name;
        int gpuKind;
        HostInterface *host;
        bool atlas;
        const char *line;
    } cases[] = {
        {"null GPU", 0, &host, true, "N[SCEGE]: Not initializing Dabo - GPU is NullGpu"},
        {"host skips drawing", 1, &skipping, true, "N[SCEGE]: Not initializing Dabo - GPU is NullGpu"},
        {"no atlas", 1, &host, false, "E[SCEGE]: Dabo init failed - no atlas texture. Dabo stuff will not be drawn."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Log and GPU calls are emptied for each case, because the counts below expect exactly one
        // line and no calls from this case alone.
        log->Clear();
        gpu.calls.clear();
        CurrentEmulationParameters()->gpuKind = c.gpuKind;
        CurrentHost = c.host;
        // Sources are dropped and registered again in each round, so the last case really has
        // nowhere to load the atlas from.
        UnregisterAllAssetSources();
        if (c.atlas) {
            ASSERT_TRUE(RegisterAssetSource("", &assets));
        }
        const uint32_t freeBefore = KernelPartitionAllocator.GetTotalFreeBytes();
        // The filled 0x20000 bytes are where the display list and the vertices would lie after a
        // successful start, 65536 bytes each. A drawing call that wrote there with the library off
        // would break the pattern, which is checked after the calls.
        FillGuestMemory(kKernelPartitionStart, 0xAA, 0x20000);

        __DaboStartup();
        EXPECT_FALSE(DaboCurrentStatus().on);
        EXPECT_EQ(KernelPartitionAllocator.GetTotalFreeBytes(), freeBefore);
        EXPECT_EQ(log->Count(c.line), 1);
        EXPECT_EQ(log->Count("Util\\DaboDraw.cpp:"), 1);
        if (!c.atlas) {
            EXPECT_EQ(log->Count("Failed to load dabo_atlas.zim.\n\nPlace it in the directory \"assets\" under "
                                 "your ZANTOR directory."),
                      1);
        }

        DaboBeginList();
        DaboFillRect(0, 0, 10, 10, 0xFFFFFFFF);
        DaboPutText("Hello", 10, 10, 0, 1.0f, 0xFFFFFFFF);
        DaboPutAtlasImage(kDaboImageCross, 0, 0, 37, 37, 0xFFFFFFFF);
        DaboTextureOff();
        DaboEndList();
        EXPECT_TRUE(gpu.calls.empty());
        const uint8_t *kernel = GetPointerRange(kKernelPartitionStart, 0x20000);
        ASSERT_NE(kernel, nullptr);
        bool untouched = true;
        for (uint32_t i = 0; i < 0x20000; ++i)
            untouched = untouched && kernel[i] == 0xAA;
        EXPECT_TRUE(untouched);
        __DaboTeardown();
    }
    // The skipping host is local to this test, so the global pointer must be moved off it before
    // the function returns.
    CurrentHost = &host;
}

TEST_F(DaboTest, AFrameIsQueuedOnlyWhenItDrewSomethingWithInterruptsOffAroundIt) {
    StartLibrary();
    const DaboStatus s = DaboCurrentStatus();

    DaboBeginList();
    DaboEndList();
    EXPECT_TRUE(gpu.calls.empty());
    std::vector<uint32_t> words = ListWords();
    // An empty frame is still closed with its two final words, and only the submission is left
    // out. The list in memory therefore stays well formed: 33 words of prologue and 2 of ending.
    ASSERT_EQ(words.size(), kPrologueWords + 2);
    EXPECT_EQ(words[kPrologueWords - 1], 0x1280019Eu);
    EXPECT_EQ(words[kPrologueWords], 0x0F000000u);
    EXPECT_EQ(words[kPrologueWords + 1], 0x0C000000u);

    // The watch covers the vertex block only. A rectangle is two vertices, and two hits mean that
    // each vertex reaches memory as one write rather than field by field.
    AddMemoryWatch({s.vertexBase, s.vertexBase + kDaboBlockBytes, kWatchWrite, kWatchLog, 0});
    DaboBeginList();
    DaboFillRect(1, 2, 3, 4, 0xFF0000FF);
    // Read before the frame is closed: DaboEndList appends two words of four bytes, so the end
    // address handed to the GPU lies 8 bytes further on.
    const uint32_t stall = DaboCurrentStatus().listWrite + 8;
    DaboEndList();
    const std::vector<MemoryWatch> watches = ListMemoryWatches();
    ClearMemoryWatches();
    ASSERT_EQ(watches.size(), 1u);
    EXPECT_EQ(watches[0].hits, 2u);  // one report per vertex

    ASSERT_EQ(gpu.calls.size(), 3u);
    // The order matters: interrupts go off before the list is queued and come back on after it,
    // with no other GPU call in between.
    EXPECT_EQ(gpu.calls[0], (gpu_test::GpuCall{"SetInterruptsEnabled", 0, 0, 0}));
    EXPECT_EQ(gpu.calls[1], (gpu_test::GpuCall{"QueueDisplayList", s.listBase, stall, static_cast<uint32_t>(-2),
                                               s.listArgs, 0}));
    EXPECT_EQ(gpu.calls[2], (gpu_test::GpuCall{"SetInterruptsEnabled", 1, 0, 0}));
    EXPECT_TRUE(log->Contains("Dabo enqueued display list 889192448"));  // id 0 as the guest sees it

    words = ListWords();
    // The top byte of a word is its command, which leaves 24 bits for data, so the vertex address
    // is split over two words. Address 0x08812300 would give 0x10080000 for its upper byte and
    // 0x01812300 for the rest.
    const std::vector<uint32_t> rect = {0x1E000000,
                                        0x10000000 + ((s.vertexBase >> 8) & 0xFF0000),
                                        0x01000000 + (s.vertexBase & 0xFFFFFF),
                                        0x04060002,
                                        0x1E000001,
                                        0x0F000000,
                                        0x0C000000};
    ASSERT_EQ(words.size(), kPrologueWords + rect.size());
    EXPECT_EQ(std::vector<uint32_t>(words.begin() + kPrologueWords, words.end()), rect);
}

// Text layout, measured: lines, widest line and line height. Glyphs of the atlas font advance
// 18 pixels at scale 1 (ideographs 24); a line is 37.4375 high.
TEST_F(DaboTest, LayoutBreaksWordsCutsWithEllipsisAndMeasures) {
    // A width limit has no effect without a wrap flag, as the unwrapped "a b" shows. Without the
    // ellipsis flag a word wider than the limit is kept whole and may exceed it. The no-break
    // space literal is split in two because B is a hexadecimal digit and would otherwise be read
    // as part of the escape.
    const struct {
        const char *name;
        const char *text;
        float scale;
        int wrap;
        int maxWidth;
        int lines;
        float width;
    } cases[] = {
        {"empty text is one empty line", "", 1.0f, 0, 0, 1, 0.0f},
        {"one line", "Hello", 1.0f, 0, 0, 1, 90.0f},
        {"scaled", "AB", 2.0f, 0, 0, 1, 72.0f},
        {"two one-letter words at a width of one letter", "a b", 1.0f, kDaboWrapWords, 20, 2, 20.0f},
        {"the same without wrapping", "a b", 1.0f, 0, 20, 1, 54.0f},
        {"a long word alone is drawn whole", "ABCDEFGHIJ", 1.0f, kDaboWrapWords, 100, 1, 180.0f},
        {"a long word with ellipsis fills the width", "ABCDEFGHIJ", 1.0f, kDaboWrapWords | kDaboWrapEllipsis, 100,
         1, 100.0f},
        {"full stop, line feed, word", "word.\nsecond", 1.0f, 0, 0, 2, 108.0f},
        {"line feed ends a line", "A\nBC", 1.0f, 0, 0, 2, 36.0f},
        {"tab and carriage return have no width", "A\tB\rC", 1.0f, 0, 0, 1, 54.0f},
        {"ideographs break anywhere", "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89", 1.0f, kDaboWrapWords, 50, 2, 48.0f},
        {"ideographs one per line", "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89", 1.0f, kDaboWrapWords, 30, 3, 24.0f},
        {"ideographs unwrapped", "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89", 1.0f, 0, 0, 1, 72.0f},
        {"no-break space drawn as a space", "A\xC2\xA0" "B", 1.0f, 0, 0, 1, 54.0f},
        {"missing glyph drawn as the replacement", "\xE3\x81\x82", 1.0f, 0, 0, 1, 18.0f},
        {"words wrap at their spaces", "aa bb cc", 1.0f, kDaboWrapWords, 100, 2, 100.0f},
        {"a long word after another goes whole onto the next line", "a ABCDEFGHIJ", 1.0f,
         kDaboWrapWords | kDaboWrapEllipsis, 100, 2, 180.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs start at -1 because 0 is a valid width, so a value that was never written
        // cannot pass for the empty text's result.
        float width = -1.0f, height = -1.0f;
        int lines = -1;
        DaboTextExtent(&width, &height, &lines, c.text, c.scale, c.wrap, c.maxWidth);
        EXPECT_EQ(lines, c.lines);
        // A line broken at a space keeps that space, but its width counts only up to the limit.
        // "aa bb cc" at 100 breaks after "aa bb ", which is 6 x 18 = 108, and reports 100. At
        // scale 2, "AB" gives 2 x 18 x 2 = 72.
        EXPECT_FLOAT_EQ(width, c.width);
        EXPECT_FLOAT_EQ(height, 37.4375f * c.scale);  // one line, whatever the count
    }
    // Any output may be left out.
    int lines = 0;
    DaboTextExtent(nullptr, nullptr, &lines, "A\nB", 1.0f, 0, 0);
    EXPECT_EQ(lines, 2);
}

// Every kind of call, every alignment, scaled, wrapped and cut text, in one frame.
void DrawOracleFrame(std::vector<std::string> &calls) {
    // Each drawing call is followed by its description in JSON for the Python reader, in the same
    // order, so the two must be changed together. Colours are written in decimal because JSON has
    // no hexadecimal numbers: 0xFF00FF00 becomes 4278255360. Descriptions are appended, so the
    // vector must come in empty.
    DaboBeginList();
    DaboFillRect(10, 20, 110, 70, 0xFF00FF00);
    calls.push_back(R"({"kind": "rect", "x1": 10, "y1": 20, "x2": 110, "y2": 70, "color": 4278255360})");
    DaboPutAtlasImage(kDaboImageCross, 200, 100, 37, 37, 0xFFFFFFFF);
    calls.push_back(R"({"kind": "image", "image": 0, "x": 200, "y": 100, "w": 37, "h": 37, "color": 4294967295})");
    DaboPutAtlasImage(kDaboImageTriangle, 20.5f, 30, 82, 70, 0x80FF8040);
    calls.push_back(R"({"kind": "image", "image": 3, "x": 20.5, "y": 30, "w": 82, "h": 70, "color": 2164228160})");
    DaboPutAtlasImage(kDaboImageCircle, 1, 2, 39, 39, 0xFF000000);
    calls.push_back(R"({"kind": "image", "image": 1, "x": 1, "y": 2, "w": 39, "h": 39, "color": 4278190080})");
    DaboPutAtlasImage(kDaboImageSquare, 3, 4, 35, 35, 0xFF000000);
    calls.push_back(R"({"kind": "image", "image": 2, "x": 3, "y": 4, "w": 35, "h": 35, "color": 4278190080})");

    const struct {
        int align;
        const char *name;
    } aligns[] = {{0, "top-left"},         {kDaboAlignBottom, "bottom"},
                  {kDaboAlignHCenter, "h-centre"}, {kDaboAlignVCenter, "v-centre"},
                  {kDaboAlignRight, "right"},      {kDaboAlignHCenter | kDaboAlignVCenter, "centre"},
                  {kDaboAlignRight | kDaboAlignBottom, "bottom-right"}};
    for (const auto &a : aligns) {
        // The anchor is the middle of the 480 x 272 screen. The two lines differ in width, 18 and
        // 72 pixels, so that horizontal alignment has to place them by their size.
        DaboPutText("A\nBC x", 240, 136, a.align, 1.0f, 0xFFFFFFFF);
        calls.push_back(std::string(R"({"kind": "text", "name": ")") + a.name +
                        R"(", "x": 240, "y": 136, "align": )" + std::to_string(a.align) +
                        R"(, "scale": 1.0, "color": 4294967295, "lines": ["A", "BC x"]})");
    }
    DaboPutText("Hi!", 7, 9, 0, 0.5f, 0xC0FFFFFF);
    calls.push_back(R"({"kind": "text", "name": "half scale", "x": 7, "y": 9, "align": 0, "scale": 0.5,
                        "color": 3238002687, "lines": ["Hi!"]})");
    // The fraction of the width is dropped, leaving 40. "ab" takes 36 and fits, "cd" does not, and
    // the space stays at the end of the first line.
    DaboPutWrappedText("ab cd", 50, 60, 40.9f, 0, 1.0f, 0xFFFFFFFF);
    calls.push_back(R"({"kind": "text", "name": "wrapped at 40", "x": 50, "y": 60, "align": 0, "scale": 1.0,
                        "color": 4294967295, "lines": ["ab ", "cd"]})");
    // 24 letters fit before the ellipsis at 480 - 3 x 18; the ellipsis follows the pen.
    DaboPutText("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ", 0, 200, 0, 1.0f, 0xFFFFFFFF);
    calls.push_back(R"({"kind": "text", "name": "cut at the screen width", "x": 0, "y": 200, "align": 0,
                        "scale": 1.0, "color": 4294967295, "lines": ["ABCDEFGHIJKLMNOPQRSTUVWX..."]})");
    // Taking the ellipsis off leaves 100 - 3 x 18 = 46. A, B and C start at 0, 18 and 36, while D
    // would start at 54, so three letters remain. The call passes no flags, yet the word is cut,
    // unlike in a measurement with kDaboWrapWords alone.
    DaboPutWrappedText("ABCDEFGHIJ", 5, 5, 100, 0, 1.0f, 0xFFFFFFFF);
    calls.push_back(R"({"kind": "text", "name": "long word cut", "x": 5, "y": 5, "align": 0, "scale": 1.0,
                        "color": 4294967295, "lines": ["ABC..."]})");
    DaboEndList();
}

TEST_F(DaboTest, ProducedListsDecodeToTheExpectedQuadsTextureCoordinatesAndColours) {
    for (bool exdata : {false, true}) {
        SCOPED_TRACE(exdata ? "float texture coordinates" : "16-bit texture coordinates");
        // The mode is set before start-up, and each round ends in a teardown, so both formats run
        // on a freshly started library.
        ExdataMode = exdata;
        StartLibrary();
        std::vector<std::string> calls;
        DrawOracleFrame(calls);
        const std::vector<uint32_t> words = ListWords();
        ASSERT_GT(words.size(), kPrologueWords);
        // The texture coordinate format shows in the lowest bit of the last prologue word, which
        // is why both variants are spelt out.
        EXPECT_EQ(words[kPrologueWords - 1], exdata ? 0x1280019Fu : 0x1280019Eu);
        int exitCode = -1;
        const std::string report = dabo_test::CheckFrameWithReader(calls, &exitCode);
        EXPECT_EQ(exitCode, 0) << report;
        __DaboTeardown();
    }
}

TEST_F(DaboTest, FullBlocksEndTheFrameCleanly) {
    StartLibrary();
    const DaboStatus s = DaboCurrentStatus();
    // The word after each block belongs to the next one and must survive.
    const uint32_t afterVertices = ReadGuestU32(s.vertexBase + kDaboBlockBytes);
    const uint32_t afterList = ReadGuestU32(s.listBase + kDaboBlockBytes);

    // Vertices first: 65536 / 20 bytes hold 1638 rectangles.
    DaboBeginList();
    std::vector<std::string> calls;
    for (int i = 0; i < 2000; ++i) {
        // The call that finds no room is itself refused and sets the flag. A rectangle is
        // therefore expected only if the flag was clear both before and after its call.
        const bool fits = !DaboCurrentStatus().frameFull;
        DaboFillRect(float(i % 480), float(i % 272), float(i % 480 + 1), float(i % 272 + 1), 0xFF000000u + i);
        if (fits && !DaboCurrentStatus().frameFull)
            calls.push_back("{\"kind\": \"rect\", \"x1\": " + std::to_string(i % 480) + ", \"y1\": " +
                            std::to_string(i % 272) + ", \"x2\": " + std::to_string(i % 480 + 1) + ", \"y2\": " +
                            std::to_string(i % 272 + 1) + ", \"color\": " + std::to_string(0xFF000000u + i) + "}");
    }
    EXPECT_TRUE(DaboCurrentStatus().frameFull);
    // A vertex takes 20 bytes and a rectangle 40, so 1638 of them fill 65520 bytes and the last 16
    // stay unused. At five list words each they need only 32760 bytes of list, so the vertices run
    // out first.
    EXPECT_EQ(calls.size(), 1638u);
    DaboPutText("more", 0, 0, 0, 1.0f, 0xFFFFFFFF);  // refused as well
    DaboEndList();
    EXPECT_LE(DaboCurrentStatus().vertexWrite, s.vertexBase + kDaboBlockBytes);
    // 362 rectangles and the text were refused, but the message may appear only once per frame.
    EXPECT_EQ(log->Count("Dabo frame full"), 1);
    ASSERT_EQ(Queued().size(), 1u);
    // The recorded size is an address, the position just behind the list's last word, and not a
    // byte count.
    EXPECT_EQ(Queued()[0].size, DaboCurrentStatus().listWrite);
    int exitCode = -1;
    const std::string report = dabo_test::CheckFrameWithReader(calls, &exitCode);
    EXPECT_EQ(exitCode, 0) << report;

    // Then the list: texture switches take list words only.
    gpu.calls.clear();
    DaboBeginList();
    EXPECT_FALSE(DaboCurrentStatus().frameFull);
    // Texture switches alone draw nothing, and a frame that drew nothing is not queued, so one
    // rectangle goes first.
    DaboFillRect(0, 0, 1, 1, 0xFFFFFFFF);
    // At 15 words a switch, 2000 of them would take 120000 bytes, well beyond the block's 65536.
    for (int i = 0; i < 2000; ++i)
        DaboUseAtlasTexture();
    EXPECT_TRUE(DaboCurrentStatus().frameFull);
    const uint32_t refused = DaboCurrentStatus().listWrite;
    DaboTextureOff();  // the frame takes nothing more, not even one word that would fit
    EXPECT_EQ(DaboCurrentStatus().listWrite, refused);
    DaboEndList();
    const DaboStatus full = DaboCurrentStatus();
    EXPECT_LE(full.listWrite, s.listBase + kDaboBlockBytes);
    EXPECT_GT(full.listWrite, s.listBase + kDaboBlockBytes - 15 * 4 - 8);  // no room left for one more switch
    // Even a full frame ends with its two closing words, so room for them has to be held back when
    // a call is accepted or refused.
    EXPECT_EQ(ReadGuestU32(full.listWrite - 8), 0x0F000000u);
    EXPECT_EQ(ReadGuestU32(full.listWrite - 4), 0x0C000000u);
    ASSERT_EQ(Queued().size(), 1u);
    EXPECT_EQ(Queued()[0].size, full.listWrite);
    calls = {R"({"kind": "rect", "x1": 0, "y1": 0, "x2": 1, "y2": 1, "color": 4294967295})"};
    const std::string listReport = dabo_test::CheckFrameWithReader(calls, &exitCode);
    EXPECT_EQ(exitCode, 0) << listReport;

    // Single words fill the list to its last word, finish and end included.
    gpu.calls.clear();
    DaboBeginList();
    DaboFillRect(0, 0, 1, 1, 0xFFFFFFFF);
    // Each call must add its word even though the texture is already off, or this loop would never
    // end.
    while (!DaboCurrentStatus().frameFull)
        DaboTextureOff();
    DaboEndList();
    // With the prologue, the rectangle's 5 words and the closing 2, the single words make up the
    // rest of the block's 16384. One word less would mean that too much is held back, one more
    // would spill into the vertices.
    EXPECT_EQ(DaboCurrentStatus().listWrite, s.listBase + kDaboBlockBytes);
    EXPECT_EQ(ReadGuestU32(s.listBase + kDaboBlockBytes - 4), 0x0C000000u);
    EXPECT_EQ(Queued().size(), 1u);

    EXPECT_EQ(ReadGuestU32(s.vertexBase + kDaboBlockBytes), afterVertices);
    EXPECT_EQ(ReadGuestU32(s.listBase + kDaboBlockBytes), afterList);
}

}  // namespace
