#pragma once

#include <cstdint>

// Row-range kernels of the texture scaler. Every function handles the source (or, for the mix,
// output) rows [first, end) and writes only the output rows that belong to them, so disjoint
// ranges may run at once on the same buffers. Images are row-major 32-bit words with no gap.
namespace ScalePasses {

// 16-bit texels (two per 32-bit word, little-endian) to 8888 words R | G << 8 | B << 16 | A << 24.
void Convert4444To8888(const uint32_t *source, uint32_t *destination, int width, int first, int end);
void Convert5551To8888(const uint32_t *source, uint32_t *destination, int width, int first, int end);
void Convert565To8888(const uint32_t *source, uint32_t *destination, int width, int first, int end);

// Bilinear enlargement, per byte. Horizontal: source w x h into w*f x h. Vertical: the
// horizontal result (width = w*f, height = h) into w*f x h*f. Factors 2..5; any other logs an
// Error and writes nothing.
void BilinearHorizontal(int factor, const uint32_t *source, uint32_t *destination, int width, int first,
                        int end);
void BilinearVertical(int factor, const uint32_t *source, uint32_t *destination, int width, int height,
                      int first, int end);

// The same weights applied to whole 32-bit values (for the hybrid pass's edge mask, whose values
// exceed a byte). Factors 2..5; any other writes nothing.
void MaskBilinearHorizontal(int factor, const uint32_t *source, uint32_t *destination, int width, int first,
                            int end);
void MaskBilinearVertical(int factor, const uint32_t *source, uint32_t *destination, int width, int height,
                          int first, int end);

// Bicubic enlargement, w x h into w*f x h*f. Factors 2..5; any other logs an Error and writes
// nothing. The kernel is picked from the processor's SSE4.1 and AVX2 flags.
enum class BicubicSet { BSpline = 0, Mitchell = 1 };
void BicubicRange(BicubicSet set, int factor, const uint32_t *source, uint32_t *destination, int width,
                  int height, int first, int end);
// The kernels directly. The plain one rounds up; the SSE4.1 one rounds to nearest, ties to
// even, and the AVX2 one gives the SSE4.1 one's output faster. BicubicSse41 and BicubicAvx2 must
// only be called when Sse41KernelsUsable() and Avx2KernelsUsable() are true.
void BicubicPlain(BicubicSet set, int factor, const uint32_t *source, uint32_t *destination, int width,
                  int height, int first, int end);
void BicubicSse41(BicubicSet set, int factor, const uint32_t *source, uint32_t *destination, int width,
                  int height, int first, int end);
void BicubicAvx2(BicubicSet set, int factor, const uint32_t *source, uint32_t *destination, int width,
                 int height, int first, int end);
bool Sse41KernelsUsable();
bool Avx2KernelsUsable();

// Weight and norm of one tap; tx, ty in -2..2, xs, ys in 0..factor-1.
float BicubicWeight(BicubicSet set, int factor, int xs, int ys, int tx, int ty);
float BicubicNorm(BicubicSet set, int factor, int xs, int ys);
// Fills the weight tables once per process; every bicubic entry calls it.
void EnsureBicubicTables();

// One deposterize step along rows (horizontal) or columns (vertical).
void DeposterizeHorizontal(const uint32_t *source, uint32_t *destination, int width, int first, int end);
void DeposterizeVertical(const uint32_t *source, uint32_t *destination, int width, int height, int first,
                         int end);

// Hybrid pass steps. The edge mask measures how much each pixel differs from its eight
// neighbours (outside positions count as strongly different); the box sum is its 3x3 sum with
// the border repeated; the mix blends xBRZ over the smooth result by the enlarged mask.
void EdgeMask(const uint32_t *source, uint32_t *mask, int width, int height, int first, int end);
void BoxSum(const uint32_t *mask, uint32_t *destination, int width, int height, int first, int end);
// An enlarged mask of kHybridThreshold or more takes xBRZ alone, 0 the smooth result alone.
constexpr uint32_t kHybridThreshold = 8192;
void HybridMix(const uint32_t *enlargedMask, const uint32_t *xbrzResult, uint32_t *destination,
               int outWidth, int first, int end);

}  // namespace ScalePasses
