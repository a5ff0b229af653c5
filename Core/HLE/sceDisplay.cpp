#include "Core/HLE/sceDisplay.h"

// Until the display module keeps frame statistics, no frames have been measured.
void __DisplayRecentFps(float *fps) {
    *fps = 0.0f;
}
