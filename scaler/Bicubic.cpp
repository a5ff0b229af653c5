#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "common/CPUDetect.h"
#include "common/Log.h"
#include "scaler/ScalePasses.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SCALER_HAVE_SSE41_KERNELS 1
#else
#define SCALER_HAVE_SSE41_KERNELS 0
#endif

namespace ScalePasses {

namespace {

constexpr int kSets = 2;
constexpr int kFactors = 4;  // 2..5
constexpr int kMaxFactor = 5;
constexpr int kTaps = 25;

// The non-zero taps of one sub-position in tap order (tx outer, ty inner), so that skipping the
// zero weights keeps the order of the sums.
struct TapList {
    int count;
    int8_t tx[kTaps];
    int8_t ty[kTaps];
    float weight[kTaps];
};

float g_weights[kSets][kFactors][kMaxFactor][kMaxFactor][kTaps];
float g_norms[kSets][kFactors][kMaxFactor][kMaxFactor];
TapList g_tapLists[kSets][kFactors][kMaxFactor][kMaxFactor];
std::once_flag g_tablesOnce;

// Mitchell-Netravali cubic; every operation rounded to single precision in this order.
float MitchellNetravali(float x, float b, float c) {
    const float s = 0.16666667f;
    if (x >= 2.0f)
        return 0.0f;
    float x2 = x * x;
    float x3 = x2 * x;
    if (x >= 1.0f) {
        float t = (6.0f * b + 30.0f * c) * x2 * s;
        t = t - (6.0f * c + b) * x3 * s;
        t = t - (12.0f * b + 48.0f * c) * x * s;
        return t + (8.0f * b + 24.0f * c) * s;
    }
    float u = (12.0f - 9.0f * b) - 6.0f * c;
    float v = (12.0f * b - 18.0f) + 6.0f * c;
    return ((u * x3 + v * x2) + (6.0f - 2.0f * b)) * s;
}

void FillTables() {
    const float params[kSets][2] = {{1.0f, 0.0f}, {0.334f, 0.334f}};
    for (int set = 0; set < kSets; ++set) {
        for (int f = 2; f <= kMaxFactor; ++f) {
            float q = 1.0f / static_cast<float>(f);
            for (int xs = 0; xs < kMaxFactor; ++xs) {
                for (int ys = 0; ys < kMaxFactor; ++ys) {
                    float ax = (static_cast<float>(xs) + 0.5f) * q;
                    float ay = (static_cast<float>(ys) + 0.5f) * q;
                    float *w = g_weights[set][f - 2][xs][ys];
                    TapList &list = g_tapLists[set][f - 2][xs][ys];
                    list.count = 0;
                    float sum = 0.0f;
                    for (int tx = -2; tx <= 2; ++tx) {
                        for (int ty = -2; ty <= 2; ++ty) {
                            float dx = ax - (static_cast<float>(tx) + 0.5f);
                            float dy = ay - (static_cast<float>(ty) + 0.5f);
                            float d = std::sqrt(dx * dx + dy * dy);
                            float k = MitchellNetravali(std::fabs(d), params[set][0], params[set][1]);
                            w[(tx + 2) * 5 + (ty + 2)] = k;
                            sum += k;
                            if (k != 0.0f) {
                                list.tx[list.count] = static_cast<int8_t>(tx);
                                list.ty[list.count] = static_cast<int8_t>(ty);
                                list.weight[list.count] = k;
                                ++list.count;
                            }
                        }
                    }
                    g_norms[set][f - 2][xs][ys] = 1.0f / sum;
                }
            }
        }
    }
}

inline int ClampIndex(int v, int size) {
    return v < 0 ? 0 : (v >= size ? size - 1 : v);
}

struct alignas(16) Channels {
    float v[4];
};

// The five source rows around one source row as floats, two clamped pixels of padding on either
// side, so that the tap loop needs neither clamping nor byte unpacking. The conversion is exact.
// A source row keeps its slot (row mod 5) while the window moves down, so each row of a range is
// converted once, not five times.
class RowWindow {
public:
    explicit RowWindow(int width) : width_(width), storage_(static_cast<size_t>(5) * (width + 4)) {}

    // Points rows[0..4] at the source rows sy - 2 .. sy + 2 (clamped), each at column 0.
    void Move(const uint32_t *source, int height, int sy, const Channels *rows[5]) {
        for (int t = 0; t < 5; ++t) {
            const int row = ClampIndex(sy + t - 2, height);
            const int slot = row % 5;
            Channels *out = &storage_[static_cast<size_t>(slot) * (width_ + 4)];
            if (held_[slot] != row) {
                Convert(source + static_cast<size_t>(row) * width_, out);
                held_[slot] = row;
            }
            rows[t] = out + 2;
        }
    }

private:
    void Convert(const uint32_t *in, Channels *out) const {
        for (int x = -2; x < width_ + 2; ++x) {
            uint32_t p = in[ClampIndex(x, width_)];
            for (int ch = 0; ch < 4; ++ch)
                out[x + 2].v[ch] = static_cast<float>((p >> (ch * 8)) & 0xFF);
        }
    }

    int width_;
    std::vector<Channels> storage_;
    int held_[5] = {-1, -1, -1, -1, -1};  // the source row in each slot
};

// Drives every kernel. Filter::Run<G>(taps, norm, rows, sx, out, stride) filters the pixels
// sx .. sx + G - 1 at one sub-position and writes them stride words apart: neighbouring pixels
// share their taps and weights, and their sums are independent chains the processor can overlap.
// Filter::kGroup is the G of the main loop; the last few pixels of a row go one by one.
// Always inlined so that each SIMD kernel's copy is compiled for its instruction set as a whole.
template <int F, typename Filter>
__attribute__((always_inline)) inline void BicubicRows(int set, const uint32_t *source, uint32_t *destination,
                                                       int width, int height, int first, int end) {
    constexpr int kGroup = Filter::kGroup;
    const int outWidth = width * F;
    RowWindow window(width);
    for (int sy = first; sy < end; ++sy) {
        const Channels *rows[5];
        window.Move(source, height, sy, rows);
        for (int ys = 0; ys < F; ++ys) {
            uint32_t *out = destination + (static_cast<size_t>(sy) * F + ys) * outWidth;
            for (int xs = 0; xs < F; ++xs) {
                const TapList &taps = g_tapLists[set][F - 2][xs][ys];
                const float norm = g_norms[set][F - 2][xs][ys];
                int sx = 0;
                for (; sx + kGroup <= width; sx += kGroup)
                    Filter::template Run<kGroup>(taps, norm, rows, sx, out + sx * F + xs, F);
                for (; sx < width; ++sx)
                    Filter::template Run<1>(taps, norm, rows, sx, out + sx * F + xs, F);
            }
        }
    }
}

// The ceiling without a library call: truncation rounds toward zero, which is the ceiling for
// negative values and needs one step up for positive ones with a fraction. The values here stay
// far inside the int range.
inline uint32_t RoundUpToByte(float v) {
    int i = static_cast<int>(v);
    if (static_cast<float>(i) < v)
        ++i;
    return static_cast<uint32_t>(std::clamp(i, 0, 255));
}

struct PlainFilter {
    static constexpr int kGroup = 4;
    template <int G>
    static void Run(const TapList &taps, float norm, const Channels *const *rows, int sx, uint32_t *out,
                    int stride) {
        float sum[G][4] = {};
        for (int i = 0; i < taps.count; ++i) {
            const Channels *p = rows[taps.ty[i] + 2] + sx + taps.tx[i];
            const float w = taps.weight[i];
            for (int g = 0; g < G; ++g)
                for (int ch = 0; ch < 4; ++ch)
                    sum[g][ch] += p[g].v[ch] * w;
        }
        for (int g = 0; g < G; ++g) {
            uint32_t word = 0;
            for (int ch = 0; ch < 4; ++ch)
                word |= RoundUpToByte(norm * sum[g][ch]) << (ch * 8);
            out[g * stride] = word;
        }
    }
};

template <int F>
void PlainKernel(int set, const uint32_t *source, uint32_t *destination, int width, int height, int first,
                 int end) {
    BicubicRows<F, PlainFilter>(set, source, destination, width, height, first, end);
}

#if SCALER_HAVE_SSE41_KERNELS
struct Sse41Filter {
    static constexpr int kGroup = 8;
    template <int G>
    __attribute__((target("sse4.1"))) static void Run(const TapList &taps, float norm,
                                                                           const Channels *const *rows, int sx,
                                                                           uint32_t *out, int stride) {
        __m128 sum[G];
        for (int g = 0; g < G; ++g)
            sum[g] = _mm_setzero_ps();
        for (int i = 0; i < taps.count; ++i) {
            const Channels *p = rows[taps.ty[i] + 2] + sx + taps.tx[i];
            const __m128 w = _mm_set1_ps(taps.weight[i]);
            for (int g = 0; g < G; ++g)
                sum[g] = _mm_add_ps(sum[g], _mm_mul_ps(_mm_load_ps(p[g].v), w));
        }
        // Default MXCSR rounding: nearest, ties to even. The two packs clamp to 0..255.
        const __m128 n = _mm_set1_ps(norm);
        for (int g = 0; g < G; ++g) {
            __m128i rounded = _mm_cvtps_epi32(_mm_mul_ps(n, sum[g]));
            __m128i words16 = _mm_packs_epi32(rounded, rounded);
            out[g * stride] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words16, words16)));
        }
    }
};

template <int F>
__attribute__((target("sse4.1"))) void Sse41Kernel(int set, const uint32_t *source, uint32_t *destination,
                                                   int width, int height, int first, int end) {
    BicubicRows<F, Sse41Filter>(set, source, destination, width, height, first, end);
}

// The SSE4.1 filter on two pixels per 256-bit register: the same products and sums lane by lane,
// so the same bits. Plain AVX2 without FMA: a fused multiply-add rounds once and would not be.
struct Avx2Filter {
    static constexpr int kGroup = 16;
    template <int G>
    __attribute__((target("avx2"))) static void Run(const TapList &taps, float norm, const Channels *const *rows,
                                                    int sx, uint32_t *out, int stride) {
        if constexpr (G == 1) {
            Sse41Filter::Run<1>(taps, norm, rows, sx, out, stride);
        } else {
            static_assert(G % 2 == 0);
            constexpr int kPairs = G / 2;
            __m256 sum[kPairs];
            for (int g = 0; g < kPairs; ++g)
                sum[g] = _mm256_setzero_ps();
            for (int i = 0; i < taps.count; ++i) {
                const Channels *p = rows[taps.ty[i] + 2] + sx + taps.tx[i];
                const __m256 w = _mm256_set1_ps(taps.weight[i]);
                for (int g = 0; g < kPairs; ++g)
                    sum[g] = _mm256_add_ps(sum[g], _mm256_mul_ps(_mm256_loadu_ps(p[2 * g].v), w));
            }
            const __m256 n = _mm256_set1_ps(norm);
            for (int g = 0; g < kPairs; ++g) {
                // Per 128-bit half, as in the SSE4.1 filter: the two packs clamp to 0..255.
                __m256i rounded = _mm256_cvtps_epi32(_mm256_mul_ps(n, sum[g]));
                __m256i words16 = _mm256_packs_epi32(rounded, rounded);
                __m256i bytes = _mm256_packus_epi16(words16, words16);
                out[2 * g * stride] = static_cast<uint32_t>(_mm256_cvtsi256_si32(bytes));
                out[(2 * g + 1) * stride] = static_cast<uint32_t>(_mm256_extract_epi32(bytes, 4));
            }
        }
    }
};

template <int F>
__attribute__((target("avx2"))) void Avx2Kernel(int set, const uint32_t *source, uint32_t *destination,
                                                int width, int height, int first, int end) {
    BicubicRows<F, Avx2Filter>(set, source, destination, width, height, first, end);
}
#endif

bool FactorInRange(int factor) {
    return factor >= 2 && factor <= 5;
}

void LogFactorError() {
    ERROR_LOG(G3D, "Bicubic upsampling only implemented for factors 2 to 5");
}

using KernelFunc = void (*)(int set, const uint32_t *source, uint32_t *destination, int width, int height,
                           int first, int end);
// One kernel per factor, 2 to 5.
using FactorKernels = KernelFunc[4];

void RunKernel(const FactorKernels &kernels, BicubicSet set, int factor, const uint32_t *source,
               uint32_t *destination, int width, int height, int first, int end) {
    if (!FactorInRange(factor)) {
        LogFactorError();
        return;
    }
    EnsureBicubicTables();
    kernels[factor - 2](static_cast<int>(set), source, destination, width, height, first, end);
}

}  // namespace

void EnsureBicubicTables() {
    std::call_once(g_tablesOnce, FillTables);
}

float BicubicWeight(BicubicSet set, int factor, int xs, int ys, int tx, int ty) {
    EnsureBicubicTables();
    return g_weights[static_cast<int>(set)][factor - 2][xs][ys][(tx + 2) * 5 + (ty + 2)];
}

float BicubicNorm(BicubicSet set, int factor, int xs, int ys) {
    EnsureBicubicTables();
    return g_norms[static_cast<int>(set)][factor - 2][xs][ys];
}

bool Sse41KernelsUsable() {
    return SCALER_HAVE_SSE41_KERNELS && g_ProcessorInfo.bSSE4_1;
}

bool Avx2KernelsUsable() {
    return Sse41KernelsUsable() && g_ProcessorInfo.bAVX2;
}

void BicubicPlain(BicubicSet set, int factor, const uint32_t *source, uint32_t *destination, int width,
                  int height, int first, int end) {
    static constexpr FactorKernels kKernels = {PlainKernel<2>, PlainKernel<3>, PlainKernel<4>, PlainKernel<5>};
    RunKernel(kKernels, set, factor, source, destination, width, height, first, end);
}

void BicubicSse41(BicubicSet set, int factor, const uint32_t *source, uint32_t *destination, int width,
                  int height, int first, int end) {
#if SCALER_HAVE_SSE41_KERNELS
    static constexpr FactorKernels kKernels = {Sse41Kernel<2>, Sse41Kernel<3>, Sse41Kernel<4>, Sse41Kernel<5>};
    RunKernel(kKernels, set, factor, source, destination, width, height, first, end);
#else
    BicubicPlain(set, factor, source, destination, width, height, first, end);
#endif
}

void BicubicAvx2(BicubicSet set, int factor, const uint32_t *source, uint32_t *destination, int width,
                 int height, int first, int end) {
#if SCALER_HAVE_SSE41_KERNELS
    static constexpr FactorKernels kKernels = {Avx2Kernel<2>, Avx2Kernel<3>, Avx2Kernel<4>, Avx2Kernel<5>};
    RunKernel(kKernels, set, factor, source, destination, width, height, first, end);
#else
    BicubicPlain(set, factor, source, destination, width, height, first, end);
#endif
}

void BicubicRange(BicubicSet set, int factor, const uint32_t *source, uint32_t *destination, int width,
                  int height, int first, int end) {
    if (Avx2KernelsUsable())
        BicubicAvx2(set, factor, source, destination, width, height, first, end);
    else if (Sse41KernelsUsable())
        BicubicSse41(set, factor, source, destination, width, height, first, end);
    else
        BicubicPlain(set, factor, source, destination, width, height, first, end);
}

}  // namespace ScalePasses
