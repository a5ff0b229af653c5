#include "scaler/xbrz/xbrz.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "scaler/xbrz/xbrz_internal.h"

namespace xbrz {

namespace {

// ---------------------------------------------------------------------------------------------
// Distance table: built on first use, kept until exit.

class DistanceTableHolder {
public:
    // Null when the table cannot be allocated; a later call tries again.
    const float* Get() {
        float* table = table_.load(std::memory_order_acquire);
        if (table)
            return table;
        std::lock_guard<std::mutex> lock(mutex_);
        table = table_.load(std::memory_order_relaxed);
        if (!table) {
            table = Allocate();
            if (!table)
                return nullptr;
            FillDistanceTable(table);
            table_.store(table, std::memory_order_release);
        }
        return table;
    }

    ~DistanceTableHolder() { std::free(table_.load(std::memory_order_relaxed)); }

private:
    // Lookups land all over the 64 MiB; on 4 KiB pages nearly every one would miss the TLB.
    static float* Allocate() {
        constexpr size_t kBytes = kDistanceTableSize * sizeof(float);
        constexpr size_t kHugePage = size_t(2) << 20;
        void* p = std::aligned_alloc(kHugePage, kBytes);
#if defined(MADV_HUGEPAGE)
        if (p)
            madvise(p, kBytes, MADV_HUGEPAGE);  // a hint; without it the table works all the same
#endif
        return static_cast<float*>(p);
    }

    std::atomic<float*> table_{nullptr};
    std::mutex mutex_;
};

DistanceTableHolder g_distanceTable;

// Per channel (c1 - c2 + 255) / 2, i.e. the floor of the mean of c1 and 255 - c2, for the three
// colour bytes at once.
inline uint32_t HalvedDifferenceIndex(uint32_t p1, uint32_t p2) {
    const uint32_t n2 = ~p2;
    return (p1 & n2 & 0xFFFFFF) + (((p1 ^ n2) >> 1) & 0x7F7F7F);
}

// BT.2020 luma weights; green is 1 - 0.0593 - 0.2627 as computed in double precision.
constexpr double kLumaR = 0.2627;
constexpr double kLumaG = 0.6779999999999999;
constexpr double kLumaB = 0.0593;
constexpr double kChromaB = 0.5315190815350271;  // 0.5 / (1 - kLumaB)
constexpr double kChromaR = 0.6781500067815001;  // 0.5 / (1 - kLumaR)

// Index bytes hold the halved channel differences d as (d + 255) / 2; entry = length of the
// difference in Y'CbCr.
inline float ComputeEntry(uint32_t index) {
    const double r = 2.0 * double(index & 0xFF) - 255.0;
    const double g = 2.0 * double((index >> 8) & 0xFF) - 255.0;
    const double b = 2.0 * double((index >> 16) & 0xFF) - 255.0;
    const double y = g * kLumaG + r * kLumaR + b * kLumaB;
    const double cb = (b - y) * kChromaB;
    const double cr = (r - y) * kChromaR;
    return float(std::sqrt(cb * cb + y * y + cr * cr));
}

struct TableLookup {
    const float* table;
    float operator()(uint32_t index) const { return table[index]; }
};

// Stands in for the table where it could not be allocated (the single-pair entry points only).
struct ComputedLookup {
    float operator()(uint32_t index) const { return ComputeEntry(index); }
};

// Alpha as a fraction: alpha times the double nearest 1/255 (a product, not a quotient).
constexpr auto kAlphaFraction = [] {
    std::array<double, 256> fractions{};
    for (int a = 0; a < 256; ++a)
        fractions[size_t(a)] = double(a) * 0.00392156862745098;
    return fractions;
}();

struct FormatRGB {
    static double Distance(double rgb, uint32_t, uint32_t) { return rgb; }
    template <unsigned M, unsigned N>
    static uint32_t Mix(uint32_t front, uint32_t back) {
        return MixOpaque<M, N>(front, back);
    }
};

static_assert(kAlphaFraction[255] == 1.0 && kAlphaFraction[0] == 0.0);

struct FormatARGB {
    static double Distance(double rgb, uint32_t p1, uint32_t p2) {
        // Two opaque pixels: the alphas are both exactly 1.0, the formula gives rgb itself.
        if ((p1 & p2) >= 0xFF000000)
            return rgb;
        // (larger - smaller) x 255 + rgb x smaller, whichever pixel holds the larger alpha.
        const double a1 = kAlphaFraction[p1 >> 24];
        const double a2 = kAlphaFraction[p2 >> 24];
        const double low = std::min(a1, a2);
        const double high = std::max(a1, a2);
        return (high - low) * 255.0 + rgb * low;
    }
    template <unsigned M, unsigned N>
    static uint32_t Mix(uint32_t front, uint32_t back) {
        return MixAlpha<M, N>(front, back);
    }
};

template <class Fmt, class Lookup = TableLookup>
struct Distance {
    Lookup lookup;
    double operator()(uint32_t p1, uint32_t p2) const {
        return Fmt::Distance(lookup(HalvedDifferenceIndex(p1, p2)), p1, p2);
    }
};

// ---------------------------------------------------------------------------------------------
// Corner analysis.

// The decision of AnalyzeCorners from the two gradient sums.
inline CornerBlends Decide(double jg, double fk, uint32_t F, uint32_t G, uint32_t J, uint32_t K, double threshold) {
    CornerBlends result;
    if (jg < fk) {
        const uint8_t kind = fk > jg * threshold ? BlendDominant : BlendNormal;
        if (F != G && F != J)
            result.blendF = kind;
        if (K != J && K != G)
            result.blendK = kind;
    } else if (fk < jg) {
        const uint8_t kind = jg > fk * threshold ? BlendDominant : BlendNormal;
        if (J != F && J != K)
            result.blendJ = kind;
        if (G != F && G != K)
            result.blendG = kind;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Output kernels, written for the bottom-right corner; RotatedBlock turns them to the others.

struct Cell {
    int row, col;
    unsigned m, n;  // weight m/n of the new colour; m == n stores it outright
};

constexpr Cell Mix(int row, int col, unsigned m, unsigned n) { return {row, col, m, n}; }
constexpr Cell Set(int row, int col) { return {row, col, 1, 1}; }

template <int S>
struct Kernels;

template <>
struct Kernels<2> {
    static constexpr Cell lineShallow[] = {Mix(1, 0, 1, 4), Mix(1, 1, 3, 4)};
    static constexpr Cell lineSteep[] = {Mix(0, 1, 1, 4), Mix(1, 1, 3, 4)};
    static constexpr Cell lineSteepAndShallow[] = {Mix(1, 0, 1, 4), Mix(0, 1, 1, 4), Mix(1, 1, 5, 6)};
    static constexpr Cell lineDiagonal[] = {Mix(1, 1, 1, 2)};
    static constexpr Cell curvedCorner[] = {Mix(1, 1, 21, 100)};
};

template <>
struct Kernels<3> {
    static constexpr Cell lineShallow[] = {Mix(2, 0, 1, 4), Mix(1, 2, 1, 4), Mix(2, 1, 3, 4), Set(2, 2)};
    static constexpr Cell lineSteep[] = {Mix(0, 2, 1, 4), Mix(2, 1, 1, 4), Mix(1, 2, 3, 4), Set(2, 2)};
    static constexpr Cell lineSteepAndShallow[] = {Mix(2, 0, 1, 4), Mix(0, 2, 1, 4), Mix(2, 1, 3, 4), Mix(1, 2, 3, 4),
                                                   Set(2, 2)};
    static constexpr Cell lineDiagonal[] = {Mix(1, 2, 1, 8), Mix(2, 1, 1, 8), Mix(2, 2, 7, 8)};
    static constexpr Cell curvedCorner[] = {Mix(2, 2, 45, 100)};
};

template <>
struct Kernels<4> {
    static constexpr Cell lineShallow[] = {Mix(3, 0, 1, 4), Mix(2, 2, 1, 4), Mix(3, 1, 3, 4),
                                           Mix(2, 3, 3, 4), Set(3, 2),       Set(3, 3)};
    static constexpr Cell lineSteep[] = {Mix(0, 3, 1, 4), Mix(2, 2, 1, 4), Mix(1, 3, 3, 4),
                                         Mix(3, 2, 3, 4), Set(2, 3),       Set(3, 3)};
    static constexpr Cell lineSteepAndShallow[] = {Mix(3, 1, 3, 4), Mix(1, 3, 3, 4), Mix(3, 0, 1, 4), Mix(0, 3, 1, 4),
                                                   Mix(2, 2, 1, 3), Set(3, 3),       Set(3, 2),       Set(2, 3)};
    static constexpr Cell lineDiagonal[] = {Mix(3, 2, 1, 2), Mix(2, 3, 1, 2), Set(3, 3)};
    static constexpr Cell curvedCorner[] = {Mix(3, 3, 68, 100), Mix(3, 2, 9, 100), Mix(2, 3, 9, 100)};
};

template <>
struct Kernels<5> {
    static constexpr Cell lineShallow[] = {Mix(4, 0, 1, 4), Mix(3, 2, 1, 4), Mix(2, 4, 1, 4),
                                           Mix(4, 1, 3, 4), Mix(3, 3, 3, 4), Set(4, 2),
                                           Set(4, 3),       Set(4, 4),       Set(3, 4)};
    static constexpr Cell lineSteep[] = {Mix(0, 4, 1, 4), Mix(2, 3, 1, 4), Mix(4, 2, 1, 4),
                                         Mix(1, 4, 3, 4), Mix(3, 3, 3, 4), Set(2, 4),
                                         Set(3, 4),       Set(4, 4),       Set(4, 3)};
    static constexpr Cell lineSteepAndShallow[] = {Mix(0, 4, 1, 4), Mix(2, 3, 1, 4), Mix(1, 4, 3, 4), Mix(4, 0, 1, 4),
                                                   Mix(3, 2, 1, 4), Mix(4, 1, 3, 4), Mix(3, 3, 2, 3), Set(2, 4),
                                                   Set(3, 4),       Set(4, 4),       Set(4, 2),       Set(4, 3)};
    static constexpr Cell lineDiagonal[] = {Mix(4, 2, 1, 8), Mix(3, 3, 1, 8), Mix(2, 4, 1, 8),
                                            Mix(4, 3, 7, 8), Mix(3, 4, 7, 8), Set(4, 4)};
    static constexpr Cell curvedCorner[] = {Mix(4, 4, 86, 100), Mix(4, 3, 23, 100), Mix(3, 4, 23, 100)};
};

template <>
struct Kernels<6> {
    static constexpr Cell lineShallow[] = {Mix(5, 0, 1, 4), Mix(4, 2, 1, 4), Mix(3, 4, 1, 4), Mix(5, 1, 3, 4),
                                           Mix(4, 3, 3, 4), Mix(3, 5, 3, 4), Set(5, 2),       Set(5, 3),
                                           Set(5, 4),       Set(5, 5),       Set(4, 4),       Set(4, 5)};
    static constexpr Cell lineSteep[] = {Mix(0, 5, 1, 4), Mix(2, 4, 1, 4), Mix(4, 3, 1, 4), Mix(1, 5, 3, 4),
                                         Mix(3, 4, 3, 4), Mix(5, 3, 3, 4), Set(2, 5),       Set(3, 5),
                                         Set(4, 5),       Set(5, 5),       Set(4, 4),       Set(5, 4)};
    static constexpr Cell lineSteepAndShallow[] = {Mix(0, 5, 1, 4), Mix(2, 4, 1, 4), Mix(1, 5, 3, 4), Mix(3, 4, 3, 4),
                                                   Mix(5, 0, 1, 4), Mix(4, 2, 1, 4), Mix(5, 1, 3, 4), Mix(4, 3, 3, 4),
                                                   Set(2, 5),       Set(3, 5),       Set(4, 5),       Set(5, 5),
                                                   Set(4, 4),       Set(5, 4),       Set(5, 2),       Set(5, 3)};
    static constexpr Cell lineDiagonal[] = {Mix(5, 3, 1, 2), Mix(4, 4, 1, 2), Mix(3, 5, 1, 2),
                                            Set(4, 5),       Set(5, 5),       Set(5, 4)};
    static constexpr Cell curvedCorner[] = {Mix(5, 5, 97, 100), Mix(4, 5, 42, 100), Mix(5, 4, 42, 100),
                                            Mix(5, 3, 6, 100),  Mix(3, 5, 6, 100)};
};

// Checks of the tables: every cell lies in the block and is named once (else the order of the
// cells would matter), and the steep line is the shallow one mirrored about the diagonal.
template <int S, size_t N>
constexpr bool CellsValid(const Cell (&cells)[N]) {
    for (size_t a = 0; a < N; ++a) {
        if (cells[a].row < 0 || cells[a].row >= S || cells[a].col < 0 || cells[a].col >= S)
            return false;
        for (size_t b = a + 1; b < N; ++b)
            if (cells[a].row == cells[b].row && cells[a].col == cells[b].col)
                return false;
    }
    return true;
}

template <size_t N>
constexpr bool Mirrored(const Cell (&a)[N], const Cell (&b)[N]) {
    for (const Cell& x : a) {
        bool found = false;
        for (const Cell& y : b)
            found = found || (x.row == y.col && x.col == y.row && x.m == y.m && x.n == y.n);
        if (!found)
            return false;
    }
    return true;
}

template <int S>
constexpr bool KernelsValid() {
    using K = Kernels<S>;
    return CellsValid<S>(K::lineShallow) && CellsValid<S>(K::lineSteep) && CellsValid<S>(K::lineSteepAndShallow) &&
           CellsValid<S>(K::lineDiagonal) && CellsValid<S>(K::curvedCorner) && Mirrored(K::lineShallow, K::lineSteep);
}
static_assert(KernelsValid<2>() && KernelsValid<3>() && KernelsValid<4>() && KernelsValid<5>() && KernelsValid<6>());

// Cell (i, j) of the block turned R quarter turns: (i, j) -> (S - 1 - j, i), R times.
template <int S, int R>
constexpr std::pair<int, int> RotateCell(int i, int j) {
    if constexpr (R == 0)
        return {i, j};
    else
        return RotateCell<S, R - 1>(S - 1 - j, i);
}

template <class Fmt, int S, int R, Cell C>
inline void ApplyCell(uint32_t px, uint32_t* block, size_t stride) {
    constexpr auto pos = RotateCell<S, R>(C.row, C.col);
    uint32_t& dst = block[size_t(pos.first) * stride + size_t(pos.second)];
    if constexpr (C.m == C.n)
        dst = px;
    else
        dst = Fmt::template Mix<C.m, C.n>(px, dst);
}

template <const auto& Cells, class Fmt, int S, int R>
inline void ApplyKernel(uint32_t px, uint32_t* block, size_t stride) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (ApplyCell<Fmt, S, R, Cells[I]>(px, block, stride), ...);
    }(std::make_index_sequence<std::size(Cells)>());
}

// ---------------------------------------------------------------------------------------------
// Per-corner decision.

struct Kernel3x3 {
    uint32_t a, b, c;
    uint32_t d, e, f;
    uint32_t g, h, i;
};

template <int R>
constexpr Kernel3x3 Rotate(const Kernel3x3& k) {
    if constexpr (R == 0) {
        return k;
    } else {
        const Kernel3x3 r = Rotate<R - 1>(k);
        return {r.g, r.d, r.a, r.h, r.e, r.b, r.i, r.f, r.c};
    }
}

template <int R>
constexpr uint8_t RotateBlend(uint8_t b) {
    if constexpr (R == 0)
        return b;
    else
        return uint8_t((b << (2 * R)) | (b >> (8 - 2 * R)));
}

inline uint8_t BottomRight(uint8_t b) { return (b >> 4) & 3; }
inline uint8_t TopRight(uint8_t b) { return (b >> 2) & 3; }
inline uint8_t BottomLeft(uint8_t b) { return (b >> 6) & 3; }

template <class Dist>
inline bool LineBlendAllowed(uint8_t blend, const Kernel3x3& k, const ScalerCfg& cfg, const Dist& dist) {
    if (BottomRight(blend) >= BlendDominant)
        return true;
    auto nearColor = [&](uint32_t x, uint32_t y) { return dist(x, y) < cfg.equalColorTolerance; };
    // A neighbouring corner blends too: keep the line only if it continues that blend's edge.
    if (TopRight(blend) != BlendNone && !nearColor(k.e, k.g))
        return false;
    if (BottomLeft(blend) != BlendNone && !nearColor(k.e, k.c))
        return false;
    // g, h, i, f, c form one run of near colours about the corner: round it instead.
    if (!nearColor(k.e, k.i) && nearColor(k.g, k.h) && nearColor(k.h, k.i) && nearColor(k.i, k.f) &&
        nearColor(k.f, k.c))
        return false;
    return true;
}

// Kept out of line: only pixels with a blended corner get here, and inlining the 40 instances
// into the row loop makes that loop huge (slow to compile, worse for the instruction cache).
template <int R, class Fmt, int S>
__attribute__((noinline)) void BlendPixelCorner(const Kernel3x3& unrotated, uint8_t unrotatedBlend, uint32_t* block, size_t stride,
                             const ScalerCfg& cfg, const Distance<Fmt>& dist) {
    const uint8_t blend = RotateBlend<R>(unrotatedBlend);
    if (BottomRight(blend) < BlendNormal)
        return;
    const Kernel3x3 k = Rotate<R>(unrotated);
    using K = Kernels<S>;

    const bool lineBlend = LineBlendAllowed(blend, k, cfg, dist);
    const uint32_t px = dist(k.e, k.f) <= dist(k.e, k.h) ? k.f : k.h;

    if (!lineBlend) {
        ApplyKernel<K::curvedCorner, Fmt, S, R>(px, block, stride);
        return;
    }
    const double fg = dist(k.f, k.g);
    const double hc = dist(k.h, k.c);
    const bool shallow = fg * cfg.steepDirectionThreshold <= hc && k.e != k.g && k.d != k.g;
    const bool steep = hc * cfg.steepDirectionThreshold <= fg && k.e != k.c && k.b != k.c;
    if (shallow && steep)
        ApplyKernel<K::lineSteepAndShallow, Fmt, S, R>(px, block, stride);
    else if (shallow)
        ApplyKernel<K::lineShallow, Fmt, S, R>(px, block, stride);
    else if (steep)
        ApplyKernel<K::lineSteep, Fmt, S, R>(px, block, stride);
    else
        ApplyKernel<K::lineDiagonal, Fmt, S, R>(px, block, stride);
}

// ---------------------------------------------------------------------------------------------
// Image loop.

// Source rows y-1..y+2 (clamped) around row y.
struct SourceRows {
    const uint32_t* m1;
    const uint32_t* r0;
    const uint32_t* p1;
    const uint32_t* p2;

    SourceRows(const uint32_t* src, size_t width, int height, int y)
        : m1(src + size_t(std::max(y - 1, 0)) * width),
          r0(src + size_t(y) * width),
          p1(src + size_t(std::min(y + 1, height - 1)) * width),
          p2(src + size_t(std::min(y + 2, height - 1)) * width) {}
};

// Runs AnalyzeCorners along one row, column by column. Four of the ten distances at column x + 1
// were read at column x (J-G becomes I-F, K-H becomes J-G, F-K becomes E-J, G-L becomes F-K), so
// a run of analysed columns reads six each.
template <class Dist>
class RowAnalyzer {
public:
    RowAnalyzer(const SourceRows& rows, int width, const ScalerCfg& cfg, const Dist& dist)
        : rows_(rows), last_(size_t(width) - 1), threshold_(cfg.dominantDirectionThreshold), dist_(dist) {}

    // Columns must come in increasing order; a skipped column drops the carried distances.
    CornerBlends Analyze(size_t x) {
        const size_t xm1 = x > 0 ? x - 1 : 0;
        const size_t xp1 = std::min(x + 1, last_);
        const size_t xp2 = std::min(x + 2, last_);
        const uint32_t F = rows_.r0[x], G = rows_.r0[xp1], J = rows_.p1[x], K = rows_.p1[xp1];
        CornerBlends result;
        if ((F == G && J == K) || (F == J && G == K)) {
            next_ = size_t(-1);
            return result;
        }
        double dIF, dEJ;
        if (x == next_) {
            dIF = dJG_;
            dEJ = dFK_;
            dJG_ = dKH_;
            dFK_ = dGL_;
        } else {
            dIF = dist_(rows_.p1[xm1], F);
            dEJ = dist_(rows_.r0[xm1], J);
            dJG_ = dist_(J, G);
            dFK_ = dist_(F, K);
        }
        const uint32_t H = rows_.r0[xp2], L = rows_.p1[xp2];
        dKH_ = dist_(K, H);
        dGL_ = dist_(G, L);
        next_ = x + 1;
        const double dFC = dist_(F, rows_.m1[xp1]);
        const double dNK = dist_(rows_.p2[x], K);
        const double dJO = dist_(J, rows_.p2[xp1]);
        const double dBG = dist_(rows_.m1[x], G);
        const double jg = 4.0 * dJG_ + (((dIF + dFC) + dNK) + dKH_);
        const double fk = 4.0 * dFK_ + (((dEJ + dJO) + dBG) + dGL_);
        return Decide(jg, fk, F, G, J, K, threshold_);
    }

private:
    const SourceRows& rows_;
    const size_t last_;
    const double threshold_;
    const Dist& dist_;
    size_t next_ = size_t(-1);  // column whose left-hand distances are carried
    double dJG_ = 0, dFK_ = 0, dKH_ = 0, dGL_ = 0;
};

// Columns per chunk: the corners of a chunk are analysed first (one tight loop of independent
// lookups), then its blocks are filled and blended.
constexpr size_t kChunk = 256;

template <int S>
inline void FillBlocks(const uint32_t* src, size_t count, uint32_t* out, size_t stride) {
    for (size_t x = 0; x < count; ++x)
        for (int i = 0; i < S; ++i)
            std::fill_n(out + size_t(i) * stride + x * S, S, src[x]);
}

template <class Fmt, int S>
void ScaleStripe(const uint32_t* src, uint32_t* trg, int width, int height, const ScalerCfg& cfg, int firstRow,
                 int lastRow, const float* table) {
    const Distance<Fmt> dist{{table}};
    const size_t w = size_t(width);
    const size_t trgWidth = w * S;

    // One blend byte per column, kept in the last target row of the stripe: that row is written
    // last, and each byte is read before its block overwrites it.
    uint8_t* const buffer = reinterpret_cast<uint8_t*>(trg + size_t(lastRow) * S * trgWidth) - w;
    std::memset(buffer, 0, w);

    // The top corners of the first row come from the row above, which another stripe owns.
    if (firstRow > 0) {
        const SourceRows rows(src, w, height, firstRow - 1);
        RowAnalyzer<Distance<Fmt>> analyzer(rows, width, cfg, dist);
        for (size_t x = 0; x < w; ++x) {
            const CornerBlends r = analyzer.Analyze(x);
            buffer[x] |= uint8_t(r.blendJ << 2);
            if (x + 1 < w)
                buffer[x + 1] |= r.blendK;
        }
    }

    uint8_t current[kChunk];
    for (int y = firstRow; y < lastRow; ++y) {
        const SourceRows rows(src, w, height, y);
        RowAnalyzer<Distance<Fmt>> analyzer(rows, width, cfg, dist);
        uint32_t* const blockRow = trg + size_t(y) * S * trgWidth;
        uint8_t carry = 0;
        for (size_t x0 = 0; x0 < w; x0 += kChunk) {
            const size_t count = std::min(kChunk, w - x0);
            uint8_t any = 0;
            for (size_t n = 0; n < count; ++n) {
                const size_t x = x0 + n;
                const CornerBlends r = analyzer.Analyze(x);
                // Top corners from the row above, bottom-left from column x - 1, bottom-right now.
                current[n] = uint8_t(buffer[x] | (r.blendF << 4));
                any |= current[n];
                buffer[x] = uint8_t(carry | (r.blendJ << 2));
                carry = r.blendK;
                if (x + 1 < w)
                    buffer[x + 1] |= uint8_t(r.blendG << 6);
            }
            // The chunk's buffer bytes have been read; its blocks may now overwrite them.
            uint32_t* const out = blockRow + x0 * S;
            FillBlocks<S>(rows.r0 + x0, count, out, trgWidth);
            if (!any)
                continue;
            auto kernelAt = [&](size_t x) {
                const size_t xm1 = x > 0 ? x - 1 : 0;
                const size_t xp1 = std::min(x + 1, w - 1);
                return Kernel3x3{rows.m1[xm1], rows.m1[x], rows.m1[xp1], rows.r0[xm1], rows.r0[x],
                                 rows.r0[xp1], rows.p1[xm1], rows.p1[x], rows.p1[xp1]};
            };
            for (size_t n = 0; n < count; ++n) {
                if (current[n] == 0)
                    continue;
                const size_t x = x0 + n;
                const Kernel3x3 k = kernelAt(x);
                uint32_t* const block = out + n * S;
                BlendPixelCorner<0, Fmt, S>(k, current[n], block, trgWidth, cfg, dist);
                BlendPixelCorner<1, Fmt, S>(k, current[n], block, trgWidth, cfg, dist);
                BlendPixelCorner<2, Fmt, S>(k, current[n], block, trgWidth, cfg, dist);
                BlendPixelCorner<3, Fmt, S>(k, current[n], block, trgWidth, cfg, dist);
            }
        }
    }
}

template <class Fmt>
void ScaleFormat(size_t factor, const uint32_t* src, uint32_t* trg, int width, int height, const ScalerCfg& cfg,
                 int firstRow, int lastRow, const float* table) {
    switch (factor) {
    case 2: ScaleStripe<Fmt, 2>(src, trg, width, height, cfg, firstRow, lastRow, table); break;
    case 3: ScaleStripe<Fmt, 3>(src, trg, width, height, cfg, firstRow, lastRow, table); break;
    case 4: ScaleStripe<Fmt, 4>(src, trg, width, height, cfg, firstRow, lastRow, table); break;
    case 5: ScaleStripe<Fmt, 5>(src, trg, width, height, cfg, firstRow, lastRow, table); break;
    case 6: ScaleStripe<Fmt, 6>(src, trg, width, height, cfg, firstRow, lastRow, table); break;
    default: break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void FillDistanceTable(float* table) {
#if defined(__SSE2__)
    // Four entries at a time with the operations of ComputeEntry in the same order, so with the
    // same roundings. SSE2 is part of every x86-64 processor.
    alignas(16) double reds[256];
    for (int i = 0; i < 256; ++i)
        reds[i] = 2.0 * double(i) - 255.0;
    const __m128d kR = _mm_set1_pd(kLumaR);
    const __m128d kCb = _mm_set1_pd(kChromaB);
    const __m128d kCr = _mm_set1_pd(kChromaR);
    auto entries = [&](__m128d r, __m128d gY, __m128d bY, __m128d b) {
        const __m128d y = _mm_add_pd(_mm_add_pd(gY, _mm_mul_pd(r, kR)), bY);
        const __m128d cb = _mm_mul_pd(_mm_sub_pd(b, y), kCb);
        const __m128d cr = _mm_mul_pd(_mm_sub_pd(r, y), kCr);
        const __m128d sum = _mm_add_pd(_mm_add_pd(_mm_mul_pd(cb, cb), _mm_mul_pd(y, y)), _mm_mul_pd(cr, cr));
        return _mm_cvtpd_ps(_mm_sqrt_pd(sum));
    };
    for (size_t hb = 0; hb < 256; ++hb) {
        const double b = reds[hb];
        const __m128d vb = _mm_set1_pd(b);
        const __m128d bY = _mm_set1_pd(b * kLumaB);
        for (size_t hg = 0; hg < 256; ++hg) {
            const __m128d gY = _mm_set1_pd(reds[hg] * kLumaG);
            float* out = table + (hb << 16) + (hg << 8);
            for (size_t hr = 0; hr < 256; hr += 4) {
                const __m128 low = entries(_mm_load_pd(reds + hr), gY, bY, vb);
                const __m128 high = entries(_mm_load_pd(reds + hr + 2), gY, bY, vb);
                _mm_storeu_ps(out + hr, _mm_movelh_ps(low, high));
            }
        }
    }
#else
    for (uint32_t i = 0; i < kDistanceTableSize; ++i)
        table[i] = ComputeEntry(i);
#endif
}

float DistanceTableEntry(uint32_t index) { return ComputeEntry(index); }

double DistanceRGB(uint32_t p1, uint32_t p2, double /*luminanceWeight*/) {
    if (const float* table = g_distanceTable.Get())
        return Distance<FormatRGB>{{table}}(p1, p2);
    return Distance<FormatRGB, ComputedLookup>{}(p1, p2);
}

double DistanceARGB(uint32_t p1, uint32_t p2, double /*luminanceWeight*/) {
    if (const float* table = g_distanceTable.Get())
        return Distance<FormatARGB>{{table}}(p1, p2);
    return Distance<FormatARGB, ComputedLookup>{}(p1, p2);
}

CornerBlends AnalyzeCorners(const Kernel4x4& k, const ScalerCfg& cfg, ColorFormat colFmt) {
    // The kernel as a 4 x 4 image, analysed at (1, 1) where no coordinate needs clamping.
    const uint32_t image[16] = {k.A, k.B, k.C, k.D, k.E, k.F, k.G, k.H, k.I, k.J, k.K, k.L, k.M, k.N, k.O, k.P};
    const SourceRows rows(image, 4, 4, 1);
    auto analyze = [&](const auto& dist) {
        return RowAnalyzer<std::decay_t<decltype(dist)>>(rows, 4, cfg, dist).Analyze(1);
    };
    const float* table = g_distanceTable.Get();
    if (colFmt == ColorFormat::ARGB)
        return table ? analyze(Distance<FormatARGB>{{table}}) : analyze(Distance<FormatARGB, ComputedLookup>{});
    return table ? analyze(Distance<FormatRGB>{{table}}) : analyze(Distance<FormatRGB, ComputedLookup>{});
}

void ScaleRows(size_t factor, const uint32_t* src, uint32_t* trg, int srcWidth, int srcHeight, ColorFormat colFmt,
               const ScalerCfg& cfg, int yFirst, int yLast) {
    if (factor < 2 || factor > 6)
        return;
    if (colFmt != ColorFormat::RGB && colFmt != ColorFormat::ARGB)
        return;
    yFirst = std::max(yFirst, 0);
    yLast = std::min(yLast, srcHeight);
    if (yFirst >= yLast || srcWidth <= 0)
        return;
    // Without the table nothing is written; the next call tries again.
    const float* table = g_distanceTable.Get();
    if (!table)
        return;
    if (colFmt == ColorFormat::ARGB)
        ScaleFormat<FormatARGB>(factor, src, trg, srcWidth, srcHeight, cfg, yFirst, yLast, table);
    else
        ScaleFormat<FormatRGB>(factor, src, trg, srcWidth, srcHeight, cfg, yFirst, yLast, table);
}

}  // namespace xbrz
