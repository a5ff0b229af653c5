#pragma once

// The Direct3D 9 backend's framebuffer manager: guest frame buffers drawn into
// FramebufferObjectDX9 targets (held in EmulatedFramebuffer::backendObject), temporary targets
// for copies, and the binding of a frame buffer's colour as a texture.

#include <cstdint>
#include <map>

#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/TempTargetCache.h"
#include "GPU/Directx9/helper/dx_fbo.h"

class TextureCacheDX9;

class FramebufferManagerDX9 : public FramebufferCommon {
public:
    using TempFboCache = TempTargetCache<FramebufferObjectDX9, FboDestroyDX9>;
    using TempFboEntry = TempFboCache::Entry;
    // Temporary targets unused for more flips than this are destroyed by DecimateTempFbos.
    static constexpr uint32_t kTempFboMaxAge = TempFboCache::kMaxAge;

    void SetTextureCache(TextureCacheDX9 *textureCache) { textureCache_ = textureCache; }

    // As FramebufferManagerGL::GetTempFbo; the device's viewport is left as the cache has it.
    FramebufferObjectDX9 *GetTempFbo(uint16_t width, uint16_t height, FboColorDepth colorDepth);
    void DecimateTempFbos();
    // As FramebufferManagerGL::BindFramebufferColor, on a texture stage; the draw's own buffer
    // is the one at the frame-buffer address register.
    void BindFramebufferColor(int stage, EmulatedFramebuffer *framebuffer, uint32_t flags);

    const std::map<uint64_t, TempFboEntry> &TempFbos() const { return tempFbos_.Entries(); }

protected:
    // Clears colour, depth and stencil of the bound target within the device viewport; with
    // keepState the scissor test is put back.
    void ClearBuffer(bool keepState);
    void RebindRenderTarget() override;
    void BlitTargets(EmulatedFramebuffer *dst, int dstX, int dstY, EmulatedFramebuffer *src, int srcX, int srcY,
                     int width, int height, int bytesPerPixel) override;

private:
    TextureCacheDX9 *textureCache_ = nullptr;
    TempFboCache tempFbos_;
};
