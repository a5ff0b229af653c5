#include "GPU/Directx9/FramebufferManagerDX9.h"

#include "GPU/Debugger/Stepping.h"
#include "GPU/Directx9/D3DRenderStateCache.h"
#include "GPU/Directx9/TextureCacheDX9.h"
#include "GPU/GPUInterface.h"
#include "GPU/GPUState.h"
#include "common/Config.h"

namespace {

FramebufferObjectDX9 *TargetOf(const EmulatedFramebuffer *fb) {
    return fb ? static_cast<FramebufferObjectDX9 *>(fb->backendObject) : nullptr;
}

// A guest-pixel rectangle in a record's host pixels.
RECT HostRect(const EmulatedFramebuffer &fb, int x, int y, int width, int height) {
    const float sx = fb.bufferWidth ? float(fb.renderWidth) / fb.bufferWidth : 1.0f;
    const float sy = fb.bufferHeight ? float(fb.renderHeight) / fb.bufferHeight : 1.0f;
    return RECT{LONG(x * sx), LONG(y * sy), LONG((x + width) * sx), LONG((y + height) * sy)};
}

}  // namespace

FramebufferObjectDX9 *FramebufferManagerDX9::GetTempFbo(uint16_t width, uint16_t height, FboColorDepth colorDepth) {
    const uint64_t key = TempFboCache::Key(width, height, colorDepth);
    if (FramebufferObjectDX9 *kept = tempFbos_.Find(key))
        return kept;

    if (textureCache_ != nullptr) {
        textureCache_->ForgetBoundTexture();
    }
    geDerived.textureChanged |= GeTextureChange::ParamsOnly;
    FramebufferObjectDX9 *fbo = FboCreateDX9(width, height, 1, false, colorDepth);
    if (fbo == nullptr) {
        return nullptr;
    }
    FboBindAsRenderTargetDX9(fbo);
    // The clear covers the device viewport: make it the whole target, and leave the cache
    // and the device with the draw's viewport afterwards.
    const D3DRenderStateCache::Viewport previous = dxstate.viewport;
    dxstate.viewport.set(0, 0, width, height, 0.0f, 1.0f);
    dxstate.viewport = previous;
    ClearBuffer(true);
    dxstate.viewport.restore();
    tempFbos_.Insert(key, fbo);
    return fbo;
}

void FramebufferManagerDX9::DecimateTempFbos() { tempFbos_.Decimate(); }

void FramebufferManagerDX9::BindFramebufferColor(int stage, EmulatedFramebuffer *framebuffer, uint32_t flags) {
    if (framebuffer == nullptr) {
        framebuffer = currentRenderTarget;
    }
    FramebufferObjectDX9 *own = TargetOf(framebuffer);
    if (own == nullptr || !bufferedRendering) {
        d3dDevice->SetTexture(stage, nullptr);
        geDerived.skipDrawReason |= GeSkipDraw::Framebuffer;
        return;
    }

    const uint32_t fbAddress = geRegisters.cmd[0x9C] & 0xFFFFFF;
    FramebufferObjectDX9 *copy = nullptr;
    if (!IsGpuStepping() && !g_Config.bDisableSlowFramebufEffects && (flags & BindFramebufferColorFlags::MayCopy) &&
        currentRenderTarget != nullptr && framebuffer->fbAddress == fbAddress) {
        copy = GetTempFbo(framebuffer->renderWidth, framebuffer->renderHeight,
                          FboColorDepthForFormat(framebuffer->format));
    }
    if (copy == nullptr) {
        d3dDevice->SetTexture(stage, own->tex);
        return;
    }

    int x = 0, y = 0;
    int w = framebuffer->drawnWidth, h = framebuffer->drawnHeight;
    if ((flags & BindFramebufferColorFlags::CopyDrawBounds) && geDerived.throughUVMaxU > geDerived.throughUVMinU) {
        x = geDerived.throughUVMinU;
        y = geDerived.throughUVMinV;
        w = geDerived.throughUVMaxU - geDerived.throughUVMinU;
        h = geDerived.throughUVMaxV - geDerived.throughUVMinV;
        if (flags & BindFramebufferColorFlags::ApplyTextureOffset) {
            x += geDerived.curTextureXOffset;
            y += geDerived.curTextureYOffset;
        }
    }
    EmulatedFramebuffer copyRecord = *framebuffer;
    copyRecord.backendObject = copy;
    BlitTargets(&copyRecord, x, y, framebuffer, x, y, w, h, 0);
    RebindRenderTarget();
    d3dDevice->SetTexture(stage, copy->tex);
}

void FramebufferManagerDX9::ClearBuffer(bool keepState) {
    const DWORD scissor = dxstate.scissorTest.get();
    dxstate.scissorTest.disable();
    d3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL, 0, 0.0f, 0);
    if (keepState) {
        dxstate.scissorTest.set(scissor);
    }
}

void FramebufferManagerDX9::RebindRenderTarget() {
    if (FramebufferObjectDX9 *fbo = TargetOf(currentRenderTarget)) {
        FboBindAsRenderTargetDX9(fbo);
    }
}

void FramebufferManagerDX9::BlitTargets(EmulatedFramebuffer *dst, int dstX, int dstY, EmulatedFramebuffer *src,
                                        int srcX, int srcY, int width, int height, int bytesPerPixel) {
    (void)bytesPerPixel;
    FramebufferObjectDX9 *to = TargetOf(dst);
    FramebufferObjectDX9 *from = TargetOf(src);
    if (to == nullptr || from == nullptr) {
        return;
    }
    const RECT srcRect = HostRect(*src, srcX, srcY, width, height);
    const RECT dstRect = HostRect(*dst, dstX, dstY, width, height);
    d3dDevice->StretchRect(from->surface, &srcRect, to->surface, &dstRect, D3DTEXF_POINT);
}
