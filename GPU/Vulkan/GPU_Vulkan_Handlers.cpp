// The Vulkan GPU object's command handlers: the shared family, reaching the Vulkan draw engine,
// frame-buffer manager, texture cache and shader manager. Before the shader manager is attached,
// its dirty bits collect in the object.

#include "GPU/Vulkan/GPU_Vulkan.h"

#include "GPU/Common/GeHandlersCommon.h"
#include "GPU/Vulkan/DrawEngineVulkan.h"
#include "GPU/Vulkan/ShaderManagerVulkan.h"

UniformDirtyBits GPU_Vulkan::EntryBits(uint32_t op) {
    return DirtyMaskBits(VulkanCommandFor(static_cast<uint8_t>(op >> 24)).dirty);
}

GE_SHARED_HANDLER_BODIES(GPU_Vulkan)
GE_GL_VK_HANDLER_BODIES(GPU_Vulkan)

void GPU_Vulkan::FlushDrawEngine() {
    if (drawEngine)
        drawEngine->Flush();
}

void GPU_Vulkan::DirtyUniforms(UniformDirtyBits bits) {
    if (shaderManager_)
        shaderManager_->DirtyUniform(bits);
    else
        pendingDirty_ |= bits;
}

void GPU_Vulkan::AttachShaderManager(ShaderManagerVulkan *manager) {
    shaderManager_ = manager;
    if (manager) {
        manager->DirtyUniform(pendingDirty_);
        pendingDirty_ = 0;
    }
}
