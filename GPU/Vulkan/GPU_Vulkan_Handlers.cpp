// The Vulkan GPU object's command handlers: the shared family, reaching the Vulkan draw engine,
// frame-buffer manager and texture cache. The shader manager is not attached yet; its dirty
// bits collect in the object.

#include "GPU/Vulkan/GPU_Vulkan.h"

#include "GPU/Common/GeHandlersCommon.h"
#include "GPU/Vulkan/DrawEngineVulkan.h"

UniformDirtyBits GPU_Vulkan::EntryBits(uint32_t op) {
    return DirtyMaskBits(VulkanCommandFor(static_cast<uint8_t>(op >> 24)).dirty);
}

GE_SHARED_HANDLER_BODIES(GPU_Vulkan)
GE_GL_VK_HANDLER_BODIES(GPU_Vulkan)

void GPU_Vulkan::FlushDrawEngine() {
    if (drawEngine)
        drawEngine->Flush();
}

void GPU_Vulkan::DirtyUniforms(UniformDirtyBits bits) { pendingDirty_ |= bits; }
