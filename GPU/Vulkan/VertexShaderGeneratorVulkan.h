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
#include "GPU/Vulkan/UniformBlocksVulkan.h"

// Room for the longest text either Vulkan writer produces.
constexpr size_t kVulkanShaderTextCapacity = 16384;

// The member lists of the three uniform blocks, shared by both writers; the records uploaded
// into them (BaseUniformBlock, LightUniformBlock, BoneUniformBlock) have the same std140 layout.
extern const char kBaseUniformBlockMembers[];
extern const char kLightUniformBlockMembers[];
extern const char kBoneUniformBlockMembers[];

// Writes the NUL-terminated text into buffer, never past capacity bytes, and sets *usesLighting
// to whether the text reads the light block (lighting, or the light positions of an environment
// map), so that binding 3 is bound only then. Returns false when the text did not fit (the
// buffer then holds a cut text) or capacity is 0.
bool VertexShaderWriterVulkan(const VertexShaderKey &key, char *buffer, size_t capacity, bool *usesLighting);

// The input locations the writer declares.
enum : uint32_t {
    kVulkanLocPosition = 0,
    kVulkanLocTexcoord = 1,
    kVulkanLocNormal = 2,
    kVulkanLocWeights0 = 3,
    kVulkanLocWeights1 = 4,
    kVulkanLocColor0 = 5,
    kVulkanLocColor1 = 6,
};

// The set of input locations (bit n for location n) the text of the key declares.
uint32_t VulkanVertexShaderInputs(const VertexShaderKey &key);
