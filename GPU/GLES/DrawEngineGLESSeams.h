#pragma once

// What the GL draw engine calls in parts of the GL backend that are not attached yet: the GL
// state mapping and the texture-change flag value it shares with the command handlers. The
// state mapping implements this interface (or an adapter over it does); this file then shrinks
// to the include of its header.

#include <cstdint>

// geDerived.textureChanged bit: only sampling or size parameters changed.
constexpr uint8_t TextureChangeParamsOnly = 2;

class DrawStateMappingGL {
public:
    virtual ~DrawStateMappingGL() = default;
    // Before the shaders are chosen; prim is the GE primitive of the batch (6 rectangles).
    virtual void ApplyGeStateGL(int prim) = 0;
    // After the vertices are decoded, before the program is selected: binds textures.
    virtual void ApplyGeStateLateGL() = 0;
};
