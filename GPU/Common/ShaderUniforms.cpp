/*
 * Derives shader uniform values from raw GE command words and the current texture's state. Colour
 * bytes are scaled by kByteToFloat and 24-bit floats go through GeFloat24; the larger functions
 * combine these and fill arrays the caller provides. The texture functions divide by the current
 * texture size, so geDerived must hold a nonzero width and height before they run.
 */
#include "GPU/Common/ShaderUniforms.h"

#include <cmath>
#include <cstring>

#include "Core/HLE/CompatReport.h"
#include "GPU/GPUState.h"
#include "common/Config.h"
#include "common/Log.h"

namespace shader_uniforms {

namespace {

uint32_t Word(int command) {
    return geRegisters.cmd[command];
}

uint32_t FloatBits(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// True for infinities and NaNs alike; IsNaNBits separates them by the mantissa.
bool ExponentAllOnes(float f) {
    return (FloatBits(f) & 0x7F800000) == 0x7F800000;
}


void RgbAndByteAlpha(int colorCommand, int alphaCommand, float out[4]) {
    Rgb(Word(colorCommand), out);
    out[3] = float(Word(alphaCommand) & 0xFF) * kByteToFloat;
}

}  // namespace

bool IsNaNBits(float f) {
    return ExponentAllOnes(f) && (FloatBits(f) & 0x007FFFFF) != 0;
}

float WordF24(int command) {
    return GeFloat24(Word(command) & 0xFFFFFF);
}

void Rgb(uint32_t word, float out[3]) {
    out[0] = float(word & 0xFF) * kByteToFloat;
    out[1] = float((word >> 8) & 0xFF) * kByteToFloat;
    out[2] = float((word >> 16) & 0xFF) * kByteToFloat;
}

void F24Vec3(int firstCommand, float out[3]) {
    for (int i = 0; i < 3; i++)
        out[i] = WordF24(firstCommand + i);
}

void FogCoef(float out[2]) {
    out[0] = WordF24(0xCD);  // end
    out[1] = WordF24(0xCE);  // slope
    // An infinite slope becomes 10000 with its sign kept, and a NaN slope replaces both values. An
    // infinite or NaN end beside a finite slope is passed on unchanged.
    if (ExponentAllOnes(out[1]) && !IsNaNBits(out[1])) {
        out[1] = out[1] >= 0 ? 10000.0f : -10000.0f;
    } else if (IsNaNBits(out[1])) {
        out[0] = 100000.0f;
        out[1] = 1.0f;
    } else if (ExponentAllOnes(out[0]) && CompatReport::IsFirstReport("fognan")) {
        ERROR_LOG(G3D, "Unhandled fog NaN/INF combo: %f %f", out[0], out[1]);
        CompatReport::SendMessage("Unhandled fog NaN/INF combo: %f %f", out[0], out[1]);
    }
}

void LightPosition(int light, float out[3]) {
    F24Vec3(0x63 + 3 * light, out);
    const uint32_t type = (Word(0x5F + light) >> 8) & 3;
    if (type != 0)
        return;
    // Only type 0, a directional light, gets here, and its vector is scaled to unit length: (0, 3,
    // 4) becomes (0, 0.6, 0.8). A zero vector stays zero, avoiding a division by zero.
    const float length = sqrtf(out[1] * out[1] + out[0] * out[0] + out[2] * out[2]);
    if (length != 0.0f) {
        out[0] /= length;
        out[1] /= length;
        out[2] /= length;
    }
}

void Ambient(float out[4]) {
    RgbAndByteAlpha(0x5C, 0x5D, out);
}

void MaterialAmbientAlpha(float out[4]) {
    RgbAndByteAlpha(0x55, 0x58, out);
}

void MaterialSpecular(float out[4]) {
    Rgb(Word(0x57), out);
    // Unlike the ambient colours, the fourth component is a 24-bit float, not a byte scaled to
    // 0..1.
    out[3] = WordF24(0x5B);
}

float StencilReplaceValue() {
    return float((Word(0xDC) >> 8) & 0xFF) * kByteToFloat;
}

void UvScaleOffset(float formatFactor, float out[4]) {
    const uint32_t size = Word(0xB8);
    // The register holds powers of two: a field of 9 means 512, which over a 480-wide texture
    // gives about 1.067.
    const float widthFactor = float(1u << (size & 0xF)) * (1.0f / float(geDerived.curTextureWidth));
    const float heightFactor =
        float(1u << ((size >> 8) & 0xF)) * (1.0f / float(geDerived.curTextureHeight));
    out[0] = widthFactor;
    out[1] = heightFactor;
    out[2] = 0.0f;
    out[3] = 0.0f;
    const uint32_t mode = Word(0xC0) & 3;
    // Scale and offset apply here only if the vertices have not already received them. Offsets
    // skip formatFactor because it corrects just the decoded coordinates.
    if ((mode == 0 || mode == 3) && !g_Config.bPrescaleUVCoords) {
        out[0] = geDerived.uScale * formatFactor * widthFactor;
        out[1] = geDerived.vScale * formatFactor * heightFactor;
        out[2] = geDerived.uOff * widthFactor;
        out[3] = geDerived.vOff * heightFactor;
    }
}

float UvFormatFactor(uint32_t vertexType) {
    // Must match the factors in ComponentScaleSuffix.
    static const float kFormatFactor[4] = {1.0f, 1.9921875f, 1.999969482421875f, 1.0f};
    return kFormatFactor[vertexType & 3];
}

void TexClamp(float out[4]) {
    const uint32_t size = Word(0xB8);
    const float invW = 1.0f / float(geDerived.curTextureWidth);
    const float invH = 1.0f / float(geDerived.curTextureHeight);
    out[0] = float(1u << (size & 0xF)) * invW;
    out[1] = float(1u << ((size >> 8) & 0xF)) * invH;
    // Half a texel: ShaderClampedCoords clamps u between this margin and the wrap size minus it.
    out[2] = 0.5f * invW;
    out[3] = 0.5f * invH;
}

}  // namespace shader_uniforms
