/*
 * Expands 16-bit texels to 32-bit words and smooths, enlarges, measures and blends such images,
 * one range of rows per call. Enlarging takes two steps, along rows and then along columns,
 * through templates fixed to one factor and one way of blending: byte by byte for colours, whole
 * words for edge masks. For a hybrid image the data runs from EdgeMask through BoxSum and the mask
 * enlargers into HybridMix, which also needs both enlarged images ready. Several steps read rows
 * next to their own range, so the step before must be complete for the whole image. Except in the
 * in-place mix, input and output must not overlap.
 */
#include "scaler/ScalePasses.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Log.h"

namespace ScalePasses {

namespace {

// The index counts 16-bit texels, not words. Copying the two bytes with memcpy avoids reading the
// word buffer through a pointer of another type.
inline uint32_t Load16(const uint32_t *source, size_t index) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char *>(source) + index * 2, sizeof(v));
    return v;
}

inline uint32_t Pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | (g << 8) | (b << 16) | (a << 24);
}

// Texel rows follow one another without padding, so with an odd width a row can start inside a
// word: at width 3, row 1 starts at texel 3, the upper half of word 1. One index therefore serves
// both sides, counting texels in the source and words in the destination.
template <typename Convert>
inline void ConvertRows(const uint32_t *source, uint32_t *destination, int width, int first, int end,
                        Convert convert) {
    for (int y = first; y < end; ++y) {
        size_t row = static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x)
            destination[row + x] = convert(Load16(source, row + x));
    }
}

// Neighbour and centre weight of each of the first ceil(f/2) sub-positions; the rest mirror
// them with the right (lower) neighbour. Every pair sums to 255.
constexpr uint8_t kBilinearPairs[4][3][2] = {
    {{44, 211}},
    {{64, 191}, {0, 255}},
    {{77, 178}, {26, 229}},
    {{102, 153}, {51, 204}, {0, 255}},
};

// In the vertical pass the "right" neighbour is the row below.
struct SubPosition {
    bool useRight;
    uint32_t neighbourWeight;
    uint32_t centreWeight;
};

// The factor must be 2 to 5, since factor - 2 indexes the table. For factor 3, k = 0 takes the
// left neighbour with 64/191, k = 1 the centre alone, and k = 2 mirrors to index 0 and takes the
// right neighbour with 64/191.
constexpr SubPosition BilinearSubPosition(int factor, int k) {
    bool left = k < (factor + 1) / 2;
    int index = left ? k : factor - 1 - k;
    return {!left, kBilinearPairs[factor - 2][index][0], kBilinearPairs[factor - 2][index][1]};
}

// (nw * n + cw * c) / 255 for each byte, truncating, with nw + cw = 255. Two bytes at a time
// in 16-bit lanes: a lane never exceeds 255 * 255, and (x + 1 + (x >> 8)) >> 8 is x / 255 there.
inline uint32_t BlendBytes(uint32_t n, uint32_t c, uint32_t nw, uint32_t cw) {
    // Masking out alternate bytes leaves 8 empty bits above each one, so a product with a weight
    // stays in its own lane.
    uint32_t even = (n & 0x00FF00FF) * nw + (c & 0x00FF00FF) * cw;
    uint32_t odd = ((n >> 8) & 0x00FF00FF) * nw + ((c >> 8) & 0x00FF00FF) * cw;
    // For a lane with n = 255, c = 0 and nw = 44 the sum is 11220; adding 1 and 11220 >> 8 = 43
    // gives 11264, and shifting yields 44. The largest lane, 65025, grows to 65280, so nothing
    // carries into the lane above. The last mask removes the bits that the shift moved down from
    // the upper lane.
    even = ((even + 0x00010001 + ((even >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
    odd = ((odd + 0x00010001 + ((odd >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
    return even | (odd << 8);
}

// Keeps the four channels apart. It shares the signature of WordBlend, so a kernel takes either
// one as its Blend argument.
struct ByteBlend {
    static uint32_t Apply(uint32_t n, uint32_t c, uint32_t nw, uint32_t cw) { return BlendBytes(n, c, nw, cw); }
};

// Mask values stay far below 2^32 / 255, so the whole-word sum cannot wrap.
struct WordBlend {
    static uint32_t Apply(uint32_t n, uint32_t c, uint32_t nw, uint32_t cw) { return (nw * n + cw * c) / 255; }
};

// Source row y becomes output row y, F times as wide. Nothing outside the row is read, so the
// height is not needed.
template <int F, typename Blend>
void HorizontalKernel(const uint32_t *source, uint32_t *destination, int width, int first, int end) {
    for (int y = first; y < end; ++y) {
        const uint32_t *in = source + static_cast<size_t>(y) * width;
        uint32_t *out = destination + static_cast<size_t>(y) * width * F;
        for (int x = 0; x < width; ++x) {
            uint32_t c = in[x];
            // At either end of a row the centre stands in for the absent neighbour. As the weights
            // sum to 255, blending a value with itself returns it unchanged.
            uint32_t l = x > 0 ? in[x - 1] : c;
            uint32_t r = x < width - 1 ? in[x + 1] : c;
            for (int k = 0; k < F; ++k) {
                SubPosition sp = BilinearSubPosition(F, k);
                out[x * F + k] = Blend::Apply(sp.useRight ? r : l, c, sp.neighbourWeight, sp.centreWeight);
            }
        }
    }
}

// Source row y produces output rows y * F to y * F + F - 1, so separate source ranges never write
// the same output row. The width is that of the already widened image.
template <int F, typename Blend>
void VerticalKernel(const uint32_t *source, uint32_t *destination, int width, int height, int first, int end) {
    for (int y = first; y < end; ++y) {
        const uint32_t *c = source + static_cast<size_t>(y) * width;
        // These rows may belong to a neighbouring range, so the horizontal pass must be complete
        // first. The first and last image rows are repeated outwards.
        const uint32_t *above = y > 0 ? c - width : c;
        const uint32_t *below = y < height - 1 ? c + width : c;
        for (int k = 0; k < F; ++k) {
            SubPosition sp = BilinearSubPosition(F, k);
            const uint32_t *n = sp.useRight ? below : above;
            uint32_t *out = destination + (static_cast<size_t>(y) * F + k) * width;
            uint32_t nw = sp.neighbourWeight, cw = sp.centreWeight;
            for (int x = 0; x < width; ++x)
                out[x] = Blend::Apply(n[x], c[x], nw, cw);
        }
    }
}

// Turns the run-time factor into a template argument. False means that nothing was written, and
// the caller decides whether to log it.
template <typename Blend>
bool DispatchHorizontal(int factor, const uint32_t *source, uint32_t *destination, int width, int first,
                        int end) {
    switch (factor) {
    case 2: HorizontalKernel<2, Blend>(source, destination, width, first, end); return true;
    case 3: HorizontalKernel<3, Blend>(source, destination, width, first, end); return true;
    case 4: HorizontalKernel<4, Blend>(source, destination, width, first, end); return true;
    case 5: HorizontalKernel<5, Blend>(source, destination, width, first, end); return true;
    default: return false;
    }
}

template <typename Blend>
bool DispatchVertical(int factor, const uint32_t *source, uint32_t *destination, int width, int height,
                      int first, int end) {
    switch (factor) {
    case 2: VerticalKernel<2, Blend>(source, destination, width, height, first, end); return true;
    case 3: VerticalKernel<3, Blend>(source, destination, width, height, first, end); return true;
    case 4: VerticalKernel<4, Blend>(source, destination, width, height, first, end); return true;
    case 5: VerticalKernel<5, Blend>(source, destination, width, height, first, end); return true;
    default: return false;
    }
}

// In byte arithmetic and without short-circuits, so that the byte loops vectorise 16 wide.
// (a >> 1) + (b >> 1) + (a & b & 1) is (a + b) >> 1 without leaving the byte.
inline unsigned char DeposterizeRule(unsigned char a, unsigned char c, unsigned char b) {
    unsigned char diffB = b > c ? static_cast<unsigned char>(b - c) : static_cast<unsigned char>(c - b);
    unsigned char diffA = a > c ? static_cast<unsigned char>(a - c) : static_cast<unsigned char>(c - a);
    // The centre must equal exactly one neighbour and lie within 8 of the other, which marks a
    // small step between two flat areas. With a = c = 100 and b = 106 the result is 103; with b =
    // 110 the step is too large and 100 stays.
    bool band = (a != b) & (((a == c) & (diffB <= 8)) | ((b == c) & (diffA <= 8)));
    unsigned char mean = static_cast<unsigned char>((a >> 1) + (b >> 1) + (a & b & 1));
    return band ? mean : c;
}

// Sums the differences of all four bytes, alpha included, so the result lies between 0 and 1020.
inline uint32_t ChannelDistance(uint32_t p, uint32_t q) {
    uint32_t sum = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        int a = static_cast<int>((p >> shift) & 0xFF);
        int b = static_cast<int>((q >> shift) & 0xFF);
        sum += static_cast<uint32_t>(std::abs(a - b));
    }
    return sum;
}

// An absent row counts as three absent neighbours: 3 x 400 = 1200.
constexpr uint32_t kOutsideRow = 1200;
constexpr uint32_t kOutsideColumn = 400;

}  // namespace

// Multiplying by 17 repeats the nibble, so 0 stays 0, 8 becomes 136 and 15 becomes 255. Red comes
// from the top nibble and alpha from the lowest.
void Convert4444To8888(const uint32_t *source, uint32_t *destination, int width, int first, int end) {
    ConvertRows(source, destination, width, first, end, [](uint32_t v) {
        return Pack(((v >> 12) & 0xF) * 17, ((v >> 8) & 0xF) * 17, ((v >> 4) & 0xF) * 17, (v & 0xF) * 17);
    });
}

// Copying the top bits of a channel into its empty low bits spreads 0..31 over the full 0..255: 16
// becomes 128 | 4 = 132 and 31 becomes 255. The single alpha bit gives 0 or 255.
void Convert5551To8888(const uint32_t *source, uint32_t *destination, int width, int first, int end) {
    ConvertRows(source, destination, width, first, end, [](uint32_t v) {
        uint32_t r = (v >> 11) & 0x1F, g = (v >> 6) & 0x1F, b = (v >> 1) & 0x1F;
        return Pack((r << 3) | (r >> 2), (g << 3) | (g >> 2), (b << 3) | (b >> 2), (v & 1) ? 255 : 0);
    });
}

// Green has six bits and so needs shifts of 2 and 4, where 63 becomes 252 | 3 = 255. The format
// carries no alpha, so the result is opaque.
void Convert565To8888(const uint32_t *source, uint32_t *destination, int width, int first, int end) {
    ConvertRows(source, destination, width, first, end, [](uint32_t v) {
        uint32_t r = (v >> 11) & 0x1F, g = (v >> 5) & 0x3F, b = v & 0x1F;
        return Pack((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2), 255);
    });
}

// The message is logged once per call, so a caller that splits the image into ranges should check
// the factor beforehand.
void BilinearHorizontal(int factor, const uint32_t *source, uint32_t *destination, int width, int first,
                        int end) {
    if (!DispatchHorizontal<ByteBlend>(factor, source, destination, width, first, end))
        ERROR_LOG(G3D, "Bilinear upsampling only implemented for factors 2 to 5");
}

void BilinearVertical(int factor, const uint32_t *source, uint32_t *destination, int width, int height,
                      int first, int end) {
    if (!DispatchVertical<ByteBlend>(factor, source, destination, width, height, first, end))
        ERROR_LOG(G3D, "Bilinear upsampling only implemented for factors 2 to 5");
}

// Ignores the dispatcher's result: a factor outside 2 to 5 leaves the destination as it was,
// without a message.
void MaskBilinearHorizontal(int factor, const uint32_t *source, uint32_t *destination, int width, int first,
                            int end) {
    DispatchHorizontal<WordBlend>(factor, source, destination, width, first, end);
}

void MaskBilinearVertical(int factor, const uint32_t *source, uint32_t *destination, int width, int height,
                          int first, int end) {
    DispatchVertical<WordBlend>(factor, source, destination, width, height, first, end);
}

void DeposterizeHorizontal(const uint32_t *source, uint32_t *destination, int width, int first, int end) {
    // Without this check a width of 0 would write to outWords[-1].
    if (width <= 0)
        return;
    for (int y = first; y < end; ++y) {
        const uint32_t *inWords = source + static_cast<size_t>(y) * width;
        uint32_t *outWords = destination + static_cast<size_t>(y) * width;
        // The end pixels lack a neighbour on one side and are copied. At width 1 both lines write
        // the same pixel and the loop below does not run.
        outWords[0] = inWords[0];
        outWords[width - 1] = inWords[width - 1];
        const unsigned char *in = reinterpret_cast<const unsigned char *>(inWords);
        unsigned char *out = reinterpret_cast<unsigned char *>(outWords);
        // Bytes of one channel lie four apart, so the whole row is one byte loop.
        for (int i = 4; i < (width - 1) * 4; ++i)
            out[i] = DeposterizeRule(in[i - 4], in[i], in[i + 4]);
    }
}

void DeposterizeVertical(const uint32_t *source, uint32_t *destination, int width, int height, int first,
                         int end) {
    for (int y = first; y < end; ++y) {
        const uint32_t *inWords = source + static_cast<size_t>(y) * width;
        uint32_t *outWords = destination + static_cast<size_t>(y) * width;
        // The first and last rows have no row on one side, so they are copied; this also keeps the
        // pointers below inside the image.
        if (y == 0 || y == height - 1) {
            std::memcpy(outWords, inWords, static_cast<size_t>(width) * 4);
            continue;
        }
        const unsigned char *in = reinterpret_cast<const unsigned char *>(inWords);
        const unsigned char *above = reinterpret_cast<const unsigned char *>(inWords - width);
        const unsigned char *below = reinterpret_cast<const unsigned char *>(inWords + width);
        unsigned char *out = reinterpret_cast<unsigned char *>(outWords);
        // The byte at the same offset one row up or down belongs to the same channel, so a single
        // loop covers all four channels.
        for (int i = 0; i < width * 4; ++i)
            out[i] = DeposterizeRule(above[i], in[i], below[i]);
    }
}

namespace {

// The general rule for one pixel, for the border of the image.
uint32_t EdgeValue(const uint32_t *source, int width, int height, int x, int y) {
    const uint32_t c = source[static_cast<size_t>(y) * width + x];
    uint32_t sum = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        int yy = y + dy;
        // A flat corner pixel scores 1200 for the absent row and 400 for the absent neighbour in
        // each of the two remaining rows, 2000 in all. A flat inside pixel scores 0.
        if (yy < 0 || yy >= height) {
            sum += kOutsideRow;
            continue;
        }
        const uint32_t *n = source + static_cast<size_t>(yy) * width;
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0)
                continue;
            int xx = x + dx;
            if (xx < 0 || xx >= width)
                sum += kOutsideColumn;
            else
                sum += ChannelDistance(n[xx], c);
        }
    }
    return sum;
}

inline uint16_t AbsDiff(unsigned char a, unsigned char b) {
    return static_cast<uint16_t>(a > b ? a - b : b - a);
}

}  // namespace

void EdgeMask(const uint32_t *source, uint32_t *mask, int width, int height, int first, int end) {
    // Inside pixels: the byte differences to the eight neighbours, summed per byte position (at
    // most 8 x 255) in a loop that vectorises, then the four bytes of each pixel added up.
    std::vector<uint16_t> byteSums(width > 2 ? static_cast<size_t>(width) * 4 : 0);
    for (int y = first; y < end; ++y) {
        uint32_t *out = mask + static_cast<size_t>(y) * width;
        // The byte loop needs a row above and below and at least one inside column. Other rows go
        // pixel by pixel through EdgeValue, which checks the bounds; for these widths byteSums is
        // empty.
        if (y == 0 || y == height - 1 || width <= 2) {
            for (int x = 0; x < width; ++x)
                out[x] = EdgeValue(source, width, height, x, y);
            continue;
        }
        const unsigned char *c = reinterpret_cast<const unsigned char *>(source + static_cast<size_t>(y) * width);
        const unsigned char *up = c - static_cast<size_t>(width) * 4;
        const unsigned char *down = c + static_cast<size_t>(width) * 4;
        // The first and last four entries are never filled, because the end pixels do not use
        // byteSums.
        for (int i = 4; i < (width - 1) * 4; ++i) {
            const unsigned char v = c[i];
            byteSums[i] = static_cast<uint16_t>(AbsDiff(up[i - 4], v) + AbsDiff(up[i], v) + AbsDiff(up[i + 4], v) +
                                                AbsDiff(c[i - 4], v) + AbsDiff(c[i + 4], v) +
                                                AbsDiff(down[i - 4], v) + AbsDiff(down[i], v) +
                                                AbsDiff(down[i + 4], v));
        }
        out[0] = EdgeValue(source, width, height, 0, y);
        for (int x = 1; x < width - 1; ++x) {
            const uint16_t *b = &byteSums[static_cast<size_t>(x) * 4];
            // Widening the first term makes the whole sum 32-bit; an inside pixel reaches at most
            // 4 x 2040 = 8160.
            out[x] = static_cast<uint32_t>(b[0]) + b[1] + b[2] + b[3];
        }
        out[width - 1] = EdgeValue(source, width, height, width - 1, y);
    }
}

void BoxSum(const uint32_t *mask, uint32_t *destination, int width, int height, int first, int end) {
    // A 3x3 kernel of ones over signed 32-bit mask values, border repeated; the absolute value
    // is stored. Summed as three-row column sums, then three columns of those.
    std::vector<int64_t> columns(width);
    for (int y = first; y < end; ++y) {
        const uint32_t *rows[3];
        for (int ky = 0; ky < 3; ++ky) {
            // Clamping repeats the border row: for y = 0 the rows read are 0, 0 and 1.
            int yy = std::clamp(y - 1 + ky, 0, height - 1);
            rows[ky] = mask + static_cast<size_t>(yy) * width;
        }
        // Going through int32_t keeps the sign of a mask word, and the 64-bit sums cannot
        // overflow.
        for (int x = 0; x < width; ++x)
            columns[x] = static_cast<int64_t>(static_cast<int32_t>(rows[0][x])) + static_cast<int32_t>(rows[1][x]) +
                         static_cast<int32_t>(rows[2][x]);
        uint32_t *out = destination + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            // Column sums are reused by up to three pixels. At the left border the first one
            // counts twice: sums 10, 20, 30 give 10 + 10 + 20 = 40 for x = 0.
            int64_t sum = columns[std::max(x - 1, 0)] + columns[x] + columns[std::min(x + 1, width - 1)];
            out[x] = static_cast<uint32_t>(sum < 0 ? -sum : sum);
        }
    }
}

// The destination must already hold the smooth image, which is read and overwritten in place, so
// running this twice on a row would blend twice. The range counts output rows, not source rows.
void HybridMix(const uint32_t *enlargedMask, const uint32_t *xbrzResult, uint32_t *destination, int outWidth,
               int first, int end) {
    for (int y = first; y < end; ++y) {
        size_t row = static_cast<size_t>(y) * outWidth;
        const uint32_t *m = enlargedMask + row;
        const uint32_t *x = xbrzResult + row;
        uint32_t *d = destination + row;
        for (int i = 0; i < outWidth; ++i) {
            // Capping first keeps the product within 32 bits. A mask of 4096 gives 127, so the
            // smooth image gets 128; masks up to 32 round down to 0.
            uint32_t a = std::min(m[i], kHybridThreshold) * 255 / kHybridThreshold;
            uint32_t mixed = BlendBytes(x[i], d[i], a, 255 - a);
            // Where xBRZ is fully transparent the result is too, even if the smooth image would
            // bring in some alpha.
            if ((x[i] >> 24) == 0)
                mixed &= 0x00FFFFFF;
            d[i] = mixed;
        }
    }
}

}  // namespace ScalePasses
