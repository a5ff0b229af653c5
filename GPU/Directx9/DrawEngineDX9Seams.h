#pragma once

// What the Direct3D 9 draw engine calls of the state mapping and the shader manager, which are
// built beside it: one interface with their final operation names. The backend's start-up
// attaches an implementation over StateMappingDX9 and ShaderManagerDX9; tests attach their own.

#include <cstdint>

struct ShaderSelectionDX9 {
    bool useHardwareTransform = true;  // of the vertex shader selected
    bool drawable = true;              // false when a shader failed: the draw is skipped
};

class DrawEngineDX9Collaborators {
public:
    virtual ~DrawEngineDX9Collaborators() = default;
    // StateMappingDX9::ApplyGeStateDX9 and ApplyGeStateLateDX9.
    virtual void ApplyGeStateDX9(int prim) = 0;
    virtual void ApplyGeStateLateDX9() = 0;
    // ShaderManagerDX9::SelectShaders, for the decoder's vertex-type key.
    virtual ShaderSelectionDX9 SelectShaders(int prim, uint32_t vertexTypeKey) = 0;
};
