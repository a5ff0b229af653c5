#pragma once

// The display module's services to the rest of the core.

#include <cstdint>

// The frame rate measured over the last real second.
void __DisplayRecentFps(float *fps);
// The mean frame rate of the display, written to both outputs.
void __DisplayMeanFps(float *vps, float *fps);

// The top address (as a host pointer), stride in pixels and pixel format of the latched
// (which = 1) or current display frame buffer; each out is filled only when given.
bool __DisplayQueryFrameBuffer(const uint8_t **topAddress, int *stride, int *pixelFormat, int which);
