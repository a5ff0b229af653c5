#pragma once

// The Direct3D 9 backend's framebuffer manager: guest frame buffers drawn into
// FramebufferObjectDX9 targets (held in EmulatedFramebuffer::backendObject), temporary targets
// for copies, and the binding of a frame buffer's colour as a texture.

#include <cstdint>
#include <map>
#include <unordered_set>

#include "GPU/Common/FramebufferManagerCommon.h"
#include "GPU/Common/TempTargetCache.h"
#include "GPU/Common/TextureCacheCommon.h"
#include "GPU/Directx9/helper/dx_fbo.h"

class TextureCacheDX9;

class FramebufferManagerDX9 : public FramebufferCommon {
public:
    using TempFboCache = TempTargetCache<FramebufferObjectDX9, FboDestroyDX9>;
    using TempFboEntry = TempFboCache::Entry;
    // Temporary targets unused for more flips than this are destroyed by DecimateTempFbos.
    static constexpr uint32_t kTempFboMaxAge = TempFboCache::kMaxAge;

    FramebufferManagerDX9() = default;
    // Releases every target it made, temporary ones included.
    ~FramebufferManagerDX9() override;
    FramebufferManagerDX9(const FramebufferManagerDX9 &) = delete;
    FramebufferManagerDX9 &operator=(const FramebufferManagerDX9 &) = delete;

    void SetTextureCache(TextureCacheDX9 *textureCache) { textureCache_ = textureCache; }

    // As FramebufferManagerGL::GetTempFbo; the device's viewport is left as the cache has it.
    FramebufferObjectDX9 *GetTempFbo(uint16_t width, uint16_t height, FboColorDepth colorDepth);
    void DecimateTempFbos();
    // As FramebufferManagerGL::BindFramebufferColor, on a texture stage; the draw's own buffer
    // is the one at the frame-buffer address register.
    void BindFramebufferColor(int stage, EmulatedFramebuffer *framebuffer, uint32_t flags);

    const std::map<uint64_t, TempFboEntry> &TempFbos() const { return tempFbos_.Entries(); }

protected:
    // Guest pixels are read from and written to guest memory at the buffer's video address and
    // stride, in its GE pixel format. Every target stores A8R8G8B8 whatever its colour depth.

    // Draws the guest memory of [videoAddress, videoAddress + size) into every target whose
    // memory it overlaps, in whole rows. skipZero: memory that is all zero is not drawn.
    // Reads a rectangle of guest pixels back through a system-memory copy; refused (logged)
    // unless its memory is all guest memory. The copy is always finished, so sync changes nothing.
    void ReadbackRegion(EmulatedFramebuffer *target, bool sync, int x, int y, int width, int height) override;
    // Guest-format pixels, stride pixels apart, drawn at (x, y) of a target in guest pixels.
    void DrawPixelsToTarget(EmulatedFramebuffer *target, int x, int y, const uint8_t *pixels, uint32_t format,
                            int stride, int width, int height) override;
    // A 480 x 272 guest picture drawn into the back buffer at the output rectangle. There are no
    // post-processing shaders, so applyPostShader changes nothing.
    void DrawPixelsToOutput(const uint8_t *pixels, uint32_t format, int stride, bool applyPostShader) override;
    // Transfers here are StretchRect and GetRenderTargetData, which no draw state affects.
    void PrepareForTransfer() override {}
    // Sets the buffer and render sizes; a target that has a D3D9 target gets a new one with the
    // old colour (depth cannot be copied between sizes). Without force the buffer only grows.
    void ResizeTarget(EmulatedFramebuffer *target, int width, int height, bool force) override;
    // A cleared target at the render size, left bound; none (logged) when the device refuses.
    void OnTargetCreated(EmulatedFramebuffer *target) override;
    void OnTargetSwitched(EmulatedFramebuffer *previous, EmulatedFramebuffer *target, bool clearsDepth) override;
    void OnTargetReselected(EmulatedFramebuffer *target, bool changed) override;

    // Clears colour, depth and stencil of the bound target within the device viewport; with
    // keepState the scissor test is put back.
    void ClearBuffer(bool keepState);
    // Binds the current render target for drawing again (the back buffer without one).
    void RebindRenderTarget() override;
    // Copies colour in guest pixels, scaled to each record's host target.
    void BlitTargets(EmulatedFramebuffer *dst, int dstX, int dstY, EmulatedFramebuffer *src, int srcX, int srcY,
                     int width, int height, int bytesPerPixel) override;

private:
    // A cleared, bound target that the destructor will release; null when it cannot be made.
    FramebufferObjectDX9 *MakeTarget(int width, int height, FboColorDepth colorDepth);
    void DestroyTarget(FramebufferObjectDX9 *fbo);
    // Replaces the target of a record by one of that size holding its colour.
    bool ReplaceTarget(EmulatedFramebuffer *target, int renderWidth, int renderHeight);
    // Binds the record's target for drawing, or the back buffer when it has none.
    void BindForDraw(EmulatedFramebuffer *target);
    void BindBackBuffer();
    // A record's colour depth follows its format; the texture cache hears of a change.
    void MatchColorDepth(EmulatedFramebuffer *target);
    // Tells the texture cache, when there is one.
    void Notify(EmulatedFramebuffer *target, RenderTargetChange change);
    // Creating targets changes what the texture cache has bound.
    void ForgetBoundTexture();
    // Clears the given buffers of the bound target, which has that size, whole; the cache's
    // viewport and scissor test are sent again afterwards.
    void ClearWhole(int width, int height, DWORD flags);

    TextureCacheDX9 *textureCache_ = nullptr;
    TempFboCache tempFbos_;
    std::unordered_set<FramebufferObjectDX9 *> ownTargets_;
};
