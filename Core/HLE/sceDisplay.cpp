#include "Core/HLE/sceDisplay.h"

// Until the display module keeps frame statistics, no frames have been measured.
void __DisplayRecentFps(float *fps) {
    *fps = 0.0f;
}

void __DisplayMeanFps(float *vps, float *fps) {
    *vps = 0.0f;
    *fps = 0.0f;
}

// Until the display module keeps a frame buffer there is none to show.
bool __DisplayQueryFrameBuffer(const uint8_t **topAddress, int *stride, int *pixelFormat, int which) {
    (void)which;
    if (topAddress)
        *topAddress = nullptr;
    if (stride)
        *stride = 0;
    if (pixelFormat)
        *pixelFormat = 0;
    return true;
}
