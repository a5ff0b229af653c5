#pragma once

// GLSL fragment shader text for one fragment shader key: texture functions, clamping and
// wrapping in the shader, secondary colour, alpha and colour tests (arithmetic or through the
// lookup texture "testtex"), colour doubling, fog, the blend work fixed-function blending
// cannot do (against "fbotex" or the frame buffer itself), stencil through alpha, logic
// operations that reduce to constants and 16-bit depth rounding. The text depends only on the
// key, gpuFeatures, geDerived.featureFlags and the setting FragmentTestCache. Samplers "tex",
// "fbotex", "testtex" and the uniforms the text declares are bound by name.

#include <cstddef>

#include "GPU/Common/ShaderId.h"
#include "GPU/GLES/VertexShaderGenerator.h"  // kGlslShaderTextCapacity

// Writes the NUL-terminated text into buffer, never past capacity bytes. Returns false after an
// Error log line for a key value the key computation cannot produce (stencil-to-alpha mode 3,
// logic-op replacement 3), and false when the text did not fit or capacity is 0; no shader
// should be made from the buffer then.
bool FragmentShaderWriterGLES(const FragmentShaderKey &key, char *buffer, size_t capacity);
