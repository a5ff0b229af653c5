#pragma once

// The GL backend's framebuffer manager: guest frame buffers drawn into FramebufferObjectGL
// targets (held in EmulatedFramebuffer::backendObject), temporary targets for copies, and the
// binding of a frame buffer's colour as a texture.

#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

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

    FramebufferManagerGL() = default;
    // Destroys every target it made, temporary ones included.
    ~FramebufferManagerGL() override;
    FramebufferManagerGL(const FramebufferManagerGL &) = delete;
    FramebufferManagerGL &operator=(const FramebufferManagerGL &) = delete;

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
    // Guest pixels are read from and written to guest memory at the buffer's video address and
    // stride, in its GE pixel format. Row 0 of a guest buffer is row 0 of its GL target.

    // Draws the guest memory of [videoAddress, videoAddress + size) into every target whose
    // memory it overlaps, in whole rows. skipZero: memory that is all zero is not drawn (a new
    // target is clear already).
    // Reads a rectangle of guest pixels back; refused (logged) unless its memory is all guest
    // memory. Reads are always finished on return, so sync changes nothing here.
    void ReadbackRegion(EmulatedFramebuffer *target, bool sync, int x, int y, int width, int height) override;
    // Guest-format pixels, stride pixels apart, drawn at (x, y) of a target in guest pixels.
    void DrawPixelsToTarget(EmulatedFramebuffer *target, int x, int y, const uint8_t *pixels, uint32_t format,
                            int stride, int width, int height) override;
    // A 480 x 272 guest picture drawn into the default frame buffer at the output rectangle.
    // There are no post-processing shaders, so applyPostShader changes nothing.
    void DrawPixelsToOutput(const uint8_t *pixels, uint32_t format, int stride, bool applyPostShader) override;
    // Transfers here are blits and pixel reads: of the draw state only the scissor affects them.
    void PrepareForTransfer() override;
    // Sets the buffer and render sizes; a target that has a GL target gets a new one with the
    // old contents. Without force the buffer only grows.
    void ResizeTarget(EmulatedFramebuffer *target, int width, int height, bool force) override;
    // A cleared GL target at the render size, left bound; none (logged) when the driver refuses.
    void OnTargetCreated(EmulatedFramebuffer *target) override;
    void OnTargetSwitched(EmulatedFramebuffer *previous, EmulatedFramebuffer *target, bool clearsDepth) override;
    void OnTargetReselected(EmulatedFramebuffer *target, bool changed) override;

    // Clears colour, depth and stencil of the bound target to 0; with keepState the GL state
    // the clear needed is put back.
    void ClearBuffer(bool keepState);
    // The same for the given GL buffer bits only.
    void ClearTarget(GLbitfield buffers, bool keepState);
    // Copies colour in guest pixels, scaled to each record's host target.
    void BlitTargets(EmulatedFramebuffer *dst, int dstX, int dstY, EmulatedFramebuffer *src, int srcX, int srcY,
                     int width, int height, int bytesPerPixel) override;

private:
    // A cleared, bound target that the destructor will destroy; null when it cannot be made.
    FramebufferObjectGL *MakeTarget(int width, int height, FboColorDepth colorDepth);
    void DestroyTarget(FramebufferObjectGL *fbo);
    // Replaces the GL target of a record by one of that size and depth holding its contents.
    bool ReplaceTarget(EmulatedFramebuffer *target, int renderWidth, int renderHeight, FboColorDepth colorDepth);
    // Binds the record's target for drawing, or the default frame buffer when it has none.
    void BindForDraw(EmulatedFramebuffer *target);
    // A GL target whose storage matches the record's format, made anew when the format changed.
    void MatchColorDepth(EmulatedFramebuffer *target);
    // Creating textures changes the binding of the active unit behind the texture cache.
    void ForgetBoundTexture();
    // Puts width x height RGBA pixels into the upload texture, attached to uploadFbo_.
    bool StageUpload(const uint32_t *rgba, int width, int height);

    TextureCache *textureCache_ = nullptr;
    TempFboCache tempFbos_;
    std::unordered_set<FramebufferObjectGL *> ownTargets_;
    // Guest pixels on their way into a target.
    GLuint uploadTexture_ = 0, uploadFbo_ = 0;
    int uploadWidth_ = 0, uploadHeight_ = 0;
    std::vector<uint32_t> rgbaScratch_;
};
