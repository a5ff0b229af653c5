#pragma once

// HLSL (ps_2_0) pixel shader text for one fragment shader key: texture functions (with red and
// blue swapped for BGRA textures), clamping and wrapping in the shader, secondary colour,
// alpha and colour tests by clip(), colour doubling, fog, the source-side blend work, stencil
// through alpha and the logic operations that reduce to constants. Constants sit in the fixed
// registers of GPU/Directx9/ShaderRegistersDX9.h, the texture in sampler s0. Entry point
// "main". No blending against a copy of the target, no second output, no depth rounding.

#include <cstddef>

#include "GPU/Common/ShaderId.h"
#include "GPU/Directx9/ShaderRegistersDX9.h"
#include "GPU/Directx9/VertexShaderGeneratorDX9.h"  // kHlslShaderTextCapacity

// Writes the NUL-terminated text into buffer, never past capacity bytes. Every key gives a
// shader (stencil-to-alpha mode 3 and logic-op replacement 3 write nothing for their stages);
// returns false only when the text did not fit or capacity is 0.
bool PixelShaderWriterHLSL(const FragmentShaderKey &key, char *buffer, size_t capacity);
