/*
 * Translates GE registers and derived draw state into the base, light and bone uniform blocks that
 * the shaders read. Each update function rewrites only the members whose dirty bits are set and
 * leaves the rest alone, so the caller must keep the same block from one call to the next. The
 * bits arrive by value and are not cleared here. Small helpers widen colours, vectors and 4x3
 * matrices to four-float units, filling the spare words with constants.
 */
#include "GPU/Vulkan/UniformBlocksVulkan.h"

#include <cmath>
#include <cstring>

#include "GPU/Common/ShaderUniforms.h"
#include "GPU/GPUState.h"
#include "framework/math/MatrixMath.h"

using namespace shader_uniforms;

namespace {

uint32_t Word(int command) {
    return geRegisters.cmd[command];
}

// A vec3 member: three values and a zero padding word.
void SetRgb(float out[4], int command) {
    Rgb(Word(command), out);
    out[3] = 0.0f;
}

void SetVec3(float out[4], const float v[3]) {
    out[0] = v[0];
    out[1] = v[1];
    out[2] = v[2];
    out[3] = 0.0f;
}

// A scalar array element takes up a whole four-float slot here; the value goes in the first word
// and the rest are zero.
void SetScalar(float out[4], float value) {
    const float v[3] = {value, 0.0f, 0.0f};
    SetVec3(out, v);
}

// A GE 4x3 matrix (four rows of three for row vectors) read as the columns of a column-major mat4
// whose fourth row is 0 0 0 1.
void Widen4x3(float out[16], const float m[12]) {
    // Groups of three become groups of four. The last group, m[9] to m[11], is the translation; it
    // lands in out[12] to out[14] and gets the 1 in out[15].
    for (int c = 0; c < 4; c++) {
        out[4 * c + 0] = m[3 * c + 0];
        out[4 * c + 1] = m[3 * c + 1];
        out[4 * c + 2] = m[3 * c + 2];
        out[4 * c + 3] = c == 3 ? 1.0f : 0.0f;
    }
}

void SetProjection(float m[16]) {
    memcpy(m, geRegisters.projMatrix, sizeof(geRegisters.projMatrix));
    if (!(geDerived.vpHeight >= 0)) {  // a NaN counts as negative
        // Elements 1, 5, 9 and 13 are what each column adds to the output y, so negating them
        // mirrors the picture vertically. The x case below works the same way.
        m[1] = -m[1];
        m[5] = -m[5];
        m[9] = -m[9];
        m[13] = -m[13];
    }
    if (!(geDerived.vpWidth >= 0)) {
        m[0] = -m[0];
        m[4] = -m[4];
        m[8] = -m[8];
        m[12] = -m[12];
    }
    const float *vp = geDerived.vpAdjust;  // X, Y, Z offset, X, Y, Z scale
    // Moves clip depth from -w..w to Vulkan's 0..w. With scale 1 and offset 0, z = -w gives -w/2 +
    // w/2 = 0 and z = w gives w.
    const float zScale = vp[5] * 0.5f, zOffset = (vp[2] + 1.0f) * 0.5f;
    for (int c = 0; c < 4; c++) {
        float *col = &m[4 * c];
        const float w = col[3];
        // The x and y translations are left at 0 (the w products keep a NaN or infinite w visible).
        col[0] = col[0] * vp[3] + w * 0.0f;
        col[1] = col[1] * vp[4] + w * 0.0f;
        col[2] = col[2] * zScale + w * zOffset;
    }
}

void SetDepthRange(float out[4]) {
    // 2 / vpAdjust[5] is the reciprocal of the z scale SetProjection applies, and the next line
    // takes the same z offset out of the centre. The two functions must change together.
    const float scale = WordF24(0x44) * (2.0f / geDerived.vpAdjust[5]);
    const float centre = WordF24(0x47) + (-32768.5f - geDerived.vpAdjust[2] * 65535.0f);
    out[0] = scale;
    out[1] = centre;
    out[2] = centre;
    // The inverse is stored as 0 when the scale is zero or NaN, which keeps an infinity or NaN out
    // of this word.
    out[3] = (scale == 0.0f || std::isnan(scale)) ? 0.0f : 1.0f / scale;
}

void SetAlphaColor(int32_t out[4], uint32_t rgb, uint32_t alpha) {
    // Red is the lowest byte: 0x332211 gives 0x11, 0x22, 0x33. The values stay integers from 0 to
    // 255.
    out[0] = int32_t(rgb & 0xFF);
    out[1] = int32_t((rgb >> 8) & 0xFF);
    out[2] = int32_t((rgb >> 16) & 0xFF);
    out[3] = int32_t(alpha);
}

}  // namespace

void UpdateBaseUniformBlock(BaseUniformBlock &block, UniformDirtyBits bits) {
    if (bits & DirtyTexEnv)
        SetRgb(block.texenv, 0xCA);
    if (bits & DirtyAlphaColorRef) {
        const uint32_t alphaTest = Word(0xDB);
        // The reference alpha is masked in advance: reference 0xFF with mask 0x0F is stored as
        // 0x0F. A new mask therefore changes this member as well as alphacolormask.
        SetAlphaColor(block.alphacolorref, Word(0xD9), ((alphaTest >> 8) & 0xFF) & ((alphaTest >> 16) & 0xFF));
    }
    if (bits & DirtyAlphaColorMask)
        SetAlphaColor(block.alphacolormask, Word(0xDA), (Word(0xDB) >> 16) & 0xFF);
    if (bits & DirtyFogColor)
        SetRgb(block.fogcolor, 0xCF);
    if (bits & DirtyShaderBlend) {
        SetRgb(block.blendFixA, 0xE0);
        SetRgb(block.blendFixB, 0xE1);
    }
    if (bits & DirtyTexClamp) {
        TexClamp(block.texclamp);
        // Converts an offset in texels to a fraction of the texture: 16 texels in a width of 512
        // give 0.03125.
        block.texclampoff[0] = float(geDerived.curTextureXOffset) * (1.0f / float(geDerived.curTextureWidth));
        block.texclampoff[1] = float(geDerived.curTextureYOffset) * (1.0f / float(geDerived.curTextureHeight));
        block.texclampoff[2] = 0.0f;
        block.texclampoff[3] = 0.0f;
    }
    if (bits & DirtyProjMatrix)
        SetProjection(block.proj_mtx);
    if (bits & DirtyProjThroughMatrix)
        MakeOrthoD3D(block.proj_through_mtx, 0.0f, float(geDerived.curRTWidth), 0.0f, float(geDerived.curRTHeight),
                     0.0f, 1.0f);
    if (bits & DirtyWorldMatrix)
        Widen4x3(block.world_mtx, geRegisters.worldMatrix);
    if (bits & DirtyViewMatrix)
        Widen4x3(block.view_mtx, geRegisters.viewMatrix);
    if (bits & DirtyTexMatrix)
        Widen4x3(block.tex_mtx, geRegisters.tgenMatrix);
    if (bits & (DirtyFogCoef | DirtyStencilReplaceValue)) {
        // One vec3: a change of either rewrites both. The stencil value is 0-1 as the shaders expect.
        FogCoef(block.fogcoef_stencilreplace);
        block.fogcoef_stencilreplace[2] = StencilReplaceValue();
    }
    if (bits & DirtyUvScaleOffset)
        UvScaleOffset(UvFormatFactor(Word(0x12)), block.uvscaleoffset);
    if (bits & DirtyDepthRange)
        SetDepthRange(block.depthRange);
    if (bits & DirtyMatAmbientAlpha)
        MaterialAmbientAlpha(block.matambientalpha);
}

void UpdateLightUniformBlock(LightUniformBlock &block, UniformDirtyBits bits) {
    if (bits & DirtyAmbient)
        Ambient(block.globalAmbient);
    if (bits & DirtyMatDiffuse)
        SetRgb(block.matdiffuse, 0x56);
    if (bits & DirtyMatEmissive)
        SetRgb(block.matemissive, 0x54);
    if (bits & DirtyMatSpecular)
        MaterialSpecular(block.matspecular);
    // One dirty bit covers everything about a light, so a change to any of its registers rewrites
    // all its members. Vectors lie three registers apart per light and scalars one apart; the
    // three colours of a light are adjacent. Light 2 reads its direction from 0x75, its angle from
    // 0x8D and its colours from 0x95 to 0x97.
    for (int i = 0; i < 4; i++) {
        if (!(bits & (DirtyLight0 << i)))
            continue;
        float v[3];
        LightPosition(i, v);
        SetVec3(block.pos[i], v);
        F24Vec3(0x6F + 3 * i, v);
        SetVec3(block.dir[i], v);
        F24Vec3(0x7B + 3 * i, v);
        SetVec3(block.att[i], v);
        SetScalar(block.angle[i], WordF24(0x8B + i));
        SetScalar(block.spotCoef[i], WordF24(0x87 + i));
        SetRgb(block.ambient[i], 0x8F + 3 * i);
        SetRgb(block.diffuse[i], 0x90 + 3 * i);
        SetRgb(block.specular[i], 0x91 + 3 * i);
    }
}

void UpdateBoneUniformBlock(BoneUniformBlock &block, UniformDirtyBits bits) {
    // Bones have consecutive dirty bits and lie end to end, 12 floats each, so bone 5 starts at
    // float 60.
    for (int n = 0; n < 8; n++) {
        if (bits & (DirtyBoneMatrix0 << n))
            Widen4x3(block.m[n], &geRegisters.boneMatrix[12 * n]);
    }
}
