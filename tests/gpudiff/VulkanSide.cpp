/*
 * Draws one display list on a newly made Vulkan device and copies the finished frame buffer out
 * for comparison with GL's. The backend sits on the device's context: the list runs through it,
 * its draw statistics and the size of its target are checked, and only then are the pixels read.
 */
#include "tests/gpudiff/VulkanSide.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/gpudiff/GpuDiffLists.h"
#include "tests/vulkan/VulkanBackendTestSupport.h"

// A fresh validated device and backend for every list; any validation message fails the test.
bool RenderListVulkan(const ge_list::GeList &list, std::vector<uint32_t> *pixels) {
    using namespace gpudiff;
    pixels->clear();
    vulkan_test::ValidatedDevice device;
    std::string error;
    if (!device.Create(kWidth, kHeight, &error)) {
        // A missing validation layer fails the test; another creation error just returns false,
        // which the caller can turn into a skip.
        EXPECT_EQ(error.find("VK_LAYER_KHRONOS_validation"), std::string::npos) << error;
        return false;
    }
    bool ok = false;
    {
        // The inner scope ends the backend before the context it was given is destroyed.
        vulkan_test::RunningBackend backend(&device.context);
        if (!backend.Valid()) {
            ADD_FAILURE() << "the Vulkan backend could not make its device objects";
        } else if (vulkan_test::RunList(backend, list)) {
            EXPECT_EQ(backend.drawEngine.stats.refusedDraws, 0u);
            EXPECT_EQ(backend.drawEngine.vulkanStats.noPipeline, 0u);
            EXPECT_EQ(backend.drawEngine.vulkanStats.failedPushes, 0u);
            EmulatedFramebuffer *target = vulkan_test::TargetAt(backend, kFrameBuffer);
            if (!target || !target->backendObject) {
                ADD_FAILURE() << "no frame buffer drawn at the start of video memory";
            } else if (target->renderWidth != kWidth || target->renderHeight != kHeight ||
                       target->width != kWidth || target->height != kHeight) {
                ADD_FAILURE() << "frame buffer of " << target->width << " x " << target->height << " rendered at "
                              << target->renderWidth << " x " << target->renderHeight;
            } else {
                ok = vulkan_test::ReadTarget(backend, target, pixels);
            }
        }
    }
    device.context.Destroy();
    // Taken after Destroy, so that messages raised during the teardown count too.
    for (const std::string &message : device.TakeMessages())
        ADD_FAILURE() << "Vulkan " << message;
    return ok;
}
