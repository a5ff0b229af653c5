/*
 * Finds or builds the vertex and fragment shader for the current GE state, and keeps the uniform
 * blocks that go with them. SelectShaders derives a key for each stage, looks in that stage's map,
 * and on a miss generates the text into one shared buffer, from which the shader object compiles
 * its module. Failed shaders stay in the maps like good ones, so a bad key costs one attempt, not
 * one per draw. Uniform changes gather as dirty bits until UpdateUniforms applies them; the push
 * methods then copy the blocks as they stand.
 */
#include "GPU/Vulkan/ShaderManagerVulkan.h"

#include "Core/HLE/CompatReport.h"
#include "GPU/Vulkan/FragmentShaderGeneratorVulkan.h"
#include "GPU/Vulkan/ShaderCompilerVulkan.h"
#include "GPU/Vulkan/VertexShaderGeneratorVulkan.h"
#include "GPU/Vulkan/VulkanContext.h"
#include "common/Log.h"

namespace {

// Compiles the text and makes its module; false (no module) on any failure. The compiler logs
// its own warnings and fills messages only when it fails.
bool CompileModule(VulkanDeviceContext *context, VkShaderStageFlagBits stage, const std::string &source,
                   VkShaderModule *module) {
    *module = VK_NULL_HANDLE;
    WriteDebuggerLine(source.c_str());
    std::vector<uint32_t> spirv;
    std::string messages;
    bool ok = CompileGlslToSpirv(stage, source.c_str(), &spirv, &messages);
    // Any message at this point counts as a failure, because the compiler leaves the string
    // untouched when it succeeds.
    if (!messages.empty()) {
        ERROR_LOG(G3D, ok ? "Warnings in shader compilation!" : "Error in shader compilation!");
        ERROR_LOG(G3D, "Messages: %s", messages.c_str());
        ERROR_LOG(G3D, "Shader source:\n%s", source.c_str());
        WriteDebuggerLine("Messages:\n");
        WriteDebuggerLine(messages.c_str());
        CompatReport::SendMessage("Vulkan error in shader compilation: info: %s / code: %s",
                                  messages.c_str(), source.c_str());
        ok = false;
    } else if (ok) {
        ok = CreateShaderModuleFromSpirv(context, spirv, module);
        WriteDebuggerLine("OK\n");
    }
    // This also catches failures that left no message: a link error whose reason is only in the
    // program's log, or a module that could not be created.
    if (!ok) {
        *module = VK_NULL_HANDLE;
        return false;
    }
    DEBUG_LOG(G3D, "Compiled shader:\n%s\n", source.c_str());
    return true;
}

// Carries what the deferred destruction needs, since the shader object that owned the module is
// already gone by then. DestroyModuleNow frees it.
struct ModuleDeletion {
    VkDevice device;
    VkShaderModule module;
};

void DestroyModuleNow(void *argument) {
    ModuleDeletion *deletion = static_cast<ModuleDeletion *>(argument);
    vkDestroyShaderModule(deletion->device, deletion->module, nullptr);
    delete deletion;
}

// Pipelines of the open frame may still name the module, so it waits for the frame's deletions.
void DeleteModule(VulkanDeviceContext *context, VkShaderModule module) {
    // A failed shader has no module, so nothing is queued for it.
    if (module != VK_NULL_HANDLE)
        context->DeleteLater(DestroyModuleNow, new ModuleDeletion{context->device, module});
}

}  // namespace

// The text is copied into source because SelectShaders passes its shared buffer, which the next
// generated shader overwrites. A null text leaves source empty and sets failed without calling the
// compiler.
VertexShaderVulkan::VertexShaderVulkan(VulkanDeviceContext *context, const VertexShaderKey &key,
                                       const char *text, bool useHardwareTransform, bool usesLighting)
    : context(context), source(text ? text : ""), useHardwareTransform(useHardwareTransform),
      usesLighting(usesLighting), key(key) {
    failed = !text || !CompileModule(context, VK_SHADER_STAGE_VERTEX_BIT, source, &module);
}

VertexShaderVulkan::~VertexShaderVulkan() {
    DeleteModule(context, module);
}

FragmentShaderVulkan::FragmentShaderVulkan(VulkanDeviceContext *context, const FragmentShaderKey &key,
                                           const char *text, bool useHardwareTransform)
    : context(context), source(text ? text : ""), useHardwareTransform(useHardwareTransform), key(key) {
    failed = !text || !CompileModule(context, VK_SHADER_STAGE_FRAGMENT_BIT, source, &module);
}

FragmentShaderVulkan::~FragmentShaderVulkan() {
    DeleteModule(context, module);
}

// An alignment of 0 becomes 1, meaning no constraint. The text buffer is allocated once at its
// full size, and the generators are given that size as their limit.
ShaderManagerVulkan::ShaderManagerVulkan(VulkanDeviceContext *context, uint32_t uboAlignment)
    : context(context), uboAlignment(uboAlignment ? uboAlignment : 1), codeBuffer(kVulkanShaderTextCapacity) {}

ShaderManagerVulkan::~ShaderManagerVulkan() {
    ClearShaders();
}

// The last-used pointers refer to objects owned by the maps, so they are reset along with them;
// otherwise the shortcut in SelectShaders could return a destroyed shader. Pointers that callers
// got earlier are invalid after this.
void ShaderManagerVulkan::ClearShaders() {
    lastVertexShader = nullptr;
    lastFragmentShader = nullptr;
    lastVertexKey = VertexShaderKey{};
    lastFragmentKey = FragmentShaderKey{};
    vertexCache.clear();
    fragmentCache.clear();
}

void ShaderManagerVulkan::SelectShaders(int prim, uint32_t vertexType, VertexShaderVulkan **vshader,
                                        FragmentShaderVulkan **fshader, bool useHardwareTransform) {
    (void)prim;
    VertexShaderKey vertexKey;
    FragmentShaderKey fragmentKey;
    ComputeVertexShaderKey(vertexKey, vertexType, useHardwareTransform);
    ComputeFragmentShaderKey(fragmentKey);

    // Consecutive draws often share their state, so matching both previous keys skips both map
    // lookups. The null tests matter before the first selection and after ClearShaders, when the
    // stored keys are only defaults.
    if (lastVertexShader && lastFragmentShader && vertexKey == lastVertexKey && fragmentKey == lastFragmentKey) {
        *vshader = lastVertexShader;
        *fshader = lastFragmentShader;
        return;
    }

    // operator[] inserts an empty slot for a new key, and a null slot means that the shader is not
    // built yet. std::map does not move its nodes, so the reference stays valid while the slot is
    // filled.
    std::unique_ptr<VertexShaderVulkan> &vs = vertexCache[vertexKey];
    if (!vs) {
        bool usesLighting = false;
        const char *text = nullptr;
        if (VertexShaderWriterVulkan(vertexKey, codeBuffer.data(), codeBuffer.size(), &usesLighting))
            text = codeBuffer.data();
        else
            ERROR_LOG(G3D, "Vertex shader text for %s does not fit", DescribeVertexShaderKey(vertexKey).c_str());
        // A null text is passed on as well: the result is a failed shader that occupies the slot,
        // so the same key is not generated again on the next draw.
        vs = std::make_unique<VertexShaderVulkan>(context, vertexKey, text, useHardwareTransform, usesLighting);
    }
    lastVertexKey = vertexKey;

    // Reusing codeBuffer here is possible because the vertex shader has already copied its text.
    std::unique_ptr<FragmentShaderVulkan> &fs = fragmentCache[fragmentKey];
    if (!fs) {
        // The writer logs a key it refuses.
        const char *text = FragmentShaderWriterVulkan(fragmentKey, codeBuffer.data(), codeBuffer.size())
                               ? codeBuffer.data()
                               : nullptr;
        fs = std::make_unique<FragmentShaderVulkan>(context, fragmentKey, text, useHardwareTransform);
    }
    lastFragmentKey = fragmentKey;
    lastVertexShader = vs.get();
    lastFragmentShader = fs.get();
    *vshader = lastVertexShader;
    *fshader = lastFragmentShader;
}

// Each block's updater gets the complete mask, not a part chosen here. A result of 0 means that
// the blocks have not changed since the last call. Run it before the push methods, which copy the
// blocks without looking at pending bits.
UniformDirtyBits ShaderManagerVulkan::UpdateUniforms() {
    UniformDirtyBits bits = pendingDirty;
    if (bits != 0) {
        UpdateBaseUniformBlock(baseBlock, bits);
        UpdateLightUniformBlock(lightBlock, bits);
        UpdateBoneUniformBlock(boneBlock, bits);
    }
    pendingDirty = 0;
    return bits;
}

size_t ShaderManagerVulkan::PushBaseUniforms(VulkanStreamBuffer *push, VkBuffer *buffer) {
    return push->Push(&baseBlock, sizeof(baseBlock), uboAlignment, buffer);
}

size_t ShaderManagerVulkan::PushLightUniforms(VulkanStreamBuffer *push, VkBuffer *buffer) {
    return push->Push(&lightBlock, sizeof(lightBlock), uboAlignment, buffer);
}

size_t ShaderManagerVulkan::PushBoneUniforms(VulkanStreamBuffer *push, VkBuffer *buffer) {
    return push->Push(&boneBlock, sizeof(boneBlock), uboAlignment, buffer);
}
