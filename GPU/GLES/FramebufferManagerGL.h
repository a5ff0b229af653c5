#pragma once

// The GL backend's framebuffer manager: guest frame buffers drawn into FramebufferObjectGL
// targets (held in EmulatedFramebuffer::backendObject), temporary targets for copies, and the
// binding of a frame buffer's colour as a texture.

#include <cstdint>
#include <map>

#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/TempTargetCache.h"
#include "GPU/GLES/FBO.h"

class TextureCache;

class FramebufferManagerGL : public FramebufferCommon {
public:
    using TempFboCache = TempTargetCache<FramebufferObjectGL, FboDestroy>;
    using TempFboEntry = TempFboCache::Entry;
    // Temporary targets unused for more flips than this are destroyed by DecimateTempFbos.
    static constexpr uint32_t kTempFboMaxAge = TempFboCache::kMaxAge;

    void SetTextureCache(TextureCache *textureCache) { textureCache_ = textureCache; }

    // A cleared target of that size and depth, the same one for the same request until it is
    // aged out; null when it cannot be made. A new one is left bound for drawing.
    FramebufferObjectGL *GetTempFbo(uint16_t width, uint16_t height, FboColorDepth colorDepth);
    // Destroys the temporary targets not used in the last kTempFboMaxAge flips.
    void DecimateTempFbos();
    // Binds the colour of framebuffer (the current render target when null) on textureUnit.
    // With BindFramebufferColorFlags::MayCopy, a buffer at fbAddress (the draw's own target)
    // is sampled from a copy so that the draw does not read what it writes.
    void BindFramebufferColor(GLenum textureUnit, uint32_t fbAddress, EmulatedFramebuffer *framebuffer,
                              uint32_t flags);

    const std::map<uint64_t, TempFboEntry> &TempFbos() const { return tempFbos_.Entries(); }

    // Binds the current render target for drawing again (the default frame buffer without one).
    void RebindRenderTarget() override;

protected:
    // Clears colour, depth and stencil of the bound target to 0; with keepState the GL state
    // the clear needed is put back.
    void ClearBuffer(bool keepState);
    // Copies colour in guest pixels, scaled to each record's host target.
    void BlitTargets(EmulatedFramebuffer *dst, int dstX, int dstY, EmulatedFramebuffer *src, int srcX, int srcY,
                     int width, int height, int bytesPerPixel) override;

private:
    TextureCache *textureCache_ = nullptr;
    TempFboCache tempFbos_;
};
