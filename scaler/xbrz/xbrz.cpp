#include "scaler/xbrz/xbrz.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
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
		if (p)
			madvise(p, kBytes, MADV_HUGEPAGE);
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

inline float ComputeEntry(uint32_t index) {
	// BT.2020 luma weights; green is 1 - 0.0593 - 0.2627 as computed in double precision.
	constexpr double kR = 0.2627;
	constexpr double kG = 0.6779999999999999;
	constexpr double kB = 0.0593;
	constexpr double kCb = 0.5315190815350271;  // 0.5 / (1 - kB)
	constexpr double kCr = 0.6781500067815001;  // 0.5 / (1 - kR)
	const double r = 2.0 * double(index & 0xFF) - 255.0;
	const double g = 2.0 * double((index >> 8) & 0xFF) - 255.0;
	const double b = 2.0 * double((index >> 16) & 0xFF) - 255.0;
	const double y = g * kG + r * kR + b * kB;
	const double cb = (b - y) * kCb;
	const double cr = (r - y) * kCr;
	return float(std::sqrt(cb * cb + y * y + cr * cr));
}

struct TableLookup {
	const float* table;
	float operator()(uint32_t index) const { return table[index]; }
	void Prefetch(uint32_t index) const { __builtin_prefetch(table + index); }
};

// Stands in for the table where it could not be allocated (the single-pair entry points only).
struct ComputedLookup {
	float operator()(uint32_t index) const { return ComputeEntry(index); }
	void Prefetch(uint32_t) const {}
};

constexpr double kInv255 = 0.00392156862745098;

struct FormatRGB {
	static double Distance(double rgb, uint32_t, uint32_t) { return rgb; }
	template <unsigned M, unsigned N>
	static uint32_t Mix(uint32_t front, uint32_t back) {
		return MixOpaque<M, N>(front, back);
	}
};

struct FormatARGB {
	static double Distance(double rgb, uint32_t p1, uint32_t p2) {
		// Two opaque pixels: the alphas are both exactly 1.0, the formula gives rgb itself.
		if ((p1 & p2) >= 0xFF000000)
			return rgb;
		const double a1 = double(p1 >> 24) * kInv255;
		const double a2 = double(p2 >> 24) * kInv255;
		if (a1 >= a2)
			return (a1 - a2) * 255.0 + rgb * a2;
		return (a2 - a1) * 255.0 + rgb * a1;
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
	void Prefetch(uint32_t p1, uint32_t p2) const { lookup.Prefetch(HalvedDifferenceIndex(p1, p2)); }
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

template <class Dist>
CornerBlends AnalyzeCornersT(const Kernel4x4& k, const ScalerCfg& cfg, const Dist& dist) {
	if ((k.F == k.G && k.J == k.K) || (k.F == k.J && k.G == k.K))
		return {};
	const double jg = 4.0 * dist(k.J, k.G) + (((dist(k.I, k.F) + dist(k.F, k.C)) + dist(k.N, k.K)) + dist(k.K, k.H));
	const double fk = 4.0 * dist(k.F, k.K) + (((dist(k.E, k.J) + dist(k.J, k.O)) + dist(k.B, k.G)) + dist(k.G, k.L));
	return Decide(jg, fk, k.F, k.G, k.J, k.K, cfg.dominantDirectionThreshold);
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
	static constexpr Cell lineShallow[] = {Mix(4, 0, 1, 4), Mix(3, 2, 1, 4), Mix(2, 4, 1, 4), Mix(4, 1, 3, 4), Mix(3, 3, 3, 4),
	                                       Set(4, 2),       Set(4, 3),       Set(4, 4),       Set(3, 4)};
	static constexpr Cell lineSteep[] = {Mix(0, 4, 1, 4), Mix(2, 3, 1, 4), Mix(4, 2, 1, 4), Mix(1, 4, 3, 4), Mix(3, 3, 3, 4),
	                                     Set(2, 4),       Set(3, 4),       Set(4, 4),       Set(4, 3)};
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

// A kernel may name a cell only once, or the order of its cells would matter.
template <size_t N>
constexpr bool CellsDistinct(const Cell (&cells)[N]) {
	for (size_t a = 0; a < N; ++a)
		for (size_t b = a + 1; b < N; ++b)
			if (cells[a].row == cells[b].row && cells[a].col == cells[b].col)
				return false;
	return true;
}

template <int S>
constexpr bool KernelsDistinct() {
	using K = Kernels<S>;
	return CellsDistinct(K::lineShallow) && CellsDistinct(K::lineSteep) && CellsDistinct(K::lineSteepAndShallow) &&
	       CellsDistinct(K::lineDiagonal) && CellsDistinct(K::curvedCorner);
}
static_assert(KernelsDistinct<2>() && KernelsDistinct<3>() && KernelsDistinct<4>() && KernelsDistinct<5>() &&
              KernelsDistinct<6>());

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

template <int R, class Fmt, int S>
inline void BlendPixelCorner(const Kernel3x3& unrotated, uint8_t unrotatedBlend, uint32_t* block, size_t stride,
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

template <int R, class Dist>
inline void PrefetchCorner(const Kernel3x3& unrotated, uint8_t blend, const Dist& dist) {
	if (BottomRight(RotateBlend<R>(blend)) == BlendNone)
		return;
	const Kernel3x3 k = Rotate<R>(unrotated);
	dist.Prefetch(k.e, k.f);
	dist.Prefetch(k.e, k.h);
	dist.Prefetch(k.e, k.i);
	dist.Prefetch(k.e, k.g);
	dist.Prefetch(k.e, k.c);
	dist.Prefetch(k.g, k.h);
	dist.Prefetch(k.h, k.i);
	dist.Prefetch(k.i, k.f);
	dist.Prefetch(k.f, k.c);
	dist.Prefetch(k.f, k.g);
	dist.Prefetch(k.h, k.c);
}

template <class Dist>
inline void PrefetchCorners(const Kernel3x3& k, uint8_t blend, const Dist& dist) {
	PrefetchCorner<0>(k, blend, dist);
	PrefetchCorner<1>(k, blend, dist);
	PrefetchCorner<2>(k, blend, dist);
	PrefetchCorner<3>(k, blend, dist);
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

// Runs AnalyzeCorners along one row, column by column. Three of the distances at column x + 1
// are those at column x one step to the left (the pair J, G becomes I, F, and so on), so a run
// of analysed columns reads 6 distances each instead of 10.
template <class Dist>
class RowAnalyzer {
public:
	RowAnalyzer(const SourceRows& rows, int width, const ScalerCfg& cfg, const Dist& dist)
	    : rows_(rows), last_(size_t(width) - 1), threshold_(cfg.dominantDirectionThreshold), dist_(dist) {}

	// Asks for the table lines that Analyze(x) will read, so that the misses of several columns
	// overlap.
	void Prefetch(size_t x) const {
		const size_t xp1 = std::min(x + 1, last_);
		const size_t xp2 = std::min(x + 2, last_);
		const uint32_t F = rows_.r0[x], G = rows_.r0[xp1], J = rows_.p1[x], K = rows_.p1[xp1];
		dist_.Prefetch(K, rows_.r0[xp2]);
		dist_.Prefetch(G, rows_.p1[xp2]);
		dist_.Prefetch(F, rows_.m1[xp1]);
		dist_.Prefetch(rows_.p2[x], K);
		dist_.Prefetch(J, rows_.p2[xp1]);
		dist_.Prefetch(rows_.m1[x], G);
	}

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
constexpr size_t kPrefetchAhead = 3;

template <int S>
inline void FillBlocks(const uint32_t* src, size_t count, uint32_t* out, size_t stride) {
	for (int i = 0; i < S; ++i) {
		uint32_t* row = out + size_t(i) * stride;
		for (size_t x = 0; x < count; ++x)
			for (int j = 0; j < S; ++j)
				row[x * S + size_t(j)] = src[x];
	}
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
				if (n + kPrefetchAhead < count && current[n + kPrefetchAhead] != 0)
					PrefetchCorners(kernelAt(x0 + n + kPrefetchAhead), current[n + kPrefetchAhead], dist);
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
	for (uint32_t i = 0; i < kDistanceTableSize; ++i)
		table[i] = ComputeEntry(i);
}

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
	const float* table = g_distanceTable.Get();
	if (colFmt == ColorFormat::ARGB) {
		if (table)
			return AnalyzeCornersT(k, cfg, Distance<FormatARGB>{{table}});
		return AnalyzeCornersT(k, cfg, Distance<FormatARGB, ComputedLookup>{});
	}
	if (table)
		return AnalyzeCornersT(k, cfg, Distance<FormatRGB>{{table}});
	return AnalyzeCornersT(k, cfg, Distance<FormatRGB, ComputedLookup>{});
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
