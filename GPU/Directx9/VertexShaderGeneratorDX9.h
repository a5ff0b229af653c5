#pragma once

// HLSL (vs_2_0) vertex shader text for one vertex shader key: the same pipeline as the GLSL
// writer (pass-through of CPU-transformed vertices, or skinning, world/view/projection,
// four-light lighting, texture-coordinate generation and fog), with every constant bound to
// the fixed register of GPU/Directx9/ShaderRegistersDX9.h. Entry point "main". The text
// depends only on the key, geDerived.featureFlags and the setting PrescaleUVCoords.

#include <cstddef>

#include "GPU/Common/ShaderId.h"
#include "GPU/Directx9/ShaderRegistersDX9.h"

// Room for the longest text either HLSL writer produces.
constexpr size_t kHlslShaderTextCapacity = 16384;

// Writes the NUL-terminated text into buffer, never past capacity bytes. Returns false only
// when the text did not fit (the buffer then holds a cut text) or capacity is 0.
bool VertexShaderWriterHLSL(const VertexShaderKey &key, char *buffer, size_t capacity);
