/*
 * Builds orthographic projections and multiplies 4x4 matrices. Both projection makers let one
 * helper clear the matrix and fill the x and y terms, then add the depth scale and offset of their
 * own convention. The product has an SSE path and a plain one, which both form each output row as
 * a sum of the rows of a weighted by one row of b.
 */
#include "framework/math/MatrixMath.h"

#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

// Everything but the depth row, which the two conventions differ in.
void OrthoXY(float out[16], float left, float right, float bottom, float top) {
    memset(out, 0, 16 * sizeof(float));
    out[15] = 1.0f;
    // Opposite edges must differ, or this divides by zero. With left 0 and right 800 the scale is
    // 0.0025 and the offset -1, so x = 800 lands on 1.
    const float invWidth = 1.0f / (right - left);
    const float invHeight = 1.0f / (top - bottom);
    out[0] = invWidth * 2.0f;
    out[5] = invHeight * 2.0f;
    out[12] = -((left + right) * invWidth);
    out[13] = -((bottom + top) * invHeight);
}

}  // namespace

void MakeOrthoGL(float out[16], float left, float right, float bottom, float top, float nearZ,
                 float farZ) {
    OrthoXY(out, left, right, bottom, top);
    const float invDepth = 1.0f / (farZ - nearZ);
    // For near 1 and far 3 the scale is 1 and the offset -2: depth 1 gives -1, depth 3 gives 1.
    out[10] = invDepth * 2.0f;
    out[14] = -((nearZ + farZ) * invDepth);
}

void MakeOrthoD3D(float out[16], float left, float right, float bottom, float top, float nearZ,
                  float farZ) {
    OrthoXY(out, left, right, bottom, top);
    const float invDepth = 1.0f / (farZ - nearZ);
    out[10] = invDepth;
    // For near 1 and far 3 the scale is 0.5 and the offset -0.5: depth 1 gives 0, depth 3 gives 1.
    out[14] = -(nearZ * invDepth);
}

void MultiplyMatrix4x4(float out[16], const float a[16], const float b[16]) {
#if defined(__SSE__)
    // All of a is loaded before the first store, and each row of b is read before the same row of
    // out is written. That is what lets out be either input.
    const __m128 a0 = _mm_loadu_ps(a);
    const __m128 a1 = _mm_loadu_ps(a + 4);
    const __m128 a2 = _mm_loadu_ps(a + 8);
    const __m128 a3 = _mm_loadu_ps(a + 12);
    for (int i = 0; i < 4; ++i) {
        const __m128 row = _mm_loadu_ps(b + 4 * i);
        __m128 sum = _mm_mul_ps(_mm_shuffle_ps(row, row, _MM_SHUFFLE(0, 0, 0, 0)), a0);
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(row, row, _MM_SHUFFLE(1, 1, 1, 1)), a1));
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(row, row, _MM_SHUFFLE(2, 2, 2, 2)), a2));
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(row, row, _MM_SHUFFLE(3, 3, 3, 3)), a3));
        _mm_storeu_ps(out + 4 * i, sum);
    }
#else
    // The copy keeps a intact when out is a. The four elements of b are taken out before their row
    // is overwritten, for the same reason.
    float rowsOfA[16];
    memcpy(rowsOfA, a, sizeof(rowsOfA));
    for (int i = 0; i < 4; ++i) {
        const float b0 = b[4 * i], b1 = b[4 * i + 1], b2 = b[4 * i + 2], b3 = b[4 * i + 3];
        for (int j = 0; j < 4; ++j) {
            out[4 * i + j] = b0 * rowsOfA[j] + b1 * rowsOfA[4 + j] + b2 * rowsOfA[8 + j] +
                             b3 * rowsOfA[12 + j];
        }
    }
#endif
}
