#pragma once

// Stand-in for the Direct3D 9 texture cache: only what the framebuffer code calls. The cache
// proper replaces this file.

#include <cstdint>

#include "GPU/GPUState.h"
#include "platform/d3d9/D3D9Device.h"

class TextureCacheDX9 {
public:
    // The next draw must bind its texture again, whatever was bound before.
    void ForgetBoundTexture() {
        lastBoundTexture = reinterpret_cast<IDirect3DTexture9 *>(~uintptr_t(0));
        geDerived.textureChanged |= GeTextureChange::ParamsOnly;
    }

    // All bits set for none.
    IDirect3DTexture9 *lastBoundTexture = reinterpret_cast<IDirect3DTexture9 *>(~uintptr_t(0));
};
