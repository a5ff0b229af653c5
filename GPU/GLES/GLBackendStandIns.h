#pragma once

// Stand-ins for the parts of the GL backend that the state mapping and the fragment-test
// lookup textures call but that do not exist yet: the GL texture cache and the GL framebuffer
// manager. Each keeps the final name and signature; the real classes replace this file.

#include <cstdint>
#include <vector>

#include "GPU/Common/FramebufferManagerCommon.h"
#include "platform/gl/GlLoader.h"

// Flags of FramebufferManagerGL::BindFramebufferColor.
namespace BindFramebufferColorFlags {
constexpr int MayCopy = 1;          // the colour may be copied to a temporary render target
constexpr int CopyTexBounds = 2;    // with MayCopy: only the draw's texture-coordinate bounds
constexpr int ShiftTexOffset = 4;   // shift those bounds by the derived texture offset
}  // namespace BindFramebufferColorFlags

class TextureCache {
public:
    TextureCache() = default;
    ~TextureCache();
    TextureCache(const TextureCache &) = delete;
    TextureCache &operator=(const TextureCache &) = delete;

    // Stand-in: chooses nothing.
    void SelectTexture(bool force);
    // Stand-in: binds nothing.
    void BindSelectedTexture();
    // A texture name from the pool, which grows 16 names at a time.
    GLuint TakeTextureName();

private:
    std::vector<GLuint> namePool_;
};

class FramebufferManagerGL : public FramebufferCommon {
public:
    // Stand-in: binds nothing.
    void BindFramebufferColor(GLenum textureUnit, uint32_t fbAddress, EmulatedFramebuffer *framebuffer,
                              int flags);
    // Stand-in: the current render target stays bound.
    void RebindRenderTarget() override {}

protected:
    void UploadMemoryRange(uint32_t, uint32_t, bool) override {}
    void ReadbackRegion(EmulatedFramebuffer *, bool, int, int, int, int) override {}
    void DrawPixelsToTarget(EmulatedFramebuffer *, int, int, const uint8_t *, uint32_t, int, int, int) override {}
    void DrawPixelsToOutput(const uint8_t *, uint32_t, int, bool) override {}
    void PrepareForTransfer() override {}
    void BlitTargets(EmulatedFramebuffer *, int, int, EmulatedFramebuffer *, int, int, int, int, int) override {}
    void ResizeTarget(EmulatedFramebuffer *, int, int, bool) override {}
    void OnTargetCreated(EmulatedFramebuffer *) override {}
    void OnTargetSwitched(EmulatedFramebuffer *, EmulatedFramebuffer *, bool) override {}
    void OnTargetReselected(EmulatedFramebuffer *, bool) override {}
};
