/*
 * Compares the pixel converters with Mesa's own conversions. RoundTrip uploads texels in one
 * layout and reads them back in another, while Ours runs a converter over the same input at
 * several buffer alignments, so that both its vector and its scalar code are covered. The 16-bit
 * tests feed in every possible value; the 32-bit test uses a fixed pseudo-random sample. The tests
 * need a current GL context before they call RoundTrip.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/ColorConv.h"
#include "tests/gfx/GlTestContext.h"

using platform::gl;

namespace {

constexpr int kSide = 256;  // 256 x 256 texels: every 16-bit value once
constexpr int kTexels = kSide * kSide;

// Uploads the texels with the given format and type into an RGBA8 texture and reads them back
// through a framebuffer object with the given format and type.
template <typename Out>
std::vector<Out> RoundTrip(const void *texels, GLenum format, GLenum type, GLenum readFormat,
                           GLenum readType, size_t outPerTexel) {
    // `outPerTexel` counts elements of Out: 4 when each channel is read as a byte, 1 when a whole
    // texel is packed into one element.
    std::vector<Out> out(kTexels * outPerTexel);
    GLuint texture = 0;
    GLuint framebuffer = 0;
    gl.GenTextures(1, &texture);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Alignment 1 tells GL that rows follow each other without padding, as they do in both
    // vectors.
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, format, type, texels);
    gl.GenFramebuffers(1, &framebuffer);
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    // EXPECT rather than ASSERT: ASSERT returns without a value, which does not compile in a
    // function that returns a vector, and the objects below must still be deleted.
    EXPECT_EQ(gl.CheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    gl.ReadPixels(0, 0, kSide, kSide, readFormat, readType, out.data());
    EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &framebuffer);
    gl.DeleteTextures(1, &texture);
    return out;
}

// A pointer into the buffer whose address is `misalign` bytes past a multiple of 16.
template <typename T>
T *At(std::vector<T> &buffer, size_t misalign) {
    // Rounds up to a multiple of 16, then adds the offset: base 0x1008 with misalign 2 gives
    // 0x1010 + 2 = 0x1012. This uses up at most 15 + misalign bytes, which the buffer must have to
    // spare.
    uintptr_t base = reinterpret_cast<uintptr_t>(buffer.data());
    return reinterpret_cast<T *>(((base + 15) & ~uintptr_t(15)) + misalign);
}

// Our converter's output for the whole input, with destination and source at the given
// misalignments: 0 and 0 takes the vector blocks, anything else the scalar path.
template <typename D, typename S>
std::vector<D> Ours(void (*convert)(D *, const S *, int), const std::vector<S> &input,
                    size_t dstMisalign, size_t srcMisalign) {
    // The 16 spare elements are at least 32 bytes, even for 16-bit types. At needs at most 15 + 4
    // = 19 of them, so the shifted data still fits.
    std::vector<D> dstBuffer(input.size() + 16);
    std::vector<S> srcBuffer(input.size() + 16);
    D *dst = At(dstBuffer, dstMisalign);
    S *src = At(srcBuffer, srcMisalign);
    memcpy(src, input.data(), input.size() * sizeof(S));
    convert(dst, src, static_cast<int>(input.size()));
    return std::vector<D>(dst, dst + input.size());
}

// Byte offsets as destination, source. They have to be multiples of the element size, or the typed
// pointers would be misaligned for their own type: 2 suits a 16-bit source, 4 suits 16- and 32-bit
// destinations.
const size_t kPaths[][2] = {{0, 0}, {0, 2}, {4, 0}};

std::vector<uint16_t> AllValues() {
    std::vector<uint16_t> values(kTexels);
    for (int i = 0; i < kTexels; ++i) {
        // Texel i holds the value i, so in the tests below an index is also the input value to
        // report.
        values[i] = static_cast<uint16_t>(i);
    }
    return values;
}

}  // namespace

// Mesa widens 4-, 5- and 6-bit channels by the same bit replication as ours, so every byte of
// every 16-bit value is compared exactly.
TEST(ColorConvMesaTest, ExpandersMatchMesaForEveryValue) {
    REQUIRE_GL_CONTEXT();
    const std::vector<uint16_t> values = AllValues();
    // Each row pairs a converter with the format and type that describe its input to GL. The _REV
    // types put the first component in the lowest bits, so red is at the bottom in the Psp rows
    // and at the top in the Gl rows.
    const struct {
        const char *name;
        void (*convert)(uint32_t *, const uint16_t *, int);
        GLenum format, type;
    } cases[] = {
        {"ExpandGl5551ToRgba8888", ExpandGl5551ToRgba8888, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1},
        {"ExpandGl4444ToRgba8888", ExpandGl4444ToRgba8888, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4},
        {"ExpandGl565ToRgba8888", ExpandGl565ToRgba8888, GL_RGB, GL_UNSIGNED_SHORT_5_6_5},
        {"ExpandPsp5551ToRgba8888", ExpandPsp5551ToRgba8888, GL_RGBA,
         GL_UNSIGNED_SHORT_1_5_5_5_REV},
        {"ExpandPsp4444ToRgba8888", ExpandPsp4444ToRgba8888, GL_RGBA,
         GL_UNSIGNED_SHORT_4_4_4_4_REV},
        {"ExpandPsp565ToRgba8888", ExpandPsp565ToRgba8888, GL_RGB, GL_UNSIGNED_SHORT_5_6_5_REV},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // For example, 0x8000 as GL 5-6-5 has red 16, which widens to (16 << 3) | (16 >> 2) = 132,
        // so byte 4 * 0x8000 holds 132.
        std::vector<uint8_t> mesa =
            RoundTrip<uint8_t>(values.data(), c.format, c.type, GL_RGBA, GL_UNSIGNED_BYTE, 4);
        for (const auto &path : kPaths) {
            std::vector<uint32_t> ours = Ours(c.convert, values, path[0], path[1]);
            int mismatches = 0;
            // Stops after five mismatches per alignment, since a broken converter could otherwise
            // report 65536 failures.
            for (int i = 0; i < kTexels && mismatches < 5; ++i) {
                uint8_t bytes[4];
                // Taken as bytes in memory order, because Mesa's side was read as separate R, G,
                // B, A bytes.
                memcpy(bytes, &ours[i], 4);
                if (memcmp(bytes, &mesa[4 * i], 4) != 0) {
                    ++mismatches;
                    ADD_FAILURE() << "value 0x" << std::hex << i << ": ours " << ours[i]
                                  << ", Mesa R " << int(mesa[4 * i]) << " G "
                                  << int(mesa[4 * i + 1]) << " B " << int(mesa[4 * i + 2])
                                  << " A " << int(mesa[4 * i + 3])
                                  << " (misaligned by " << std::dec << path[0] << ", " << path[1]
                                  << ")";
                }
            }
        }
    }
}

// Mesa repacks between the layouts through 8-bit channels, which gives back every 4- and 5-bit
// value exactly, so the swaps are compared exactly too.
TEST(ColorConvMesaTest, SixteenBitSwapsMatchMesaRepacking) {
    REQUIRE_GL_CONTEXT();
    const std::vector<uint16_t> values = AllValues();
    // Swapping red and blue or reversing nibbles undoes itself (0x1234 becomes 0x4321 and back),
    // so those functions are checked in both directions. SwapLayout5551 moves alpha from the top
    // bit to the bottom bit, which is not its own inverse, so it has one direction.
    const struct {
        const char *name;
        void (*convert)(uint16_t *, const uint16_t *, int);
        GLenum format, fromType, toType;
    } cases[] = {
        {"SwapRedBlue565 API to console", SwapRedBlue565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5,
         GL_UNSIGNED_SHORT_5_6_5_REV},
        {"SwapRedBlue565 console to API", SwapRedBlue565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5_REV,
         GL_UNSIGNED_SHORT_5_6_5},
        {"Reverse4444Nibbles API to console", Reverse4444Nibbles, GL_RGBA,
         GL_UNSIGNED_SHORT_4_4_4_4, GL_UNSIGNED_SHORT_4_4_4_4_REV},
        {"Reverse4444Nibbles console to API", Reverse4444Nibbles, GL_RGBA,
         GL_UNSIGNED_SHORT_4_4_4_4_REV, GL_UNSIGNED_SHORT_4_4_4_4},
        {"SwapLayout5551 console to API", SwapLayout5551, GL_RGBA, GL_UNSIGNED_SHORT_1_5_5_5_REV,
         GL_UNSIGNED_SHORT_5_5_5_1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> mesa =
            RoundTrip<uint16_t>(values.data(), c.format, c.fromType, c.format, c.toType, 1);
        for (const auto &path : kPaths) {
            std::vector<uint16_t> ours = Ours(c.convert, values, path[0], path[1]);
            int mismatches = 0;
            for (int i = 0; i < kTexels && mismatches < 5; ++i) {
                if (ours[i] != mesa[i]) {
                    ++mismatches;
                    ADD_FAILURE() << std::hex << "value 0x" << i << ": ours 0x" << ours[i]
                                  << ", Mesa 0x" << mesa[i];
                }
            }
        }
    }
}

TEST(ColorConvMesaTest, SwapRedBlue8888MatchesBgraReadBack) {
    REQUIRE_GL_CONTEXT();
    std::vector<uint32_t> pixels(kTexels);
    uint32_t state = 12345;
    for (uint32_t &p : pixels) {
        // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives the same pixels on each
        // run.
        state = state * 1664525u + 1013904223u;
        p = state;
    }
    // Upload as RGBA and read back as BGRA exchanges the first and third bytes: 01 02 03 04 comes
    // back as 03 02 01 04.
    std::vector<uint32_t> mesa =
        RoundTrip<uint32_t>(pixels.data(), GL_RGBA, GL_UNSIGNED_BYTE, GL_BGRA, GL_UNSIGNED_BYTE, 1);
    for (const auto &path : kPaths) {
        // The source elements are 4 bytes wide here, so the offset 2 is doubled to keep them
        // aligned.
        EXPECT_TRUE(Ours(SwapRedBlue8888, pixels, path[0], path[1] * 2) == mesa)
            << "misaligned by " << path[0] << ", " << path[1] * 2;
    }
}
