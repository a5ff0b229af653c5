#pragma once

// What the GL texture cache needs from code built elsewhere: the palette download from a render
// target.

#include <cstddef>
#include <cstdint>

class FramebufferManagerGL;

// Brings a render target's pixels at [address, address + bytes) into guest memory so that a
// palette loaded from there is current. The stand-in leaves guest memory as it is.
void DownloadFramebufferForClut(FramebufferManagerGL *framebufferManager, uint32_t address, uint32_t bytes);
