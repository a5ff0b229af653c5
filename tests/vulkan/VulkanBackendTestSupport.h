#pragma once

// Running GE display lists through the assembled Vulkan backend on a validated device: shared by
// the backend's end-to-end tests and the GL-against-Vulkan comparison. Needs guest memory and the
// GE module (ge_test::GeBackendTest sets both up).

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/MemMap.h"
#include "GPU/GPUInterface.h"
#include "GPU/Vulkan/VulkanBackend.h"
#include "platform/vulkan/VulkanDeviceContext.h"
#include "tests/support/GeListBuilder.h"

namespace vulkan_test {

// A device with the validation layer and synchronisation validation on; every message is kept.
class ValidatedDevice {
public:
    ValidatedDevice() = default;
    ValidatedDevice(const ValidatedDevice &) = delete;
    ValidatedDevice &operator=(const ValidatedDevice &) = delete;

    // False with the reason when there is no device; a missing validation layer is named in it.
    bool Create(uint32_t width, uint32_t height, std::string *error) {
        // As VulkanTestContext does: the leak checker tells the layer's and lavapipe's own small
        // leaks (suppressed there) from ours only while both stay mapped.
        static void *const keepMapped[] = {dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE),
                                           dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE)};
        (void)keepMapped;
        VulkanContextOptions options;
        options.validation = true;
        options.messageCallback = &ValidatedDevice::OnMessage;
        options.messageUserData = this;
        options.width = width;
        options.height = height;
        return context.Create(options, error);
    }
    std::vector<std::string> TakeMessages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(messages_, {});
    }

    VulkanDeviceContext context;

private:
    static void OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
                          const char *message, void *self) {
        auto *device = static_cast<ValidatedDevice *>(self);
        std::lock_guard<std::mutex> lock(device->mutex_);
        device->messages_.push_back(
            std::string(severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? "error: " : "warning: ") + message);
    }
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// The backend as the process's GPU: a new target loads what guest memory holds through it.
struct RunningBackend : VulkanBackend {
    explicit RunningBackend(VulkanDeviceContext *context) : VulkanBackend(context) { CurrentGpuEngine = &gpu; }
    ~RunningBackend() { CurrentGpuEngine = savedEngine; }
    GpuEngine *savedEngine = CurrentGpuEngine;
};

// Writes the list (which must end itself) at ge_list::kList, runs it to its end and draws what it
// queued. False, with a test failure, when it could not be queued.
inline bool RunList(VulkanBackend &backend, const ge_list::GeList &list) {
    for (size_t i = 0; i < list.words.size(); i++)
        WriteGuestU32(list.words[i], ge_list::kList + uint32_t(i) * 4);
    const int32_t id = backend.gpu.QueueDisplayList(ge_list::kList, 0, -1, 0, false);
    if (id < 0) {
        ADD_FAILURE() << "list not queued: " << id;
        return false;
    }
    backend.gpu.RunList(*backend.gpu.FindDisplayList(uint32_t(id)));
    backend.gpu.FlushDrawEngine();
    return true;
}

inline EmulatedFramebuffer *TargetAt(VulkanBackend &backend, uint32_t fbAddress) {
    for (EmulatedFramebuffer *fb : backend.framebuffers.framebuffers)
        if (fb->fbAddress == fbAddress)
            return fb;
    return nullptr;
}

// The target's width x height pixels, read back into its guest memory and taken from there: for
// an 8888 target, RGBA bytes as little-endian words, row 0 first.
inline bool ReadTarget(VulkanBackend &backend, EmulatedFramebuffer *target, std::vector<uint32_t> *pixels) {
    pixels->clear();
    if (target == nullptr || target->backendObject == nullptr) {
        ADD_FAILURE() << "no target with images";
        return false;
    }
    const uint32_t bpp = BytesPerPixel(target->format);
    const uint32_t base = FramebufferVideoAddress(*target);
    std::memset(GuestMemoryBase + base, 0xEE, size_t(target->fbStride) * target->height * bpp);
    backend.framebuffers.ReadbackRegion(target, true, 0, 0, target->width, target->height);
    backend.framebuffers.RebindRenderTarget();
    pixels->resize(size_t(target->width) * target->height);
    for (int y = 0; y < target->height; y++)
        for (int x = 0; x < target->width; x++) {
            uint32_t v = 0;
            std::memcpy(&v, GuestMemoryBase + base + (size_t(y) * target->fbStride + x) * bpp, bpp);
            (*pixels)[size_t(y) * target->width + x] = v;
        }
    return true;
}

}  // namespace vulkan_test
