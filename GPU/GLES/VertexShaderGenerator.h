#pragma once

// GLSL vertex shader text for one vertex shader key: either a pass-through of vertices the CPU
// has transformed (software transform, through mode) or the GE's whole vertex pipeline
// (skinning, world/view/projection, four-light lighting, texture-coordinate generation, fog).
// The text depends only on the key, gpuFeatures, geDerived.featureFlags and the setting
// PrescaleUVCoords. The shader manager binds the attributes position, normal, texcoord,
// color0, color1, w1, w2 and the uniforms the text declares by name.

#include <cstddef>

#include "GPU/Common/ShaderId.h"

// Room for the longest text either GLSL writer produces.
constexpr size_t kGlslShaderTextCapacity = 16384;

// Writes the NUL-terminated text into buffer, never past capacity bytes. Returns false when the
// text did not fit (the buffer then holds a cut text) or capacity is 0.
bool VertexShaderWriterGLES(const VertexShaderKey &key, char *buffer, size_t capacity);
