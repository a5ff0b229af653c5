#pragma once

// The Vulkan backend's caches of shader modules by shader key, and the owner of the CPU copies of
// the three uniform blocks every draw binds (binding 2 base, 3 lights, 4 bones), which it pushes
// into the frame's push buffer. Used only on the thread that records the frame.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GPU/Common/GeCommandTable.h"
#include "GPU/Common/ShaderId.h"
#include "GPU/Vulkan/UniformBlocksVulkan.h"
#include "GPU/Vulkan/VulkanMemory.h"
#include "platform/vulkan/VulkanDeviceContext.h"

// One compiled vertex shader. A text that fails to compile (or a null text: one the writer
// refused) makes a failed shader with no module; a text that compiles with warnings still makes
// its module. The module goes to the context's deletion queue when the shader is destroyed.
class VertexShaderVulkan {
public:
    VertexShaderVulkan(VulkanDeviceContext *context, const VertexShaderKey &key, const char *text,
                       bool useHardwareTransform, bool usesLighting);
    ~VertexShaderVulkan();
    VertexShaderVulkan(const VertexShaderVulkan &) = delete;
    VertexShaderVulkan &operator=(const VertexShaderVulkan &) = delete;

    VkShaderModule module = VK_NULL_HANDLE;
    VulkanDeviceContext *context;
    std::string source;
    bool failed = false;
    bool useHardwareTransform;
    bool usesLighting;  // binds the light block
    VertexShaderKey key;
};

class FragmentShaderVulkan {
public:
    FragmentShaderVulkan(VulkanDeviceContext *context, const FragmentShaderKey &key, const char *text,
                         bool useHardwareTransform);
    ~FragmentShaderVulkan();
    FragmentShaderVulkan(const FragmentShaderVulkan &) = delete;
    FragmentShaderVulkan &operator=(const FragmentShaderVulkan &) = delete;

    VkShaderModule module = VK_NULL_HANDLE;
    VulkanDeviceContext *context;
    std::string source;
    bool failed = false;
    bool useHardwareTransform;
    FragmentShaderKey key;
};

class ShaderManagerVulkan {
public:
    // uboAlignment: the device's minimum uniform-buffer offset alignment (a power of two).
    ShaderManagerVulkan(VulkanDeviceContext *context, uint32_t uboAlignment);
    ~ShaderManagerVulkan();
    ShaderManagerVulkan(const ShaderManagerVulkan &) = delete;
    ShaderManagerVulkan &operator=(const ShaderManagerVulkan &) = delete;

    // The shaders for the GE state; the caller decides hardware transform, the primitive is not
    // used. A shader without a module is returned too: the pipeline manager refuses it.
    void SelectShaders(int prim, uint32_t vertexType, VertexShaderVulkan **vshader,
                       FragmentShaderVulkan **fshader, bool useHardwareTransform);

    // The command handlers mark stale uniform groups here.
    void DirtyUniform(UniformDirtyBits bits) { pendingDirty |= bits; }
    // Rewrites the stale parts of the three blocks and returns the bits it applied.
    UniformDirtyBits UpdateUniforms();

    // Copy the whole block into the push buffer at uboAlignment: the offset and, in *buffer, the
    // buffer that holds it; VulkanStreamBuffer::kPushFailed (null buffer) when it fit nowhere.
    size_t PushBaseUniforms(VulkanStreamBuffer *push, VkBuffer *buffer);
    size_t PushLightUniforms(VulkanStreamBuffer *push, VkBuffer *buffer);
    size_t PushBoneUniforms(VulkanStreamBuffer *push, VkBuffer *buffer);

    // Destroys every shader (their modules through the context's deletion queue).
    void ClearShaders();

    size_t NumVertexShaders() const { return vertexCache.size(); }
    size_t NumFragmentShaders() const { return fragmentCache.size(); }

    VulkanDeviceContext *context;
    std::map<FragmentShaderKey, std::unique_ptr<FragmentShaderVulkan>, ShaderKeyLess> fragmentCache;
    std::map<VertexShaderKey, std::unique_ptr<VertexShaderVulkan>, ShaderKeyLess> vertexCache;
    UniformDirtyBits pendingDirty = 0;
    uint32_t uboAlignment;
    BaseUniformBlock baseBlock{};
    LightUniformBlock lightBlock{};
    BoneUniformBlock boneBlock{};
    VertexShaderVulkan *lastVertexShader = nullptr;
    FragmentShaderVulkan *lastFragmentShader = nullptr;
    VertexShaderKey lastVertexKey{};
    FragmentShaderKey lastFragmentKey{};

private:
    std::vector<char> codeBuffer;
};
