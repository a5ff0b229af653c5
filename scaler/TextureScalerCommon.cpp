/*
 * Checks a texture, expands it to 32-bit words, optionally deposterizes it and runs one scaling
 * method on it, handing back a pointer into its own output buffer. Upscale and UpscaleOrFill both
 * go through TryUpscale and differ in how they treat a single-coloured texture. The passes split
 * their rows over a shared thread pool, and each stage reads what the one before wrote, so a
 * RunOnSharedPool call must have finished its whole range before the next starts. The page buffers
 * are members reused between passes and calls, so one scaler must not serve two calls at once.
 */
#include "scaler/TextureScalerCommon.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "common/Config.h"
#include "common/Log.h"
#include "framework/thread/threadpool.h"
#include "scaler/ScalePasses.h"
#include "scaler/xbrz/xbrz.h"

namespace {

// TryUpscale tests the range from kXbrz to kHybridBicubic, so the values must stay contiguous with
// these two at the ends.
constexpr int kXbrz = 0;
constexpr int kHybrid = 1;
constexpr int kBicubic = 2;
constexpr int kHybridBicubic = 3;

// Widening before multiplying avoids int overflow. A factor of 1 gives the source size, f the size
// enlarged in one direction; for both directions callers multiply by f once more.
uint64_t Words(int width, int height, int factor) {
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(factor);
}

// The same range that the switches in ScalePasses handle.
bool SmoothFactorSupported(int factor) {
    return factor >= 2 && factor <= 5;
}

bool XbrzFactorSupported(int factor) {
    return factor >= 2 && factor <= 6;
}

}  // namespace

// Fills the weight tables up front, so the first bicubic pass need not do it.
TextureScaler::TextureScaler() {
    ScalePasses::EnsureBicubicTables();
}

TextureScaler::~TextureScaler() = default;  // the page buffers free themselves

// Factor 6 is thus accepted for plain xBRZ alone, and an unknown type takes no factor.
bool TextureScaler::FactorSupported(int scalingType, int factor) {
    switch (scalingType) {
    case kXbrz: return XbrzFactorSupported(factor);
    // The hybrid methods need both xBRZ and the smooth pass.
    case kHybrid:
    case kBicubic:
    case kHybridBicubic: return SmoothFactorSupported(factor);
    default: return false;
    }
}

// An empty texture counts as flat without data being read, so callers that need the distinction
// must test the size themselves.
bool TextureScaler::IsFlat(const uint32_t *data, uint32_t format, int width, int height) {
    if (width <= 0 || height <= 0)
        return true;
    size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (PixelSize(format) == 4) {
        uint32_t first = data[0];
        for (size_t i = 1; i < n; ++i)
            if (data[i] != first)
                return false;
        return true;
    }
    // Two 16-bit pixels per word; an odd last pixel is compared on its own.
    uint16_t first;
    std::memcpy(&first, data, sizeof(first));
    // A first pixel of 0x1234 gives 0x12341234, which lets the loop test two pixels per
    // comparison.
    uint32_t pair = first | (static_cast<uint32_t>(first) << 16);
    for (size_t i = 0; i < n / 2; ++i)
        if (data[i] != pair)
            return false;
    if (n % 2) {
        uint16_t last;
        // With 5 pixels the loop covers two words and this reads the two bytes at offset 8.
        // Comparing a whole word here would also read bytes beyond the last pixel.
        std::memcpy(&last, reinterpret_cast<const unsigned char *>(data) + (n - 1) * 2, sizeof(last));
        return last == first;
    }
    return true;
}

// The reference arguments change only at the very end, so any earlier return leaves the caller's
// texture as it was. The format is checked before IsFlat, which asks for its pixel size.
TextureScaler::Outcome TextureScaler::TryUpscale(uint32_t *&data, uint32_t &format, int &width, int &height,
                                                 int factor) {
    if (!IsSupportedFormat(format)) {
        ERROR_LOG(G3D, "iXBRZTexScaling: unsupported texture format");
        return Outcome::Refused;
    }
    const int type = g_Config.iTexScalingType;
    if (type < kXbrz || type > kHybridBicubic) {
        ERROR_LOG(G3D, "Unknown scaling type: %d", type);
        return Outcome::Refused;
    }
    // Checked ahead of the flat test, so UpscaleOrFill can rely on a valid factor when it gets
    // Flat. An xBRZ factor is refused without a message.
    if (!FactorSupported(type, factor)) {
        if (type == kHybrid)
            ERROR_LOG(G3D, "Bilinear upsampling only implemented for factors 2 to 5");
        else if (type != kXbrz)
            ERROR_LOG(G3D, "Bicubic upsampling only implemented for factors 2 to 5");
        return Outcome::Refused;
    }

    const int w = width, h = height, f = factor;
    if (IsFlat(data, format, w, h)) {
        INFO_LOG(G3D, "TextureScaler: early exit -- empty/flat texture");
        return Outcome::Flat;
    }

    const uint64_t outputWords = Words(w, h, f) * static_cast<uint64_t>(f);
    // Limits the output to what a signed 32-bit count can hold: 8192 x 8192 by 5 is 1677721600
    // words and passes, by 6 it is 2415919104 and is refused.
    if (outputWords > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        ERROR_LOG(G3D, "TextureScaler: %dx%d texture too large to scale by %d", w, h, f);
        return Outcome::Refused;
    }
    if (!bufInput.Reserve(Words(w, h, 1)) || !bufOutput.Reserve(outputWords))
        return Outcome::Refused;

    uint32_t *source = bufInput.data;
    // The pointer is passed by reference, so an override may point it elsewhere. The later steps
    // therefore read source rather than bufInput.data.
    ExpandTo8888(format, data, source, w, h);

    if (g_Config.bTexDeposterize) {
        if (!bufDeposter.Reserve(Words(w, h, 1)) || !ApplyDeposterize(source, bufDeposter.data, w, h))
            return Outcome::Refused;
        source = bufDeposter.data;
    }

    bool scaled = false;
    switch (type) {
    case kXbrz: scaled = RunXbrzPass(f, source, bufOutput.data, w, h); break;
    case kHybrid: scaled = RunHybridPass(f, source, bufOutput.data, w, h, false); break;
    case kBicubic: scaled = RunBicubicMitchellPass(f, source, bufOutput.data, w, h); break;
    case kHybridBicubic: scaled = RunHybridPass(f, source, bufOutput.data, w, h, true); break;
    }
    if (!scaled)
        return Outcome::Refused;

    // From here the caller's data points into bufOutput, which the next call may overwrite or
    // reallocate.
    format = FullColorFormat();
    data = bufOutput.data;
    width = w * f;
    height = h * f;
    return Outcome::Scaled;
}

bool TextureScaler::Upscale(uint32_t *&data, uint32_t &format, int &width, int &height, int factor) {
    return TryUpscale(data, format, width, height, factor) == Outcome::Scaled;
}

void TextureScaler::UpscaleOrFill(uint32_t *&data, uint32_t &format, int &width, int &height, int factor) {
    // Scaled needs no more work and Refused must leave the arguments alone, so both return here.
    // After Flat, data is still the original texture.
    if (TryUpscale(data, format, width, height, factor) != Outcome::Flat)
        return;
    // An empty texture has nothing to fill; it is handed back as it came.
    if (width <= 0 || height <= 0)
        return;

    uint32_t converted = 0;
    uint32_t *colorSource = &converted;
    // One pixel is enough, as all are equal. The colour is read back through colorSource because
    // the call may repoint it.
    ExpandTo8888(format, data, colorSource, 1, 1);
    const uint32_t color = colorSource[0];

    // The size check is repeated because TryUpscale returns Flat before reaching its own.
    const uint64_t outputWords = Words(width, height, factor) * static_cast<uint64_t>(factor);
    if (outputWords > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        ERROR_LOG(G3D, "TextureScaler: %dx%d texture too large to scale by %d", width, height, factor);
        return;
    }
    if (!bufOutput.Reserve(outputWords))
        return;

    const uint32_t byte = color & 0xFF;
    // memset can write a single repeated byte only, which suits 0xFFFFFFFF or 0; a colour such as
    // 0xFF000000 needs the word fill.
    if (color == byte * 0x01010101u)
        std::memset(bufOutput.data, static_cast<int>(byte), static_cast<size_t>(outputWords) * sizeof(uint32_t));
    else
        std::fill(bufOutput.data, bufOutput.data + outputWords, color);

    format = FullColorFormat();
    data = bufOutput.data;
    width *= factor;
    height *= factor;
}

// Runs two rounds of rows then columns, alternating between tmp and destination because a step
// cannot work in place. If the rows above and below match, 100, 100, 106, 106 becomes 100, 103,
// 103, 106 in the first round and 100, 101, 104, 106 in the second. The result ends in
// destination, which leaves bufTmp3 free for the hybrid pass.
bool TextureScaler::ApplyDeposterize(const uint32_t *source, uint32_t *destination, int width, int height) {
    if (!bufTmp3.Reserve(Words(width, height, 1)))
        return false;
    uint32_t *tmp = bufTmp3.data;
    RunOnSharedPool([=](int first, int end) { ScalePasses::DeposterizeHorizontal(source, tmp, width, first, end); },
                    0, height);
    RunOnSharedPool(
        [=](int first, int end) { ScalePasses::DeposterizeVertical(tmp, destination, width, height, first, end); },
        0, height);
    RunOnSharedPool(
        [=](int first, int end) { ScalePasses::DeposterizeHorizontal(destination, tmp, width, first, end); }, 0,
        height);
    RunOnSharedPool(
        [=](int first, int end) { ScalePasses::DeposterizeVertical(tmp, destination, width, height, first, end); },
        0, height);
    return true;
}

bool TextureScaler::RunXbrzPass(int factor, const uint32_t *source, uint32_t *destination, int width,
                                int height) {
    if (!XbrzFactorSupported(factor))
        return false;
    // The range counts source rows, although the output has factor times as many.
    RunOnSharedPool(
        [=](int first, int end) {
            xbrz::ScaleRows(static_cast<size_t>(factor), source, destination, width, height, xbrz::ColorFormat::ARGB,
                            xbrz::ScalerCfg(), first, end);
        },
        0, height);
    return true;
}

// Widens the rows into bufTmp1, then stretches the columns into destination. Checking the factor
// here gives one message instead of one per range.
bool TextureScaler::RunBilinearPass(int factor, const uint32_t *source, uint32_t *destination, int width,
                                    int height) {
    if (!SmoothFactorSupported(factor)) {
        ERROR_LOG(G3D, "Bilinear upsampling only implemented for factors 2 to 5");
        return false;
    }
    if (!bufTmp1.Reserve(Words(width, height, factor)))
        return false;
    uint32_t *tmp = bufTmp1.data;
    const int outWidth = width * factor;
    RunOnSharedPool(
        [=](int first, int end) { ScalePasses::BilinearHorizontal(factor, source, tmp, width, first, end); }, 0,
        height);
    // A separate run, because a range also reads the widened rows just outside it. The width
    // passed is now the enlarged one, while the height is still that of the source.
    RunOnSharedPool(
        [=](int first, int end) {
            ScalePasses::BilinearVertical(factor, tmp, destination, outWidth, height, first, end);
        },
        0, height);
    return true;
}

// Needs no scratch buffer, as both directions are done in one pass from source to destination.
static bool RunBicubic(ScalePasses::BicubicSet set, int factor, const uint32_t *source, uint32_t *destination,
                       int width, int height) {
    if (!SmoothFactorSupported(factor)) {
        ERROR_LOG(G3D, "Bicubic upsampling only implemented for factors 2 to 5");
        return false;
    }
    RunOnSharedPool(
        [=](int first, int end) {
            ScalePasses::BicubicRange(set, factor, source, destination, width, height, first, end);
        },
        0, height);
    return true;
}

// Supplies the smooth image of the bicubic hybrid; plain bicubic scaling uses the Mitchell set
// instead.
bool TextureScaler::RunBicubicBSplinePass(int factor, const uint32_t *source, uint32_t *destination, int width,
                                          int height) {
    return RunBicubic(ScalePasses::BicubicSet::BSpline, factor, source, destination, width, height);
}

bool TextureScaler::RunBicubicMitchellPass(int factor, const uint32_t *source, uint32_t *destination, int width,
                                           int height) {
    return RunBicubic(ScalePasses::BicubicSet::Mitchell, factor, source, destination, width, height);
}

// Builds an enlarged edge mask, then an xBRZ and a smooth image, and mixes the two by the mask.
// The order matters because scratch buffers are reused: bufTmp1 holds the mask, its horizontal
// enlargement and then the bilinear pass's rows; bufTmp2 holds the box sums and then the xBRZ
// image; bufTmp3 keeps the enlarged mask until the mix.
bool TextureScaler::RunHybridPass(int factor, const uint32_t *source, uint32_t *destination, int width,
                                  int height, bool bicubic) {
    if (!SmoothFactorSupported(factor)) {
        if (bicubic)
            ERROR_LOG(G3D, "Bicubic upsampling only implemented for factors 2 to 5");
        else
            ERROR_LOG(G3D, "Bilinear upsampling only implemented for factors 2 to 5");
        return false;
    }
    // Scratch 1 holds the edge mask first and the horizontal enlargement after it; reserving
    // for the larger use at once means no step can run out of memory half-way.
    const uint64_t scaledWords = Words(width, height, factor) * static_cast<uint64_t>(factor);
    // bufTmp2 first holds just width x height sums, but is reserved at full output size for the
    // xBRZ image that follows.
    if (!bufTmp1.Reserve(Words(width, height, factor)) || !bufTmp2.Reserve(scaledWords) ||
        !bufTmp3.Reserve(scaledWords))
        return false;
    uint32_t *mask = bufTmp1.data;
    uint32_t *summed = bufTmp2.data;
    uint32_t *enlarged = bufTmp3.data;
    const int outWidth = width * factor;

    RunOnSharedPool([=](int first, int end) { ScalePasses::EdgeMask(source, mask, width, height, first, end); },
                    0, height);
    RunOnSharedPool([=](int first, int end) { ScalePasses::BoxSum(mask, summed, width, height, first, end); }, 0,
                    height);
    // The summed mask reaches about 73 440: it is enlarged as whole values, not byte by byte.
    uint32_t *horizontal = bufTmp1.data;
    RunOnSharedPool(
        [=](int first, int end) {
            ScalePasses::MaskBilinearHorizontal(factor, summed, horizontal, width, first, end);
        },
        0, height);
    RunOnSharedPool(
        [=](int first, int end) {
            ScalePasses::MaskBilinearVertical(factor, horizontal, enlarged, outWidth, height, first, end);
        },
        0, height);

    // Overwrites the box sums, so the horizontal mask enlargement must be done by now.
    uint32_t *xbrzResult = bufTmp2.data;
    RunXbrzPass(factor, source, xbrzResult, width, height);
    // The smooth image goes straight into destination, where HybridMix expects it and blends over
    // it.
    if (bicubic)
        RunBicubicBSplinePass(factor, source, destination, width, height);
    else
        RunBilinearPass(factor, source, destination, width, height);

    // This range counts output rows, hence height * factor; the other runs here count source rows.
    RunOnSharedPool(
        [=](int first, int end) {
            ScalePasses::HybridMix(enlarged, xbrzResult, destination, outWidth, first, end);
        },
        0, height * factor);
    return true;
}
