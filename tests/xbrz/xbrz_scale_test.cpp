/*
 * Scales generated images and a few textures and compares the resulting words with ImageMagick's
 * output, with the same image scaled in row ranges, or with stored hashes. Rejected arguments are
 * detected through a target prefilled with a marker word. Where ImageMagick is absent, only the
 * parts that depend on it are left out. The last two tests run in child processes because they
 * examine the distance table at its first use, which happens once per process; the child's exit
 * code carries the result back.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scaler/xbrz/xbrz.h"
#include "tests/xbrz/xbrz_test_support.h"

namespace {

using xbrz::ColorFormat;
using xbrz_test::Image;
using xbrz_test::Lcg;

constexpr ColorFormat kFormats[] = {ColorFormat::RGB, ColorFormat::ARGB};

// Owns a fresh directory for the lifetime of one test. A constructor cannot make a test fail
// through ASSERT, so a failed creation shows as an empty path, which the test has to check before
// using it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/xbrz_tests.XXXXXX";
        // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
        // array and not a pointer to a literal.
        if (mkdtemp(pattern))
            path_ = pattern;
    }
    ~TempDir() {
        // With an error code, remove_all reports a failed removal without throwing a filesystem
        // error; an exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A failed open leaves the stream in a failed state and the write then does nothing, so the single
// check at the end covers the open too.
bool WriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), std::streamsize(size));
    return bool(f);
}

// Reads the file as words in host byte order, matching how WriteFile dumps them. A missing file
// gives an empty vector, and one to three trailing bytes are dropped: 10 bytes give 2 words.
std::vector<uint32_t> ReadWords(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // The extra parentheres around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Draws one random number per pixel in row order, even for patterns that ignore it, so the same
// size, pattern and seed give the same image. Changing the loop order would change the noise
// images and with them the golden hashes.
Image Generate(int width, int height, uint32_t (*pixel)(int x, int y, uint32_t random), uint64_t seed) {
    Image img{width, height, std::vector<uint32_t>(size_t(width) * size_t(height))};
    Lcg rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            img.pixels[size_t(y) * size_t(width) + size_t(x)] = pixel(x, y, rng.Next());
    return img;
}

// Random colours with random alpha, one per row or column: every corner of such an image has
// F = G and J = K, or F = J and G = K, or lies on the border.
uint32_t RowColour(int, int y, uint32_t) { return 0x9E3779B9u * uint32_t(y + 1) ^ 0x5A5A5A5Au; }
// The multiplier is odd, so multiplying modulo 2^32 maps different columns to different words, and
// the XOR keeps them different. No two stripes can therefore merge into one.
uint32_t ColumnColour(int x, int, uint32_t) { return 0x85EBCA6Bu * uint32_t(x + 7) ^ 0x3C3C3C3Cu; }
uint32_t Noise(int, int, uint32_t random) { return random; }
// All four bytes differ, so output with swapped channels could not pass as correct.
uint32_t OneColour(int, int, uint32_t) { return 0x80C06030u; }
// Few colours, many equal neighbours: all decision paths meet.
uint32_t FourColours(int, int, uint32_t random) {
    constexpr uint32_t palette[] = {0xFF000000, 0xFFFFFFFF, 0x00000000, 0xFF808080};
    // The top two bits give an index from 0 to 3, exactly the size of the palette: 0xC0000000 >>
    // 30 is 3, the grey.
    return palette[random >> 30];
}

// None of these images has a corner that blends, so both formats must reproduce each pixel
// unchanged, alpha included, and one reference serves for both.
TEST(XbrzScaleRows, UnblendedImagesEqualImageMagickNearestNeighbour) {
    if (!xbrz_test::ImageMagickAvailable())
        GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick)";
    TempDir dir;
    // Checked before the file names are built: with an empty path they would become /in.raw and
    // /out.raw in the root directory.
    ASSERT_FALSE(dir.path().empty());
    struct Case {
        const char* what;
        Image img;
    };
    const Case cases[] = {
        {"one colour", Generate(13, 9, OneColour, 1)},
        {"full-width horizontal stripes", Generate(11, 14, RowColour, 2)},
        {"full-height vertical stripes", Generate(14, 11, ColumnColour, 3)},
        {"a single row of noise: every corner is on the border", Generate(23, 1, Noise, 4)},
        {"a single column of noise (width 1)", Generate(1, 23, Noise, 5)},
    };
    const std::string in = dir.path() + "/in.raw", out = dir.path() + "/out.raw";
    for (const Case& c : cases) {
        // Both files are reused by all cases, so a failed write must stop the test; otherwise
        // convert could read the image of the previous case.
        ASSERT_TRUE(WriteFile(in, c.img.pixels.data(), c.img.pixels.size() * 4));
        for (size_t factor = 2; factor <= 6; ++factor) {
            const std::string size = std::to_string(c.img.width) + "x" + std::to_string(c.img.height);
            // Raw RGBA data has no header, so size and depth must be given on the command line.
            // The factor is turned into a percentage by appending two zeros: 3 becomes 300%.
            const std::string cmd = "convert -size " + size + " -depth 8 rgba:" + in + " -scale " +
                                    std::to_string(factor) + "00% -depth 8 rgba:" + out;
            ASSERT_TRUE(xbrz_test::RunCommand(cmd)) << cmd;
            const std::vector<uint32_t> magick = ReadWords(out);
            for (ColorFormat format : kFormats)
                EXPECT_EQ(xbrz_test::Scale(c.img, factor, format), magick)
                    << c.what << ", factor " << factor << ", format " << int(format);
        }
    }
}

TEST(XbrzScaleRows, RejectedArgumentsLeaveTheTargetUntouched) {
    const Image img = Generate(7, 5, Noise, 11);
    constexpr uint32_t kCanary = 0xDEADBEEF;
    struct Case {
        const char* what;
        size_t factor;
        ColorFormat format;
        int width, height, first, last;
    };
    // Each row spoils one aspect of an otherwise valid call. The factor (1 << 32) + 2 would look
    // like 2 if it were narrowed to 32 bits before the check. The ranges -4 to 0 and 5 to 9 lie
    // wholly outside the five rows, so clamping leaves nothing of them.
    const Case cases[] = {
        {"factor 0", 0, ColorFormat::ARGB, 7, 5, 0, 5},
        {"factor 1", 1, ColorFormat::ARGB, 7, 5, 0, 5},
        {"factor 7", 7, ColorFormat::RGB, 7, 5, 0, 5},
        {"factor 2 in the low 32 bits only", (size_t(1) << 32) + 2, ColorFormat::ARGB, 7, 5, 0, 5},
        {"format 2", 2, static_cast<ColorFormat>(2), 7, 5, 0, 5},
        {"format -1", 3, static_cast<ColorFormat>(-1), 7, 5, 0, 5},
        {"empty range", 2, ColorFormat::ARGB, 7, 5, 3, 3},
        {"inverted range", 2, ColorFormat::ARGB, 7, 5, 4, 2},
        {"range below the image", 2, ColorFormat::ARGB, 7, 5, -4, 0},
        {"range past the image", 2, ColorFormat::ARGB, 7, 5, 5, 9},
        {"width 0", 2, ColorFormat::ARGB, 0, 5, 0, 5},
        {"negative width", 2, ColorFormat::ARGB, -7, 5, 0, 5},
        {"height 0", 2, ColorFormat::ARGB, 7, 0, 0, 5},
    };
    for (const Case& c : cases) {
        // A new buffer for each case keeps a stray write from being blamed on later cases. It has
        // room for factor 6: 35 pixels times 36 is 1260 words.
        std::vector<uint32_t> target(img.pixels.size() * 6 * 6, kCanary);
        xbrz::ScaleRows(c.factor, img.pixels.data(), target.data(), c.width, c.height, c.format, xbrz::ScalerCfg(),
                        c.first, c.last);
        EXPECT_EQ(target, std::vector<uint32_t>(target.size(), kCanary)) << c.what;
    }
}

// Unlike the ranges rejected above, these overlap the image and must be cut to it. With 8 rows, -5
// to 100 becomes 0 to 8, and the pair becomes 0 to 4 and 4 to 8.
TEST(XbrzScaleRows, RangesAreClampedToTheImage) {
    const Image img = Generate(9, 8, Noise, 12);
    for (ColorFormat format : kFormats) {
        const std::vector<uint32_t> whole = xbrz_test::Scale(img, 3, format);
        EXPECT_EQ(xbrz_test::Scale(img, 3, format, {{-5, 100}}), whole);
        EXPECT_EQ(xbrz_test::Scale(img, 3, format, {{-1, 4}, {4, 9}}), whole);
    }
}

// Each range must produce exactly the rows of one pass, wherever the cuts fall. Running the
// ranges bottom-up also shows a range that writes into the rows of the one above it.
TEST(XbrzScaleRows, AnySplitIntoRowRangesGivesTheSameBytes) {
    std::vector<std::pair<const char*, Image>> images;
    images.emplace_back("noise", Generate(19, 17, Noise, 21));
    images.emplace_back("four-colour noise", Generate(31, 29, FourColours, 22));
    if (xbrz_test::ImageMagickAvailable()) {
        for (const char* name : {"brick.png", "snowball.png", "forest-tiles.png"}) {
            // The result may be empty, and ASSERT leaves the test before the dereference below.
            auto img = xbrz_test::LoadTexture(name);
            ASSERT_TRUE(img) << name;
            images.emplace_back(name, std::move(*img));
        }
    } else {
        std::printf("ImageMagick's convert is not installed: split test without the real textures\n");
    }
    for (const auto& [name, img] : images) {
        std::vector<std::pair<int, int>> single, uneven, backwards;
        for (int y = 0; y < img.height; ++y)
            single.emplace_back(y, y + 1);
        // The step cycles through 1 to 5, and y has to advance before the step changes, or ranges
        // would leave gaps. For 17 rows the cuts fall at 1, 3, 6, 10, 15 and 16, and the last
        // range is shortened to end at 17.
        for (int y = 0, step = 1; y < img.height; y += step, step = step % 5 + 1)
            uneven.emplace_back(y, std::min(y + step, img.height));
        // Walks up from the bottom in sevens; the topmost range takes what is left. For 17 rows:
        // 10 to 17, 3 to 10, 0 to 3.
        for (int y = img.height; y > 0; y -= 7)
            backwards.emplace_back(std::max(y - 7, 0), y);
        for (size_t factor = 2; factor <= 6; ++factor) {
            for (ColorFormat format : kFormats) {
                const std::vector<uint32_t> whole = xbrz_test::Scale(img, factor, format);
                EXPECT_EQ(xbrz_test::Scale(img, factor, format, single), whole)
                    << name << ": one-row ranges, factor " << factor << ", format " << int(format);
                EXPECT_EQ(xbrz_test::Scale(img, factor, format, uneven), whole)
                    << name << ": uneven ranges, factor " << factor << ", format " << int(format);
                EXPECT_EQ(xbrz_test::Scale(img, factor, format, backwards), whole)
                    << name << ": ranges in reverse order, factor " << factor << ", format " << int(format);
            }
        }
    }
}

// Pins the output bit for bit. The values were computed once, after the kernels had been checked
// against hand-derived blocks; a change here is a change of the scaler's output.
TEST(XbrzScaleRows, GoldenOutputs) {
    struct Golden {
        const char* image;
        size_t factor;
        uint64_t rgb, argb;  // FNV-1a of the target bytes
    };
    const Golden goldens[] = {
        {"noise", 2, 0xa9776adee5caeda2, 0x845941e7bb7f377d},
        {"noise", 3, 0xf08effe0c02a9c4d, 0x81f7092b15d4715c},
        {"noise", 4, 0xd1524126ebac211b, 0xffe5cadd5fd86eea},
        {"noise", 5, 0x76a15b8600d04118, 0xb6efbed5eddec1c},
        {"noise", 6, 0xaa5aba3bdc9f3427, 0xbe7d640961860491},
        {"four colours", 2, 0x1b1f0d5ea770daa1, 0x90628b390d1f53f0},
        {"four colours", 3, 0xcc3bd9c78ddb7e2f, 0xd95f03295fb13c45},
        {"four colours", 4, 0x14421a2b826d809f, 0xc1cb8d18e4de76bd},
        {"four colours", 5, 0xa8d333bb5602e6e7, 0x6bf1e04a21cd3e35},
        {"four colours", 6, 0xe86befeddf02846c, 0xacb21b245251c748},
        {"forest-tiles.png", 2, 0x80e36cf4d84db695, 0x24224ed6cdbf009a},
        {"forest-tiles.png", 3, 0x8b498125ec5cc789, 0x94a720c476f0ace4},
        {"forest-tiles.png", 4, 0xa53668ef0aab02f, 0x15008f03c45639de},
        {"forest-tiles.png", 5, 0x40cc84a2982ac69d, 0x1c796dead4a87038},
        {"forest-tiles.png", 6, 0x31abf7b9d18a2a18, 0x4a174be090a248c6},
    };
    // Sizes and seeds belong to the stored hashes: changing either means that the hashes no longer
    // apply, even if the scaler is unchanged.
    const Image noise = Generate(37, 41, Noise, 31);
    const Image fourColours = Generate(41, 37, FourColours, 32);
    std::optional<Image> texture;
    if (xbrz_test::ImageMagickAvailable())
        texture = xbrz_test::LoadTexture("forest-tiles.png");
    else
        std::printf("ImageMagick's convert is not installed: golden outputs of the real texture skipped\n");
    for (const Golden& g : goldens) {
        const std::string name = g.image;
        // A name other than the two generated ones stands for the texture. Without the texture the
        // pointer is null and those rows are passed over, while the generated images are still
        // checked.
        const Image* img = name == "noise"          ? &noise
                           : name == "four colours" ? &fourColours
                           : texture                ? &*texture
                                                    : nullptr;
        if (!img)
            continue;
        const uint64_t rgb = xbrz_test::Fnv1a(xbrz_test::Scale(*img, g.factor, ColorFormat::RGB));
        const uint64_t argb = xbrz_test::Fnv1a(xbrz_test::Scale(*img, g.factor, ColorFormat::ARGB));
        EXPECT_EQ(rgb, g.rgb) << g.image << ", factor " << g.factor << ", RGB";
        EXPECT_EQ(argb, g.argb) << g.image << ", factor " << g.factor << ", ARGB";
    }
}

// Each of these runs in a fresh process (the death-test child re-executes the program), so the
// call below is the first distance request of that process.

std::vector<uint32_t> EdgeImage() {
    // Diagonal edges everywhere: nearly every block blends, so a wrong table shows.
    return Generate(24, 20, [](int x, int y, uint32_t) { return (x + 2 * y) % 7 < 3 ? 0xFF2040F0u : 0xFFF0E020u; },
                    41)
        .pixels;
}

#if !defined(__SANITIZE_ADDRESS__)
// Ends through _exit on every path, with a code that names the step: 10 and 11 for setting up the
// limit, 12 for output written despite the missing table, 13 for restoring the limit, 14 for
// pixels left unwritten by the second call.
[[noreturn]] void ScaleWithoutMemoryForTheTable() {
    const std::vector<uint32_t> src = EdgeImage();
    constexpr uint32_t kCanary = 0xA5A5A5A5;
    // Source and target are allocated before the limit drops, so that the table is the only large
    // request made under it. The comparison copy made later is just 1920 words.
    std::vector<uint32_t> target(src.size() * 4, kCanary);
    // Room for a few more pages, not for 64 MiB.
    long pages = 0;
    // The first field of statm is the total size of the address space in pages, the same quantity
    // that RLIMIT_AS restricts.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    rlimit old{};
    if (pages == 0 || getrlimit(RLIMIT_AS, &old) != 0)
        _exit(10);
    rlimit low = old;
    // Current size plus 16 MiB: with 10000 pages of 4096 bytes the limit is 57737216 bytes. Only
    // the soft limit is lowered; the hard limit stays, which lets the process raise the soft one
    // again below.
    low.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(16) << 20);
    if (setrlimit(RLIMIT_AS, &low) != 0)
        _exit(11);
    xbrz::ScaleRows(2, src.data(), target.data(), 24, 20, ColorFormat::ARGB, xbrz::ScalerCfg(), 0, 20);
    if (target != std::vector<uint32_t>(target.size(), kCanary))
        _exit(12);  // wrote something without a table
    if (setrlimit(RLIMIT_AS, &old) != 0)
        _exit(13);
    // The next request tries again, and now succeeds.
    xbrz::ScaleRows(2, src.data(), target.data(), 24, 20, ColorFormat::ARGB, xbrz::ScalerCfg(), 0, 20);
    // The target still holds the marker in full at this point, so a remaining marker word means a
    // pixel that the second call did not write.
    if (std::count(target.begin(), target.end(), kCanary) != 0)
        _exit(14);
    _exit(0);
}
#endif

TEST(XbrzScaleRowsDeathTest, WithoutMemoryForTheTableNothingIsWrittenAndTheNextCallRetries) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not work under the address sanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ScaleWithoutMemoryForTheTable(), ::testing::ExitedWithCode(0), "");
#endif
}

// Lets eight threads make the first request of the process together, each writing to its own
// target, and compares their results with a scaling done afterwards.
[[noreturn]] void ScaleFromManyThreadsAtOnce() {
    const std::vector<uint32_t> src = EdgeImage();
    constexpr int kThreads = 8;
    std::vector<std::vector<uint32_t>> targets(kThreads, std::vector<uint32_t>(src.size() * 9));
    // Counts down from 8 as threads arrive. Each spins until it reaches 0, so a thread started
    // early cannot finish the table before the others have begun.
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs; the rest outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            xbrz::ScaleRows(3, src.data(), targets[size_t(t)].data(), 24, 20, ColorFormat::RGB, xbrz::ScalerCfg(), 0,
                            20);
        });
    }
    for (std::thread& t : threads)
        t.join();
    // A caller that did not wait for the table under construction would have read zeros.
    std::vector<uint32_t> reference(src.size() * 9);
    // Runs after all joins, when the table is complete, so it is a valid reference for the 4320
    // words of each target.
    xbrz::ScaleRows(3, src.data(), reference.data(), 24, 20, ColorFormat::RGB, xbrz::ScalerCfg(), 0, 20);
    for (const std::vector<uint32_t>& target : targets)
        if (target != reference)
            _exit(20);
    _exit(0);
}

TEST(XbrzScaleRowsDeathTest, ConcurrentFirstCallersAllWaitForTheTable) {
    // GoogleTest restores its flags after each test, so the style is set here again. A plainly
    // forked child would inherit a table already built by earlier tests, and there would be no
    // first call left to race for.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ScaleFromManyThreadsAtOnce(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
