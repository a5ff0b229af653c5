#pragma once

// Vulkan GLSL (4.00) fragment shader text for one fragment shader key: the fragment work of the
// GL writer, with explicit bindings (0 tex, 1 fbotex: a copy of the render target for blends the
// shader does whole, 2 the base uniform block of the vertex writer) and locations matching the
// vertex writer's outputs. Alpha and colour tests always use the integer forms; there is no
// lookup texture and no frame-buffer fetch. The text depends only on the key,
// gpuFeatures.quirks and geDerived.featureFlags.

#include <cstddef>

#include "GPU/Common/ShaderId.h"
#include "GPU/Vulkan/VertexShaderGeneratorVulkan.h"  // kVulkanShaderTextCapacity, the block members

// Writes the NUL-terminated text into buffer, never past capacity bytes. Returns false after an
// Error log line for a key value the key computation cannot produce (stencil-to-alpha mode 3,
// logic-op replacement 3), and false when the text did not fit or capacity is 0; no module
// should be made from the buffer then.
bool FragmentShaderWriterVulkan(const FragmentShaderKey &key, char *buffer, size_t capacity);
