#pragma once

// The GL half of the GL-against-Vulkan comparison.

#include <cstdint>
#include <vector>

#include "tests/support/GeListBuilder.h"

// Runs the list (already ended, its data in guest memory) through a fresh GL backend on the test
// program's context and returns the 480 x 272 frame buffer at the start of video memory, RGBA
// bytes read as little-endian words, row 0 first. False, with a test failure saying why, when
// no such target was drawn or a draw was refused. Needs the GL context and guest memory.
bool RenderListGl(const ge_list::GeList &list, std::vector<uint32_t> *pixels);
