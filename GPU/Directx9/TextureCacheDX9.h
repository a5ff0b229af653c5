#pragma once

// The Direct3D 9 backend's texture cache: the shared lookup and eviction policy over D3D9
// textures. Texels keep the guest's bit layout (the pixel shaders read them with a .bgra
// swizzle) and are copied into locked texture levels; sampler state goes through the D3D9
// render-state cache. Textures read from render targets are bound from the framebuffer manager,
// re-coloured through the palette by a depalettize draw when one can be made.

#include <cstdint>

#include "GPU/Common/TextureCachePolicy.h"
#include "GPU/Common/TextureLevelDecoder.h"
#include "GPU/Directx9/TextureCacheDX9Seams.h"
#include "GPU/Directx9/TextureScalerDX9.h"
#include "GPU/GPUState.h"
#include "platform/d3d9/D3D9Device.h"

class DepalettizeShaderDX9;
class ShaderManagerDX9;

class TextureCacheDX9 : public TextureCachePolicy {
public:
    TextureCacheDX9() = default;
    ~TextureCacheDX9() override;
    TextureCacheDX9(const TextureCacheDX9 &) = delete;
    TextureCacheDX9 &operator=(const TextureCacheDX9 &) = delete;

    void SetFramebufferManager(FramebufferManagerDX9 *framebufferManager) { framebufferManager_ = framebufferManager; }
    void SetDepalettizeShaders(DepalettizeShaderDX9 *depal) { depal_ = depal; }
    void SetShaderManager(ShaderManagerDX9 *shaderManager) { shaderManager_ = shaderManager; }

    // The next draw must bind its texture again, whatever was bound before (a new render
    // target is about to be made).
    void ForgetBoundTexture() {
        lastBoundTexture = kNoTexture;
        geDerived.textureChanged |= GeTextureChange::ParamsOnly;
    }
    // Binds the texture SelectTexture chose for the draw, on stage 0, and forgets the choice.
    void BindSelectedTexture();

    // D3D9 format of a GE texture format (CLUT formats by the palette's format).
    static D3DFORMAT TexelFormat(int format, int clutFormat);
    static D3DFORMAT ClutHostFormat(int clutFormat);
    static AlphaClass ClassifyAlpha(const void *texels, D3DFORMAT format, int rowLength, int width, int height);

    bool clutAlphaIsIndex = false;
    uint16_t clutAlphaColor = 0;
    TextureScalerDX9 scaler;

protected:
    void RefreshClut(uint32_t clutFormat, uint32_t clutBase, bool plainLookup) override;
    void UnbindInvalidTexture() override;
    void ResetDerivedTextureFlags() override;
    void SelectRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *target) override;
    void ReuseEntry(CachedTexture *entry) override;
    void DeleteHostTexture(uintptr_t texture) override;
    void BuildTexture(CachedTexture *entry, const TextureBuildPlan &plan) override;
    void UnbindForTrim() override;
    void DownloadRenderTargetForPalette(uint32_t address, uint32_t bytes) override;

    // False when the level yields no texels or the texture could not be made or filled; a
    // texture that could not be made or locked is released and the entry left without one.
    bool UploadLevel(CachedTexture *entry, ReplacementImage *replacement, int level, bool replaceImages,
                     int scaleFactor, D3DFORMAT format, int maxLevel);
    // Null when the level cannot be decoded. bufferWidth receives the texels per returned row.
    const void *DecodeLevel(int format, int clutFormat, int level, int &bufferWidth);
    void UpdateSamplingParams(CachedTexture *entry);
    void ApplyRenderTargetSampling(int bufferWidth, int bufferHeight);
    void BindRenderTargetTexture(CachedTexture *entry, EmulatedFramebuffer *target);

private:
    void ReleaseEntryTexture(CachedTexture *entry);

    TextureLevelDecoder decoder_;
    FramebufferManagerDX9 *framebufferManager_ = nullptr;
    DepalettizeShaderDX9 *depal_ = nullptr;
    ShaderManagerDX9 *shaderManager_ = nullptr;
};
