#pragma once

// Shader constant values computed from the GE registers, shared by the backends' shader
// managers; each backend uploads them in its own way. All read geRegisters and geDerived only.

#include <cstdint>

namespace shader_uniforms {

// The single-precision constant nearest 1/255 that colour bytes are scaled by.
constexpr float kByteToFloat = 1.0f / 255.0f;

// The GE float in the data bits of a command's last word.
float WordF24(int command);
// Bytes 0, 1, 2 of a colour word (red lowest), each scaled to 0-1.
void Rgb(uint32_t word, float out[3]);
// Three consecutive commands' GE floats.
void F24Vec3(int firstCommand, float out[3]);

// Fog end and slope; an infinite slope becomes +-10000, a NaN slope end 100000 and slope 1;
// any other NaN or infinity is reported once.
void FogCoef(float out[2]);
// Light i's position; for a directional light the unit direction (unchanged when zero).
void LightPosition(int light, float out[3]);
// Global ambient colour with its alpha, material ambient with its alpha, material specular
// with its power.
void Ambient(float out[4]);
void MaterialAmbientAlpha(float out[4]);
void MaterialSpecular(float out[4]);
// The stencil value written through alpha, 0-1.
float StencilReplaceValue();
// Texture scale and offset; formatFactor widens 8- and 16-bit coordinates where the shader
// reads them unnormalised (1 where the vertex input is already in 0-1).
void UvScaleOffset(float formatFactor, float out[4]);
// That factor for the texture-coordinate format in bits 0-1 of the vertex type.
float UvFormatFactor(uint32_t vertexType);
// The size the texture registers give as a fraction of the texture, and half a texel.
void TexClamp(float out[4]);

// A NaN by its bits, whatever the compiler assumes of float comparisons.
bool IsNaNBits(float f);

}  // namespace shader_uniforms
