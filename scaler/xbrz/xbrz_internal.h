#pragma once

// Building blocks of the scaler, exposed for tests and the benchmark.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "scaler/xbrz/xbrz.h"

namespace xbrz {

enum BlendKind : uint8_t {
    BlendNone = 0,
    BlendNormal = 1,
    BlendDominant = 2,
};

// Blend kinds of the one corner point where F, G, J and K meet, seen from each of the four pixels.
struct CornerBlends {
    uint8_t blendF = BlendNone;  // bottom-right of F
    uint8_t blendG = BlendNone;  // bottom-left of G
    uint8_t blendJ = BlendNone;  // top-right of J
    uint8_t blendK = BlendNone;  // top-left of K
};

// Neighbourhood of F at (x, y): rows y-1..y+2, columns x-1..x+2, clamped to the image.
struct Kernel4x4 {
    uint32_t A, B, C, D;
    uint32_t E, F, G, H;
    uint32_t I, J, K, L;
    uint32_t M, N, O, P;
};

constexpr size_t kDistanceTableSize = size_t(1) << 24;

// Fills table (kDistanceTableSize floats) with the colour distances of halved channel differences.
// Entry index: halved difference of pixel bits 0-7 in index bits 0-7, bits 8-15 in 8-15, bits 16-23
// in 16-23 (the pixel's own byte order, so a lookup needs no byte shuffling).
void FillDistanceTable(float* table);

// One entry computed on its own, as FillDistanceTable computes it.
float DistanceTableEntry(uint32_t index);

// Distance of p1 to p2 (order matters: the halving truncates). luminanceWeight is not applied.
double DistanceRGB(uint32_t p1, uint32_t p2, double luminanceWeight);
double DistanceARGB(uint32_t p1, uint32_t p2, double luminanceWeight);

CornerBlends AnalyzeCorners(const Kernel4x4& k, const ScalerCfg& cfg, ColorFormat colFmt);

// front over back with weight M/N; the result's alpha is 0.
template <unsigned M, unsigned N>
[[gnu::always_inline]] constexpr uint32_t MixOpaque(uint32_t front, uint32_t back) {
    static_assert(0 < M && M < N);
    if constexpr ((N & (N - 1)) == 0) {
        // The three channels in 16-bit lanes of one word: the weighted sums stay below 2^16,
        // and dividing by a power of two is a shift of all lanes at once.
        auto spread = [](uint32_t p) -> uint64_t {
            return (p & 0xFF) | (uint64_t(p & 0xFF00) << 8) | (uint64_t(p & 0xFF0000) << 16);
        };
        const uint64_t sum = spread(front) * M + spread(back) * (N - M);
        const uint64_t q = (sum >> std::countr_zero(N)) & 0x000000FF00FF00FFull;
        return uint32_t(q & 0xFF) | uint32_t((q >> 8) & 0xFF00) | uint32_t((q >> 16) & 0xFF0000);
    }
    auto channel = [&](int shift) -> uint32_t {
        const uint32_t f = (front >> shift) & 0xFF;
        const uint32_t b = (back >> shift) & 0xFF;
        return ((f * M + b * (N - M)) / N) << shift;
    };
    return channel(0) | channel(8) | channel(16);
}

namespace detail {
template <unsigned M, unsigned N>
[[gnu::noinline]] uint32_t MixAlphaWeighted(uint32_t front, uint32_t back) {
    const uint32_t weightFront = (front >> 24) * M;
    const uint32_t weightBack = (back >> 24) * (N - M);
    const uint32_t sum = weightFront + weightBack;
    // Numerator and divisor stay far below 2^53 and the quotient below 256, so the rounded double
    // quotient never reaches the next integer: truncating it gives the integer quotient, at a
    // fraction of the cost of integer division.
    const double divisor = double(sum);
    auto channel = [&](int shift) -> uint32_t {
        const uint32_t f = (front >> shift) & 0xFF;
        const uint32_t b = (back >> shift) & 0xFF;
        return uint32_t(double(f * weightFront + b * weightBack) / divisor) << shift;
    };
    return channel(0) | channel(8) | channel(16) | ((sum / N) << 24);
}
}  // namespace detail

// Alpha-weighted mix of two colours; the result's alpha is the weighted mean of the alphas.
template <unsigned M, unsigned N>
[[gnu::always_inline]] inline uint32_t MixAlpha(uint32_t front, uint32_t back) {
    static_assert(0 < M && M < N);
    const uint32_t alphaFront = front >> 24;
    const uint32_t alphaBack = back >> 24;
    // The shortcuts give the weighted formula's results: two opaque weights share the factor
    // 255, and a transparent side has no weight at all.
    if ((alphaFront & alphaBack) == 0xFF)
        return MixOpaque<M, N>(front, back) | 0xFF000000;
    if (alphaFront == 0)
        return alphaBack == 0 ? 0 : (back & 0xFFFFFF) | ((alphaBack * (N - M) / N) << 24);
    if (alphaBack == 0)
        return (front & 0xFFFFFF) | ((alphaFront * M / N) << 24);
    return detail::MixAlphaWeighted<M, N>(front, back);
}

}  // namespace xbrz
