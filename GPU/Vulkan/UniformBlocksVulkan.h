#pragma once

// CPU copies of the three uniform blocks every Vulkan draw binds (binding 2 base, 3 lights,
// 4 bones), laid out as std140 so they are copied into the push buffer byte for byte. Member
// names are those the generated GLSL declares. A GLSL vec3 takes a whole 16-byte slot here; its
// fourth float is padding, written as 0 unless noted.

#include <cstddef>
#include <cstdint>

#include "GPU/Common/GeCommandTable.h"

struct BaseUniformBlock {
    float proj_mtx[16];  // column-major mat4
    float proj_through_mtx[16];
    float view_mtx[16];
    float world_mtx[16];
    float tex_mtx[16];
    float uvscaleoffset[4];
    float depthRange[4];
    float fogcoef_stencilreplace[4];  // vec3: fog end, fog slope, stencil replace value; [3] unwritten
    float matambientalpha[4];
    float fogcolor[4];        // vec3
    float texenv[4];          // vec3
    int32_t alphacolorref[4];  // ivec4
    int32_t alphacolormask[4];  // ivec4
    float blendFixA[4];       // vec3
    float blendFixB[4];       // vec3
    float texclamp[4];
    float texclampoff[4];  // vec2 + 8 bytes padding
};

struct LightUniformBlock {
    float globalAmbient[4];
    float matdiffuse[4];   // vec3
    float matspecular[4];  // w: specular power
    float matemissive[4];  // vec3
    // Arrays of 4 lights; std140 gives every element, float or vec3, a 16-byte stride.
    float pos[4][4];
    float dir[4][4];
    float att[4][4];
    float angle[4][4];     // float in [i][0]
    float spotCoef[4][4];  // float in [i][0]
    float ambient[4][4];
    float diffuse[4][4];
    float specular[4][4];
};

struct BoneUniformBlock {
    float m[8][16];  // column-major mat4 each
};

static_assert(sizeof(BaseUniformBlock) == 512);
static_assert(offsetof(BaseUniformBlock, proj_through_mtx) == 64);
static_assert(offsetof(BaseUniformBlock, view_mtx) == 128);
static_assert(offsetof(BaseUniformBlock, world_mtx) == 192);
static_assert(offsetof(BaseUniformBlock, tex_mtx) == 256);
static_assert(offsetof(BaseUniformBlock, uvscaleoffset) == 320);
static_assert(offsetof(BaseUniformBlock, depthRange) == 336);
static_assert(offsetof(BaseUniformBlock, fogcoef_stencilreplace) == 352);
static_assert(offsetof(BaseUniformBlock, matambientalpha) == 368);
static_assert(offsetof(BaseUniformBlock, fogcolor) == 384);
static_assert(offsetof(BaseUniformBlock, texenv) == 400);
static_assert(offsetof(BaseUniformBlock, alphacolorref) == 416);
static_assert(offsetof(BaseUniformBlock, alphacolormask) == 432);
static_assert(offsetof(BaseUniformBlock, blendFixA) == 448);
static_assert(offsetof(BaseUniformBlock, blendFixB) == 464);
static_assert(offsetof(BaseUniformBlock, texclamp) == 480);
static_assert(offsetof(BaseUniformBlock, texclampoff) == 496);

static_assert(sizeof(LightUniformBlock) == 576);
static_assert(offsetof(LightUniformBlock, matdiffuse) == 16);
static_assert(offsetof(LightUniformBlock, matspecular) == 32);
static_assert(offsetof(LightUniformBlock, matemissive) == 48);
static_assert(offsetof(LightUniformBlock, pos) == 64);
static_assert(offsetof(LightUniformBlock, dir) == 128);
static_assert(offsetof(LightUniformBlock, att) == 192);
static_assert(offsetof(LightUniformBlock, angle) == 256);
static_assert(offsetof(LightUniformBlock, spotCoef) == 320);
static_assert(offsetof(LightUniformBlock, ambient) == 384);
static_assert(offsetof(LightUniformBlock, diffuse) == 448);
static_assert(offsetof(LightUniformBlock, specular) == 512);

static_assert(sizeof(BoneUniformBlock) == 512);

// Rewrite the members the dirty bits name from geRegisters and geDerived; the rest keep their
// values. The base block also takes DirtyMatAmbientAlpha (matambientalpha lives there).
void UpdateBaseUniformBlock(BaseUniformBlock &block, UniformDirtyBits bits);
void UpdateLightUniformBlock(LightUniformBlock &block, UniformDirtyBits bits);
void UpdateBoneUniformBlock(BoneUniformBlock &block, UniformDirtyBits bits);
