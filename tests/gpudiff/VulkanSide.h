#pragma once

// The Vulkan half of the GL-against-Vulkan comparison.

#include <cstdint>
#include <vector>

#include "tests/support/GeListBuilder.h"

// Runs the list (already ended, its data in guest memory) through the Vulkan backend on lavapipe
// and returns the 480 x 272 frame buffer at the start of video memory, RGBA bytes read as
// little-endian words, row 0 first. False when there is no Vulkan device (or the list failed).
bool RenderListVulkan(const ge_list::GeList &list, std::vector<uint32_t> *pixels);
