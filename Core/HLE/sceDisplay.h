#pragma once

// The display module's services to the rest of the core.

// The frame rate measured over the last real second.
void __DisplayRecentFps(float *fps);
