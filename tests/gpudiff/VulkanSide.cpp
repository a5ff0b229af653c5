#include "tests/gpudiff/VulkanSide.h"

// The Vulkan backend is not assembled yet: nothing to compare against.
bool RenderListVulkan(const ge_list::GeList &, std::vector<uint32_t> *pixels) {
    pixels->clear();
    return false;
}
