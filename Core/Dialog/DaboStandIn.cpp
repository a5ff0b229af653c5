// Stand-in for the drawing calls the dialogs make, until the drawing library's bodies are merged:
// the library counts as off, so nothing is drawn or queued. The merge deletes this file.

#include "Core/Util/DaboDraw.h"

void DaboBeginList() {}
void DaboEndList() {}
void DaboFillRect(float, float, float, float, uint32_t) {}
void DaboPutAtlasImage(int, float, float, float, float, uint32_t) {}
void DaboPutText(const char *, float, float, int, float, uint32_t) {}
void DaboPutWrappedText(const char *, float, float, float, int, float, uint32_t) {}
void DaboTextExtent(float *width, float *height, int *lines, const char *, float scale, int, int) {
    if (width)
        *width = 0.0f;
    if (height)
        *height = 37.4375f * scale;
    if (lines)
        *lines = 1;
}
