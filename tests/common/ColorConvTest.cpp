/*
 * Checks the pixel converters against slow reference code driven by tables of channel positions
 * and widths. ReferenceRgba and Repack compute the expected pixel from a Layout, while Convert
 * runs the real function on buffers with chosen misalignments and watches for writes past the end.
 * The larger tests first prove the aligned run right value by value, then compare the other
 * alignments with that run. Further tests cover short rows, counts of zero or less, and conversion
 * in place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/ColorConv.h"

namespace {

// A 16-bit layout by the position and width of each channel (width 0: no alpha).
struct Layout {
    // Distance of the channel's lowest bit from bit 0 of the 16-bit value.
    int shift[4];  // R, G, B, A
    int bits[4];
};

constexpr Layout kGl5551 = {{11, 6, 1, 0}, {5, 5, 5, 1}};
constexpr Layout kGl4444 = {{12, 8, 4, 0}, {4, 4, 4, 4}};
constexpr Layout kGl565 = {{11, 5, 0, 0}, {5, 6, 5, 0}};
constexpr Layout kPsp5551 = {{0, 5, 10, 15}, {5, 5, 5, 1}};
constexpr Layout kPsp4444 = {{0, 4, 8, 12}, {4, 4, 4, 4}};
constexpr Layout kPsp565 = {{0, 5, 11, 0}, {5, 6, 5, 0}};

// For 0x07E0 in kGl565, channel 1 is (0x07E0 >> 5) & 63 = 63. A channel of width 0 has an empty
// mask and reads as 0.
uint32_t Field(uint16_t v, const Layout &l, int c) {
    return (v >> l.shift[c]) & ((1u << l.bits[c]) - 1);
}

// The value's bit pattern repeated from the top down until 8 bits are filled.
uint32_t Replicate(uint32_t v, int bits) {
    // Whole copies are appended until at least 8 bits are present, then the surplus low bits are
    // shifted out. The 6-bit value 32 becomes 100000100000, which is 12 bits, and dropping 4
    // leaves 10000010, or 130. A width of 0 would loop forever, so the caller must handle it.
    uint32_t out = 0;
    for (int filled = 0; filled < 8; filled += bits) {
        out = (out << bits) | v;
    }
    return out >> ((8 + bits - 1) / bits * bits - 8);
}

uint32_t ReferenceRgba(uint16_t v, const Layout &l) {
    uint32_t rgba = 0;
    for (int c = 0; c < 4; ++c) {
        // A layout without alpha yields opaque pixels, and testing the width here also keeps 0
        // away from Replicate.
        uint32_t byte = l.bits[c] == 0 ? 255 : Replicate(Field(v, l, c), l.bits[c]);
        rgba |= byte << (8 * c);
    }
    return rgba;
}

// Moves channels without rescaling them, so both layouts must give a channel the same width. From
// kPsp5551 to kGl5551, 0x8001 has red 1 and alpha 1, giving 1 << 11 | 1 << 0 = 0x0801.
uint16_t Repack(uint16_t v, const Layout &from, const Layout &to) {
    uint32_t out = 0;
    for (int c = 0; c < 4; ++c) {
        if (to.bits[c] > 0) {
            out |= Field(v, from, c) << to.shift[c];
        }
    }
    return static_cast<uint16_t>(out);
}

// A pointer into the buffer whose address is `misalign` bytes past a multiple of 16.
template <typename T>
T *At(std::vector<T> &buffer, size_t misalign) {
    // Rounding up can skip as many as 15 bytes, so the buffer needs that much room plus the
    // misalignment beyond the cells in use. The misalignment must be a multiple of the element
    // size.
    uintptr_t base = reinterpret_cast<uintptr_t>(buffer.data());
    uintptr_t aligned = (base + 15) & ~uintptr_t(15);
    return reinterpret_cast<T *>(aligned + misalign);
}

std::vector<uint16_t> AllValues() {
    std::vector<uint16_t> values(65536);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<uint16_t>(i);
    }
    return values;
}

// Runs the converter over `input` with the given misalignments of destination and source (in
// bytes) and returns the output; cells past the count must keep their guard value.
template <typename D, typename S>
std::vector<D> Convert(void (*convert)(D *, const S *, int), const std::vector<S> &input,
                   size_t dstMisalign, size_t srcMisalign) {
    // The cast cuts the pattern to 0xA5A5 for 16-bit cells.
    const D guard = static_cast<D>(0xA5A5A5A5u);
    // The 32 spare cells absorb the rounding in At, the misalignment and the four guard cells.
    // With 16-bit cells that is 64 bytes, against at most 15 + 10 + 8 for the alignments used
    // here.
    std::vector<D> dstBuffer(input.size() + 32, guard);
    std::vector<S> srcBuffer(input.size() + 32);
    D *dst = At(dstBuffer, dstMisalign);
    S *src = At(srcBuffer, srcMisalign);
    // An empty vector may return a null data pointer, which memcpy must not be given.
    if (!input.empty()) {
        memcpy(src, input.data(), input.size() * sizeof(S));
    }
    convert(dst, src, static_cast<int>(input.size()));
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dst[input.size() + i], guard) << "written past the count";
    }
    return std::vector<D>(dst, dst + input.size());
}

struct Expander {
    const char *name;
    void (*convert)(uint32_t *, const uint16_t *, int);
    Layout source;
};

const Expander kExpanders[] = {
    {"ExpandGl5551ToRgba8888", ExpandGl5551ToRgba8888, kGl5551},
    {"ExpandGl4444ToRgba8888", ExpandGl4444ToRgba8888, kGl4444},
    {"ExpandGl565ToRgba8888", ExpandGl565ToRgba8888, kGl565},
    {"ExpandPsp5551ToRgba8888", ExpandPsp5551ToRgba8888, kPsp5551},
    {"ExpandPsp4444ToRgba8888", ExpandPsp4444ToRgba8888, kPsp4444},
    {"ExpandPsp565ToRgba8888", ExpandPsp565ToRgba8888, kPsp565},
};

// A 16-bit to 16-bit conversion with the layouts it goes between; involution says whether a second
// pass must restore the input. It is false for SwapLayout5551: 0x8001 becomes 0x0801, and reading
// that as the source layout again gives 0x0804.
struct Swap16 {
    const char *name;
    void (*convert)(uint16_t *, const uint16_t *, int);
    Layout from, to;
    bool involution;
};

const Swap16 kSwaps[] = {
    {"SwapRedBlue565", SwapRedBlue565, kGl565, kPsp565, true},
    {"Reverse4444Nibbles", Reverse4444Nibbles, kGl4444, kPsp4444, true},
    {"SwapLayout5551", SwapLayout5551, kPsp5551, kGl5551, false},
};

// Destination and source misalignments: both aligned (vector blocks), then each one off.
const size_t kAlignments[][2] = {{0, 0}, {0, 2}, {2, 0}, {4, 0}, {6, 10}};

}  // namespace

TEST(ColorConvTest, KnownPixels) {
    struct Case {
        void (*convert)(uint32_t *, const uint16_t *, int);
        uint16_t in;
        uint32_t out;  // as R, G, B, A bytes in memory
    } cases[] = {
        {ExpandPsp5551ToRgba8888, 0x801F, 0xFF0000FF},  // red, opaque
        {ExpandPsp5551ToRgba8888, 0x7FFF, 0x00FFFFFF},  // white, transparent
        {ExpandGl565ToRgba8888, 0x07E0, 0xFF00FF00},    // green
        {ExpandGl565ToRgba8888, 0x0400, 0xFF008200},    // green 32 -> 130
        {ExpandPsp4444ToRgba8888, 0xF00F, 0xFF0000FF},
        {ExpandGl4444ToRgba8888, 0x1234, 0x44332211},
        {ExpandGl5551ToRgba8888, 0x0001, 0xFF000000},
    };
    for (const Case &c : cases) {
        uint32_t out = 0;
        // One pixel per call is too short for a whole block, so these values go through the code
        // for the remainder. For 0x1234 the top nibble is red, so 0x11 lands in the lowest byte
        // and alpha 0x44 in the highest.
        c.convert(&out, &c.in, 1);
        EXPECT_EQ(out, c.out) << std::hex << c.in;
    }
    uint16_t layout = 0;
    const uint16_t consoleRed1Opaque = 0x8001;
    SwapLayout5551(&layout, &consoleRed1Opaque, 1);
    EXPECT_EQ(layout, 0x0801);
}

// Every 16-bit value against a reference built from the layout tables, on the vector path and
// on the scalar path, which must agree byte for byte.
TEST(ColorConvTest, ExpandersMatchLayoutsOnEveryPath) {
    const std::vector<uint16_t> values = AllValues();
    for (const Expander &e : kExpanders) {
        SCOPED_TRACE(e.name);
        std::vector<uint32_t> aligned = Convert(e.convert, values, 0, 0);
        for (size_t v = 0; v < values.size(); ++v) {
            ASSERT_EQ(aligned[v], ReferenceRgba(values[v], e.source)) << std::hex << v;
        }
        for (const auto &a : kAlignments) {
            // The destination offset is doubled because its cells are 4 bytes wide: 2 becomes 4
            // and 6 becomes 12, so the pointer stays valid for uint32_t.
            EXPECT_TRUE(Convert(e.convert, values, a[0] * 2, a[1]) == aligned)
                << "misaligned by " << a[0] * 2 << " and " << a[1];
        }
    }
}

TEST(ColorConvTest, SixteenBitSwapsMatchLayoutsOnEveryPath) {
    const std::vector<uint16_t> values = AllValues();
    for (const Swap16 &s : kSwaps) {
        SCOPED_TRACE(s.name);
        std::vector<uint16_t> aligned = Convert(s.convert, values, 0, 0);
        for (size_t v = 0; v < values.size(); ++v) {
            ASSERT_EQ(aligned[v], Repack(values[v], s.from, s.to)) << std::hex << v;
        }
        for (const auto &a : kAlignments) {
            EXPECT_TRUE(Convert(s.convert, values, a[0], a[1]) == aligned)
                << "misaligned by " << a[0] << " and " << a[1];
        }
        std::vector<uint16_t> twice = Convert(s.convert, aligned, 0, 0);
        // Compared for equality with the flag, so a swap marked false must really change some
        // value on the second pass.
        EXPECT_EQ(twice == values, s.involution);
    }
}

TEST(ColorConvTest, SwapRedBlue8888OnEveryPath) {
    std::mt19937 rng(5);
    // 4099 is 4096 + 3, so a tail remains after the whole blocks.
    std::vector<uint32_t> pixels(4099);
    for (uint32_t &p : pixels) {
        p = rng();
    }
    std::vector<uint32_t> aligned = Convert(SwapRedBlue8888, pixels, 0, 0);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Comparing bytes in memory order avoids tying the check to how the integer is read: bytes
        // 0 and 2 trade places, 1 and 3 stay.
        uint8_t in[4], out[4];
        memcpy(in, &pixels[i], 4);
        memcpy(out, &aligned[i], 4);
        ASSERT_TRUE(out[0] == in[2] && out[1] == in[1] && out[2] == in[0] && out[3] == in[3]) << i;
    }
    for (const auto &a : kAlignments) {
        EXPECT_TRUE(Convert(SwapRedBlue8888, pixels, a[0] * 2, a[1] * 2) == aligned);
    }
    EXPECT_TRUE(Convert(SwapRedBlue8888, aligned, 0, 0) == pixels);
}

// Short rows exercise the tails: whole blocks, then pairs, then an odd last pixel. Nine pixels
// at aligned addresses are one block and one single pixel.
TEST(ColorConvTest, EveryShortCountAndAlignmentAgrees) {
    std::mt19937 rng(6);
    std::vector<uint16_t> row16(40);
    std::vector<uint32_t> row32(40);
    for (size_t i = 0; i < row16.size(); ++i) {
        row16[i] = static_cast<uint16_t>(rng());
        row32[i] = rng();
    }
    for (int count = 0; count <= 40; ++count) {
        SCOPED_TRACE(count);
        std::vector<uint16_t> in16(row16.begin(), row16.begin() + count);
        std::vector<uint32_t> in32(row32.begin(), row32.begin() + count);
        for (const auto &a : kAlignments) {
            for (const Expander &e : kExpanders) {
                std::vector<uint32_t> got = Convert(e.convert, in16, a[0] * 2, a[1]);
                for (int i = 0; i < count; ++i) {
                    // Short rows are compared with the reference directly, since an aligned run of
                    // the same length has its own tail to prove.
                    ASSERT_EQ(got[i], ReferenceRgba(in16[i], e.source)) << e.name;
                }
            }
            for (const Swap16 &s : kSwaps) {
                std::vector<uint16_t> got = Convert(s.convert, in16, a[0], a[1]);
                for (int i = 0; i < count; ++i) {
                    ASSERT_EQ(got[i], Repack(in16[i], s.from, s.to)) << s.name;
                }
            }
            // This only shows that the alignments agree with each other; the channel order itself
            // is proved by the test above.
            EXPECT_TRUE(Convert(SwapRedBlue8888, in32, a[0] * 2, a[1] * 2) ==
                        Convert(SwapRedBlue8888, in32, 4, 4));
        }
    }
}

TEST(ColorConvTest, NonPositiveCountWritesNothing) {
    // A negative count must end the work at once, not turn into a huge unsigned length.
    for (int count : {0, -1, -9}) {
        uint32_t out32[16];
        uint16_t out16[16];
        // Only the first cell is set. It converts to something other than the 0x5A fill, so a
        // single pixel written by mistake shows in the first output cell.
        alignas(16) uint16_t in16[16] = {0xFFFF};
        alignas(16) uint32_t in32[16] = {0xFFFFFFFF};
        for (const Expander &e : kExpanders) {
            memset(out32, 0x5A, sizeof(out32));
            e.convert(out32, in16, count);
            EXPECT_EQ(out32[0], 0x5A5A5A5Au) << e.name;
        }
        for (const Swap16 &s : kSwaps) {
            memset(out16, 0x5A, sizeof(out16));
            s.convert(out16, in16, count);
            EXPECT_EQ(out16[0], 0x5A5A) << s.name;
        }
        memset(out32, 0x5A, sizeof(out32));
        SwapRedBlue8888(out32, in32, count);
        EXPECT_EQ(out32[0], 0x5A5A5A5Au);
    }
}

// The swaps read each word before writing it, so one row may be both source and destination.
TEST(ColorConvTest, SwapsWorkInPlace) {
    std::mt19937 rng(7);
    for (size_t misalign : {0, 2}) {
        std::vector<uint16_t> input(301);
        for (uint16_t &v : input) {
            v = static_cast<uint16_t>(rng());
        }
        for (const Swap16 &s : kSwaps) {
            // The expected row comes from separate buffers, so a swap that overwrote pixels before
            // reading them would differ from it.
            std::vector<uint16_t> expected = Convert(s.convert, input, 0, 0);
            std::vector<uint16_t> buffer(input.size() + 16);
            uint16_t *row = At(buffer, misalign);
            memcpy(row, input.data(), input.size() * 2);
            s.convert(row, row, static_cast<int>(input.size()));
            EXPECT_TRUE(std::vector<uint16_t>(row, row + input.size()) == expected) << s.name;
        }
        std::vector<uint32_t> input32(301);
        for (uint32_t &v : input32) {
            v = rng();
        }
        std::vector<uint32_t> expected = Convert(SwapRedBlue8888, input32, 0, 0);
        std::vector<uint32_t> buffer(input32.size() + 8);
        // Doubled for the 4-byte cells, giving offsets 0 and 4.
        uint32_t *row = At(buffer, misalign * 2);
        memcpy(row, input32.data(), input32.size() * 4);
        SwapRedBlue8888(row, row, static_cast<int>(input32.size()));
        EXPECT_TRUE(std::vector<uint32_t>(row, row + input32.size()) == expected);
    }
}
