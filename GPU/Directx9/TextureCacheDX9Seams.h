#pragma once

// The palette download the Direct3D 9 texture cache asks of the framebuffer manager.

#include <cstdint>

class FramebufferManagerDX9;

// Brings a render target's pixels at [address, address + bytes) into guest memory (nothing
// without a manager or a target there).
void DownloadFramebufferForClutDX9(FramebufferManagerDX9 *framebufferManager, uint32_t address, uint32_t bytes);
