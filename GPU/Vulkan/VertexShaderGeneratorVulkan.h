#pragma once

// Vulkan GLSL (4.00, compiled to SPIR-V) vertex shader text for one vertex shader key: the same
// vertex pipeline as the GL writer, with explicit locations and the uniforms as members of
// std140 blocks in descriptor set 0 (binding 2 base, 3 lights, 4 bones). The text depends only
// on the key, geDerived.featureFlags and the setting PrescaleUVCoords.
//
// Vertex inputs: position 0, texcoord 1, normal 2, w1 3, w2 4, color0 5, color1 6.
// Outputs (the fragment writer's inputs): v_texcoord 0, v_color0 1, v_color1 2, v_fogdepth 3.

#include <cstddef>
#include <cstdint>

#include "GPU/Common/ShaderId.h"

// Room for the longest text either Vulkan writer produces.
constexpr size_t kVulkanShaderTextCapacity = 16384;

// The member lists of the three uniform blocks, shared by both writers; the block records the
// shader manager uploads are laid out to match them (BaseUniformBlock and friends below).
extern const char kBaseUniformBlockMembers[];
extern const char kLightUniformBlockMembers[];
extern const char kBoneUniformBlockMembers[];

// The std140 layout of the blocks as C++ records: every vec3 and every array element takes 16
// bytes, padding words are part of the record.
struct BaseUniformBlock {
    float proj_mtx[16];
    float proj_through_mtx[16];
    float view_mtx[16];
    float world_mtx[16];
    float tex_mtx[16];
    float uvscaleoffset[4];
    float depthRange[4];
    float fogcoef_stencilreplace[4];  // x fog offset, y fog scale, z stencil value in 0..1
    float matambientalpha[4];
    float fogcolor[4];
    float texenv[4];
    int32_t alphacolorref[4];   // 0..255
    int32_t alphacolormask[4];  // 0..255
    float blendFixA[4];
    float blendFixB[4];
    float texclamp[4];
    float texclampoff[4];
};

struct LightUniformBlock {
    float globalAmbient[4];
    float matdiffuse[4];
    float matspecular[4];  // w: the specular power
    float matemissive[4];
    float pos[4][4];
    float dir[4][4];
    float att[4][4];
    float angle[4][4];  // element 0 of each
    float spotCoef[4][4];
    float ambient[4][4];
    float diffuse[4][4];
    float specular[4][4];
};

struct BoneUniformBlock {
    float m[8][16];
};

static_assert(sizeof(BaseUniformBlock) == 512 && sizeof(LightUniformBlock) == 576 && sizeof(BoneUniformBlock) == 512);

// Writes the NUL-terminated text into buffer, never past capacity bytes, and sets *usesLighting
// to whether the text reads the light block (lighting, or the light positions of an environment
// map), so that binding 3 is bound only then. Returns false when the text did not fit (the
// buffer then holds a cut text) or capacity is 0.
bool VertexShaderWriterVulkan(const VertexShaderKey &key, char *buffer, size_t capacity, bool *usesLighting);
