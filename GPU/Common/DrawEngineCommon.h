#pragma once

#include <cstdint>

// The tessellator's control point and tessellated vertex.
struct PatchVertex {
    float u, v;
    uint8_t color[4];  // R, G, B, A
    float nrm[3];
    float pos[3];
};
static_assert(sizeof(PatchVertex) == 36);
