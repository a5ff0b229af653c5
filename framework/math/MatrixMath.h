#pragma once

// 4x4 single-precision matrices stored row after row, for row vectors (the translation sits in
// elements 12-14), which is also the element order of a column-major matrix for column vectors.

// Orthographic projection with depth near..far mapped to -1..1 (left-handed: element 10 > 0).
void MakeOrthoGL(float out[16], float left, float right, float bottom, float top, float nearZ,
                 float farZ);
// The same with depth near..far mapped to 0..1.
void MakeOrthoD3D(float out[16], float left, float right, float bottom, float top, float nearZ,
                  float farZ);
// out = b x a: transforming by out is transforming by b, then by a. out may be a or b; no
// alignment is needed.
void MultiplyMatrix4x4(float out[16], const float a[16], const float b[16]);
