#pragma once

// Source text of the fragment shader that reads a render target as palette indices: each
// pixel's colour is turned back into an index with the GE's CLUT shift, mask and offset and
// looked up in a palette texture ("tex" is the render target, "pal" the palette).

#include <cstddef>

// Languages of WriteDepalettizeShaderText.
enum DepalShaderLanguage : int {
    DepalGlsl1 = 0,   // "#version 110", or "#version 100" on OpenGL ES
    DepalGlsl3 = 1,   // "#version 330", or "#version 300 es" on OpenGL ES
    DepalVulkan = 2,  // Vulkan GLSL
    DepalHlsl = 3,    // Direct3D 9
};

// Each writer formats the whole text into buffer, never past capacity bytes (terminator
// included), for a render target of GE framebuffer format pixelFormat (0 565, 1 5551, 2 4444,
// 3 8888) and the current CLUT-format register. It returns false when the text did not fit
// (the buffer then holds a cut, terminated text) or capacity is 0. An unknown language leaves
// an empty text. Whether GLSL is for OpenGL ES comes from gpuFeatures.isGLES.
bool WriteDepalettizeShaderText(char *buffer, size_t capacity, int pixelFormat, int language);
// Integer index arithmetic; language 1 or 2.
bool WriteDepalettizeShaderInteger(char *buffer, size_t capacity, int pixelFormat, int language);
// Floating-point arithmetic on one channel, exact only for CLUT settings that pick bits of a
// single channel; others are reported once per run. Language 0 or 3.
bool WriteDepalettizeShaderFloat(char *buffer, size_t capacity, int pixelFormat, int language);
