#pragma once

// What the Direct3D 9 texture cache needs from code not built yet: the palette download from a
// render target. The stand-in in TextureCacheDX9Seams.cpp leaves guest memory as it is, so a
// palette loaded from a render target's address reads what the guest last wrote there.

#include <cstdint>

class FramebufferManagerDX9;

// Brings a render target's pixels at [address, address + bytes) into guest memory.
void DownloadFramebufferForClutDX9(FramebufferManagerDX9 *framebufferManager, uint32_t address, uint32_t bytes);
