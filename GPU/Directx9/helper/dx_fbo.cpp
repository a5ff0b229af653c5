/*
 * Creates, binds and frees render targets through the global d3dDevice, holding one COM reference
 * for each surface and texture in the struct. Creation makes the colour half first, then the depth
 * half, and a failure in either one releases what exists and returns null, so a caller gets a
 * complete target or none. Binding goes through dxstate as well, because the cached scissor and
 * viewport must be sent again.
 */
#include "GPU/Directx9/helper/dx_fbo.h"

#include "GPU/Directx9/D3DRenderStateCache.h"
#include "common/Log.h"

namespace {

uint32_t nextFboId = 0;

void ReleaseAll(FramebufferObjectDX9 &fbo) {
    // Level surfaces before their textures.
    if (fbo.surface)
        fbo.surface->Release();
    if (fbo.tex)
        fbo.tex->Release();
    if (fbo.depthStencil)
        fbo.depthStencil->Release();
    if (fbo.depthTex)
        fbo.depthTex->Release();
}

}  // namespace

FramebufferObjectDX9 *FboCreateDX9(int width, int height, int colorTextures, bool zStencil,
                                   FboColorDepth colorDepth) {
    (void)colorTextures;
    (void)zStencil;
    auto *fbo = new FramebufferObjectDX9;
    fbo->width = width;
    fbo->height = height;
    fbo->colorDepth = colorDepth;
    HRESULT hr = d3dDevice->CreateTexture(width, height, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8,
                                          D3DPOOL_DEFAULT, &fbo->tex, nullptr);
    if (SUCCEEDED(hr)) {
        hr = fbo->tex->GetSurfaceLevel(0, &fbo->surface);
    }
    if (FAILED(hr)) {
        ELOG("E: Failed to create render target");
        ReleaseAll(*fbo);
        delete fbo;
        return nullptr;
    }

    // Both branches put a surface in depthStencil, which is what binding uses; depthTex stays null
    // in the second, and ReleaseAll skips it.
    if (supportsIntz) {
        hr = d3dDevice->CreateTexture(width, height, 1, D3DUSAGE_DEPTHSTENCIL, D3DFMT_INTZ, D3DPOOL_DEFAULT,
                                      &fbo->depthTex, nullptr);
        if (SUCCEEDED(hr)) {
            hr = fbo->depthTex->GetSurfaceLevel(0, &fbo->depthStencil);
        }
    } else {
        hr = d3dDevice->CreateDepthStencilSurface(width, height, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                                  &fbo->depthStencil, nullptr);
    }
    if (FAILED(hr)) {
        ELOG("E: Failed to create depth buffer");
        ReleaseAll(*fbo);
        delete fbo;
        return nullptr;
    }
    // Taken only after both halves exist, so a failed creation uses up no id.
    fbo->id = nextFboId++;
    return fbo;
}

void FboDestroyDX9(FramebufferObjectDX9 *fbo) {
    if (fbo == nullptr) {
        return;
    }
    ReleaseAll(*fbo);
    delete fbo;
}

void FboBindAsRenderTargetDX9(FramebufferObjectDX9 *fbo) {
    d3dDevice->SetRenderTarget(0, fbo->surface);
    d3dDevice->SetDepthStencilSurface(fbo->depthStencil);
    // These follow SetRenderTarget, since values sent before it would be lost to its reset.
    dxstate.scissorRect.restore();
    dxstate.viewport.restore();
}

void FboBindColorAsTextureDX9(FramebufferObjectDX9 *fbo) {
    d3dDevice->SetTexture(0, fbo->tex);
}
